// Runs each program under strace, which makes one chosen write(2), or the
// waits after a refused one, fail or come back short at the system-call
// boundary, and checks the write requests and waits that strace records,
// the bytes that reached standard output, and how the process ended. This
// reaches static programs as well as dynamic ones: nothing is preloaded
// into the process. A small test program then shows write_line's result
// for each way a line can end.
//
// An injected EPIPE comes with no SIGPIPE from the kernel, so a program
// that dies by SIGPIPE here has raised it itself.

#include "descriptors.h"
#include "program_runs.h"
#include "skip_reasons.h"
#include "strace_log.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// What the line writer must do when the faulted request meets the fault.
enum class Effect {
    kMadeAgain,               // interrupted: the same request again
    kWaitedOut,               // refused for now: a wait for descriptor 1, made again while interrupted, then
                              // the same request
    kWaitFailed,              // refused for now, and the wait fails: on with the next line
    kKilledBySigpipe,         // broken pipe: no further request, death by SIGPIPE
    kLineGivenUp,             // failed, or took nothing: on with the next line
    kContinued,               // took `taken` bytes: a request for the rest of the line
    kContinuedIntoBrokenPipe, // took `taken` bytes, and the rest meets a pipe whose reader has gone
};

struct Fault {
    std::string name;
    std::string inject; // strace's fault, without the syscall and the call number
    std::size_t line;   // the 1-based line whose first request is faulted (at most the last)
    Effect effect;
    Sigpipe sigpipe = Sigpipe::kDefault;
    std::string wait_error = {}; // injected into the waits after the faulted request, as "EINTR"
    int faulted_waits = 0;       // how many waits in a row meet it
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

const std::vector<Fault> kFaults = {
    {"InterruptedFirst", "error=EINTR", 1, Effect::kMadeAgain},
    {"InterruptedLast", "error=EINTR", 5, Effect::kMadeAgain},
    {"RefusedForNow", "error=EAGAIN", 2, Effect::kWaitedOut},
    {"RefusedWaitInterrupted", "error=EAGAIN", 2, Effect::kWaitedOut, Sigpipe::kDefault, "EINTR", 1},
    {"RefusedWaitInterruptedThrice", "error=EAGAIN", 2, Effect::kWaitedOut, Sigpipe::kDefault, "EINTR", 3},
    {"RefusedWaitFailsEbadf", "error=EAGAIN", 2, Effect::kWaitFailed, Sigpipe::kDefault, "EBADF", 1},
    {"RefusedWaitFailsEinval", "error=EAGAIN", 1, Effect::kWaitFailed, Sigpipe::kDefault, "EINVAL", 1},
    {"RefusedWaitFailsEnomem", "error=EAGAIN", 5, Effect::kWaitFailed, Sigpipe::kDefault, "ENOMEM", 1},
    {"BrokenPipe", "error=EPIPE", 2, Effect::kKilledBySigpipe},
    {"BrokenPipeSigpipeIgnored", "error=EPIPE", 2, Effect::kKilledBySigpipe, Sigpipe::kIgnored},
    {"BrokenPipeSigpipeBlocked", "error=EPIPE", 2, Effect::kKilledBySigpipe, Sigpipe::kBlocked},
    // Standard output is a pipe whose reader has gone; the first request is
    // made to look short, so the real broken pipe meets the rest of the line.
    {"BrokenPipeAfterShortWrite", "retval=3", 1, Effect::kContinuedIntoBrokenPipe},
    {"BrokenPipeAfterShortWriteSigpipeIgnored", "retval=3", 1, Effect::kContinuedIntoBrokenPipe,
     Sigpipe::kIgnored},
    {"BrokenPipeAfterShortWriteSigpipeBlocked", "retval=3", 1, Effect::kContinuedIntoBrokenPipe,
     Sigpipe::kBlocked},
    {"InputOutputError", "error=EIO", 2, Effect::kLineGivenUp},
    {"TookNothing", "retval=0", 2, Effect::kLineGivenUp},
    {"ShortWrite", "retval=3", 2, Effect::kContinued},
    {"ShortWriteInsideACharacter", "retval=8", 5, Effect::kContinued}, // fiveline: inside 人
    {"ShortWriteByOne", "retval=1", 1, Effect::kContinued},
};

// One thing strace saw, as text: "write <hex> = <result>", "wait for 1 = <result>",
// "signal SIGPIPE from <code>", "exited with 0", "killed by SIGPIPE".
using Trace = std::vector<std::string>;

std::size_t faulted_line(const Program& program, const Fault& fault)
{
    return std::min(fault.line, program.writes.size());
}

// The row's fault as strace injects it into `program`'s faulted request: a
// short write (retval=N, N above 0) takes at most all but the last byte of
// that line, so that it is short on a short line too; "" where the line is
// a lone byte, which no write takes short.
std::string injected(const Program& program, const Fault& fault)
{
    const std::string retval = "retval=";
    if (!fault.inject.starts_with(retval) || fault.inject == retval + "0") {
        return fault.inject;
    }
    const std::size_t size = program.writes[faulted_line(program, fault) - 1].size();
    const std::size_t taken = std::min<std::size_t>(std::stoul(fault.inject.substr(retval.size())), size - 1);
    return taken == 0 ? "" : retval + std::to_string(taken);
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
            expected.trace.push_back(write_request(line, whole));
            expected.received += line;
            continue;
        }
        // The faulted request, as strace shows what it injected: "-1 EINTR
        // (INJECTED)" for error=EINTR, "3 (INJECTED)" for retval=3. An
        // injected result stands in for the call, so nothing was written.
        const std::string inject = injected(program, fault);
        const std::string value = inject.substr(inject.find('=') + 1);
        const bool error = inject.starts_with("error=");
        expected.trace.push_back(write_request(line, (error ? "-1 " : "") + value + " (INJECTED)"));
        switch (fault.effect) {
        case Effect::kWaitedOut:
            for (int wait = 0; wait < fault.faulted_waits; ++wait) {
                expected.trace.push_back("wait for 1 = -1 " + fault.wait_error + " (INJECTED)");
            }
            expected.trace.emplace_back("wait for 1 = 1");
            [[fallthrough]];
        case Effect::kMadeAgain:
            expected.trace.push_back(write_request(line, whole));
            expected.received += line;
            break;
        case Effect::kWaitFailed:
            expected.trace.push_back("wait for 1 = -1 " + fault.wait_error + " (INJECTED)");
            break;
        case Effect::kKilledBySigpipe:
            expected.trace.emplace_back("signal SIGPIPE from SI_TKILL");
            expected.trace.emplace_back("killed by SIGPIPE");
            return expected;
        case Effect::kLineGivenUp:
            break;
        case Effect::kContinued: {
            const std::string rest = line.substr(std::stoul(value));
            expected.trace.push_back(write_request(rest, std::to_string(rest.size())));
            expected.received += rest;
            break;
        }
        case Effect::kContinuedIntoBrokenPipe:
            // The kernel sends SIGPIPE itself (strace sees it even where it
            // is ignored); it kills where it is default, and waits while
            // blocked until the program unblocks it. Where it is ignored, the
            // program must raise one of its own.
            expected.trace.push_back(write_request(line.substr(std::stoul(value)), "-1 EPIPE"));
            expected.trace.emplace_back("signal SIGPIPE from SI_USER");
            if (fault.sigpipe == Sigpipe::kIgnored) {
                expected.trace.emplace_back("signal SIGPIPE from SI_TKILL");
            }
            expected.trace.emplace_back("killed by SIGPIPE");
            return expected;
        }
    }
    expected.trace.emplace_back("exited with 0");
    return expected;
}

