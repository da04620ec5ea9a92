// Writes one line, "tome", a tab, "jack", with write_line and prints what it
// gave back on standard error, as "written=N error=E" with E the errno
// value. With an argument N, standard output is first limited to files of
// N bytes, so that a regular file takes only the first N bytes of the line
// and the rest of it meets whatever the test injects next.

#include "line_writer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (argc > 1) {
        const rlimit limit{std::strtoul(argv[1], nullptr, 10), RLIM_INFINITY};
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
    }
    const LineWriteResult result = write_line("tome\tjack");
    std::fprintf(stderr, "written=%zu error=%d", result.written, result.error);
}
