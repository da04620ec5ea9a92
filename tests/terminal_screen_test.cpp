// Runs each program in a real terminal emulator, tmux, 80 columns by 24 rows
// in a UTF-8 locale, and reads back the screen the program leaves: what a
// person at a terminal sees, as the manual pages describe it. The screen it
// must leave is derived from the program's rows in the table of expected
// writes, by the terminal's usual line discipline: a line feed starts a new
// row, a tab moves to the next multiple of 8 columns, a carriage return goes
// back to the start of the row, and a character takes the columns that the
// C library's wcwidth gives it there. Bytes that need any other rule of a
// terminal fail the test, naming the program and the table.

#include "descriptors.h"
#include "program_runs.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef __APPLE__
#include <xlocale.h>
#endif

namespace {

// A UTF-8 locale that the system has: Debian's minimal roots hold C.UTF-8,
// and macOS has none of that name.
#ifdef __APPLE__
constexpr const char* kUtf8Locale = "en_US.UTF-8";
#else
constexpr const char* kUtf8Locale = "C.UTF-8";
#endif

constexpr std::size_t kColumns = 80;
constexpr std::size_t kRows = 24;
constexpr std::size_t kTabStop = 8;

// The rows, from the top, that the terminal shows once `program` has
// written its bytes on a blank screen, each without its trailing blanks, or
// `refusal` where the bytes need a rule that the model lacks: a control
// character other than the three above, bytes that are not UTF-8, a
// character of no width, a row longer than the terminal's (which it would
// wrap), a tab that would end at its last column (where it stops), more
// rows than it has (it would scroll), or part of a wide character written
// over (it would blank the other part).
struct Screen {
    std::vector<std::string> rows;
    std::string refusal;
};

Screen screen_of(const Program& program)
{
    struct Cell {
        std::string text = " ";
        std::size_t width = 1; // 2: a wide character, whose right half is the next cell, of width 0
    };
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, kUtf8Locale, nullptr);
    if (utf8 == nullptr) {
        return {{},
                std::string("no locale ") + kUtf8Locale + " here, to read the text of " + program.name +
                    " in"};
    }
    const locale_t previous = uselocale(utf8);
    std::vector<std::vector<Cell>> cells(kRows, std::vector<Cell>(kColumns));
    const std::string bytes = whole_output(program);
    std::mbstate_t state{};
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t at = 0;
    std::string why; // what the byte at `at` would make, which the model has no rule for
    while (why.empty() && at < bytes.size()) {
        std::size_t length = 1;
        if (bytes[at] == '\n') {
            if (++row == kRows) {
                why = "a row past the terminal's " + std::to_string(kRows);
            }
            column = 0;
        } else if (bytes[at] == '\r') {
            column = 0;
        } else if (bytes[at] == '\t') {
            if (column >= kColumns - kTabStop) {
                why = "a tab from column " + std::to_string(column) + ", which would stop at the last one";
            }
            column = (column / kTabStop + 1) * kTabStop;
        } else {
            wchar_t character = 0;
            length = std::mbrtowc(&character, bytes.data() + at, bytes.size() - at, &state);
            const int width = length >= 1 && length <= bytes.size() - at ? wcwidth(character) : 0;
            const auto columns = static_cast<std::size_t>(width);
            if (width < 1) {
                why = "no character of UTF-8 that takes columns";
            } else if (column + columns > kColumns) {
                why = "a row longer than the terminal's " + std::to_string(kColumns) + " columns";
            } else if (cells[row][column].width == 0 || cells[row][column + columns - 1].width == 2) {
                why = "a character over part of a wide one";
            } else {
                cells[row][column] = {bytes.substr(at, length), columns};
                if (columns == 2) {
                    cells[row][column + 1] = {"", 0};
                }
                column += columns;
            }
        }
        if (why.empty()) {
            at += length;
        }
    }
    uselocale(previous);
    freelocale(utf8);
    if (!why.empty()) {
        return {{},
                std::string(kExpectedWritesFile) + ": " + program.name + ": the byte at offset " +
                    std::to_string(at) + " of its output makes " + why +
                    ", for which the screen test has no rule"};
    }
    Screen screen;
    for (const std::vector<Cell>& line : cells) {
        std::string text;
        for (const Cell& cell : line) {
            text += cell.text;
        }
        text.erase(text.find_last_not_of(' ') + 1);
        screen.rows.push_back(text);
    }
    return screen;
}

