#include "line_writer.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

namespace {

constexpr int kStdout = 1;

// Lines up to this size are formed on the stack; longer ones on the heap, so
// that any text still goes out in one request.
constexpr std::size_t kStackLineSize = 512;

// The reader of the pipe has gone. Die the way a default-configured Unix
// filter does, so the shell sees "killed by SIGPIPE" and not a silent exit 0:
// a parent may have left SIGPIPE ignored or blocked (some shells, Python,
// service managers), so restore the default action, unblock it, and raise it.
[[noreturn]] void die_of_sigpipe()
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGPIPE, &default_action, nullptr);

    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &sigpipe_only, nullptr);

    raise(SIGPIPE);
    _exit(128 + SIGPIPE); // unreachable: SIGPIPE's default action terminates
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

LineWriteResult write_all(const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(kStdout, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            // No byte taken and no error given: retrying could loop forever.
            return {written, EIO};
        }
        const int error = errno;
        // A signal handler installed without SA_RESTART interrupts the write.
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
    const std::size_t size = text.size() + 1;
    std::array<char, kStackLineSize> stack_line; // NOLINT(cppcoreguidelines-pro-type-member-init)
    char* line = stack_line.data();
    if (size > stack_line.size()) {
        line = static_cast<char*>(std::malloc(size)); // NOLINT(cppcoreguidelines-no-malloc)
        if (line == nullptr) {
            return {0, ENOMEM};
        }
    }
    if (!text.empty()) {
        std::memcpy(line, text.data(), text.size());
    }
    line[text.size()] = '\n';

    const LineWriteResult result = write_all(line, size);

    if (line != stack_line.data()) {
        std::free(line); // NOLINT(cppcoreguidelines-no-malloc)
    }
    return result;
}
