#pragma once

#include <array>
#include <cstddef>
#include <string>

// Helpers for the tests that prepare the descriptor a writer writes to.

// An owned descriptor, closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset();
};

// A new pipe, {read end, write end}.
std::array<int, 2> new_pipe();

// Sets or clears O_NONBLOCK on `fd`.
void set_nonblocking(int fd, bool on);

// Writes filler into the non-blocking `fd` until it refuses even one more
// byte; returns how many bytes it took.
std::size_t fill_until_full(int fd);

// Fills the non-blocking `fd` until it stays full: a terminal's line
// discipline goes on moving bytes out of a just-filled output buffer for a
// while, so it is filled again after each pause until a pause frees nothing.
// Returns how many bytes it took in all.
std::size_t fill_until_it_stays_full(int fd);

// Reads `fd` until end of file, or until a terminal's master side reports
// that the last descriptor of its slave side is closed.
std::string read_to_end(int fd);

// A connected AF_UNIX SOCK_DGRAM pair: each write request on one end arrives
// as one datagram on the other. Its buffers are raised so that datagrams of
// several KiB fit on systems with small defaults (macOS allows 2 KiB).
std::array<int, 2> datagram_socketpair();

// A new pseudo-terminal, {master, slave}, with output processing off on the
// slave side, so that the master side reads exactly the bytes written.
std::array<int, 2> raw_terminal();
