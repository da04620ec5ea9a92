// The delivered macOS arm64 programs, run here under an emulator against a
// model of libSystem: a table of named write outcomes with the expected
// writes of the black-box table, and every short script of outcomes checked
// against the line writer's rules. MACOS_PROGRAM_DIR names the directory
// that holds the Mach-O programs; without it those tests skip.

#include "expected_writes.h"
#include "line_writer_rules.h"
#include "macho_image.h"
#include "macos_emulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Kind = WriteOutcome::Kind;

WriteOutcome take(std::size_t bytes)
{
    return {Kind::kTake, bytes};
}
// The amount depends on the request's length: short_by(4) takes 7 bytes of 11 but 1 of 3, since an
// outcome of this kind takes at least one.
WriteOutcome short_by(std::size_t bytes)
{
    return {Kind::kShortBy, bytes};
}
WriteOutcome fail(int error, bool kernel_sigpipe = true)
{
    return {Kind::kFail, 0, error, kernel_sigpipe};
}
const WriteOutcome kWhole{};
const WriteOutcome kZero{Kind::kZero};

// The program's image in MACOS_PROGRAM_DIR, read once.
const MachoImage& program_image(const Program& program)
{
    // Keyed by path and kept for the whole process; a std::map never moves its elements, so
    // references returned earlier stay valid as more images are added.
    static std::map<std::string, MachoImage> images;
    const char* dir = std::getenv("MACOS_PROGRAM_DIR"); // set: the tests skip without it
    const std::string path = std::string(dir != nullptr ? dir : ".") + "/" + program.name;
    if (const auto it = images.find(path); it != images.end()) {
        return it->second;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return images.emplace(path, read_macho(bytes.str())).first->second;
}

// Tests of the programs in MACOS_PROGRAM_DIR, skipped where it names none.
template <typename Param> class MacosProgramTest : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps googletest from running the test body, so program_image() is not
        // reached without a directory.
        if (std::getenv("MACOS_PROGRAM_DIR") == nullptr) {
            GTEST_SKIP() << "MACOS_PROGRAM_DIR names no directory of macOS arm64 programs";
        }
    }
};

