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
#ifdef HAVE_LIBCRYPTO
#include <openssl/sha.h>
#endif
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Leaves the remaining fields at their defaults, so a take carries no error and nothing for later
// waits. The count is absolute, the same whatever the length of the line it meets.
WriteOutcome take(std::size_t bytes)
{
    return {Kind::kTake, bytes};
}
WriteOutcome short_by(std::size_t bytes)
{
    return {Kind::kShortBy, bytes};
}
// The 0 fills the byte count, which a failure does not use. `kernel_sigpipe` matters only with
// EPIPE: the emulator sends its own SIGPIPE where it is true, and where it is false the signal has
// to come from the program's own raise.
WriteOutcome fail(int error, bool kernel_sigpipe = true)
{
    return {Kind::kFail, 0, error, kernel_sigpipe};
}
// EAGAIN, and what the waits after it meet: `interrupted_waits` interrupted,
// then one that fails with `wait_error` or, where it is 0, finds the
// descriptor writable.
WriteOutcome refused(int interrupted_waits, int wait_error = 0)
{
    WriteOutcome outcome = fail(darwin::kEAGAIN);
    // For example refused(2, ENOMEM) makes the first two selects after the request return EINTR
    // and the third fail with ENOMEM.
    outcome.interrupted_waits = interrupted_waits;
    outcome.wait_error = wait_error;
    return outcome;
}
// Also what the emulator supplies for each request after a script has run out, so trailing whole
// writes need not be spelled out.
const WriteOutcome kWhole{};
const WriteOutcome kZero{Kind::kZero};

// The program's file in MACOS_PROGRAM_DIR (set: the tests skip without it).
std::string program_path(const Program& program)
{
    // The fallback keeps a null pointer out of std::string, whose constructor does not accept one.
    const char* dir = std::getenv("MACOS_PROGRAM_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + program.name;
}

// The program's image in MACOS_PROGRAM_DIR, read once.
const MachoImage& program_image(const Program& program)
{
    // Keyed by path. A std::map never moves its nodes, so a reference handed out earlier stays
    // valid when another program's image is added.
    static std::map<std::string, MachoImage> images;
    const std::string path = program_path(program);
    if (const auto it = images.find(path); it != images.end()) {
        return it->second;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // If read_macho throws, nothing is stored and the next call tries again. The temporary string
    // lives to the end of this statement, and each segment owns its bytes, so no view into the
    // file is kept.
    return images.emplace(path, read_macho(bytes.str())).first->second;
}

// Tests of the programs in MACOS_PROGRAM_DIR, skipped where it names none.
template <typename Param> class MacosProgramTest : public testing::TestWithParam<Param> {
protected:
    // A skip in SetUp keeps the test body from running, so program_image is not reached while the
    // variable is unset.
    void SetUp() override
    {
        if (std::getenv("MACOS_PROGRAM_DIR") == nullptr) {
            GTEST_SKIP() << "MACOS_PROGRAM_DIR names no directory of macOS arm64 programs";
        }
    }
};

// The path in argv[0] is made up and need not exist on the host: the image comes from
// program_path, and the emulator only copies this text to the stack.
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
    // `line` counts from 0: on_line(2, {fail(EIO)}) is whole, whole, EIO, so the third request
    // fails. This lands on the intended line only while each earlier line costs exactly one
    // request.
    WriteScript script(line, kWhole);
    script.insert(script.end(), outcomes.begin(), outcomes.end());
    return script;
}

// Rounds down: 5 lines give index 2, 2 give 1 and 1 gives 0. In a one-line program first, middle
// and last are therefore the same line.
std::size_t middle(const Program& program)
{
    return program.writes.size() / 2;
}

// Joins the half-open range [from, to), cut off at the end of `lines`. A range that starts past
// the end is empty, which lets a caller name a line that a short program does not have.
std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to)
{
    std::string bytes;
    for (std::size_t i = from; i < to && i < lines.size(); ++i) {
        bytes += lines[i];
    }
    return bytes;
}

