#pragma once

#include "macho_image.h"
#include "program_runs.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Runs the `main` of an arm64 macOS program under the Unicorn emulator, with
// every libSystem function it imports bound to a small model of its own:
// writes meet a script of outcomes, and the model keeps SIGPIPE's
// disposition, mask and pending state the way the Darwin kernel does.

// Darwin's own numbers, which the programs were compiled with; Linux's
// differ (EAGAIN is 35 there, 11 here).
namespace darwin {
constexpr int kEINTR = 4;
constexpr int kEIO = 5;
constexpr int kEBADF = 9;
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

struct EmulatedRun {
    std::vector<Event> events;
    std::string received; // every byte that the requests' outcomes took, in order
    Ending ending = Ending::kReturned;
    int status = 0;                 // main's result, where it returned
    std::uint64_t instructions = 0; // of the program's own code, from main's entry
    std::string fault;              // what went wrong with the run itself, if anything
};

// Runs `main` of `image` with `args` after the program's name, SIGPIPE as
// `sigpipe` at the start, and each write request meeting `script`.
EmulatedRun run_emulated(const MachoImage& image, const std::vector<std::string>& args,
                         const WriteScript& script, Sigpipe sigpipe);
