// libFuzzer target: any bytes to the Mach-O reader, then what it accepts to
// the emulator's set-up, without running any of it. The reader must refuse
// with a MachoError, or give an image whose every fixup lands on a pointer
// inside a mapped, writable segment; the set-up must load the image or say
// why not. Anything else is a fault that libFuzzer reports: a crash, a
// sanitizer's report, any other exception escaping, a hang, or running out
// of memory.

#include "macho_image.h"
#include "macos_emulator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MachoImage image;
    try {
        image = read_macho({reinterpret_cast<const char*>(data), size});
    } catch (const MachoError&) {
        return 0;
    }
    for (const MachoFixup& fixup : image.fixups) {
        const bool writable =
            std::any_of(image.segments.begin(), image.segments.end(), [&](const MachoSegment& s) {
                return (s.protection & 2) != 0 && fixup.address >= s.address && s.size >= 8 &&
                       fixup.address - s.address <= s.size - 8;
            });
        if (!writable) {
            std::fprintf(stderr, "accepted a fixup at %s outside the mapped, writable segments\n",
                         hex_address(fixup.address).c_str());
            std::abort();
        }
    }
    static_cast<void>(load_emulated(image));
    return 0;
}
