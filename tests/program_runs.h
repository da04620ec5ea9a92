#pragma once

#include "expected_writes.h"
#include "sigpipe.h"

#include <string>
#include <sys/types.h>
#include <vector>

// Running the built programs as child processes, for the tests that judge
// them from outside: how to start one with a prepared standard output, and
// how it ended.

// The words that start `program`: the one built beside the tests or, with
// BLACKBOX_PROGRAM_DIR set, the one in that directory, started through the
// words of BLACKBOX_LAUNCHER when set (an emulator for another architecture's
// build, such as "qemu-aarch64 -L /usr/aarch64-linux-gnu").
std::vector<std::string> program_command(const Program& program);

// Whether the programs are started through BLACKBOX_LAUNCHER, an emulator.
bool launched_by_emulator();

struct Outcome {
    int status = 0;                    // as from waitpid
    std::vector<std::string> received; // datagrams, or the whole stream as one
    std::string stderr_bytes;
    double cpu_seconds = 0;
};

// A process started from `args` with `stdout_fd` as descriptor 1 (closed when
// -1), standard input from /dev/null, standard error into a pipe, no other
// descriptor, and SIGPIPE as asked; with `root`, chrooted there first (exit
// status 126 where that fails), `args` naming a path inside it. Killed if
// still running when destroyed.
class Child {
public:
    Child(std::vector<std::string> args, int stdout_fd, Sigpipe sigpipe = Sigpipe::kDefault,
          const std::string& root = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Whether the process has not ended yet; it stays waitable either way.
    [[nodiscard]] bool running() const;

    // Waits for the end of the process; fills in everything but `received`.
    Outcome wait();

private:
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
};

// For strace's -E: LeakSanitizer refuses to run under ptrace, so a program
// built with AddressSanitizer runs under strace with its leak check off (its
// untraced runs keep it).
inline constexpr const char* kNoLeakCheckUnderTrace = "ASAN_OPTIONS=detect_leaks=0";

bool exited_zero(int status);
bool killed_by_sigpipe(int status);
