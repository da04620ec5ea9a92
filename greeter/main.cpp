#include "line_writer.h"

// A failed write is not reported and leaves the exit status at 0; a broken
// pipe ends the process by SIGPIPE inside write_line.
int main()
{
    write_line("Hello, World!");
}
