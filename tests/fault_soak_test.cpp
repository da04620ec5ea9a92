// Runs each built program up to a thousand times per fault kind (fewer where
// a cell's time budget runs out first) under libfiu's POSIX preload, which
// makes write(2) and writev(2) fail before the kernel sees them and, at
// random, hands the kernel fewer bytes than asked for: real short writes mixed
// with injected errors, the mixtures in which a writer loses or doubles bytes.
// A preload of the test's own, ahead of libfiu's, tallies the EINTR and
// EAGAIN results that each run's writer met, so that a kind whose every run
// comes out whole still shows that its faults were injected.

#include "descriptors.h"
#include "program_runs.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Runs per program and fault kind, how many at a time, and the time after
// which a cell stops starting new runs so that a slow machine still finishes.
constexpr int kRuns = 1000;
constexpr int kParallel = 8;
constexpr auto kTimeBudget = std::chrono::seconds(60);

struct FaultKind {
    std::string name;
    int error; // the errno every injected failure gives; 0: a random one each time
};

void PrintTo(const FaultKind& kind, std::ostream* out)
{
    *out << kind.name;
}

const std::vector<FaultKind> kFaultKinds = {
    {"Interrupted", EINTR},
    {"RefusedForNow", EAGAIN},
    {"BrokenPipe", EPIPE},
    {"AnyError", 0},
};

// True when `out` is, in order, a leading part (possibly empty or whole) of
// each line: a line may be cut short, but no byte is doubled, reordered or
// changed.
bool leading_parts_of_lines(std::string_view out, const std::vector<std::string>& lines)
{
    // reachable[p]: the first p bytes of `out` are leading parts of the lines so far.
    std::vector<bool> reachable(out.size() + 1, false);
    reachable[0] = true;
    for (const std::string_view line : lines) {
        std::vector<bool> next(out.size() + 1, false);
        for (std::size_t start = 0; start <= out.size(); ++start) {
            if (!reachable[start]) {
                continue;
            }
            const std::string_view rest = out.substr(start);
            const auto common = static_cast<std::size_t>(
                std::mismatch(line.begin(), line.end(), rest.begin(), rest.end()).first - line.begin());
            for (std::size_t part = 0; part <= common; ++part) {
                next[start + part] = true;
            }
        }
        reachable = std::move(next);
    }
    return reachable[out.size()];
}

// True when `out` is whole lines, in order, then at most a leading part of
// the next one: what a writer killed at a broken pipe leaves behind.
bool whole_lines_then_part(std::string_view out, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        if (!out.starts_with(line)) {
            return std::string_view(line).starts_with(out);
        }
        out.remove_prefix(line.size());
    }
    return out.empty();
}

// The EINTR and EAGAIN results that one run's writer met, as the tally
// preload wrote them at the run's exit. A run killed by SIGPIPE leaves none.
struct Tally {
    int interrupted = 0;
    int refused = 0;
};

Tally read_tally(const std::string& path, int status)
{
    std::ifstream in(path);
    std::string interrupted;
    std::string refused;
    Tally tally;
    if (in >> interrupted >> refused && interrupted.starts_with("EINTR=") && refused.starts_with("EAGAIN=")) {
        tally.interrupted = std::stoi(interrupted.substr(interrupted.find('=') + 1));
        tally.refused = std::stoi(refused.substr(refused.find('=') + 1));
    } else if (!killed_by_sigpipe(status)) {
        ADD_FAILURE() << "the tally preload left no tally in " << path << ": it was not loaded";
    }
    return tally;
}

// The preloads that fiu-run -x puts ahead of a program, as its LD_PRELOAD
// names them, asked of fiu-run once. fiu-run is a shell script that sets
// three variables (the preloads, the failpoints to enable, the control
// pipe) and execs the program: each run sets them itself, through env(1),
// which spares it the two shells that would otherwise cost most of the
// soak's time.
const std::string& fiu_preloads()
{
    static const std::string preloads = [] {
        const std::array<int, 2> out = new_pipe();
        const Fd reader(out[0]);
        Fd writer(out[1]);
        Child child({kFiuRun.path, "-x", "-f", "", "--", "/usr/bin/printenv", "LD_PRELOAD"}, writer.fd);
        writer.reset();
        std::string printed = read_to_end(reader.fd);
        child.wait();
        while (!printed.empty() && printed.back() == '\n') {
            printed.pop_back();
        }
        return printed;
    }();
    return preloads;
}

// One program started as fiu-run -x -f "" -c FAILPOINTS would start it, on
// a pipe of its own, with the tally preload put ahead of libfiu's; the write
// end is closed here as soon as the child has it, so the reader sees end of
// file.
struct SoakRun {
    SoakRun(const std::string& failpoints, const std::vector<std::string>& program, std::array<int, 2> ends,
            std::string tally)
        : command(failpoints), tally_path(std::move(tally)), reader(ends[0]),
          child(under_fiu(failpoints, program, tally_path), Fd(ends[1]).fd)
    {
    }
    SoakRun(const SoakRun&) = delete;
    SoakRun& operator=(const SoakRun&) = delete;
    ~SoakRun() { unlink(tally_path.c_str()); }

