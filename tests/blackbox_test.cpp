// Runs the built programs with a prepared standard output and checks what
// arrives, how the process ended, and that standard error stayed empty.
// Where nothing can arrive (standard output closed, or a full device), strace
// records the write requests instead: every line must still be attempted.

#include "descriptors.h"
#include "program_runs.h"
#include "skip_reasons.h"
#include "strace_log.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <regex>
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

// How long the test keeps a full pipe undrained while the program waits.
constexpr auto kHoldFull = std::chrono::milliseconds(500);

Child start(const Program& program, const Case& c, int stdout_fd)
{
    std::vector<std::string> argv = program_command(program);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return {argv, stdout_fd, c.sigpipe};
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

// Runs the program on ends[1], made non-blocking and filled until it stays
// full, and drains ends[0] only after a while; takes both descriptors. The
// program must still be running then, or it never met a full output and
// the case was not reached: `received` is then left empty, which fails.
Outcome run_when_full(const Program& program, const Case& c, std::array<int, 2> ends)
{
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    set_nonblocking(writer.fd, true);
    const std::size_t filler = fill_until_it_stays_full(writer.fd);
    Child child = start(program, c, writer.fd);
    writer.reset();
    std::this_thread::sleep_for(kHoldFull);
    const bool waited = child.running();
    const std::string bytes = read_to_end(reader.fd);
    Outcome outcome = child.wait();
    EXPECT_TRUE(waited) << "the program ended before its full output was drained";
    outcome.received = {!waited || bytes.size() < filler ? std::string() : bytes.substr(filler)};
    return outcome;
}

// The write requests on descriptor 1 in strace's -xx log at `path`, of any
// process or thread (-f: an emulator writes from the thread it runs the
// program on), with their results ("10", "-1 EBADF").
std::vector<std::string> requests_on_stdout(const std::string& path)
{
    static const std::regex call(R"re(^(?:\d+ +)?writev?\(1, (.*)\) += (-?\d+)(?: (E[A-Z]+))?)re");
    std::vector<std::string> requests;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) {
            continue;
        }
        requests.push_back(
            write_request(quoted_bytes(m[1]), m[2].str() + (m[3].matched ? " " + m[3].str() : "")));
    }
    return requests;
}

// Runs the program on `stdout_fd` (closed when -1) under strace, which
// records its write requests into `received`; without strace, runs it
// untraced and says why in `untraced`.
Outcome run_traced(const Program& program, const Case& c, int stdout_fd, std::string& untraced)
{
    if (kStrace.unavailable != nullptr) {
        untraced = kStrace.unavailable;
        return start(program, c, stdout_fd).wait();
    }
    std::string log_path = "/tmp/blackbox-trace-XXXXXX";
    const Fd log(mkstemp(log_path.data()));
    std::vector<std::string> argv = {
        kStrace.path, "-E", kNoLeakCheckUnderTrace, "-f", "-q", "-xx", "-s", "65536", "-o",
        log_path,     "-e", "trace=write,writev",   "--"};
    const std::vector<std::string> command = program_command(program);
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome outcome = Child(argv, stdout_fd, c.sigpipe).wait();
    outcome.received = requests_on_stdout(log_path);
    unlink(log_path.c_str());
    if (outcome.stderr_bytes.find("ptrace") != std::string::npos) {
        untraced = "strace cannot trace here: " + outcome.stderr_bytes;
    }
    return outcome;
}

Outcome run(const Program& program, const Case& c, std::string& untraced)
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
        return run_traced(program, c, -1, untraced);
    case Stdout::kDevFull: {
        const Fd full(open("/dev/full", O_WRONLY));
        return run_traced(program, c, full.fd, untraced);
    }
    case Stdout::kFullNonBlockingPipe:
        return run_when_full(program, c, new_pipe());
    case Stdout::kFullNonBlockingTerminal:
        return run_when_full(program, c, raw_terminal());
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
    std::string untraced; // why the write requests could not be seen, where they could not
    const Outcome outcome = run(program, c, untraced);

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
        if (!untraced.empty()) {
            GTEST_SKIP() << untraced << ": the write requests were not seen";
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
        // A program that retried EAGAIN in a loop would burn the whole hold.
        EXPECT_LT(outcome.cpu_seconds, std::chrono::duration<double>(kHoldFull).count() / 2);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BlackBox,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<BlackBox::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

} // namespace
