// Runs the built programs with a prepared standard output and checks what
// arrives, how the process ended, and that standard error stayed empty.

#include "descriptors.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// "74 6F 0A" -> the three bytes, so expectations read like a hex dump.
std::string from_hex(const std::string& hex)
{
    std::istringstream in(hex);
    std::string bytes;
    for (std::string pair; in >> pair;) {
        bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

struct Program {
    std::string name;
    std::vector<std::string> writes; // each write request it makes, in order
};

std::string whole_output(const Program& program)
{
    std::string bytes;
    for (const std::string& write : program.writes) {
        bytes += write;
    }
    return bytes;
}

const std::vector<Program> kPrograms = {
    {"fiveline",
     {from_hex("74 6F 6D 65 09 6A 61 63 6B 0A"), from_hex("74 6F 6D 65 0A 6A 61 63 6B 0A"),
      from_hex("74 6F 6D 65 5C 6A 61 63 6B 0A"), from_hex("74 6F 6D 65 22 6A 61 63 6B 0A"),
      from_hex("E4 B8 AD E5 8D 8E E4 BA BA E6 B0 91 E5 85 B1 E5 92 8C E5 9B BD 0D "
               "E6 88 91 E7 88 B1 0A")}},
    {"greeter", {from_hex("48 65 6C 6C 6F 2C 20 57 6F 72 6C 64 21 0A")}},
};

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
enum class Sigpipe { kDefault, kIgnored, kBlocked };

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

// The command that runs `program`: the one built beside this test or, with
// BLACKBOX_PROGRAM_DIR set, the one in that directory, started through the
// words of BLACKBOX_LAUNCHER when set (an emulator for another architecture's
// build, such as "qemu-aarch64 -L /usr/aarch64-linux-gnu").
std::vector<std::string> command_line(const Program& program, const Case& c)
{
    std::vector<std::string> words;
    if (const char* launcher = std::getenv("BLACKBOX_LAUNCHER")) {
        std::istringstream in(launcher);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    const char* dir = std::getenv("BLACKBOX_PROGRAM_DIR");
    words.push_back(std::string(dir != nullptr ? dir : PROGRAM_DIR) + "/" + program.name);
    words.insert(words.end(), c.args.begin(), c.args.end());
    return words;
}

struct Outcome {
    int status = 0;                    // as from waitpid
    std::vector<std::string> received; // datagrams, or the whole stream as one
    std::string stderr_bytes;
    double cpu_seconds = 0;
};

// Starts the program with `stdout_fd` as descriptor 1 (closed when -1),
// standard error into a pipe and SIGPIPE as the case asks.
class Child {
public:
    Child(const Program& program, const Case& c, int stdout_fd)
    {
        std::vector<std::string> args = command_line(program, c);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        const std::array<int, 2> err = new_pipe();
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(err[1], 2);
            if (stdout_fd < 0) {
                close(1);
            } else {
                dup2(stdout_fd, 1);
            }
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            signal(SIGPIPE, c.sigpipe == Sigpipe::kIgnored ? SIG_IGN : SIG_DFL);
            sigset_t mask;
            sigemptyset(&mask);
            if (c.sigpipe == Sigpipe::kBlocked) {
                sigaddset(&mask, SIGPIPE);
            }
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        stderr_fd_ = err[0];
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stderr_fd_);
    }

    // Waits for the end of the process; fills in everything but `received`.
    Outcome wait()
    {
        Outcome outcome;
        outcome.stderr_bytes = read_to_end(stderr_fd_);
        rusage usage{};
        if (wait4(pid_, &outcome.status, 0, &usage) != pid_) {
            throw std::runtime_error("wait4 failed");
        }
        pid_ = -1;
        outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
};

// An owned descriptor, closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
};

// Runs the program on ends[1] and, once it has ended, takes what arrived from
// ends[0] with `receive`; takes both descriptors.
template <typename Receive>
Outcome run_on_pair(const Program& program, const Case& c, std::array<int, 2> ends, Receive receive)
{
    const Fd ours(ends[0]);
    Fd theirs(ends[1]);
    Child child(program, c, theirs.fd);
    theirs.reset();
    Outcome outcome = child.wait();
    outcome.received = receive(ours.fd);
    return outcome;
}

// Runs the program on ends[1], made non-blocking and filled up first, and
// drains ends[0] only after a while; takes both descriptors.
Outcome run_when_full(const Program& program, const Case& c, std::array<int, 2> ends)
{
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    set_nonblocking(writer.fd, true);
    const std::size_t filler = fill_until_full(writer.fd);
    Child child(program, c, writer.fd);
    writer.reset();
    std::this_thread::sleep_for(kHoldFull);
    const std::string bytes = read_to_end(reader.fd);
    Outcome outcome = child.wait();
    outcome.received = {bytes.size() < filler ? std::string() : bytes.substr(filler)};
    return outcome;
}

Outcome run(const Program& program, const Case& c)
{
    switch (c.out) {
    case Stdout::kFile: {
        std::string path = "/tmp/blackbox-XXXXXX";
        const Fd file(mkstemp(path.data()));
        unlink(path.c_str());
        Outcome outcome = Child(program, c, file.fd).wait();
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
        return Child(program, c, writer.fd).wait();
    }
    case Stdout::kClosed:
        return Child(program, c, -1).wait();
    case Stdout::kDevFull: {
        const Fd full(open("/dev/full", O_WRONLY));
        return Child(program, c, full.fd).wait();
    }
    case Stdout::kFullNonBlockingPipe:
        return run_when_full(program, c, new_pipe());
    case Stdout::kFullNonBlockingTerminal:
        return run_when_full(program, c, raw_terminal());
    }
    throw std::logic_error("unknown standard output");
}

bool exited_zero(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool killed_by_sigpipe(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
}

class BlackBox : public testing::TestWithParam<std::tuple<Program, Case>> {};

TEST_P(BlackBox, WritesExactlyWhatItMust)
{
    const auto& [program, c] = GetParam();
    if (c.out == Stdout::kDevFull && access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const Outcome outcome = run(program, c);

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
    case Stdout::kDevFull: // failed writes are not reported
        EXPECT_TRUE(exited_zero(outcome.status)) << "status " << outcome.status;
        break;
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
