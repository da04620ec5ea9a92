#pragma once

#include <cstddef>
#include <string>

// Helpers for the tests that put a pipe under a writer.

// Sets or clears O_NONBLOCK on `fd`.
void set_nonblocking(int fd, bool on);

// Writes filler into the non-blocking write end `fd` until the pipe refuses
// even one more byte; returns how many bytes it took.
std::size_t fill_pipe(int fd);

// Reads `fd` until end of file.
std::string read_to_end(int fd);
