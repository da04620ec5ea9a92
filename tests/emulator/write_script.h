#pragma once

#include "sigpipe.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// The conditions an emulated run of a program meets, and what it did on its
// standard output: a script of what each write request meets, and the
// requests, waits and ending that the emulator records and the line
// writer's rules predict.

// Darwin's own numbers, which the programs were compiled with; Linux's
// differ (EAGAIN is 35 there, 11 here).
namespace darwin {
constexpr int kEINTR = 4;
constexpr int kEIO = 5;
constexpr int kEBADF = 9;
constexpr int kENOMEM = 12;
constexpr int kENOSPC = 28;
constexpr int kEPIPE = 32;
constexpr int kEAGAIN = 35;
constexpr int kEINVAL = 22;
constexpr int kSIGPIPE = 13;
} // namespace darwin

// What one write request meets. A script is one per request, in order; past
// its end every request is taken whole.
struct WriteOutcome {
    enum class Kind {
        kWhole,   // takes every byte
        kTake,    // takes the first `bytes` bytes (all, where there are fewer)
        kShortBy, // takes all but the last `bytes` bytes, and at least one
        kFail,    // takes none and fails with Darwin errno `error`
        kZero,    // takes none and reports no error
    };
    Kind kind = Kind::kWhole;
    std::size_t bytes = 0;
    int error = 0;
    // For EPIPE: the kernel also sends SIGPIPE, as it does for a pipe (and
    // does not for a socket with SO_NOSIGPIPE).
    bool kernel_sigpipe = true;
    // For EAGAIN: what the waits without a timeout that follow it meet. The
    // first `interrupted_waits` are interrupted (EINTR, as after a stop and
    // continue); the next fails with Darwin errno `wait_error` or, where that
    // is 0, finds descriptor 1 writable. A wait with a timeout always times
    // out: the descriptor stays full for as long as any timeout lasts.
    int interrupted_waits = 0;
    int wait_error = 0;

    // How many of `requested` bytes the request takes; -1 for a failure.
    [[nodiscard]] long long result(std::size_t requested) const;
};
using WriteScript = std::vector<WriteOutcome>;

std::ostream& operator<<(std::ostream& out, const WriteOutcome& outcome);

// What the program did on its standard output, in order.
struct Event {
    enum class Kind { kRequest, kWait };
    Kind kind = Kind::kRequest;
    std::string bytes; // of a request
    bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Event& event);

enum class Ending { kReturned, kKilledBySigpipe };
std::ostream& operator<<(std::ostream& out, Ending ending);
