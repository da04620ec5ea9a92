// Runs the built programs with a prepared standard output and checks what
// arrives, how the process ended, and that standard error stayed empty.
// Where nothing can arrive (standard output closed, or a full device), strace
// records the write requests instead: every line must still be attempted.
// Where the output is full and non-blocking, strace records how the program
// waits for room: a busy wait fails by what the program did, however loaded
// the machine is.

#include "descriptors.h"
#include "program_runs.h"
#include "skip_reasons.h"
#include "strace_log.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

enum class Stdout {
    kFile,
    kTerminal,
    kDatagramSocket,
    kPipeWithoutReader,
    kClosed,
    kDevFull,
    kFullNonBlockingPipe,
    kFullNonBlockingTerminal,
};

struct Case {
    std::string name;
    Stdout out;
    Sigpipe sigpipe = Sigpipe::kDefault;
    std::vector<std::string> args = {};
};

// Names the case in test output.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<Case> kCases = {
    {"File", Stdout::kFile},
    {"FileWithArguments", Stdout::kFile, Sigpipe::kDefault, {"--help", "--version", "-n", "", "a b"}},
    {"Terminal", Stdout::kTerminal},
    {"DatagramSocket", Stdout::kDatagramSocket},
    {"PipeWithoutReader", Stdout::kPipeWithoutReader},
    {"PipeWithoutReaderSigpipeIgnored", Stdout::kPipeWithoutReader, Sigpipe::kIgnored},
    {"PipeWithoutReaderSigpipeBlocked", Stdout::kPipeWithoutReader, Sigpipe::kBlocked},
    {"Closed", Stdout::kClosed},
    {"DevFull", Stdout::kDevFull},
    {"FullNonBlockingPipe", Stdout::kFullNonBlockingPipe},
    {"FullNonBlockingTerminal", Stdout::kFullNonBlockingTerminal},
};

// How long the test keeps a full output undrained while the program waits.
constexpr auto kHoldFull = std::chrono::milliseconds(500);
// How long a traced program may take to meet its full output, on a machine
// loaded enough to start it slowly.
constexpr auto kMeetFullLimit = std::chrono::seconds(20);

// The words that run the program with the arguments of `c`.
std::vector<std::string> command_of(const Program& program, const Case& c)
{
    std::vector<std::string> argv = program_command(program);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return argv;
}

// What strace saw of a run: the calls of its log or, where they could not be
// seen, why.
struct Trace {
    std::vector<TracedCall> calls;
    std::string unseen; // empty where the calls were seen
};

// A new file for a log of strace, removed when it goes out of scope.
struct LogFile {
    std::string path = "/tmp/blackbox-trace-XXXXXX";
    Fd fd{mkstemp(path.data())};
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { unlink(path.c_str()); }
};

