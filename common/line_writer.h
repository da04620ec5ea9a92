#pragma once

#include <cstddef>
#include <string_view>

// What became of one line: the bytes that reached descriptor 1, and the errno
// value that stopped the write (0 when the whole line was written). A write
// that took no byte and reported no error stops the line too, as EIO: it
// would take nothing again.
struct LineWriteResult {
    std::size_t written;
    int error;
};

// Writes `text` and one line feed to descriptor 1 as a single write request,
// continuing short writes until the whole line is out or a write fails. A
// broken pipe ends the process by SIGPIPE instead of returning.
LineWriteResult write_line(std::string_view text);
