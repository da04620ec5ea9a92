#pragma once

#include <array>
#include <string_view>

// The reasons for which a test may skip on a CI machine: each one a fact of
// the platform or of the build under test that no CI machine can change.
// Under CI=true, a test that skips for any other reason (a missing tool, a
// refused ptrace, no root) fails instead, since a skip would otherwise pass
// for a check that never reached its case. A skip names its reason by
// starting its message with one of these.

namespace skip_reason {

// macOS has no /dev/full; the Mac jobs run the black-box table there.
inline constexpr std::string_view kNoDevFull = "this system has no /dev/full";
// macOS has no strace, and tracing another process there needs System
// Integrity Protection turned off, which a hosted Mac does not allow.
inline constexpr std::string_view kNoStraceOnMacos = "macOS has no strace";
// The dev and sanitizer builds are dynamic by design; the static programs
// are run in the empty root by the stage that tests them.
inline constexpr std::string_view kDynamicProgram =
    "a dynamically linked program cannot start in an empty root";
// Under an emulator, strace would see the emulator's own system calls, and
// an empty root does not hold the emulator.
inline constexpr std::string_view kEmulated = "the programs run under an emulator";
// A sanitizer's runtime must come first in the process, and cannot share it
// with libfiu's preload.
inline constexpr std::string_view kSanitized = "the programs are built with a sanitizer";

inline constexpr std::array kAllowedOnCi = {kNoDevFull, kNoStraceOnMacos, kDynamicProgram, kEmulated,
                                            kSanitized};

} // namespace skip_reason