// The words that run the program of `c` under strace, which logs the calls
// of `trace_set` into `log`, of any process or thread (-f: an emulator
// writes from the thread it runs the program on).
std::vector<std::string> traced_command(const Program& program, const Case& c, const std::string& trace_set,
                                        const LogFile& log)
{
    std::vector<std::string> argv = {
        kStrace.path, "-E", kNoLeakCheckUnderTrace, "-f", "-q", "-xx", "-s", "65536", "-o",
        log.path,     "-e", "trace=" + trace_set,   "--"};
    const std::vector<std::string> command = command_of(program, c);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

Child start(const Program& program, const Case& c, int stdout_fd)
{
    return {command_of(program, c), stdout_fd, c.sigpipe};
}

// Runs the program on ends[1] and, once it has ended, takes what arrived from
// ends[0] with `receive`; takes both descriptors.
template <typename Receive>
Outcome run_on_pair(const Program& program, const Case& c, std::array<int, 2> ends, Receive receive)
{
    const Fd ours(ends[0]);
    Fd theirs(ends[1]);
    Child child = start(program, c, theirs.fd);
    theirs.reset();
    Outcome outcome = child.wait();
    outcome.received = receive(ours.fd);
    return outcome;
}

// Runs `command` on ends[1], made non-blocking and filled until it stays
// full, and drains ends[0] only after kHoldFull; takes both descriptors. With
// `log`, the hold starts once strace's log there shows a write that met the
// full output, so that it covers the program's wait however slowly a loaded
// machine starts it. The program must still be running after the hold, or it
// never met a full output and the case was not reached: `received` is then
// left empty, which fails.
Outcome hold_full(const std::vector<std::string>& command, const Case& c, std::array<int, 2> ends,
                  const LogFile* log)
{
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    set_nonblocking(writer.fd, true);
    const std::size_t filler = fill_until_it_stays_full(writer.fd);
    Child child(command, writer.fd, c.sigpipe);
    writer.reset();
    const auto limit = std::chrono::steady_clock::now() + kMeetFullLimit;
    while (log != nullptr && child.running() && !log_shows_full_output(log->path) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kHoldFull);
    const bool waited = child.running();
    const std::string bytes = read_to_end(reader.fd);
    Outcome outcome = child.wait();
    EXPECT_TRUE(waited) << "the program ended before its full output was drained";
    outcome.received = {!waited || bytes.size() < filler ? std::string() : bytes.substr(filler)};
    return outcome;
}

// Runs the program on ends[1] as hold_full() does, under strace, which
// records its writes and its waits for room into `trace`; where strace
// cannot show the program's own calls, runs it untraced and says why in
// `trace`.
Outcome run_when_full(const Program& program, const Case& c, std::array<int, 2> ends, Trace& trace)
{
    if (kStrace.unavailable != nullptr) {
        trace.unseen = kStrace.unavailable;
    } else if (launched_by_emulator()) {
        trace.unseen = std::string(skip_reason::kEmulated) + ", whose own waits strace would see";
    }
    if (!trace.unseen.empty()) {
        return hold_full(command_of(program, c), c, ends, nullptr);
    }
    const LogFile log;
    Outcome outcome = hold_full(traced_command(program, c, std::string(kWritesAndWaits), log), c, ends, &log);
    trace.calls = traced_calls(log.path);
    trace.unseen = refused_trace(outcome.stderr_bytes);
    return outcome;
}

// The write requests on descriptor 1 among `calls`, with their results
// ("10", "-1 EBADF").
std::vector<std::string> requests_on_stdout(const std::vector<TracedCall>& calls)
{
    std::vector<std::string> requests;
    for (const TracedCall& call : calls) {
        if (is_write_on_stdout(call)) {
            requests.push_back(write_request(quoted_bytes(call.args), call.result));
        }
    }
    return requests;
}

// Runs the program on `stdout_fd` (closed when -1) under strace, which
// records its write requests into `received`; without strace, runs it
// untraced and says why in `trace`.
Outcome run_traced(const Program& program, const Case& c, int stdout_fd, Trace& trace)
{
    if (kStrace.unavailable != nullptr) {
        trace.unseen = kStrace.unavailable;
        return start(program, c, stdout_fd).wait();
    }
    const LogFile log;
    Outcome outcome = Child(traced_command(program, c, "write,writev", log), stdout_fd, c.sigpipe).wait();
    trace.calls = traced_calls(log.path);
    trace.unseen = refused_trace(outcome.stderr_bytes);
    outcome.received = requests_on_stdout(trace.calls);
    return outcome;
}

Outcome run(const Program& program, const Case& c, Trace& trace)
{
    switch (c.out) {
    case Stdout::kFile: {
        std::string path = "/tmp/blackbox-XXXXXX";
        const Fd file(mkstemp(path.data()));
        unlink(path.c_str());
        Outcome outcome = start(program, c, file.fd).wait();
        lseek(file.fd, 0, SEEK_SET);
        outcome.received = {read_to_end(file.fd)};
        return outcome;
    }
    case Stdout::kTerminal:
        return run_on_pair(program, c, raw_terminal(),
                           [](int master) { return std::vector{read_to_end(master)}; });
    case Stdout::kDatagramSocket:
        return run_on_pair(program, c, datagram_socketpair(), [](int ours) {
            std::vector<std::string> datagrams;
            std::array<char, 65536> datagram{};
            for (ssize_t n; (n = recv(ours, datagram.data(), datagram.size(), MSG_DONTWAIT)) >= 0;) {
                datagrams.emplace_back(datagram.data(), static_cast<std::size_t>(n));
            }
            return datagrams;
        });
    case Stdout::kPipeWithoutReader: {
        const std::array<int, 2> ends = new_pipe();
        close(ends[0]);
        const Fd writer(ends[1]);
        return start(program, c, writer.fd).wait();
    }
    case Stdout::kClosed:
        return run_traced(program, c, -1, trace);
    case Stdout::kDevFull: {
        const Fd full(open("/dev/full", O_WRONLY));
        return run_traced(program, c, full.fd, trace);
    }
    case Stdout::kFullNonBlockingPipe:
        return run_when_full(program, c, new_pipe(), trace);
    case Stdout::kFullNonBlockingTerminal:
        return run_when_full(program, c, raw_terminal(), trace);
    }
    throw std::logic_error("unknown standard output");
}

class BlackBox : public testing::TestWithParam<std::tuple<Program, Case>> {};

TEST_P(BlackBox, WritesExactlyWhatItMust)
{
    const auto& [program, c] = GetParam();
    if (c.out == Stdout::kDevFull && access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << skip_reason::kNoDevFull;
    }
    Trace trace;
    const Outcome outcome = run(program, c, trace);

    EXPECT_EQ(outcome.stderr_bytes, "");
    switch (c.out) {
    case Stdout::kFile:
    case Stdout::kTerminal:
        EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
        EXPECT_EQ(outcome.received, std::vector{whole_output(program)});
        break;
    case Stdout::kDatagramSocket: // each write request arrives as one datagram
        EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
        EXPECT_EQ(outcome.received, program.writes);
        break;
    case Stdout::kPipeWithoutReader:
        EXPECT_TRUE(killed_by_sigpipe(outcome.status)) << "status " << outcome.status;
        break;
    case Stdout::kClosed:
    case Stdout::kDevFull: { // failed writes are not reported, and every line is still attempted
        EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
        if (!trace.unseen.empty()) {
            GTEST_SKIP() << trace.unseen << ": the write requests were not seen";
        }
        std::vector<std::string> attempts;
        for (const std::string& line : program.writes) {
            attempts.push_back(write_request(line, c.out == Stdout::kClosed ? "-1 EBADF" : "-1 ENOSPC"));
        }
        EXPECT_EQ(outcome.received, attempts);
        break;
    }
    case Stdout::kFullNonBlockingPipe:
    case Stdout::kFullNonBlockingTerminal:
        EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
        EXPECT_EQ(outcome.received, std::vector{whole_output(program)});
        // A busy wait burns the hold wherever it has a core to itself: the
        // one sign of it left where the waits cannot be seen. A program that
        // blocks in its wait spends next to no CPU time however loaded the
        // machine is, since load stretches only its waiting, so this cannot
        // fail it; a busy wait that shares its core may pass it.
        EXPECT_LT(outcome.cpu_seconds, std::chrono::duration<double>(kHoldFull).count() / 2);
        if (!trace.unseen.empty()) {
            GTEST_SKIP() << trace.unseen << ": the waits for room were not seen";
        }
        EXPECT_TRUE(met_full_output(trace.calls)) << "no write met EAGAIN: the output was never full";
        for (const std::string& busy_wait : busy_waits(trace.calls)) {
            ADD_FAILURE() << "with standard output full, the program " << busy_wait;
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BlackBox,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<BlackBox::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

} // namespace
