#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A 64-bit arm64 Mach-O executable read the way dyld reads one, for running
// it under an emulator: the segments to map, the entry point, and every
// pointer that dyld would fix up at launch, taken from chained fixups or
// from the older dyld-info opcodes. Only what the programs can contain is
// understood; anything else is refused with a MachoError that says what.

struct MachoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct MachoSegment {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;              // in memory
    std::string bytes;                   // from the file; the rest of `size` is zeros
    std::uint32_t protection = 0;        // VM_PROT_READ 1, VM_PROT_WRITE 2, VM_PROT_EXECUTE 4
    bool read_only_after_fixups = false; // SG_READ_ONLY
};

// One pointer for dyld to write: the address of `target` in the image, or of
// imported `symbol` plus `addend`.
struct MachoFixup {
    std::uint64_t address = 0;
    std::string symbol; // empty for a pointer into the image itself
    std::uint64_t target = 0;
    std::int64_t addend = 0;
};

struct MachoImage {
    std::vector<MachoSegment> segments; // mapped ones only: __PAGEZERO is left out
    std::uint64_t entry = 0;            // of main, from LC_MAIN
    std::vector<std::string> dylibs;    // in load order
    std::vector<MachoFixup> fixups;
    bool chained_fixups = false;             // or dyld-info opcodes
    std::uint64_t code_signature_offset = 0; // in the file, from LC_CODE_SIGNATURE; 0 where there is none
    std::uint64_t code_signature_size = 0;
};

// `value` in hexadecimal, as addresses and fields are named in messages.
std::string hex_address(std::uint64_t value);

// Reads `file_bytes`, the bytes of a Mach-O file.
MachoImage read_macho(std::string_view file_bytes);
