// The busy wait that spins on poll(2): after EAGAIN, descriptor 1 is polled
// with a zero timeout until it reports room, and only then written again.

#include "busy_line_writer.h"

#include <poll.h>

void after_eagain()
{
    pollfd out{1, POLLOUT, 0};
    while (poll(&out, 1, 0) == 0) {
    }
}