std::vector<std::string> argv_of(const Program& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/usr/local/bin/" + program.name};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A script that takes the lines before line `line` whole, one request each,
// then meets `outcomes`.
WriteScript on_line(std::size_t line, const WriteScript& outcomes)
{
    WriteScript script(line, kWhole);
    script.insert(script.end(), outcomes.begin(), outcomes.end());
    return script;
}

std::size_t middle(const Program& program)
{
    // Five writes give index 2 and two give 1; a single write gives 0, so there the middle line is
    // also the first and before(middle) is empty.
    return program.writes.size() / 2;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to)
{
    std::string bytes;
    // The range is half open, and a `from` at or past `to` yields nothing. all_but(second) relies
    // on this for a one-line program: [0, 1) gives the line and [2, 1) adds nothing.
    for (std::size_t i = from; i < to && i < lines.size(); ++i) {
        bytes += lines[i];
    }
    return bytes;
}

// What reaches standard output: every line, every line but one, or the lines
// before one.
using Received = std::function<std::string(const Program&)>;
const Received kEveryLine = [](const Program& p) { return whole_output(p); };
// For an error that costs one line while the program carries on. `line` is captured by value, so
// the result outlives the argument.
Received all_but(const std::function<std::size_t(const Program&)>& line)
{
    return [line](const Program& p) {
        return joined(p.writes, 0, line(p)) + joined(p.writes, line(p) + 1, p.writes.size());
    };
}
Received before(const std::function<std::size_t(const Program&)>& line)
{
    return [line](const Program& p) { return joined(p.writes, 0, line(p)); };
}
std::size_t first(const Program& /*program*/)
{
    return 0;
}
std::size_t second(const Program& /*program*/)
{
    return 1;
}
// Needs at least one write: with none, the unsigned subtraction would wrap to a huge index.
std::size_t last(const Program& program)
{
    return program.writes.size() - 1;
}

// These words become part of test names, where googletest takes only letters, digits and
// underscores.
std::string sigpipe_name(Sigpipe sigpipe)
{
    switch (sigpipe) {
    case Sigpipe::kDefault:
        return "SigpipeDefault";
    case Sigpipe::kIgnored:
        return "SigpipeIgnored";
    case Sigpipe::kBlocked:
        return "SigpipeBlocked";
    }
    return "Sigpipe";
}

// One row of the table, used for each program: `script` and `received` are functions because the
// middle or last line differs between programs.
struct Scenario {
    std::string name;
    std::function<WriteScript(const Program&)> script;
    Sigpipe sigpipe;
    Received received;
    Ending ending;
    std::vector<std::string> args = {};
};

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> table = {
        {"Plain", [](const Program&) { return WriteScript{}; }, Sigpipe::kDefault, kEveryLine,
         Ending::kReturned},
        {"EintrOnEachLine",
         [](const Program& p) {
             // The outcomes go by request, not by line, so each line uses two: the interrupted
             // request and its repeat. Five lines make ten outcomes.
             WriteScript script;
             for (std::size_t i = 0; i < p.writes.size(); ++i) {
                 script.insert(script.end(), {fail(darwin::kEINTR), kWhole});
             }
             return script;
         },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"ShortWriteOfOneByte", [](const Program&) { return on_line(0, {take(1)}); }, Sigpipe::kDefault,
         kEveryLine, Ending::kReturned},
        {"ShortWriteBeforeTheLineFeed",
         [](const Program& p) { return on_line(0, {take(p.writes[0].size() - 1)}); }, Sigpipe::kDefault,
         kEveryLine, Ending::kReturned},
        // fiveline's last line is UTF-8: 4 bytes end inside its second character.
        {"ShortWriteInsideACharacter", [](const Program& p) { return on_line(last(p), {take(4)}); },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"ShortWritesInARow",
         [](const Program& p) {
             // An 11-byte line goes out as 3, 3, 3 and 2 bytes. A 5-byte one is done after 3 and
             // 2, and the third outcome falls to the next line, if any.
             return on_line(middle(p), {take(3), take(3), take(3)});
         },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EagainThenWait", [](const Program&) { return on_line(0, {fail(darwin::kEAGAIN)}); },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EagainAfterAShortWrite",
         [](const Program& p) {
             // Two bytes are gone before the refusals, so the line must resume at its third byte
             // after both of them.
             return on_line(middle(p), {take(2), fail(darwin::kEAGAIN), fail(darwin::kEAGAIN)});
         },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EpipeWithoutTheKernelsSignal",
         [](const Program& p) { return on_line(middle(p), {fail(darwin::kEPIPE, false)}); },
         Sigpipe::kDefault, before(middle), Ending::kKilledBySigpipe},
        {"Ebadf", [](const Program& p) { return on_line(middle(p), {fail(darwin::kEBADF)}); },
         Sigpipe::kDefault, all_but(middle), Ending::kReturned},
        {"Enospc", [](const Program& p) { return on_line(middle(p), {fail(darwin::kENOSPC)}); },
         Sigpipe::kDefault, all_but(middle), Ending::kReturned},
        {"Eio", [](const Program& p) { return on_line(last(p), {fail(darwin::kEIO)}); }, Sigpipe::kDefault,
         all_but(last), Ending::kReturned},
        {"WriteTakesNothing", [](const Program& p) { return on_line(middle(p), {kZero}); }, Sigpipe::kDefault,
         all_but(middle), Ending::kReturned},
        // Line 1 meets everything but EPIPE; a second line, where there is one, is lost.
        {"Mixed",
         [](const Program&) {
             return WriteScript{fail(darwin::kEINTR), take(4), fail(darwin::kEAGAIN), short_by(4),
                                fail(darwin::kEINTR), kWhole,  fail(darwin::kEIO)};
         },
         Sigpipe::kDefault, all_but(second), Ending::kReturned},
        {"ExtraArguments",
         [](const Program&) { return WriteScript{}; },
         Sigpipe::kDefault,
         kEveryLine,
         Ending::kReturned,
         {"--help", "--version", "-n", "", "a b"}},
    };
    // The kernel's signal kills by itself only in the default state; from the other two the
    // program has to bring about its own death, and the expected ending is the same.
    for (const Sigpipe sigpipe : {Sigpipe::kDefault, Sigpipe::kIgnored, Sigpipe::kBlocked}) {
        table.push_back({"EpipeOnTheFirstLine" + sigpipe_name(sigpipe),
                         [](const Program&) { return on_line(0, {fail(darwin::kEPIPE)}); }, sigpipe,
                         before(first), Ending::kKilledBySigpipe});
        table.push_back({"EpipeOnAMiddleLine" + sigpipe_name(sigpipe),
                         [](const Program& p) { return on_line(middle(p), {fail(darwin::kEPIPE)}); }, sigpipe,
                         before(middle), Ending::kKilledBySigpipe});
    }
    return table;
}

class MacosEmulated : public MacosProgramTest<std::tuple<Program, Scenario>> {};