    static std::vector<std::string> under_fiu(const std::string& failpoints,
                                              const std::vector<std::string>& program,
                                              const std::string& tally)
    {
        std::vector<std::string> argv = {
            "/usr/bin/env", "FIU_ENABLE=" + failpoints,
            "FIU_CTRL_FIFO=", std::string("LD_PRELOAD=") + WRITE_TALLY_PRELOAD + " " + fiu_preloads(),
            "WRITE_TALLY=" + tally};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

    std::string command;
    std::string tally_path;
    Fd reader;
    Child child; // destroyed first: killed if still running
};

class FaultSoak : public testing::TestWithParam<std::tuple<Program, FaultKind>> {};

TEST_P(FaultSoak, LosesDoublesAndGarblesNothing)
{
    if (kFiuRun.unavailable != nullptr) {
        GTEST_SKIP() << kFiuRun.unavailable << ": no faults injected";
    }
    ASSERT_NE(fiu_preloads().find("fiu_posix_preload"), std::string::npos)
        << "fiu-run -x names no POSIX preload: " << fiu_preloads();
    const auto& [program, kind] = GetParam();
    const std::string expected = whole_output(program);
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> probability(0.05, 0.5);

    int runs = 0;
    int cut_short = 0; // runs where some line did not arrive whole
    Tally met;         // the EINTR and EAGAIN results of all runs
    std::string tally_dir = "/tmp/soak-tally-XXXXXX";
    ASSERT_NE(mkdtemp(tally_dir.data()), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    while (runs < kRuns && std::chrono::steady_clock::now() < deadline) {
        std::deque<SoakRun> batch;
        for (int i = 0; i < kParallel && runs + static_cast<int>(batch.size()) < kRuns; ++i) {
            // Every write and writev failpoint, and their byte-count reductions,
            // each firing with this run's probability.
            std::ostringstream failpoints;
            failpoints << "enable_random name=posix/io/rw/*,probability=" << probability(random)
                       << ",failinfo=" << kind.error;
            batch.emplace_back(failpoints.str(), program_command(program), new_pipe(),
                               tally_dir + "/" + std::to_string(runs + i));
        }
        for (SoakRun& run : batch) {
            const Outcome outcome = run.child.wait();
            const std::string out = read_to_end(run.reader.fd);
            const Tally tally = read_tally(run.tally_path, outcome.status);
            met.interrupted += tally.interrupted;
            met.refused += tally.refused;
            ++runs;
            cut_short += out != expected ? 1 : 0;
            SCOPED_TRACE(run.command);

            ASSERT_EQ(outcome.stderr_bytes, "");
            switch (kind.error) {
            case EINTR:
            case EAGAIN: // retried or waited out, and short writes continued
                ASSERT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
                ASSERT_EQ(out, expected);
                break;
            case EPIPE:
                if (killed_by_sigpipe(outcome.status)) {
                    ASSERT_TRUE(whole_lines_then_part(out, program.writes)) << "received: " << out;
                } else {
                    ASSERT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
                    ASSERT_EQ(out, expected);
                }
                break;
            default:
                ASSERT_TRUE(exited_zero(outcome.status) || killed_by_sigpipe(outcome.status))
                    << "status " << outcome.status;
                ASSERT_TRUE(leading_parts_of_lines(out, program.writes)) << "received: " << out;
                break;
            }
        }
    }
    rmdir(tally_dir.c_str());
    std::cout << runs << " runs, " << cut_short << " with output cut short; the writers met "
              << met.interrupted << " EINTR and " << met.refused << " EAGAIN\n";
    RecordProperty("runs", runs);
    // Proof that faults were injected at all: a broken pipe or a hard error
    // must have cut some runs short, and an interruption or a refusal, which
    // leave the output whole, must have been met.
    switch (kind.error) {
    case EINTR:
        EXPECT_GT(met.interrupted, 0) << "no writer met an injected EINTR in " << runs << " runs";
        break;
    case EAGAIN:
        EXPECT_GT(met.refused, 0) << "no writer met an injected EAGAIN in " << runs << " runs";
        break;
    default:
        EXPECT_GT(cut_short, 0) << "no injected fault showed in " << runs << " runs";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultSoak,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kFaultKinds)),
                         [](const testing::TestParamInfo<FaultSoak::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// The checks themselves, on outputs a faulty writer would leave.
TEST(FaultSoakChecks, TellCutLinesFromDoubledOrReorderedOnes)
{
    const std::vector<std::string> lines = {"tome\tjack\n", "tome\njack\n", "Hello\n"};
    struct Example {
        std::string out;
        bool leading_parts;
        bool whole_then_part;
    };
    const std::vector<Example> examples = {
        {"", true, true},
        {"tome\tjack\ntome\njack\nHello\n", true, true},
        {"tome\tjack\ntome\nj", true, true},
        {"tome\ttome\njack\nHel", true, false},      // line 1 cut, then line 2 whole
        {"tome\tjack\nHello\n", true, false},        // line 2 missing
        {"tome\ttome\tjack\n", false, false},        // line 1 restarted after a short write
        {"tome\tjack\ntome\tjack\n", false, false},  // line 1 doubled
        {"tome\njack\ntome\tjack\n", false, false},  // lines reordered
        {"tome\tjack\nHello\ntome\n", false, false}, // nothing after the last line
        {"tome\tjack\ntome\njack\nHello\nX", false, false},
    };
    for (const Example& e : examples) {
        EXPECT_EQ(leading_parts_of_lines(e.out, lines), e.leading_parts) << e.out;
        EXPECT_EQ(whole_lines_then_part(e.out, lines), e.whole_then_part) << e.out;
    }
}

} // namespace