// What reaches standard output: every line, every line but one, or the lines
// before one.
using Received = std::function<std::string(const Program&)>;
const Received kEveryLine = [](const Program& p) { return whole_output(p); };
// The selector is captured by value because the returned function outlives this call. With a
// one-line program and `second`, the two parts are joined(0, 1) and joined(2, 1): the whole line,
// then nothing.
Received all_but(const std::function<std::size_t(const Program&)>& line)
{
    return [line](const Program& p) {
        return joined(p.writes, 0, line(p)) + joined(p.writes, line(p) + 1, p.writes.size());
    };
}
// With `first` this is the empty string: nothing may reach standard output.
Received before(const std::function<std::size_t(const Program&)>& line)
{
    return [line](const Program& p) { return joined(p.writes, 0, line(p)); };
}
std::size_t first(const Program& /*program*/)
{
    return 0;
}
// May lie past the end in a one-line program; joined then drops nothing.
std::size_t second(const Program& /*program*/)
{
    return 1;
}
// Needs a program with at least one line, since the unsigned subtraction would wrap at zero.
std::size_t last(const Program& program)
{
    return program.writes.size() - 1;
}

// The result becomes part of a test name, where GoogleTest wants letters, digits and underscores.
// The switch has no default, so a compiler can warn of an enumerator left out; the last return is
// for a value outside the enumeration.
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

// One row of the table. Script and expected output are functions of the program because each row
// is run against every program, and the line an outcome must hit depends on how many lines that
// program has.
struct Scenario {
    std::string name;
    std::function<WriteScript(const Program&)> script;
    Sigpipe sigpipe;
    Received received;
    Ending ending;
    // Arguments after argv[0]; the default lets most rows leave them out.
    std::vector<std::string> args = {};
};

