#include "line_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

// Start-up is the programs' whole cost, and with eager binding every C library
// function named here is looked up before main runs: keep the list short.

namespace {

constexpr int kStdout = 1;

// Lines that fit are formed on the stack and go out by one write(2); longer
// ones go out by one writev(2) of the text and its line feed, which is still
// one request, with no copy and no allocation.
constexpr std::size_t kStackLineSize = 512;

// The reader of the pipe has gone. Die the way a default-configured Unix
// filter does, so the shell sees "killed by SIGPIPE" and not a silent exit 0:
// a parent may have left SIGPIPE ignored or blocked (some shells, Python,
// service managers), so restore the default action, unblock it, and raise it.
[[noreturn]] void die_of_sigpipe()
{
    signal(SIGPIPE, SIG_DFL);
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &sigpipe_only, nullptr);
    raise(SIGPIPE);
    __builtin_trap(); // unreachable: SIGPIPE's default action terminates
}

// Blocks until descriptor 1 can take bytes again; returns 0, or the errno of
// a wait that cannot be made. select(2), not poll(2): macOS's poll does not
// support devices, so a non-blocking terminal could never be waited for.
int wait_until_writable()
{
    for (;;) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(kStdout, &writable);
        const int ready = select(kStdout + 1, nullptr, &writable, nullptr, nullptr);
        if (ready > 0) {
            return 0;
        }
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
    }
}

// One request for what is left of `head` followed by `tail`.
ssize_t write_request(std::string_view head, std::string_view tail)
{
    if (tail.empty()) {
        return write(kStdout, head.data(), head.size());
    }
    if (head.empty()) {
        return write(kStdout, tail.data(), tail.size());
    }
    std::array<iovec, 2> parts{
        {{const_cast<char*>(head.data()), head.size()}, // iovec is not const; writev only reads
         {const_cast<char*>(tail.data()), tail.size()}}};
    return writev(kStdout, parts.data(), static_cast<int>(parts.size()));
}

// Writes `head` then `tail`, continuing after short writes from the first
// byte not yet written.
LineWriteResult write_all(std::string_view head, std::string_view tail)
{
    std::size_t written = 0;
    while (!head.empty() || !tail.empty()) {
        const ssize_t n = write_request(head, tail);
        if (n > 0) {
            const auto taken = static_cast<std::size_t>(n);
            written += taken;
            const std::size_t from_head = std::min(taken, head.size());
            head.remove_prefix(from_head);
            tail.remove_prefix(taken - from_head);
            continue;
        }
        if (n == 0) {
            // No byte taken and no error given: retrying could loop forever.
            return {written, EIO};
        }
        const int error = errno;
        // The write was interrupted before it took a byte: make it again.
        // A handler installed without SA_RESTART does this (SIGALRM, SIGCHLD,
        // a test's SIGUSR1), and on macOS so does a stop and continue
        // (SIGTSTP, then SIGCONT) with no handler installed at all, so even
        // these programs, which install none, can meet it.
        if (error == EINTR) {
            continue;
        }
        // Descriptor 1 is non-blocking and full. The flag belongs to the open
        // file description, which another process may set at any time, so any
        // EAGAIN is waited out rather than losing the line.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            const int wait_error = wait_until_writable();
            if (wait_error != 0) {
                return {written, wait_error};
            }
            continue;
        }
        if (error == EPIPE) {
            die_of_sigpipe();
        }
        return {written, error};
    }
    return {written, 0};
}

} // namespace

LineWriteResult write_line(std::string_view text)
{
    if (text.size() >= kStackLineSize) {
        return write_all(text, "\n");
    }
    std::array<char, kStackLineSize> line; // not zeroed: only the line is used
    if (!text.empty()) {
        std::memcpy(line.data(), text.data(), text.size());
    }
    line[text.size()] = '\n';
    return write_all({line.data(), text.size() + 1}, {});
}
