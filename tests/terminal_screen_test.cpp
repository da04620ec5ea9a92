// Runs each program in a real terminal emulator, tmux, 80 columns by 24 rows
// in a UTF-8 locale, and reads back the screen the program leaves: what a
// person at a terminal sees, as the manual pages describe it. The terminal
// keeps its usual line discipline, so a line feed starts a new row, a tab
// moves to the next multiple of 8 columns, and a carriage return goes back
// to the start of the row.

#include "descriptors.h"
#include "program_runs.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A UTF-8 locale that the system has: Debian's minimal roots hold C.UTF-8,
// and macOS has none of that name.
#ifdef __APPLE__
constexpr const char* kUtf8Locale = "LC_ALL=en_US.UTF-8";
#else
constexpr const char* kUtf8Locale = "LC_ALL=C.UTF-8";
#endif

constexpr int kColumns = 80;
constexpr int kRows = 24;

// The rows each program leaves on the screen, from the top; the others stay
// blank. fiveline's tab shows as blank space up to column 8, the line feed
// inside its second line puts "jack" on a row of its own, and the carriage
// return of its fifth line brings "我爱", two characters of two columns
// each, back over the first two of "中华人民共和国".
const std::map<std::string, std::vector<std::string>> kScreens = {
    {"fiveline", {"tome    jack", "tome", "jack", "tome\\jack", "tome\"jack", "我爱人民共和国"}},
    {"greeter", {"Hello, World!"}},
};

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
        std::vector<std::string> argv = {
            "env", "-u", "TMUX", kUtf8Locale, kTmux.path, "-S", dir_ + "/socket", "-f", dir_ + "/tmux.conf"};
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
    std::vector<std::string> expected = kScreens.at(program.name);
    expected.resize(kRows);
    std::vector<std::string> screen;
    while ((screen = lines_of(tmux.output_of({"capture-pane", "-p", "-t", "screen"}))) != expected &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(screen, expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, TerminalScreen, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

} // namespace
