/*
 * Makes the pipes, socket pairs and pseudo-terminals that tests hand to a child as standard
 * output, and moves bytes through them. The makers return raw descriptors that the caller must
 * close, usually by wrapping them in Fd. To present a full output, a caller first makes the
 * writing end non-blocking, then fills it, and later drains the other end. System calls that fail
 * here mostly surface as std::runtime_error.
 */
#include "descriptors.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

void Fd::reset()
{
    if (fd >= 0) {
        close(fd);
    }
    // Forgetting the number makes a second call harmless: callers reset early, and the destructor
    // resets again.
    fd = -1;
}

std::array<int, 2> new_pipe()
{
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return ends;
}

void set_nonblocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        throw std::runtime_error("fcntl failed");
    }
}

std::size_t fill_until_full(int fd)
{
    const std::string chunk(4096, 'f');
    std::size_t total = 0;
    // Whole chunks first, then single bytes for the last partial buffer.
    for (const std::size_t size : {chunk.size(), std::size_t{1}}) {
        for (;;) {
            // On Linux a non-blocking pipe write of up to 4096 bytes is all or nothing, so a chunk
            // can be refused while a few bytes would still fit.
            const ssize_t n = write(fd, chunk.data(), size);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw std::runtime_error("filling the pipe failed");
            }
            break;
        }
    }
    return total;
}

std::size_t fill_until_it_stays_full(int fd)
{
    std::size_t total = fill_until_full(fd);
    // Twice in a row, so that a transfer under way during one pause shows.
    for (int quiet_pauses = 0; quiet_pauses < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t more = fill_until_full(fd);
        total += more;
        // Pauses that let in 0, 5, 0 and 0 bytes count 1, 0, 1 and 2, so the loop ends after the
        // fourth.
        quiet_pauses = more == 0 ? quiet_pauses + 1 : 0;
    }
    return total;
}

std::string read_to_end(int fd)
{
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno == EIO) { // EIO: a terminal's slave side is closed
            return bytes;
        } else if (errno != EINTR) {
            throw std::runtime_error("read failed");
        }
    }
}

std::array<int, 2> datagram_socketpair()
{
    std::array<int, 2> sv{};
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv.data()) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    const int size = 256 * 1024;
    for (const int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return sv;
}

std::array<int, 2> raw_terminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // The slave can be opened only after grantpt and unlockpt; O_NOCTTY keeps it from becoming the
    // test's controlling terminal.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        throw std::runtime_error("cannot open the pseudo-terminal");
    }
    // With OPOST and ONLCR on, each line feed would arrive as CR LF, turning the 10 bytes of
    // "tome\njack\n" into 12.
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(slave, TCSANOW, &mode) != 0) {
        throw std::runtime_error("cannot set the pseudo-terminal's mode");
    }
    return {master, slave};
}
