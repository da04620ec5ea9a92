// Runs each program under strace, which makes one chosen write(2) fail or
// come back short at the system-call boundary, and checks the write
// requests and waits that strace records, the bytes that reached standard
// output, and how the process ended. This reaches static programs as well
// as dynamic ones: nothing is preloaded into the process.
//
// An injected EPIPE comes with no SIGPIPE from the kernel, so a program
// that dies by SIGPIPE here has raised it itself.

#include "descriptors.h"
#include "program_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

#ifdef STRACE_UNAVAILABLE
constexpr const char* kUnavailable = STRACE_UNAVAILABLE;
constexpr const char* kStrace = "";
#else
constexpr const char* kUnavailable = nullptr;
constexpr const char* kStrace = STRACE;
#endif

// What the line writer must do when the faulted request meets the fault.
enum class Effect {
    kMadeAgain,       // interrupted: the same request again
    kWaitedOut,       // refused for now: a wait for descriptor 1, then the same request
    kKilledBySigpipe, // broken pipe: no further request, death by SIGPIPE
    kLineGivenUp,     // failed, or took nothing: on with the next line
    kContinued,       // took `taken` bytes: a request for the rest of the line
};

struct Fault {
    std::string name;
    std::string inject; // strace's fault, without the syscall and the call number
    std::size_t line;   // the 1-based line whose first request is faulted (at most the last)
    Effect effect;
    Sigpipe sigpipe = Sigpipe::kDefault;
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

const std::vector<Fault> kFaults = {
    {"InterruptedFirst", "error=EINTR", 1, Effect::kMadeAgain},
    {"InterruptedLast", "error=EINTR", 5, Effect::kMadeAgain},
    {"RefusedForNow", "error=EAGAIN", 2, Effect::kWaitedOut},
    {"BrokenPipe", "error=EPIPE", 2, Effect::kKilledBySigpipe},
    {"BrokenPipeSigpipeIgnored", "error=EPIPE", 2, Effect::kKilledBySigpipe, Sigpipe::kIgnored},
    {"BrokenPipeSigpipeBlocked", "error=EPIPE", 2, Effect::kKilledBySigpipe, Sigpipe::kBlocked},
    {"InputOutputError", "error=EIO", 2, Effect::kLineGivenUp},
    {"TookNothing", "retval=0", 2, Effect::kLineGivenUp},
    {"ShortWrite", "retval=3", 2, Effect::kContinued},
    {"ShortWriteInsideACharacter", "retval=8", 5, Effect::kContinued}, // fiveline: inside 人
    {"ShortWriteByOne", "retval=1", 1, Effect::kContinued},
};

// One thing strace saw, as text: "write <hex> = <result>", "wait for 1",
// "signal SIGPIPE from <code>", "exited with 0", "killed by SIGPIPE".
using Trace = std::vector<std::string>;

std::string hex(const std::string& bytes)
{
    std::ostringstream out;
    out << std::hex;
    for (const unsigned char byte : bytes) {
        out << (byte < 16 ? "0" : "") << static_cast<int>(byte);
    }
    return out.str();
}

std::string request(const std::string& bytes, const std::string& result)
{
    return "write " + hex(bytes) + " = " + result;
}

std::size_t faulted_line(const Program& program, const Fault& fault)
{
    return std::min(fault.line, program.writes.size());
}

struct Expected {
    Trace trace;
    std::string received; // the bytes of the requests that the kernel carried out
};

Expected expected_run(const Program& program, const Fault& fault)
{
    Expected expected;
    const std::size_t faulted = faulted_line(program, fault);
    for (std::size_t i = 1; i <= program.writes.size(); ++i) {
        const std::string& line = program.writes[i - 1];
        const std::string whole = std::to_string(line.size());
        if (i != faulted) {
            expected.trace.push_back(request(line, whole));
            expected.received += line;
            continue;
        }
        // The faulted request, as strace shows what it injected: "-1 EINTR
        // (INJECTED)" for error=EINTR, "3 (INJECTED)" for retval=3. An
        // injected result stands in for the call, so nothing was written.
        const std::string value = fault.inject.substr(fault.inject.find('=') + 1);
        const bool error = fault.inject.starts_with("error=");
        expected.trace.push_back(request(line, (error ? "-1 " : "") + value + " (INJECTED)"));
        switch (fault.effect) {
        case Effect::kWaitedOut:
            expected.trace.emplace_back("wait for 1");
            [[fallthrough]];
        case Effect::kMadeAgain:
            expected.trace.push_back(request(line, whole));
            expected.received += line;
            break;
        case Effect::kKilledBySigpipe:
            expected.trace.emplace_back("signal SIGPIPE from SI_TKILL");
            expected.trace.emplace_back("killed by SIGPIPE");
            return expected;
        case Effect::kLineGivenUp:
            break;
        case Effect::kContinued: {
            const std::string rest = line.substr(std::stoul(value));
            expected.trace.push_back(request(rest, std::to_string(rest.size())));
            expected.received += rest;
            break;
        }
        }
    }
    expected.trace.emplace_back("exited with 0");
    return expected;
}

// The bytes of strace's -xx strings ("\x74\x6f...") found in `args`, in order.
std::string quoted_bytes(const std::string& args)
{
    static const std::regex quoted(R"re("((?:\\x[0-9a-f]{2})*)")re");
    std::string bytes;
    for (std::sregex_iterator it(args.begin(), args.end(), quoted), end; it != end; ++it) {
        const std::string escaped = (*it)[1];
        for (std::size_t i = 0; i + 4 <= escaped.size(); i += 4) {
            bytes.push_back(static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// strace's log, as the trace the expectations are written in. Anything it
// does not know stays in as it is, so that an unexpected call shows.
Trace read_trace(const std::string& path)
{
    static const std::regex call(
        R"re(^(\w+)\((.*)\)\s+= (-?\d+)(?: (E[A-Z]+) \([^)]*\))?.*?( \(INJECTED\))?$)re");
    static const std::regex wait_for_1(
        R"re(^(p?select6?\(2, NULL, \[1\], NULL,|poll\(\[\{fd=1, events=POLLOUT\}\], 1,))re");
    static const std::regex signal(R"re(^--- (SIG[A-Z]+) \{si_signo=\w+, si_code=(\w+))re");
    static const std::regex ending(R"re(^\+\+\+ (.*) \+\+\+$)re");
    Trace trace;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_search(line, wait_for_1)) {
            trace.emplace_back("wait for 1");
        } else if (std::regex_match(line, m, call) && (m[1] == "write" || m[1] == "writev")) {
            std::string result = m[3].str() + (m[4].matched ? " " + m[4].str() : "") + m[5].str();
            trace.push_back(request(quoted_bytes(m[2]), result));
        } else if (std::regex_search(line, m, signal)) {
            trace.push_back("signal " + m[1].str() + " from " + m[2].str());
        } else if (std::regex_match(line, m, ending)) {
            trace.push_back(m[1]);
        } else {
            trace.push_back(line);
        }
    }
    return trace;
}

class InjectedFaults : public testing::TestWithParam<std::tuple<Program, Fault>> {};

TEST_P(InjectedFaults, WriterDoesWhatTheFaultCallsFor)
{
    if (kUnavailable != nullptr) {
        GTEST_SKIP() << "no faults injected: " << kUnavailable;
    }
    if (std::getenv("BLACKBOX_LAUNCHER") != nullptr) {
        GTEST_SKIP() << "the programs run under an emulator, whose own system calls strace would see";
    }
    const auto& [program, fault] = GetParam();

    std::string out_path = "/tmp/injected-out-XXXXXX";
    const Fd out(mkstemp(out_path.data()));
    unlink(out_path.c_str());
    std::string log_path = "/tmp/injected-log-XXXXXX";
    const Fd log(mkstemp(log_path.data()));

    const std::string inject =
        "inject=write:" + fault.inject + ":when=" + std::to_string(faulted_line(program, fault));
    std::vector<std::string> argv = {kStrace,  "-q",    "-xx",
                                     "-s",     "65536", "-o",
                                     log_path, "-e",    "trace=write,writev,select,pselect6,poll,ppoll",
                                     "-e",     inject,  "--"};
    const std::vector<std::string> command = program_command(program);
    argv.insert(argv.end(), command.begin(), command.end());
    const Outcome outcome = Child(argv, out.fd, fault.sigpipe).wait();
    const Trace trace = read_trace(log_path);
    unlink(log_path.c_str());
    lseek(out.fd, 0, SEEK_SET);
    const std::string received = read_to_end(out.fd);

    if (outcome.stderr_bytes.find("ptrace") != std::string::npos) {
        GTEST_SKIP() << "strace cannot trace here: " << outcome.stderr_bytes;
    }
    SCOPED_TRACE("strace -e " + inject);
    const Expected expected = expected_run(program, fault);
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(trace, expected.trace);
    EXPECT_EQ(hex(received), hex(expected.received));
    if (fault.effect == Effect::kKilledBySigpipe) {
        EXPECT_TRUE(killed_by_sigpipe(outcome.status)) << "status " << outcome.status;
    } else {
        EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, InjectedFaults,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kFaults)),
                         [](const testing::TestParamInfo<InjectedFaults::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

} // namespace
