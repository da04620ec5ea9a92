// A preload for the fault soak, loaded ahead of libfiu's: it counts the
// write and writev calls that come back failed with EINTR and with EAGAIN,
// whether libfiu injected the failure or the kernel gave it, and at exit
// writes "EINTR=N EAGAIN=M" to the file that WRITE_TALLY names. A run whose
// output came out whole proves nothing about the retries unless this shows
// that the writer met them.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/types.h>

// Declared here rather than by the C library's headers, whose parameter
// names the definitions below need not share: only its address is passed on.
struct iovec;

namespace {

int interrupted = 0;
int refused = 0;

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

ssize_t tally(ssize_t result)
{
    if (result < 0 && errno == EINTR) {
        ++interrupted;
    } else if (result < 0 && errno == EAGAIN) {
        ++refused;
    }
    return result;
}

// Written through stdio, which the C library writes with its own internal
// calls rather than through the write(2) that libfiu interposes, so that the
// soak's faults cannot fail the tally itself.
__attribute__((destructor)) void write_tally()
{
    const char* path = std::getenv("WRITE_TALLY");
    if (path == nullptr) {
        return;
    }
    if (std::FILE* file = std::fopen(path, "we")) {
        std::fprintf(file, "EINTR=%d EAGAIN=%d", interrupted, refused);
        std::fclose(file);
    }
}

} // namespace

// The C library's own signatures, which the interposers must match.
extern "C" ssize_t write(int fd, const void* buffer, std::size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
    return tally(real(fd, buffer, size));
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return tally(real(fd, parts, count));
}
