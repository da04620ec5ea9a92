#pragma once

#include "macho_image.h"
#include "write_script.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Runs the `main` of an arm64 macOS program under the Unicorn emulator, with
// every libSystem function it imports bound to a small model of its own:
// writes meet a script of outcomes, and the model keeps SIGPIPE's
// disposition, mask and pending state the way the Darwin kernel does.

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

// Loads `image` as run_emulated does, without running it: its segments
// mapped, its fixups applied, its protections set. Returns why it could not,
// or nothing when it loaded.
std::string load_emulated(const MachoImage& image);
