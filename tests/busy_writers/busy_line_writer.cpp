// write_line as line_writer.h declares it, with one fault: on a full
// non-blocking descriptor 1 it waits busily (after_eagain(), which each
// fixture defines) instead of blocking until the descriptor can take bytes.
// Each line still goes out as one write request, continued after short
// writes, so that the programs built on it write what the real ones write.

#include "busy_line_writer.h"
#include "line_writer.h"

#include <cerrno>
#include <string>
#include <unistd.h>

LineWriteResult write_line(std::string_view text)
{
    const std::string line = std::string(text) + '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(1, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            after_eagain();
        } else if (n == 0 || errno != EINTR) {
            return {written, n == 0 ? EIO : errno};
        }
    }
    return {written, 0};
}
