#pragma once

#include "skip_reasons.h"

// The tools that the tests run, as use_tool() in CMakeLists.txt compiles
// them into a test: where each one is or, where it cannot be used, why. A
// test sees only the tools that use_tool() gave it.
struct Tool {
    const char* path;        // "" where it cannot be used
    const char* unavailable; // why it cannot be used; nullptr where it can
};

#ifdef __APPLE__
#define NO_STRACE_HERE skip_reason::kNoStraceOnMacos.data()
#else
#define NO_STRACE_HERE STRACE_UNAVAILABLE
#endif

#ifdef STRACE_UNAVAILABLE
inline constexpr Tool kStrace{"", NO_STRACE_HERE};
#elif defined(STRACE)
inline constexpr Tool kStrace{STRACE, nullptr};
#endif

#ifdef TMUX_UNAVAILABLE
inline constexpr Tool kTmux{"", TMUX_UNAVAILABLE};
#elif defined(TMUX)
inline constexpr Tool kTmux{TMUX, nullptr};
#endif

#ifdef FIU_RUN_UNAVAILABLE
inline constexpr Tool kFiuRun{"", FIU_RUN_UNAVAILABLE};
#elif defined(FIU_RUN)
inline constexpr Tool kFiuRun{FIU_RUN, nullptr};
#endif

#undef NO_STRACE_HERE
