// The busy wait that spins on write(2): after EAGAIN the write is made
// again at once.

#include "busy_line_writer.h"

void after_eagain() {}
