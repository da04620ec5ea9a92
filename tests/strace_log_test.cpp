// The busy-wait verdicts of strace_log.h on logs as strace 6 writes them with
// -f -xx, one form of each wait: the black-box runs meet only the waits that
// the programs and the busy writers make, and this shows the other forms read
// right too.

#include "strace_log.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lines of a log as strace writes them: under -f, each after the process's
// id; a few here without it, as without -f, and with the results' notes cut
// short, which no verdict reads.
constexpr const char* kRefused =
    R"(700  write(1, "\x48\x69\x0a", 3) = -1 EAGAIN (Resource temporarily unavailable))";
constexpr const char* kWritten = R"(700  write(1, "\x48\x69\x0a", 3) = 3)";

struct Case {
    std::string name;
    std::vector<std::string> log;
    bool full;                           // met_full_output()
    std::vector<std::string> busy_waits; // each as "kind: N time(s)"
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const std::string kWroteAgain(kWroteAgainWithoutWaiting);
const std::string kZero(kWaitedWithZeroTimeout);

const std::vector<Case> kCases = {
    {"BlocksUntilRoomWhileAnotherProcessRuns",
     {kRefused, "700  pselect6(2, NULL, [1], NULL, NULL, NULL <unfinished ...>",
      R"(701  write(2, "\x6e\x6f\x0a", 3) = 3)", "700  <... pselect6 resumed>)  = 1 (out [1])", kWritten},
     true,
     {}},
    {"NeverFull", {kWritten, R"(700  writev(1, [{iov_base="\x48", iov_len=1}], 1) = 1)"}, false, {}},
    {"RetriesAtOnce",
     {kRefused, kRefused,
      R"(700  writev(1, [{iov_base="\x48\x69", iov_len=2}, {iov_base="\x0a", iov_len=1}], 2) = 3)"},
     true,
     {kWroteAgain + ": 2 times"}},
    {"RetriesAfterAWaitThatTimedOut",
     {kRefused, "700  poll([{fd=1, events=POLLOUT}], 1, 5) = 0 (Timeout)", kWritten},
     true,
     {kWroteAgain + ": 1 time"}},
    {"RetriesAfterAnInterruptedWait",
     {kRefused,
      "700  pselect6(2, NULL, [1], NULL, NULL, NULL) = ? ERESTARTNOHAND (To be restarted if no handler)",
      kWritten},
     true,
     {kWroteAgain + ": 1 time"}},
    {"RetriesAfterAWaitOnAnotherDescriptor",
     {kRefused, "700  poll([{fd=0, events=POLLIN}], 1, 0) = 1 ([{fd=0, revents=POLLIN}])",
      "700  pselect6(4, [3], NULL, NULL, NULL, NULL) = 1 (in [3])", kWritten},
     true,
     {kWroteAgain + ": 1 time"}},
    {"WaitsForRoomAmongOtherDescriptors",
     {kRefused, "poll([{fd=0, events=POLLIN}, {fd=1, events=POLLOUT|POLLWRNORM}], 2, -1) = 1 ([...])",
      kRefused, "700  pselect6(4, NULL, [1 3], NULL, NULL, NULL) = 2 (out [1 3])", kWritten},
     true,
     {}},
    {"PollsWithZeroTimeout",
     {kRefused, "700  poll([{fd=1, events=POLLOUT}], 1, 0) = 0 (Timeout)",
      "700  poll([{fd=1, events=POLLOUT}], 1, 0) = 1 ([{fd=1, revents=POLLOUT}])", kWritten},
     true,
     {kZero + ": 2 times"}},
    {"EachOtherWaitWithZeroTimeout",
     {kRefused, "700  select(2, NULL, [1], NULL, {tv_sec=0, tv_usec=0}) = 0 (Timeout)",
      "700  pselect6(2, NULL, [1], NULL, {tv_sec=0, tv_nsec=0}, NULL) = 0 (Timeout)",
      "700  ppoll([{fd=1, events=POLLOUT}], 1, {tv_sec=0, tv_nsec=0}, NULL, 8) = 0 (Timeout)",
      "ppoll([{fd=1, events=POLLOUT}], 1, {tv_sec=0, tv_nsec=1000000}, NULL, 8) = 1 ([...], left {...})",
      kWritten},
     true,
     {kZero + ": 3 times"}},
    {"BothBusyWaits",
     {kRefused, "700  select(2, NULL, [1], NULL, {tv_sec=0, tv_usec=0}) = 0 (Timeout)", kRefused},
     true,
     {kWroteAgain + ": 1 time", kZero + ": 1 time"}},
};

class BusyWaits : public testing::TestWithParam<Case> {};

TEST_P(BusyWaits, AreNamedFromTheLog)
{
    const Case& c = GetParam();
    std::string text;
    for (const std::string& line : c.log) {
        text += line + "\n";
    }
    std::istringstream log(text);
    const std::vector<TracedCall> calls = traced_calls(log);
    EXPECT_EQ(met_full_output(calls), c.full);
    std::vector<std::string> kinds; // each verdict up to the calls it quotes
    for (const std::string& verdict : busy_waits(calls)) {
        kinds.push_back(verdict.substr(0, verdict.find(", first ")));
    }
    EXPECT_EQ(kinds, c.busy_waits);
}

INSTANTIATE_TEST_SUITE_P(Logs, BusyWaits, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