// Judges each run twice: against the row's own ending and received bytes, and against the events
// that what_the_rules_say() derives from the same script.
TEST_P(MacosEmulated, WritesWhatItMust)
{
    const auto& [program, scenario] = GetParam();
    const MachoImage& image = program_image(program);
    const WriteScript script = scenario.script(program);
    const EmulatedRun run = run_emulated(image, argv_of(program, scenario.args), script, scenario.sigpipe);

    ASSERT_EQ(run.fault, "");
    EXPECT_EQ(run.ending, scenario.ending);
    // Status 0 is wanted even where a line was lost, as in Ebadf or Eio.
    if (run.ending == Ending::kReturned) {
        EXPECT_EQ(run.status, 0);
    }
    EXPECT_EQ(run.received, scenario.received(program));
    // Equal received bytes do not prove equal behaviour: a missing wait or a refused request shows
    // only in the events.
    const ExpectedRun expected = what_the_rules_say(program.writes, script);
    EXPECT_EQ(run.events, expected.events);
    if (scenario.name == "Plain") {
        std::cout << program.name << ": " << run.instructions
                  << " instructions from main's entry to its return\n";
        RecordProperty("instructions", std::to_string(run.instructions));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MacosEmulated,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(scenarios())),
                         [](const testing::TestParamInfo<MacosEmulated::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Every script of up to three outcomes, the rest whole.
std::vector<WriteScript> every_short_script()
{
    const std::vector<WriteOutcome> outcomes = {
        kWhole, short_by(1),        short_by(4),          fail(darwin::kEINTR),       fail(darwin::kEAGAIN),
        kZero,  fail(darwin::kEIO), fail(darwin::kEPIPE), fail(darwin::kEPIPE, false)};
    // The empty script is the seed of the first round and also a case of its own. Nine outcomes
    // then give 1 + 9 + 81 + 729 = 820 scripts.
    std::vector<WriteScript> scripts = {{}};
    for (std::size_t from = 0, length = 1; length <= 3; ++length) {
        // `from` to `to` holds the scripts one shorter than `length`: [0, 1), [1, 10), then [10,
        // 91). `to` is fixed before the loop adds more, or the loop would chase its own output.
        const std::size_t to = scripts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const WriteOutcome& outcome : outcomes) {
                // A copy, because push_back() may reallocate `scripts` and leave a reference into
                // it dangling.
                WriteScript longer = scripts[i];
                longer.push_back(outcome);
                scripts.push_back(longer);
            }
        }
        from = to;
    }
    return scripts;
}

std::string describe(const WriteScript& script)
{
    std::ostringstream out;
    out << "{";
    for (const WriteOutcome& outcome : script) {
        out << " " << outcome << ";";
    }
    out << " }";
    return out.str();
}

class MacosEmulatedSweep : public MacosProgramTest<std::tuple<Program, Sigpipe>> {};

// `received` is not compared: the events hold the bytes of each request and the script fixes how
// many were taken.
TEST_P(MacosEmulatedSweep, FollowsTheRulesForEveryShortScript)
{
    const auto& [program, sigpipe] = GetParam();
    const MachoImage& image = program_image(program);
    const std::vector<WriteScript> scripts = every_short_script();
    int failures = 0;
    for (const WriteScript& script : scripts) {
        const EmulatedRun run = run_emulated(image, argv_of(program, {}), script, sigpipe);
        const ExpectedRun expected = what_the_rules_say(program.writes, script);
        const bool right = run.fault.empty() && run.ending == expected.ending &&
                           run.events == expected.events &&
                           (run.ending != Ending::kReturned || run.status == 0);
        // The increment runs only for a wrong run, so all failures are counted while the first
        // five are described; the check after the loop reports the total.
        if (!right && ++failures <= 5) {
            ADD_FAILURE() << "script " << describe(script) << (run.fault.empty() ? "" : ": " + run.fault)
                          << "\n  ended " << run.ending << " (status " << run.status << "), the rules say "
                          << expected.ending << "\n  did " << testing::PrintToString(run.events)
                          << "\n  the rules say " << testing::PrintToString(expected.events);
        }
    }
    EXPECT_EQ(failures, 0) << "of " << scripts.size() << " scripts";
}

INSTANTIATE_TEST_SUITE_P(EveryShortScript, MacosEmulatedSweep,
                         testing::Combine(testing::ValuesIn(kPrograms),
                                          testing::Values(Sigpipe::kDefault, Sigpipe::kIgnored,
                                                          Sigpipe::kBlocked)),
                         [](const testing::TestParamInfo<MacosEmulatedSweep::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" +
                                    sigpipe_name(std::get<1>(info.param));
                         });

} // namespace
