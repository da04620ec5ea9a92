/*
 * Parses an strace log into finished calls and judges from them whether a writer on descriptor 1
 * busy-waited. CallReader strips process ids, joins split calls and hands out one TracedCall at a
 * time, so traced_calls() can collect the whole log while log_shows_full_output() stops early.
 * busy_waits() then walks the calls in log order, remembering the last refused write until a wait
 * finds room or another write comes. The verdicts compare text exactly as strace prints it, so
 * they depend on its spacing and on -xx escapes.
 */
#include "strace_log.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

std::string hex(const std::string& bytes)
{
    std::ostringstream out;
    out << std::hex;
    // Taking each byte as unsigned matters: a negative char such as 0xff would widen to int and
    // print as ffffffff.
    for (const unsigned char byte : bytes) {
        out << (byte < 16 ? "0" : "") << static_cast<int>(byte);
    }
    return out.str();
}

std::string write_request(const std::string& bytes, const std::string& result)
{
    return "write " + hex(bytes) + " = " + result;
}

std::string quoted_bytes(const std::string& args)
{
    // A string holding anything but lower-case \xNN escapes does not match and adds no bytes.
    static const std::regex quoted(R"re("((?:\\x[0-9a-f]{2})*)")re");
    std::string bytes;
    for (std::sregex_iterator it(args.begin(), args.end(), quoted), end; it != end; ++it) {
        const std::string escaped = (*it)[1];
        // Each escape is four characters, with its digits at offset 2: "\x48\x69" gives 48 at i =
        // 0 and 69 at i = 4.
        for (std::size_t i = 0; i + 4 <= escaped.size(); i += 4) {
            bytes.push_back(static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16)));
        }
    }
    return bytes;
}

namespace {

// The calls of a log, one at a time, read only as far as asked for.
class CallReader {
public:
    explicit CallReader(std::istream& log) : log_(log) {}

    // The next finished call, or none at the end of the log.
    std::optional<TracedCall> next();

private:
    std::istream& log_;
    std::map<std::string, std::string> first_halves_; // of split calls, by process
};

std::optional<TracedCall> CallReader::next()
{
    // Each line starts with the process's id under -f. With -xx no string
    // holds a parenthesis, so the last ") = " ends the arguments.
    static const std::regex call(R"re(^([a-z0-9_]+)\((.*)\) += (-?\d+|\?)(?: (E[A-Z0-9]+))?)re");
    // The id is optional; without it `process` stays empty, and that empty key serves for split
    // calls too.
    static const std::regex pid(R"re(^(\d+) +)re");
    static const std::regex unfinished(R"re(^(.*) <unfinished \.\.\.>$)re");
    static const std::regex resumed(R"re(^<\.\.\. [a-z0-9_]+ resumed>(.*)$)re");
    for (std::string line; std::getline(log_, line);) {
        std::smatch m;
        std::string process;
        if (std::regex_search(line, m, pid)) {
            process = m[1];
            line = m.suffix();
        }
        if (std::regex_match(line, m, unfinished)) {
            first_halves_[process] = m[1];
            continue;
        }
        if (std::regex_match(line, m, resumed)) {
            // The first half "pselect6(2, NULL" and the rest ")  = 1" join into one ordinary call,
            // hence the " +=" in `call`. If no first half was stored, the empty string leaves a
            // line without a name, which `call` rejects.
            line = first_halves_[process] + m[1].str();
            first_halves_.erase(process);
        }
        // Lines that do not match, such as signals and exits, are passed over and the loop reads
        // on.
        if (std::regex_search(line, m, call)) {
            return TracedCall{m[1], m[2], m[3].str() + (m[4].matched ? " " + m[4].str() : ""), line};
        }
    }
    return std::nullopt;
}

bool met_eagain(const TracedCall& call)
{
    return is_write_on_stdout(call) && call.result == "-1 EAGAIN";
}

} // namespace

std::vector<TracedCall> traced_calls(const std::string& path)
{
    // A file that cannot be opened reads as an empty log, giving no calls.
    std::ifstream log(path);
    return traced_calls(log);
}

std::vector<TracedCall> traced_calls(std::istream& log)
{
    std::vector<TracedCall> calls;
    CallReader reader(log);
    while (std::optional<TracedCall> call = reader.next()) {
        calls.push_back(std::move(*call));
    }
    return calls;
}

bool log_shows_full_output(const std::string& path)
{
    std::ifstream log(path);
    CallReader reader(log);
    while (const std::optional<TracedCall> call = reader.next()) {
        if (met_eagain(*call)) {
            return true;
        }
    }
    return false;
}

bool is_write_on_stdout(const TracedCall& call)
{
    // The comma and space after the 1 keep out descriptors such as 10.
    return (call.name == "write" || call.name == "writev") && call.args.starts_with("1, ");
}

