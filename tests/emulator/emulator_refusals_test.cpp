// The emulator and its Mach-O reader refuse, saying why, what they cannot run
// faithfully: a file that is not an arm64 executable, a load command that
// runs past its end, a fixup format they do not know, a fixup that dyld
// could not make or that would never end, an import with no model, a
// program that never stops or that traps.

#include "macho_image.h"
#include "macos_emulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace {

template <typename T> void put(std::string& bytes, std::size_t at, T value)
{
    if (bytes.size() < at + sizeof value) {
        bytes.resize(at + sizeof value);
    }
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A Mach-O header for `cpu` with `commands_size` bytes of load commands.
std::string header(std::uint32_t cpu, std::uint32_t commands, std::uint32_t commands_size)
{
    std::string bytes;
    put<std::uint32_t>(bytes, 0, 0xfeedfacf);
    put<std::uint32_t>(bytes, 4, cpu);
    put<std::uint32_t>(bytes, 12, 2); // MH_EXECUTE
    put<std::uint32_t>(bytes, 16, commands);
    put<std::uint32_t>(bytes, 20, commands_size);
    put<std::uint32_t>(bytes, 28, 0);
    return bytes;
}

constexpr std::uint32_t kArm64 = 0x0100000c;

void put_segment(std::string& bytes, std::size_t at, const char* name, std::uint64_t address,
                 std::uint64_t size, std::uint64_t file_size, std::uint32_t protection,
                 std::uint64_t file_offset = 0)
{
    put<std::uint32_t>(bytes, at, 0x19); // LC_SEGMENT_64
    put<std::uint32_t>(bytes, at + 4, 72);
    std::memcpy(bytes.data() + at + 8, name, std::strlen(name));
    put<std::uint64_t>(bytes, at + 24, address);
    put<std::uint64_t>(bytes, at + 32, size);
    put<std::uint64_t>(bytes, at + 40, file_offset);
    put<std::uint64_t>(bytes, at + 48, file_size);
    put<std::uint32_t>(bytes, at + 56, protection);
    put<std::uint32_t>(bytes, at + 60, protection);
}

// LC_LOAD_DYLIB of libSystem at `at`: 56 bytes.
void put_libsystem(std::string& bytes, std::size_t at)
{
    const std::string name = "/usr/lib/libSystem.B.dylib";
    put<std::uint32_t>(bytes, at, 0xc);
    put<std::uint32_t>(bytes, at + 4, 56);
    put<std::uint32_t>(bytes, at + 8, 24);
    std::memcpy(bytes.data() + at + 24, name.c_str(), name.size() + 1);
}

// Chained fixups' one import, in format 3 (DYLD_CHAINED_IMPORT_ADDEND64):
// "_x" from libSystem, plus `addend`.
struct Import64 {
    std::int64_t addend = 0;
};

// An executable of one __TEXT segment, mapped with `protection` (read,
// write and execute, so that its pointer may be fixed up), loading
// libSystem, whose chained fixups start a chain in `pointer_format` at a
// pointer that holds `raw`, with no import or with `import`.
std::string with_chained_fixups(std::uint16_t pointer_format, std::uint64_t raw = 0x100000200,
                                std::uint32_t protection = 7, const Import64* import = nullptr,
                                std::uint16_t page_size = 0x4000)
{
    constexpr std::uint32_t commands_size = 72 + 24 + 16 + 56;
    std::string bytes = header(kArm64, 4, commands_size);
    bytes.resize(0x400);
    put_segment(bytes, 32, "__TEXT", 0x100000000, 0x4000, 0x400, protection);
    put<std::uint32_t>(bytes, 104, 0x80000028); // LC_MAIN
    put<std::uint32_t>(bytes, 108, 24);
    put<std::uint64_t>(bytes, 112, 0x200);
    put<std::uint32_t>(bytes, 128, 0x80000034); // LC_DYLD_CHAINED_FIXUPS
    put<std::uint32_t>(bytes, 132, 16);
    put<std::uint32_t>(bytes, 136, 0x300);
    put<std::uint32_t>(bytes, 140, 0x100);
    // dyld_chained_fixups_header, then starts in image for one segment, then
    // starts in that segment: one page, chain at offset 0x208.
    put<std::uint32_t>(bytes, 0x300, 0);
    put<std::uint32_t>(bytes, 0x304, 0x20); // starts
    put<std::uint32_t>(bytes, 0x308, 0x40); // imports
    put<std::uint32_t>(bytes, 0x30c, 0x40); // symbols
    put<std::uint32_t>(bytes, 0x310, 0);    // no imports
    put<std::uint32_t>(bytes, 0x314, 1);
    put<std::uint32_t>(bytes, 0x318, 0);
    put_libsystem(bytes, 144);
    if (import != nullptr) {
        put<std::uint32_t>(bytes, 0x310, 1);             // one import
        put<std::uint32_t>(bytes, 0x314, 3);             // ADDEND64
        put<std::uint32_t>(bytes, 0x30c, 0x50);          // symbols
        put<std::uint64_t>(bytes, 0x340, 1);             // libSystem, name at 0
        put<std::int64_t>(bytes, 0x348, import->addend); // addend
        std::memcpy(bytes.data() + 0x350, "_x", 3);
    }
    put<std::uint32_t>(bytes, 0x320, 1); // one segment
    put<std::uint32_t>(bytes, 0x324, 8); // its starts, from 0x320
    put<std::uint32_t>(bytes, 0x328, 24);
    put<std::uint16_t>(bytes, 0x32c, page_size);
    put<std::uint16_t>(bytes, 0x32e, pointer_format);
    put<std::uint64_t>(bytes, 0x330, 0);
    put<std::uint32_t>(bytes, 0x338, 0);
    put<std::uint16_t>(bytes, 0x33c, 1);
    put<std::uint16_t>(bytes, 0x33e, 0x208);
    put<std::uint64_t>(bytes, 0x208, raw);
    return bytes;
}

// An executable of __TEXT (r-x: the header and main) and __DATA (rw-: one
// page of pointers from the file), loading libSystem, whose fixups are the
// older dyld-info opcodes `rebase` and `bind`.
std::string with_dyld_info(const std::string& rebase, const std::string& bind)
{
    constexpr std::uint32_t commands_size = 72 + 72 + 24 + 56 + 48;
    std::string bytes = header(kArm64, 5, commands_size);
    bytes.resize(0x2000);
    put_segment(bytes, 32, "__TEXT", 0x100000000, 0x4000, 0x1000, 5);
    put_segment(bytes, 104, "__DATA", 0x100004000, 0x4000, 0x1000, 3, 0x1000);
    put<std::uint32_t>(bytes, 176, 0x80000028); // LC_MAIN
    put<std::uint32_t>(bytes, 180, 24);
    put<std::uint64_t>(bytes, 184, 0x200);
    put_libsystem(bytes, 200);
    put<std::uint32_t>(bytes, 256, 0x80000022); // LC_DYLD_INFO_ONLY
    put<std::uint32_t>(bytes, 260, 48);
    put<std::uint32_t>(bytes, 264, 0x800);
    put<std::uint32_t>(bytes, 268, static_cast<std::uint32_t>(rebase.size()));
    put<std::uint32_t>(bytes, 272, 0xc00);
    put<std::uint32_t>(bytes, 276, static_cast<std::uint32_t>(bind.size()));
    std::memcpy(bytes.data() + 0x800, rebase.data(), rebase.size());
    std::memcpy(bytes.data() + 0xc00, bind.data(), bind.size());
    return bytes;
}

// `value` as ULEB128, as the opcodes carry numbers.
std::string uleb(std::uint64_t value)
{
    std::string bytes;
    do {
        const auto low = static_cast<char>(value & 0x7f);
        value >>= 7;
        bytes.push_back(static_cast<char>(low | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
    return bytes;
}

// Bind opcodes that bind "_x" from libSystem starting at `offset` into
// __DATA (segment 1), then `action`.
std::string bind_x_at(std::uint64_t offset, const std::string& action)
{
    return std::string("\x11\x40_x\0\x51\x71", 7) + uleb(offset) + action + std::string(1, '\0');
}

struct BadFile {
    std::string name;
    std::string bytes;
    std::string says;
};

void PrintTo(const BadFile& file, std::ostream* out)
{
    *out << file.name;
}

class EmulatorRefuses : public testing::TestWithParam<BadFile> {};

TEST_P(EmulatorRefuses, ABadFileSayingWhy)
{
    try {
        read_macho(GetParam().bytes);
        FAIL() << "read without complaint";
    } catch (const MachoError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, EmulatorRefuses,
    testing::Values(
        BadFile{"Elf",
                "\x7f"
                "ELF\x02\x01\x01" +
                    std::string(57, '\0'),
                "wrong magic"},
        BadFile{"Empty", "", "wrong magic"}, BadFile{"X86_64", header(0x01000007, 0, 0), "not for arm64"},
        BadFile{"CommandsPastTheEnd", header(kArm64, 1, 72), "truncated"},
        BadFile{"CommandLongerThanTheCommands",
                [] {
                    std::string bytes = header(kArm64, 1, 16);
                    put<std::uint32_t>(bytes, 32, 0x19);
                    put<std::uint32_t>(bytes, 36, 72);
                    bytes.resize(48 + 64);
                    return bytes;
                }(),
                "load command 0 is truncated"},
        BadFile{"UnknownPointerFormat", with_chained_fixups(99), "unknown chained fixups pointer format 99"},
        // A bind repeated 2^32 - 1 times runs off __DATA.
        BadFile{"BindCountWithNoLimit", with_dyld_info({}, bind_x_at(0, "\xc0" + uleb(0xffffffff) + uleb(0))),
                "lies outside the image's mapped, writable segments"},
        // A rebase skip of 2^64 - 8 makes each step 0.
        BadFile{"RebaseStepWrapsToZero",
                with_dyld_info("\x11\x21" + uleb(0) + "\x80" + uleb(3) + uleb(0xfffffffffffffff8) +
                                   std::string(1, '\0'),
                               {}),
                "fixes up a pointer a second time"},
        // A rebase 4 bytes below 2^64, where address + 8 wraps.
        BadFile{"PointerAtTheTopOfTheAddressSpace",
                with_dyld_info(
                    "\x11\x21" + uleb(0xfffffffffffffffc - 0x100004000) + "\x51" + std::string(1, '\0'), {}),
                "lies outside the file's segments"},
        // Chained fixups whose pages are 0 bytes apart.
        BadFile{"ChainedPageSizeZero", with_chained_fixups(6, 0x200, 7, nullptr, 0), "page size 0"},
        // INT64_MAX, and the pointer's own addend of 1 on top.
        BadFile{"AddendOverflows",
                [] {
                    const Import64 import{INT64_MAX};
                    return with_chained_fixups(6, (std::uint64_t{1} << 63) | (1U << 24), 7, &import);
                }(),
                "its addend overflows"},
        // A bind of the emulator's own stack-guard slot.
        BadFile{"BindOutsideTheImage", with_dyld_info({}, bind_x_at(0x200008008 - 0x100004000, "\x90")),
                "lies outside the image's mapped, writable segments"},
        // A rebase inside a segment that is not mapped at all.
        BadFile{"FixupInAnUnmappedSegment", with_chained_fixups(6, 0x200, 0),
                "lies outside the image's mapped, writable segments"}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

// A rebase to main, last in its chain, as an address (DYLD_CHAINED_PTR_64)
// and as an offset from the header (DYLD_CHAINED_PTR_64_OFFSET, Apple's).
TEST(Emulator, ReadsBothChainedPointerFormats)
{
    for (const auto& [format, raw] : {std::pair<std::uint16_t, std::uint64_t>{2, 0x100000200},
                                      std::pair<std::uint16_t, std::uint64_t>{6, 0x200}}) {
        const MachoImage image = read_macho(with_chained_fixups(format, raw));
        ASSERT_EQ(image.fixups.size(), 1U);
        EXPECT_EQ(image.fixups[0].target, 0x100000200U) << "format " << format;
        EXPECT_EQ(image.entry, 0x100000200U);
    }
}

// One page of code at main: `instructions`, then whatever follows.
MachoImage code(std::initializer_list<std::uint32_t> instructions)
{
    MachoImage image;
    MachoSegment text{"__TEXT", 0x100000000, 0x4000, std::string(0x4000, '\0'), 5, false};
    std::size_t at = 0;
    for (const std::uint32_t instruction : instructions) {
        std::memcpy(text.bytes.data() + at, &instruction, sizeof instruction);
        at += sizeof instruction;
    }
    image.segments.push_back(text);
    image.entry = 0x100000000;
    return image;
}

// A program that the emulator must stop, and what the fault it reports says.
struct BadProgram {
    std::string name;
    MachoImage image;
    std::string says;
};

void PrintTo(const BadProgram& program, std::ostream* out)
{
    *out << program.name;
}

class EmulatorStops : public testing::TestWithParam<BadProgram> {};

TEST_P(EmulatorStops, ABadProgramSayingWhy)
{
    const EmulatedRun run = run_emulated(GetParam().image, {"p"}, {}, Sigpipe::kDefault);
    EXPECT_NE(run.fault.find(GetParam().says), std::string::npos) << run.fault;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EmulatorStops,
    testing::Values(BadProgram{"ImportWithNoModel",
                               [] {
                                   MachoImage image = code({0xd65f03c0}); // ret
                                   image.fixups.push_back({0x100000100, "_printf", 0, 0});
                                   return image;
                               }(),
                               "_printf"},
                    BadProgram{"Loops", code({0x14000000}), "loops"},   // b .
                    BadProgram{"Traps", code({0xd4200000}), "trapped"}, // brk #0
                    BadProgram{"WritesReadOnlyData",
                               [] {
                                   // adrp x8, 4 pages on; str xzr, [x8]; ret
                                   MachoImage image = code({0xb0000028, 0xf900011f, 0xd65f03c0});
                                   image.segments.push_back(
                                       {"__DATA_CONST", 0x100004000, 0x4000, std::string(8, '\0'), 3, true});
                                   return image;
                               }(),
                               "read-only"}),
    [](const testing::TestParamInfo<BadProgram>& info) { return info.param.name; });

TEST(Emulator, RunsAMainThatJustReturns)
{
    const EmulatedRun run =
        run_emulated(code({0x52800000, 0xd65f03c0}), {"p"}, {}, Sigpipe::kDefault); // mov w0, #0
    EXPECT_EQ(run.fault, "");
    EXPECT_EQ(run.ending, Ending::kReturned);
    EXPECT_EQ(run.instructions, 2U);
}

} // namespace