// Pairs each script with an ending and output stated by hand, so the test has an expectation that
// does not come from what_the_rules_say.
std::vector<Scenario> scenarios()
{
    std::vector<Scenario> table = {
        {"Plain", [](const Program&) { return WriteScript{}; }, Sigpipe::kDefault, kEveryLine,
         Ending::kReturned},
        {"EintrOnEachLine",
         [](const Program& p) {
             WriteScript script;
             // Two outcomes a line: a two-line program gets EINTR, whole, EINTR, whole, and must
             // make four requests to write two lines.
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
             // On a line longer than 9 bytes the three takes use up bytes 0 to 8, and a fourth
             // request, past the end of the script, takes the rest whole.
             return on_line(middle(p), {take(3), take(3), take(3)});
         },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EagainThenWait", [](const Program&) { return on_line(0, {fail(darwin::kEAGAIN)}); },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EagainAfterAShortWrite",
         [](const Program& p) {
             // After 2 bytes are taken, both refusals meet a request for the remainder. A program
             // that started the line again instead of resuming at byte 2 would send those bytes
             // twice, and `received` would show it.
             return on_line(middle(p), {take(2), fail(darwin::kEAGAIN), fail(darwin::kEAGAIN)});
         },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EagainWaitInterrupted", [](const Program&) { return on_line(0, {refused(1)}); }, Sigpipe::kDefault,
         kEveryLine, Ending::kReturned},
        {"EagainWaitInterruptedThrice", [](const Program& p) { return on_line(middle(p), {refused(3)}); },
         Sigpipe::kDefault, kEveryLine, Ending::kReturned},
        {"EagainWaitFailsEbadf",
         [](const Program& p) { return on_line(middle(p), {refused(0, darwin::kEBADF)}); }, Sigpipe::kDefault,
         all_but(middle), Ending::kReturned},
        {"EagainWaitFailsEinval",
         [](const Program& p) { return on_line(last(p), {refused(0, darwin::kEINVAL)}); }, Sigpipe::kDefault,
         all_but(last), Ending::kReturned},
        {"EagainWaitInterruptedThenFails",
         [](const Program&) { return on_line(0, {refused(2, darwin::kENOMEM)}); }, Sigpipe::kDefault,
         all_but(first), Ending::kReturned},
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
    // Adds six rows: two positions under three starting states. The expected ending is the same in
    // each, although an ignored SIGPIPE is discarded and a blocked one stays pending; to die all
    // the same, the program must itself undo that state and have the signal delivered.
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

// Combine pairs each program with each scenario, so a new row in the table becomes one more test
// per program.
class MacosEmulated : public MacosProgramTest<std::tuple<Program, Scenario>> {};

TEST_P(MacosEmulated, WritesWhatItMust)
{
    const auto& [program, scenario] = GetParam();
    const MachoImage& image = program_image(program);
    const WriteScript script = scenario.script(program);
    const EmulatedRun run = run_emulated(image, argv_of(program, scenario.args), script, scenario.sigpipe);

    // Checked first and fatally: a fault means that loading failed or that the run was cut short,
    // and the fields below would then describe an unfinished run.
    ASSERT_EQ(run.fault, "");
    EXPECT_EQ(run.ending, scenario.ending);
    // The status is set only when main returns. It must be 0 even where a line was lost, since a
    // failed write other than EPIPE does not change how these programs end.
    if (run.ending == Ending::kReturned) {
        EXPECT_EQ(run.status, 0);
    }
    // The bytes received are held against the table's own expectation, and below the sequence of
    // requests and waits against the rules. A lost line and a needless retry are thus caught
    // separately.
    EXPECT_EQ(run.received, scenario.received(program));
    const ExpectedRun expected = what_the_rules_say(program.writes, script);
    EXPECT_EQ(run.events, expected.events);
    if (scenario.name == "Plain") {
        // Counts the program's own instructions only; the stubs standing for libSystem lie outside
        // the segments that are counted.
        std::cout << program.name << ": " << run.instructions
                  << " instructions from main's entry to its return\n";
        RecordProperty("instructions", std::to_string(run.instructions));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MacosEmulated,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(scenarios())),
                         [](const testing::TestParamInfo<MacosEmulated::ParamType>& info) {
                             // Joins the two names with an underscore. Scenario names must stay
                             // distinct and free of spaces and punctuation for the result to be a
                             // valid, unique test name.
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Every script of up to three outcomes, the rest whole.
std::vector<WriteScript> every_short_script()
{
    // Eleven outcomes, so the scripts number 1 + 11 + 121 + 1331 = 1464. Each outcome added here
    // multiplies the longest group, and the sweep runs the whole list for every program and
    // SIGPIPE state.
    const std::vector<WriteOutcome> outcomes = {kWhole,
                                                short_by(1),
                                                short_by(4),
                                                fail(darwin::kEINTR),
                                                fail(darwin::kEAGAIN),
                                                refused(1),
                                                refused(0, darwin::kEBADF),
                                                kZero,
                                                fail(darwin::kEIO),
                                                fail(darwin::kEPIPE),
                                                fail(darwin::kEPIPE, false)};
    // Starts from the empty script, which the first round extends to the scripts of length 1.
    std::vector<WriteScript> scripts = {{}};
    // [from, to) holds the scripts of the previous length: 0 to 1, then 1 to 12, then 12 to 133.
    // `to` is fixed before the inner loops because they append to the same vector.
    for (std::size_t from = 0, length = 1; length <= 3; ++length) {
        const std::size_t to = scripts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const WriteOutcome& outcome : outcomes) {
                // Copied before the append, and reached by index, because push_back may reallocate
                // the vector and leave a reference or iterator into it dangling.
                WriteScript longer = scripts[i];
                longer.push_back(outcome);
                scripts.push_back(longer);
            }
        }
        from = to;
    }
    return scripts;
}

// Gives each outcome a trailing semicolon, so the empty script reads "{ }" and a failure message
// shows exactly which script to replay.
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

// The scripts are looped over inside the test and are not parameters, so one test covers all of
// them for a program and SIGPIPE state.
class MacosEmulatedSweep : public MacosProgramTest<std::tuple<Program, Sigpipe>> {};

TEST_P(MacosEmulatedSweep, FollowsTheRulesForEveryShortScript)
{
    const auto& [program, sigpipe] = GetParam();
    const MachoImage& image = program_image(program);
    const std::vector<WriteScript> scripts = every_short_script();
    int failures = 0;
    for (const WriteScript& script : scripts) {
        const EmulatedRun run = run_emulated(image, argv_of(program, {}), script, sigpipe);
        // The rules are not told the SIGPIPE state, so the same events and the same ending are
        // demanded whether the signal starts at its default, ignored or blocked.
        const ExpectedRun expected = what_the_rules_say(program.writes, script);
        // A fault counts as wrong even if the events agree so far. The status is compared only for
        // a run that returned, since one killed by a signal has none.
        const bool right = run.fault.empty() && run.ending == expected.ending &&
                           run.events == expected.events &&
                           (run.ending != Ending::kReturned || run.status == 0);
        // The short circuit counts wrong runs only. The first five are described in full; later
        // ones are only counted, which keeps a general breakage from printing over a thousand
        // reports.
        if (!right && ++failures <= 5) {
            ADD_FAILURE() << "script " << describe(script) << (run.fault.empty() ? "" : ": " + run.fault)
                          << "\n  ended " << run.ending << " (status " << run.status << "), the rules say "
                          << expected.ending << "\n  did " << testing::PrintToString(run.events)
                          << "\n  the rules say " << testing::PrintToString(expected.events);
        }
    }
    // Reports the total, including the failures beyond the five that were described.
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

// The fixups that the emulator's loader applies, set beside those that
// LLVM's own Mach-O reader lists, which knows nothing of the loader: the same
// pointers, each bound to the same symbol with the same addend or rebased
// to the same address (where llvm-objdump shows it). One line each, sorted.
std::vector<std::string> loader_fixups(const MachoImage& image)
{
    // Writes each fixup in the same text form as objdump_fixups does. Both pass addresses through
    // hex_address, so differences in padding between the two sources cannot matter.
    std::vector<std::string> lines;
    for (const MachoFixup& fixup : image.fixups) {
        // An empty symbol marks a pointer into the image. Its target is printed for chained fixups
        // only, because the listing of dyld-info rebases has no target to set against it.
        lines.push_back(fixup.symbol.empty()
                            ? "rebase " + hex_address(fixup.address) +
                                  (image.chained_fixups ? " to " + hex_address(fixup.target) : "")
                            : "bind " + hex_address(fixup.address) + " " + fixup.symbol + " + " +
                                  std::to_string(fixup.addend));
    }
    // The two sources may list fixups in different orders. Sorting removes that difference but
    // keeps duplicates, so a pointer fixed up twice on one side only still shows.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What `argv` writes to standard output, run without a shell; it must exit 0.
std::string command_output(const std::vector<std::string>& argv)
{
    // Holds pointers into the strings of `argv`, which therefore have to stay alive and unchanged
    // until the child is spawned.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str())); // posix_spawn does not write them
    }
    // The argument array must end with a null pointer, which is the one extra slot reserved above.
    args.push_back(nullptr);
    std::array<int, 2> out{};
    if (pipe(out.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 becomes the pipe's write end and the read end is closed; standard
    // error is left as it was, so the command's own messages stay visible.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    // Searches PATH for a name without a slash and returns an error number instead of setting
    // errno. The result is examined only after the descriptors have been closed.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or read would never report end of file after
    // the child exits.
    close(out[1]);
    std::string bytes;
    std::array<char, 4096> buffer{};
    // Drains the pipe before waiting for the child. The other order could hang: a child with more
    // output than the pipe holds blocks in write while the parent blocks in waitpid.
    for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) > 0;) {
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // The order of the tests matters: without a successful spawn there is no child to wait for,
    // and WEXITSTATUS means something only after WIFEXITED.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed");
    }
    return bytes;
}

// llvm-objdump's listing: --dyld-info for chained fixups; for dyld-info
// opcodes its rebase, bind and lazy-bind tables, whose rebases show no
// target.
std::vector<std::string> objdump_fixups(const std::string& path, bool chained)
{
    std::vector<std::string> argv{LLVM_OBJDUMP, "--macho"};
    if (chained) {
        argv.emplace_back("--dyld-info");
    } else {
        argv.insert(argv.end(), {"--rebase", "--bind", "--lazy-bind"});
    }
    argv.push_back(path);
    std::istringstream listing(command_output(argv));
    std::vector<std::string> lines;
    // The heading last seen, kept across lines because the rows of a dyld-info table do not say
    // which table they belong to.
    std::string table;
    for (std::string line; std::getline(listing, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
        if (!words.empty() && words.back() == "table:") {
            table = words[0]; // Rebase, Bind, Lazy
            continue;
        }
        // A row has its address in the third column. The length is tested first so that words[2]
        // exists.
        if (words.size() < 4 || words[2].rfind("0x", 0) != 0) {
            continue; // a heading
        }
        // Parsed and formatted again so that leading zeros in the listing do not make equal
        // addresses differ as text.
        const std::string address = hex_address(std::stoull(words[2], nullptr, 16));
        // In this layout the addend is the sixth word, in hexadecimal, and the symbol the eighth,
        // hence the need for eight words.
        if (chained && words.size() >= 8 && words[4] == "bind") {
            lines.push_back("bind " + address + " " + words[7] + " + " +
                            std::to_string(std::stoll(words[5], nullptr, 16)));
        } else if (chained && words[4] == "rebase" && words.back().rfind("0x", 0) == 0) {
            lines.push_back("rebase " + address + " to " +
                            hex_address(std::stoull(words.back(), nullptr, 16)));
        } else if (table == "Rebase") {
            lines.push_back("rebase " + address);
        } else if (table == "Bind" && words.size() >= 7) {
            // Here the addend is the fifth word, in decimal, and the symbol the seventh, unlike
            // the chained listing.
            lines.push_back("bind " + address + " " + words[6] + " + " +
                            std::to_string(std::stoll(words[4])));
        } else if (table == "Lazy" && words.size() >= 5) {
            // Lazy rows show no addend, so 0 is written out to match the form of the loader's bind
            // lines.
            lines.push_back("bind " + address + " " + words[4] + " + 0");
        } else {
            // A row of unknown form is kept under a prefix that loader_fixups never produces, so
            // the comparison fails and shows the row instead of silently passing over it.
            lines.push_back("unread: " + line);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class LoaderCrossCheck : public MacosProgramTest<Program> {};

TEST_P(LoaderCrossCheck, AppliesTheFixupsThatLlvmObjdumpLists)
{
#ifndef LLVM_OBJDUMP
    GTEST_SKIP() << "llvm-objdump-16 was not found when this was built (Debian: llvm-16)";
#else
    const Program& program = GetParam();
    const MachoImage& image = program_image(program);
    const std::string path = program_path(program);
    const std::vector<std::string> ours = loader_fixups(image);
    // The image itself says which listing to ask for. The assertion is fatal, so the summary below
    // is printed only when the two lists agree.
    ASSERT_EQ(ours, objdump_fixups(path, image.chained_fixups));
    std::cout << program.name << ": the loader's " << ours.size() << " fixups ("
              << (image.chained_fixups ? "chained" : "dyld-info opcodes")
              << ") are those llvm-objdump lists\n";
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, LoaderCrossCheck, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

#ifdef HAVE_LIBCRYPTO
// What is wrong with the code signature of `file` at `offset`, or nothing:
// an ad hoc signature made by the linker, as arm64 macOS requires of all
// code, whose code directory holds the SHA-256 hash of every page of the
// file before the signature. Its blobs are big-endian.
std::string signature_problem(const std::string& file, std::uint64_t offset)
{
    const auto be32 = [&](std::uint64_t at) {
        // The first test keeps the subtraction from wrapping. In a 10-byte file, reading at 8
        // leaves 2 bytes and throws.
        if (at > file.size() || file.size() - at < 4) {
            throw std::runtime_error("signature truncated at " + hex_address(at));
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // The cast to unsigned char prevents sign extension: the bytes fa de 0c c0 must give
            // 0xfade0cc0, with no upper bits smeared by the first one.
            value = (value << 8) | static_cast<unsigned char>(file[at + static_cast<std::uint64_t>(i)]);
        }
        return value;
    };
    const auto byte = [&](std::uint64_t at) { return static_cast<unsigned char>(file.at(at)); };
    if (offset == 0) {
        return "no LC_CODE_SIGNATURE: arm64 macOS will not run it";
    }
    if (be32(offset) != 0xfade0cc0) {
        return "no signature super-blob";
    }
    std::uint64_t directory = 0;
    // Index entries are 8 bytes each, a type and then an offset counted from the super-blob's
    // start. Entry 2 has its type at offset + 28 and its blob offset at offset + 32. A count too
    // large for the file ends in be32's exception.
    for (std::uint32_t i = 0, count = be32(offset + 8); i < count; ++i) {
        if (be32(offset + 12 + 8ULL * i) == 0) { // CSSLOT_CODEDIRECTORY
            directory = offset + be32(offset + 16 + 8ULL * i);
        }
    }
    if (directory == 0 || be32(directory) != 0xfade0c02) {
        return "no code directory";
    }
    const std::uint32_t flags = be32(directory + 12);
    const std::uint32_t hash_offset = be32(directory + 16);
    const std::uint32_t slots = be32(directory + 28);
    const std::uint32_t limit = be32(directory + 32);
    const unsigned hash_size = byte(directory + 36);
    const unsigned hash_type = byte(directory + 37);
    // The directory stores the page size as a power of two: 12 stands for 4096 bytes and 14 for
    // 16384.
    const std::uint64_t page_size = std::uint64_t{1} << byte(directory + 39);
    if ((flags & 0x2) == 0) {
        return "not ad hoc";
    }
    if ((flags & 0x20000) == 0) {
        return "not made by the linker";
    }
    if (hash_type != 2 || hash_size != SHA256_DIGEST_LENGTH) {
        return "hash type " + std::to_string(hash_type) + " is not SHA-256";
    }
    // The signed range must end exactly where the signature starts. Because be32 has already read
    // at `offset`, this also shows that the file holds all `limit` bytes hashed below.
    if (limit != offset) {
        return "signs " + std::to_string(limit) + " bytes, not the " + std::to_string(offset) +
               " before the signature";
    }
    // Rounds up for a partial last page: 10000 bytes in pages of 4096 need (10000 + 4095) / 4096 =
    // 3 hashes.
    if (slots != (limit + page_size - 1) / page_size) {
        return std::to_string(slots) + " page hashes for " + std::to_string(limit) + " bytes";
    }
    for (std::uint32_t page = 0; page < slots; ++page) {
        // The last page is hashed only up to the limit. With 10000 bytes and 4096-byte pages, page
        // 2 starts at 8192 and covers 1808 bytes, without padding.
        const std::uint64_t start = page * page_size;
        std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
        SHA256(reinterpret_cast<const unsigned char*>(file.data() + start),
               std::min(page_size, limit - start), hash.data());
        // Hashes lie one after another from hash_offset, which counts from the start of the code
        // directory; at 32 bytes each, page 3's begins 96 bytes in.
        const std::uint64_t recorded = directory + hash_offset + std::uint64_t{page} * hash_size;
        // The bounds come first because compare throws for a position past the end of the file.
        if (recorded > file.size() || file.size() - recorded < hash_size ||
            file.compare(recorded, hash_size, reinterpret_cast<const char*>(hash.data()), hash.size()) != 0) {
            return "page " + std::to_string(page) + " does not match its hash";
        }
    }
    return {};
}

#endif

class CodeSignature : public MacosProgramTest<Program> {};

TEST_P(CodeSignature, IsTheLinkersAdHocOneWithEveryPageHashed)
{
#ifndef HAVE_LIBCRYPTO
    GTEST_SKIP() << "libcrypto was not found when this was built (Debian: libssl-dev)";
#else
    const Program& program = GetParam();
    const std::string path = program_path(program);
    // Reads the file again because MachoImage keeps the segments and the signature's position but
    // not the raw file, which the page hashes cover from byte 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Compared with the empty string, so that a failure prints the description of the problem.
    EXPECT_EQ(signature_problem(bytes.str(), program_image(program).code_signature_offset), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, CodeSignature, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

} // namespace