namespace {

// The arguments of a call, split at the commas outside brackets and braces.
std::vector<std::string> arguments(const std::string& args)
{
    // Starting with one empty part means that empty arguments still give one part. "[{fd=1,
    // events=POLLOUT}], 1, 0" gives three, since the first comma lies at depth 2.
    std::vector<std::string> parts(1);
    int depth = 0;
    bool quoted = false;
    for (const char c : args) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '[' || c == '{')) {
            ++depth;
        } else if (!quoted && (c == ']' || c == '}')) {
            --depth;
        } else if (!quoted && depth == 0 && c == ',') {
            parts.emplace_back();
            continue;
        }
        if (!(parts.back().empty() && c == ' ')) {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// What a wait for room on descriptor 1 asked for and met.
struct WaitForRoom {
    bool zero_timeout;
    bool found_room; // it ended by reporting a descriptor ready
};

// `call` as a wait for room on descriptor 1, if it is one.
std::optional<WaitForRoom> wait_for_room(const TracedCall& call)
{
    // Whole numbers are matched, so [1 3] and [0 1] count but [11] does not.
    static const std::regex set_with_1(R"re(\[(?:\d+ )*1(?: \d+)*\])re");
    // Stopping at the closing brace keeps the events of another descriptor from counting for
    // descriptor 1.
    static const std::regex pollfd_out_on_1(R"re(\{fd=1, events=[^}]*POLL(?:OUT|WRNORM))re");
    static const std::regex zero_time(R"re(\{tv_sec=0, tv_[un]sec=0\})re");
    // A timeout's "0", "-1 EINTR" and "? ERESTARTNOHAND" all fail to match, so none of them counts
    // as finding room.
    static const std::regex descriptors_ready("[1-9][0-9]*");
    const std::vector<std::string> args = arguments(call.args);
    bool watches = false;
    std::string timeout;
    if ((call.name == "select" || call.name == "pselect6") && args.size() >= 5) {
        // The third argument of select and pselect6 is the set watched for writing, and the fifth
        // is the timeout.
        watches = std::regex_match(args[2], set_with_1);
        timeout = args[4];
    } else if ((call.name == "poll" || call.name == "ppoll") && args.size() >= 3) {
        watches = std::regex_search(args[0], pollfd_out_on_1);
        timeout = args[2];
    }
    if (!watches) {
        return std::nullopt;
    }
    // poll takes its timeout as a plain number, the others as a structure; NULL, which waits
    // without limit, matches neither form.
    const bool zero_timeout = call.name == "poll" ? timeout == "0" : std::regex_match(timeout, zero_time);
    const bool found_room = std::regex_match(call.result, descriptors_ready);
    return WaitForRoom{zero_timeout, found_room};
}

// How often one kind of busy wait was made, and the calls of its first time.
struct Tally {
    int times = 0;
    std::string first;
};

void count(Tally& tally, const std::string& calls)
{
    if (tally.times++ == 0) {
        tally.first = calls;
    }
}

std::string described(std::string_view kind, const Tally& tally)
{
    return std::string(kind) + ": " + std::to_string(tally.times) + " time" + (tally.times == 1 ? "" : "s") +
           ", first " + tally.first;
}

} // namespace

bool met_full_output(const std::vector<TracedCall>& calls)
{
    return std::ranges::any_of(calls, met_eagain);
}

std::vector<std::string> busy_waits(const std::vector<TracedCall>& calls)
{
    Tally wrote_again;
    Tally zero_timeout;
    const TracedCall* refused = nullptr; // the last write that met EAGAIN, while no wait found room since
    for (const TracedCall& call : calls) {
        if (is_write_on_stdout(call)) {
            // Checked before `refused` is replaced, so three writes of which the first two met
            // EAGAIN count twice.
            if (refused != nullptr) {
                count(wrote_again, refused->line + " then " + call.line);
            }
            refused = met_eagain(call) ? &call : nullptr;
        } else if (const std::optional<WaitForRoom> wait = wait_for_room(call)) {
            // Counted whether or not a write was refused before it and whether or not the wait
            // found room.
            if (wait->zero_timeout) {
                count(zero_timeout, call.line);
            }
            // A wait that timed out or was interrupted leaves `refused` set, so a write after it
            // still counts as a retry.
            if (wait->found_room) {
                refused = nullptr;
            }
        }
    }
    std::vector<std::string> found;
    if (wrote_again.times > 0) {
        found.push_back(described(kWroteAgainWithoutWaiting, wrote_again));
    }
    if (zero_timeout.times > 0) {
        found.push_back(described(kWaitedWithZeroTimeout, zero_timeout));
    }
    return found;
}

std::string refused_trace(const std::string& stderr_bytes)
{
    return stderr_bytes.find("ptrace") != std::string::npos ? "strace cannot trace here: " + stderr_bytes
                                                            : "";
}
