/*
 * Builds a program's command line, runs it in a forked child with controlled descriptors and
 * signal state, and turns its end into an Outcome. The words from program_command can be handed to
 * Child, whose wait drains standard error, reaps the process and yields the status that the two
 * predicates at the end decode.
 */
#include "program_runs.h"

#include "descriptors.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> program_command(const Program& program)
{
    std::vector<std::string> words;
    if (const char* launcher = std::getenv("BLACKBOX_LAUNCHER")) {
        // Splits on whitespace alone, so quotes group nothing; a launcher set but empty adds no
        // words, though launched_by_emulator still returns true.
        std::istringstream in(launcher);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    const char* dir = std::getenv("BLACKBOX_PROGRAM_DIR");
    words.push_back(std::string(dir != nullptr ? dir : PROGRAM_DIR) + "/" + program.name);
    return words;
}

bool launched_by_emulator()
{
    return std::getenv("BLACKBOX_LAUNCHER") != nullptr;
}

Child::Child(std::vector<std::string> args, int stdout_fd, Sigpipe sigpipe, const std::string& root)
{
    std::vector<char*> argv;
    // The pointers refer into `args`, which is the constructor's own copy and outlives the exec
    // call.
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
        // Ignored and default dispositions survive exec, as does the signal mask set below.
        signal(SIGPIPE, sigpipe == Sigpipe::kIgnored ? SIG_IGN : SIG_DFL);
        sigset_t mask;
        sigemptyset(&mask);
        if (sigpipe == Sigpipe::kBlocked) {
            sigaddset(&mask, SIGPIPE);
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (!root.empty() && (chroot(root.c_str()) != 0 || chdir("/") != 0)) {
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end, reading standard error would never reach end of file.
    close(err[1]);
    stderr_fd_ = err[0];
}

Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(stderr_fd_);
}

bool Child::running() const
{
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid staying 0 tells that case
    // apart.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

Outcome Child::wait()
{
    Outcome outcome;
    // Reading comes before reaping, since a child blocked on a full pipe would never exit.
    outcome.stderr_bytes = read_to_end(stderr_fd_);
    rusage usage{};
    if (wait4(pid_, &outcome.status, 0, &usage) != pid_) {
        throw std::runtime_error("wait4 failed");
    }
    // Keeps the destructor from signalling a reaped pid, which the system may have reused.
    pid_ = -1;
    outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return outcome;
}

bool exited_zero(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool killed_by_sigpipe(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
}