// One tmux server of the test's own, on a socket in a new directory, with
// a configuration of its own.
class Tmux {
public:
    Tmux()
    {
        std::string dir = "/tmp/screen-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = dir;
        // No status line: the whole screen is the program's.
        std::ofstream(dir_ + "/tmux.conf") << "set-option -g status off\n";
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    ~Tmux()
    {
        run({"kill-server"});
        unlink((dir_ + "/socket").c_str());
        unlink((dir_ + "/tmux.conf").c_str());
        unlink(status_path().c_str());
        rmdir(dir_.c_str());
    }

    // Runs the tmux command `args`.
    void run(const std::vector<std::string>& args) const { static_cast<void>(output_of(args)); }

    // What the tmux command `args` prints.
    [[nodiscard]] std::string output_of(const std::vector<std::string>& args) const
    {
        const std::string locale = std::string("LC_ALL=") + kUtf8Locale;
        std::vector<std::string> argv = {
            "env", "-u", "TMUX", locale, kTmux.path, "-S", dir_ + "/socket", "-f", dir_ + "/tmux.conf"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::array<int, 2> out = new_pipe();
        const Fd reader(out[0]);
        Fd writer(out[1]);
        Child child(argv, writer.fd);
        writer.reset();
        std::string printed = read_to_end(reader.fd);
        child.wait();
        return printed;
    }

    // Where the pane's shell writes the program's exit status.
    [[nodiscard]] std::string status_path() const { return dir_ + "/status"; }

private:
    std::string dir_;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class TerminalScreen : public testing::TestWithParam<Program> {};

TEST_P(TerminalScreen, ShowsTheRowsThatTheManualPageDescribes)
{
    if (kTmux.unavailable != nullptr) {
        GTEST_SKIP() << kTmux.unavailable << ": no terminal emulator";
    }
    const Program& program = GetParam();
    const Screen expected = screen_of(program);
    ASSERT_EQ(expected.refusal, "");
    const Tmux tmux;
    std::vector<std::string> start = {
        "new-session", "-d", "-s", "screen", "-x", std::to_string(kColumns), "-y", std::to_string(kRows)};
    // As from a shell: the program, then its exit status into a file. The
    // shell then stays, keeping the terminal open, so that nothing the
    // program wrote is lost with the last writer's end however fast it
    // ends; tmux reads the rest in its own time.
    const std::vector<std::string> shell = {"sh", "-c", "\"$@\"; echo $? >\"$0\"; exec sleep 60",
                                            tmux.status_path()};
    const std::vector<std::string> command = program_command(program);
    start.insert(start.end(), shell.begin(), shell.end());
    start.insert(start.end(), command.begin(), command.end());
    tmux.run(start);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string status;
    while ((std::ifstream(tmux.status_path()) >> status, status.empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(status, "0") << "the program ended with status 0";
    EXPECT_EQ(tmux.output_of({"display-message", "-p", "-t", "screen", "#{pane_width}x#{pane_height}"}),
              std::to_string(kColumns) + "x" + std::to_string(kRows) + "\n");

    // The screen as tmux shows it once it has read all that the program
    // wrote: the expected rows, or whatever it shows at the deadline.
    std::vector<std::string> screen;
    while ((screen = lines_of(tmux.output_of({"capture-pane", "-p", "-t", "screen"}))) != expected.rows &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(screen, expected.rows);
}

INSTANTIATE_TEST_SUITE_P(Programs, TerminalScreen, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

// Bytes that need a rule of the terminal that screen_of() lacks are refused,
// naming the program, the table, where and why, rather than given a screen
// that the terminal would not show.
struct Refusal {
    Program program;
    std::string message; // after the table's path
};

void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.program.name;
}

const std::vector<Refusal> kRefusals = {
    {{"Escape", {"tome\n", "\x1b[1mjack\n"}},
     "Escape: the byte at offset 5 of its output makes no character of UTF-8 that takes columns"},
    {{"NotUtf8", {"tome\xff\n"}},
     "NotUtf8: the byte at offset 4 of its output makes no character of UTF-8 that takes columns"},
    {{"LongerThanARow", {std::string(kColumns, 'a') + "b\n"}},
     "LongerThanARow: the byte at offset 80 of its output makes a row longer than the terminal's 80 columns"},
    {{"WideAtTheLastColumn", {std::string(kColumns - 1, 'a') + "中\n"}},
     "WideAtTheLastColumn: the byte at offset 79 of its output makes a row longer than the terminal's 80 "
     "columns"},
    {{"TabAtTheEnd", {std::string(kColumns - kTabStop, 'a') + "\tb\n"}},
     "TabAtTheEnd: the byte at offset 72 of its output makes a tab from column 72, which would stop at the "
     "last one"},
    {{"PastTheLastRow", {std::string(kRows, '\n')}},
     "PastTheLastRow: the byte at offset 23 of its output makes a row past the terminal's 24"},
    {{"OverTheLeftHalf", {"中华\r", "a\n"}},
     "OverTheLeftHalf: the byte at offset 7 of its output makes a character over part of a wide one"},
    {{"OverTheRightHalf", {"1234567中\r\tb\n"}},
     "OverTheRightHalf: the byte at offset 12 of its output makes a character over part of a wide one"},
};

class ScreenModel : public testing::TestWithParam<Refusal> {};

TEST_P(ScreenModel, RefusesBytesItHasNoRuleFor)
{
    const Refusal& refusal = GetParam();
    const Screen screen = screen_of(refusal.program);
    EXPECT_EQ(screen.refusal, std::string(kExpectedWritesFile) + ": " + refusal.message +
                                  ", for which the screen test has no rule");
    EXPECT_TRUE(screen.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Bytes, ScreenModel, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.program.name; });

} // namespace