// strace's log, as the trace the expectations are written in. A wait is
// read only when it asks about descriptor 1 alone, for writing, with no
// timeout: a wait that polls shows as it is. Anything it does not know stays
// in as it is, so that an unexpected call shows.
Trace read_trace(const std::string& path)
{
    static const std::regex call(
        R"re(^(\w+)\((.*)\)\s+= (-?\d+)(?: (E[A-Z]+) \([^)]*\))?.*?( \(INJECTED\))?$)re");
    static const std::regex wait_for_1(R"re(^(select\(2, NULL, \[1\], NULL, NULL\)|)re"
                                       R"re(pselect6\(2, NULL, \[1\], NULL, NULL, NULL\)|)re"
                                       R"re(poll\(\[\{fd=1, events=POLLOUT\}\], 1, -1\)|)re"
                                       R"re(ppoll\(\[\{fd=1, events=POLLOUT\}\], 1, NULL, NULL, 8\)) )re");
    static const std::regex signal(R"re(^--- (SIG[A-Z]+) \{si_signo=\w+, si_code=(\w+))re");
    static const std::regex ending(R"re(^\+\+\+ (.*) \+\+\+$)re");
    Trace trace;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        const bool is_call = std::regex_match(line, m, call);
        const std::string result =
            is_call ? m[3].str() + (m[4].matched ? " " + m[4].str() : "") + m[5].str() : "";
        if (is_call && std::regex_search(line, wait_for_1)) {
            trace.push_back("wait for 1 = " + result);
        } else if (is_call && (m[1] == "write" || m[1] == "writev")) {
            trace.push_back(write_request(quoted_bytes(m[2]), result));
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
    if (kStrace.unavailable != nullptr) {
        GTEST_SKIP() << kStrace.unavailable << ": no faults injected";
    }
    if (launched_by_emulator()) {
        GTEST_SKIP() << skip_reason::kEmulated << ", whose own system calls strace would see";
    }
    const auto& [program, fault] = GetParam();
    const std::string fault_here = injected(program, fault);
    ASSERT_NE(fault_here, "") << program.name << "'s line " << faulted_line(program, fault) << " in "
                              << kExpectedWritesFile << " is one byte, which no write takes short";

    // A file takes every byte; for a broken pipe, a pipe whose reader has gone.
    const bool into_broken_pipe = fault.effect == Effect::kContinuedIntoBrokenPipe;
    std::string out_path = "/tmp/injected-out-XXXXXX";
    const Fd file(mkstemp(out_path.data()));
    unlink(out_path.c_str());
    Fd pipe_writer;
    if (into_broken_pipe) {
        const std::array<int, 2> ends = new_pipe();
        close(ends[0]);
        pipe_writer.fd = ends[1];
    }
    std::string log_path = "/tmp/injected-log-XXXXXX";
    const Fd log(mkstemp(log_path.data()));

    const std::string inject =
        "inject=write:" + fault_here + ":when=" + std::to_string(faulted_line(program, fault));
    std::vector<std::string> argv = {kStrace.path,
                                     "-E",
                                     kNoLeakCheckUnderTrace,
                                     "-q",
                                     "-xx",
                                     "-s",
                                     "65536",
                                     "-o",
                                     log_path,
                                     "-e",
                                     "trace=" + std::string(kWritesAndWaits),
                                     "-e",
                                     inject};
    if (fault.faulted_waits > 0) {
        // Whichever call the C library waits with: glibc's select makes
        // pselect6, musl's select.
        argv.insert(argv.end(), {"-e", "inject=select,pselect6,poll,ppoll:error=" + fault.wait_error +
                                           ":when=1.." + std::to_string(fault.faulted_waits)});
    }
    argv.emplace_back("--");
    const std::vector<std::string> command = program_command(program);
    argv.insert(argv.end(), command.begin(), command.end());
    const Outcome outcome = Child(argv, into_broken_pipe ? pipe_writer.fd : file.fd, fault.sigpipe).wait();
    const Trace trace = read_trace(log_path);
    unlink(log_path.c_str());
    lseek(file.fd, 0, SEEK_SET);
    const std::string received = read_to_end(file.fd);

    if (const std::string refused = refused_trace(outcome.stderr_bytes); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    SCOPED_TRACE("strace -e " + inject + (fault.faulted_waits > 0 ? " and a wait fault" : ""));
    const Expected expected = expected_run(program, fault);
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(trace, expected.trace);
    EXPECT_EQ(hex(received), hex(expected.received));
    if (fault.effect == Effect::kKilledBySigpipe || into_broken_pipe) {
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

// What write_line itself gives back, for each way a line can end: a test
// program writes one line, "tome\tjack\n" (10 bytes), under strace and prints
// the result. A file size limit makes the first request really short; the
// faults are then injected into what follows.
struct ResultCase {
    std::string name;
    std::string file_limit;  // bytes the file may hold, or "" for no limit
    std::string write_fault; // strace's fault for write, with its call number, or ""
    std::string wait_fault;  // strace's fault for the wait, or ""
    std::size_t written;
    int error;
};

void PrintTo(const ResultCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ResultCase> kResults = {
    {"WrittenWhole", "", "", "", 10, 0},
    {"FailureAfterAShortWrite", "3", "error=ENOSPC:when=2", "", 3, ENOSPC},
    {"TookNothing", "", "retval=0:when=1", "", 0, EIO},
    {"TookNothingAfterAShortWrite", "3", "retval=0:when=2", "", 3, EIO},
    {"WaitFailedAfterAShortWrite", "3", "error=EAGAIN:when=2", "error=EBADF:when=1", 3, EBADF},
};

class LineWriterResult : public testing::TestWithParam<ResultCase> {};

TEST_P(LineWriterResult, CountsTheBytesWrittenAndNamesTheError)
{
    if (kStrace.unavailable != nullptr) {
        GTEST_SKIP() << kStrace.unavailable << ": no faults injected";
    }
    const ResultCase& c = GetParam();
    std::string out_path = "/tmp/result-out-XXXXXX";
    const Fd out(mkstemp(out_path.data()));
    unlink(out_path.c_str());
    std::string log_path = "/tmp/result-log-XXXXXX";
    const Fd log(mkstemp(log_path.data()));

    std::vector<std::string> argv = {kStrace.path,
                                     "-E",
                                     kNoLeakCheckUnderTrace,
                                     "-q",
                                     "-o",
                                     log_path,
                                     "-e",
                                     "trace=write,select,pselect6,poll"};
    for (const auto& [calls, fault] :
         {std::pair{"write", c.write_fault}, {"select,pselect6,poll", c.wait_fault}}) {
        if (!fault.empty()) {
            argv.insert(argv.end(), {"-e", std::string("inject=") + calls + ":" + fault});
        }
    }
    argv.insert(argv.end(), {"--", LINE_WRITER_RESULT});
    if (!c.file_limit.empty()) {
        argv.push_back(c.file_limit);
    }
    const Outcome outcome = Child(argv, out.fd).wait();
    std::ifstream log_file(log_path);
    const std::string trace{std::istreambuf_iterator<char>(log_file), {}};
    unlink(log_path.c_str());
    lseek(out.fd, 0, SEEK_SET);
    const std::string received = read_to_end(out.fd);
    if (const std::string refused = refused_trace(outcome.stderr_bytes); !refused.empty()) {
        GTEST_SKIP() << refused;
    }

    // Each fault was injected, and the file took the bytes counted.
    std::size_t injected = 0;
    for (std::size_t at = 0; (at = trace.find("(INJECTED)", at)) != std::string::npos; ++at) {
        ++injected;
    }
    EXPECT_EQ(injected, std::size_t{!c.write_fault.empty()} + std::size_t{!c.wait_fault.empty()}) << trace;
    EXPECT_EQ(received, std::string("tome\tjack\n").substr(0, c.written));
    EXPECT_EQ(outcome.stderr_bytes,
              "written=" + std::to_string(c.written) + " error=" + std::to_string(c.error));
    EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
}

INSTANTIATE_TEST_SUITE_P(WaysALineEnds, LineWriterResult, testing::ValuesIn(kResults),
                         [](const testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

} // namespace
