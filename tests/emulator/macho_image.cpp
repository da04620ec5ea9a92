/*
 * Turns the bytes of an arm64 Mach-O executable into a MachoImage, throwing MachoError at what it
 * cannot read. The load commands are walked first, to gather segments, library names, the entry
 * offset and the place of the fixup data. Only then are fixups decoded, from chains if that
 * command was present and otherwise from opcode streams. Both decoders pass their fixups to one
 * Fixups object, which checks where each lands and adds it to the image. Segments without
 * protection stay in the working list until the end, because fixup data counts them, and are then
 * left out.
 */
#include "macho_image.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

namespace {

// Values from Apple's <mach-o/loader.h> and <mach-o/fixup-chains.h>.
constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::uint32_t kCpuTypeArm64 = 0x0100000c;
constexpr std::uint32_t kExecute = 2;
// Part of the command's number, not a flag to mask off: kMain is matched as 0x80000028, and
// kDyldInfo differs from kDyldInfoOnly by this bit alone.
constexpr std::uint32_t kReqDyld = 0x80000000;
constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::uint32_t kMain = 0x28 | kReqDyld;
constexpr std::uint32_t kDyldInfo = 0x22;
constexpr std::uint32_t kDyldInfoOnly = 0x22 | kReqDyld;
constexpr std::uint32_t kChainedFixups = 0x34 | kReqDyld;
constexpr std::uint32_t kLoadDylib = 0xc;
constexpr std::uint32_t kLoadWeakDylib = 0x18 | kReqDyld;
constexpr std::uint32_t kReexportDylib = 0x1f | kReqDyld;
constexpr std::uint32_t kLoadUpwardDylib = 0x23 | kReqDyld;
constexpr std::uint32_t kLazyLoadDylib = 0x20;
constexpr std::uint32_t kCodeSignature = 0x1d;
constexpr std::uint32_t kSegReadOnly = 0x10;
// Both formats are decoded with one bit layout and differ in a rebase's target: format 2 holds an
// address, format 6 an offset from the Mach-O header.
constexpr std::uint16_t kChainedPtr64 = 2;
constexpr std::uint16_t kChainedPtr64Offset = 6;
constexpr std::uint16_t kChainedPageStartNone = 0xffff;

// Apple's structures, as <mach-o/loader.h> and <mach-o/fixup-chains.h> lay
// them out; every field is read through these, never by its offset.
struct MachHeader64 {
    std::uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags, reserved;
};
struct LoadCommand {
    std::uint32_t cmd, cmdsize;
};
struct SegmentCommand64 {
    std::uint32_t cmd, cmdsize;
    std::array<char, 16> segname;
    std::uint64_t vmaddr, vmsize, fileoff, filesize;
    std::uint32_t maxprot, initprot, nsects, flags;
};
struct EntryPointCommand {
    std::uint32_t cmd, cmdsize;
    std::uint64_t entryoff, stacksize;
};
struct DylibCommand {
    std::uint32_t cmd, cmdsize, name_offset, timestamp, current_version, compatibility_version;
};
struct LinkeditDataCommand {
    std::uint32_t cmd, cmdsize, dataoff, datasize;
};
struct DyldInfoCommand {
    std::uint32_t cmd, cmdsize, rebase_off, rebase_size, bind_off, bind_size, weak_bind_off, weak_bind_size,
        lazy_bind_off, lazy_bind_size, export_off, export_size;
};
struct ChainedFixupsHeader {
    std::uint32_t fixups_version, starts_offset, imports_offset, symbols_offset, imports_count,
        imports_format, symbols_format;
};
// dyld_chained_starts_in_segment up to its page_start array, which follows
// page_count at offset 22.
struct ChainedStartsInSegment {
    std::uint32_t size;
    std::uint16_t page_size, pointer_format;
    std::uint64_t segment_offset;
    std::uint32_t max_valid_pointer;
    std::uint16_t page_count;
};
// sizeof would not do here: the fields end at byte 22, but 8-byte alignment pads the struct to 24,
// past the first page_start entry.
constexpr std::uint64_t kPageStartsAt = offsetof(ChainedStartsInSegment, page_count) + sizeof(std::uint16_t);

struct ChainedImportAddend64 {
    std::uint64_t entry; // lib_ordinal:16, weak_import:1, reserved:15, name_offset:32
    std::int64_t addend;
};
// Reader::at copies whole structures out of the file, so padding between fields would shift what
// is read. A changed structure must keep its size in the file.
static_assert(sizeof(MachHeader64) == 32 && sizeof(SegmentCommand64) == 72 &&
              sizeof(EntryPointCommand) == 24 && sizeof(DylibCommand) == 24 &&
              sizeof(LinkeditDataCommand) == 16 && sizeof(DyldInfoCommand) == 48 &&
              sizeof(ChainedFixupsHeader) == 28 && kPageStartsAt == 22 &&
              sizeof(ChainedImportAddend64) == 16);

// The most that one mapped segment may hold: the programs map a few pages,
// and the emulator maps every segment whole.
constexpr std::uint64_t kMostMapped = std::uint64_t{1} << 30;

// Little-endian numbers and strings at offsets of `bytes`, never past its end.
class Reader {
public:
    // Only views the bytes, so they must outlive the Reader; `what` opens its error messages.
    Reader(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

    template <typename T> [[nodiscard]] T at(std::uint64_t offset) const
    {
        need(offset, sizeof(T));
        T value{};
        // Copied rather than cast, because an offset in the file need not be aligned for T. The
        // bytes are taken as they stand, so the host must be little-endian too.
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    [[nodiscard]] std::string_view span(std::uint64_t offset, std::uint64_t size) const
    {
        need(offset, size);
        return bytes_.substr(offset, size);
    }

    [[nodiscard]] std::string c_string(std::uint64_t offset) const
    {
        // An offset at or past the end is reported as truncated, which leaves the message below
        // for strings that start inside the bytes but have no NUL.
        need(offset, 1);
        const std::size_t end = bytes_.find('\0', offset);
        if (end == std::string_view::npos) {
            throw MachoError(what_ + ": unterminated string at " + hex_address(offset));
        }
        return std::string(bytes_.substr(offset, end - offset));
    }

    [[nodiscard]] std::uint64_t size() const { return bytes_.size(); }

private:
    void need(std::uint64_t offset, std::uint64_t size) const
    {
        // Comparing with what is left after `offset` avoids offset + size, which could wrap for
        // numbers taken from the file. The first test keeps the subtraction from going below 0. Of
        // 10 bytes, offset 8 and size 4 fail because 4 > 2, while offset 10 and size 0 pass.
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            throw MachoError(what_ + ": truncated at " + hex_address(offset) + " (" + std::to_string(size) +
                             " bytes wanted of " + std::to_string(bytes_.size()) + ")");
        }
    }

    std::string_view bytes_;
    std::string what_;
};

// The `bits`-bit two's complement number in the low bits of `value`, such
// as a library ordinal, whose negative values name special lookups.
std::int64_t sign_extended(std::uint64_t value, unsigned bits)
{
    // Flipping the sign bit and then subtracting it makes the upper half negative: for 8 bits,
    // 0xfe becomes 0x7e, and less 0x80 that is -2, while 1 becomes 0x81 and comes back to 1. Bits
    // above the lowest `bits` must be 0, so callers mask first.
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((value ^ sign) - sign);
}

// A segment as the reader works on it: `mapped` is the part that may go out in the image, and the
// file range serves only to check the load command, copy the bytes and find the header.
struct Segment {
    MachoSegment mapped;
    std::uint64_t file_offset = 0;
    std::uint64_t file_size = 0;
};

// All LC_SEGMENT_64 in load order, as fixups number them.
using Segments = std::vector<Segment>;

// Checks an index that comes straight from the file; `what` says in the message who used it.
const Segment& segment_at(const Segments& segments, std::uint64_t index, const char* what)
{
    if (index >= segments.size()) {
        throw MachoError(std::string(what) + " names segment " + std::to_string(index) + " of " +
                         std::to_string(segments.size()));
    }
    return segments[index];
}

// True when the 8 bytes at `address` lie inside what `segment` holds of the
// file, reckoned without overflow.
bool holds_pointer(const MachoSegment& segment, std::uint64_t address)
{
    // The size test has to precede size() - 8, which would wrap for a shorter segment. With 0x10
    // bytes at 0x4000, 0x4008 is the last address accepted. Memory that a segment maps beyond its
    // file contents does not count.
    return address >= segment.address && segment.bytes.size() >= 8 &&
           address - segment.address <= segment.bytes.size() - 8;
}

// Gives the pointer as the file stores it. Adding fixups does not change the bytes, so the answer
// does not depend on what was added before.
std::uint64_t read_pointer(const Segments& segments, std::uint64_t address)
{
    for (const Segment& s : segments) {
        if (holds_pointer(s.mapped, address)) {
            std::uint64_t value = 0;
            std::memcpy(&value, s.mapped.bytes.data() + (address - s.mapped.address), sizeof value);
            return value;
        }
    }
    throw MachoError("fixup at " + hex_address(address) + " lies outside the file's segments");
}

// Collects the image's fixups, refusing any that dyld could not make: each
// must land on a pointer that a mapped, writable segment holds of the file,
// and no pointer is rebased twice or bound twice (a lazy pointer is rebased
// to its stub helper, then bound). That also bounds their number by the
// file's size, whatever counts, skips and page sizes the file states, and
// ends every loop of opcodes or chains that would go on for ever.
class Fixups {
public:
    // Keeps references, so both must outlive this object, and the segments must still own their
    // bytes whenever add is called.
    Fixups(const Segments& segments, MachoImage& image) : segments_(segments), image_(image) {}

    void add(const MachoFixup& fixup, const std::string& what)
    {
        const auto writable = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) {
            return (s.mapped.protection & 2) != 0 && holds_pointer(s.mapped, fixup.address);
        });
        if (writable == segments_.end()) {
            throw MachoError(what + " at " + hex_address(fixup.address) +
                             " lies outside the image's mapped, writable segments");
        }
        // A fixup without a symbol is counted as a rebase, one with a symbol as a bind. insert
        // reports false when the address is already in that set, which stops a stream that comes
        // back to the same pointer.
        if (!(fixup.symbol.empty() ? rebased_ : bound_).insert(fixup.address).second) {
            throw MachoError(what + " at " + hex_address(fixup.address) +
                             " fixes up a pointer a second time");
        }
        // The list keeps the order of decoding; nothing is written into the segment's bytes.
        image_.fixups.push_back(fixup);
    }

private:
    const Segments& segments_;
    MachoImage& image_;
    std::set<std::uint64_t> rebased_;
    std::set<std::uint64_t> bound_;
};

// Ordinals count from 1 in the order of the library load commands, so 1 is dylibs[0]. Zero,
// negative ordinals and those past the list throw. Both callers drop the returned name and want
// only the check.
std::string dylib_name(std::int64_t ordinal, const std::vector<std::string>& dylibs)
{
    if (ordinal > 0 && static_cast<std::size_t>(ordinal) <= dylibs.size()) {
        return dylibs[static_cast<std::size_t>(ordinal - 1)];
    }
    throw MachoError("import from library ordinal " + std::to_string(ordinal) +
                     ": only imports from a loaded library are understood");
}

// One entry of the imports table, which chained binds refer to by index. The library ordinal is
// checked on reading but not kept.
struct Import {
    std::string symbol;
    std::int64_t addend = 0;
};

// Chained fixups: a table of imports, then per segment and page the start of
// a chain of pointers, each of which says whether it binds an import or
// points into the image, and how far on the next one is. Offsets in the
// image count from `base`, the address of the Mach-O header.
void read_chained_fixups(const Reader& file, std::uint64_t offset, std::uint64_t size, std::uint64_t base,
                         const Segments& segments, const std::vector<std::string>& dylibs, Fixups& fixups)
{
    // Offsets now count from the start of the fixup data, and reads stop at its end even where the
    // file goes on.
    const Reader data(file.span(offset, size), "chained fixups");
    const auto header = data.at<ChainedFixupsHeader>(0);
    if (header.fixups_version != 0) {
        throw MachoError("unknown chained fixups version " + std::to_string(header.fixups_version));
    }
    if (header.symbols_format != 0) {
        throw MachoError("unknown chained fixups symbol format " + std::to_string(header.symbols_format));
    }
    const std::uint64_t imports_offset = header.imports_offset;
    const std::uint32_t imports_format = header.imports_format;

    std::vector<Import> imports;
    // The count is only what the file states, so no memory is reserved from it. Each turn reads an
    // entry further on, and a count that is too large ends in a truncated error.
    for (std::uint32_t i = 0; i < header.imports_count; ++i) {
        std::int64_t ordinal = 0;
        std::uint64_t name = 0;
        std::int64_t addend = 0;
        switch (imports_format) {
        case 1:   // DYLD_CHAINED_IMPORT
        case 2: { // DYLD_CHAINED_IMPORT_ADDEND: the same 32 bits, then a 32-bit addend
            // The same 32 bits: lib_ordinal:8, weak_import:1, name_offset:23.
            const std::uint64_t at = imports_offset + (imports_format == 1 ? 4ULL : 8ULL) * i;
            // In format 2, import 3 lies 24 bytes into the table and its addend at 28. An entry of
            // 0x0a01 gives ordinal 1 and name offset 5; bit 8, the weak_import flag, is skipped.
            const auto entry = data.at<std::uint32_t>(at);
            ordinal = sign_extended(entry & 0xff, 8);
            name = entry >> 9;
            addend = imports_format == 2 ? data.at<std::int32_t>(at + 4) : 0;
            break;
        }
        case 3: { // DYLD_CHAINED_IMPORT_ADDEND64
            const auto import =
                data.at<ChainedImportAddend64>(imports_offset + sizeof(ChainedImportAddend64) * i);
            ordinal = sign_extended(import.entry & 0xffff, 16);
            name = import.entry >> 32;
            addend = import.addend;
            break;
        }
        default:
            throw MachoError("unknown chained fixups import format " + std::to_string(imports_format));
        }
        // Called for its exception: an import from anywhere but a loaded library is refused here,
        // even if no pointer uses it.
        dylib_name(ordinal, dylibs);
        imports.push_back({data.c_string(header.symbols_offset + name), addend});
    }

    // dyld_chained_starts_in_image: seg_count, then seg_count offsets.
    const auto segment_count = data.at<std::uint32_t>(header.starts_offset);
    for (std::uint32_t s = 0; s < segment_count; ++s) {
        // This table is indexed by segment number, counting unmapped segments too, and an offset
        // of 0 marks a segment without fixups.
        const auto info = data.at<std::uint32_t>(header.starts_offset + 4 + 4ULL * s);
        if (info == 0) {
            continue;
        }
        // The offset counts from the starts table, not from the start of the fixup data.
        const std::uint64_t starts = std::uint64_t{header.starts_offset} + info;
        const auto in_segment = data.at<ChainedStartsInSegment>(starts);
        const std::uint16_t page_size = in_segment.page_size;
        const std::uint16_t format = in_segment.pointer_format;
        const std::uint64_t segment_offset = in_segment.segment_offset;
        const std::uint16_t page_count = in_segment.page_count;
        if (page_size != 0x1000 && page_size != 0x4000) {
            throw MachoError("chained fixups page size " + std::to_string(page_size) + " in segment " +
                             segment_at(segments, s, "chained fixups").mapped.name + " is not 4 or 16 KiB");
        }
        if (format != kChainedPtr64 && format != kChainedPtr64Offset) {
            throw MachoError("unknown chained fixups pointer format " + std::to_string(format) +
                             " in segment " + segment_at(segments, s, "chained fixups").mapped.name);
        }
        for (std::uint16_t page = 0; page < page_count; ++page) {
            const auto start = data.at<std::uint16_t>(starts + kPageStartsAt + 2ULL * page);
            if (start == kChainedPageStartNone) {
                continue;
            }
            // With base 0x100000000, segment_offset 0x4000, page 1 of 0x4000 bytes and start 0x10,
            // the chain begins at 0x100008010. The sum itself is unchecked; read_pointer throws if
            // it lands outside the file's segments.
            std::uint64_t address = base + segment_offset + std::uint64_t{page} * page_size + start;
            for (;;) {
                const std::uint64_t raw = read_pointer(segments, address);
                // The stored pointer is also the link of the chain: these 12 bits tell how far on
                // the next one is, and 0 ends the chain.
                const std::uint64_t next = (raw >> 51) & 0xfff; // in 4-byte strides
                MachoFixup fixup{address, {}, 0, 0};
                // The top bit marks a bind: bits 0 to 23 are the index of the import, and bits 24
                // to 31 a small unsigned addend on top of the import's own.
                if ((raw >> 63) != 0) {
                    const std::uint64_t ordinal = raw & 0xffffff;
                    if (ordinal >= imports.size()) {
                        throw MachoError("chained bind at " + hex_address(address) + " names import " +
                                         std::to_string(ordinal) + " of " + std::to_string(imports.size()));
                    }
                    fixup.symbol = imports[ordinal].symbol;
                    // In format 3 the import's addend can be any 64-bit number, and overflow in a
                    // plain signed addition would be undefined, so the builtin detects it.
                    if (__builtin_add_overflow(imports[ordinal].addend,
                                               static_cast<std::int64_t>((raw >> 24) & 0xff),
                                               &fixup.addend)) {
                        throw MachoError("chained bind at " + hex_address(address) +
                                         ": its addend overflows");
                    }
                } else {
                    // The low 36 bits are the address or offset, and bits 36 to 43 are the
                    // pointer's top byte, moved back to bits 56 to 63. So 0x1000004010 gives
                    // 0x4010 with a top byte of 1.
                    const std::uint64_t target = (raw & 0xfffffffffULL) | (((raw >> 36) & 0xff) << 56);
                    fixup.target = format == kChainedPtr64Offset ? base + target : target;
                }
                fixups.add(fixup, "chained fixup");
                if (next == 0) {
                    break;
                }
                // A `next` of 2 goes 8 bytes on. The largest step is 0xfff * 4 = 0x3ffc bytes, so
                // a chain can run on into the following page.
                address += next * 4;
            }
        }
    }
}

// The older form: byte-coded programs that set a segment and offset, then
// rebase or bind the pointer there. Lazy binds are read like the others, so
// that every import is bound at launch as with DYLD_BIND_AT_LAUNCH, and
// dyld_stub_binder is never needed.
class Opcodes {
public:
    // Views the bytes without owning them and keeps a position that each read moves on, so
    // operands must be read in the order in which the stream holds them.
    Opcodes(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

    [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }
    std::uint8_t byte()
    {
        if (done()) {
            throw MachoError(what_ + ": opcodes end early");
        }
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    // Seven bits a byte, lowest first, with the top bit set on each byte but the last: 0x88 0x02
    // is 8 + 2 * 128 = 264.
    std::uint64_t uleb()
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = byte();
            // Shifting by 64 or more would be undefined, so bits beyond the 64th are dropped, but
            // their bytes are still read to leave the position at the next opcode.
            if (shift < 64) {
                value |= std::uint64_t{b & 0x7fU} << shift;
            }
            if ((b & 0x80) == 0) {
                return value;
            }
        }
    }
    std::int64_t sleb()
    {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint8_t b = 0;
        do {
            b = byte();
            if (shift < 64) {
                value |= std::uint64_t{b & 0x7fU} << shift;
            }
            shift += 7;
        } while ((b & 0x80) != 0);
        // Bit 6 of the last byte is the sign, copied here into the bits above: 0x78 alone reads as
        // 120, and with bits 7 and up set it becomes -8. After ten bytes shift is 70 and no bits
        // are left to fill.
        if (shift < 64 && (b & 0x40) != 0) {
            value |= ~std::uint64_t{0} << shift;
        }
        return static_cast<std::int64_t>(value);
    }
    std::string c_string()
    {
        std::string s;
        // A name without its NUL does not end quietly: byte throws when the stream runs out.
        for (std::uint8_t b; (b = byte()) != 0;) {
            s.push_back(static_cast<char>(b));
        }
        return s;
    }
    [[noreturn]] void unknown(std::uint8_t opcode) const
    {
        throw MachoError(what_ + ": unknown opcode " + hex_address(opcode));
    }

private:
    std::string_view bytes_;
    std::string what_;
    std::size_t at_ = 0;
};

// kBind and kLazyBind share one set of opcodes; apart from the wording of errors, they differ only
// in what DONE does.
enum class OpcodeStream { kRebase, kBind, kLazyBind };

// One stream of opcodes, rebase or bind: each sets a segment and offset, and
// the symbol and addend to bind, and makes fixups at the address reached.
void read_opcodes(std::string_view bytes, OpcodeStream stream, const Segments& segments,
                  const std::vector<std::string>& dylibs, Fixups& fixups)
{
    const bool rebases = stream == OpcodeStream::kRebase;
    const std::string what = rebases                         ? "rebase info"
                             : stream == OpcodeStream::kBind ? "bind info"
                                                             : "lazy bind info";
    Opcodes op(bytes, what);
    // These four hold their values from one opcode to the next, so a symbol, library or addend set
    // once serves the binds that follow until it is set again.
    std::uint64_t address = 0;
    std::int64_t ordinal = 0;
    std::int64_t addend = 0;
    std::string symbol;
    // `times` fixups, `step` bytes apart, from the address reached.
    const auto fix_up = [&](std::uint64_t times, std::uint64_t step) {
        // Checked when a bind is made, not when the ordinal is set, so a stream may name a special
        // lookup that it never binds from.
        if (!rebases) {
            dylib_name(ordinal, dylibs);
        }
        std::string about = what;
        about.append(" bind of ").append(symbol);
        // `times` may be huge, but each turn must pass add, which throws at an address outside the
        // segments or already done. Even a step that has wrapped to 0 stops at the second turn.
        for (std::uint64_t i = 0; i < times; ++i) {
            if (rebases) {
                // Loaded at its own address, the image slides by 0: the
                // stored address is the target.
                fixups.add({address, {}, read_pointer(segments, address), 0}, "rebase");
            } else {
                fixups.add({address, symbol, 0, addend}, about);
            }
            address += step; // wraps as dyld's does; the next add checks where it lands
        }
    };
    const auto pointer_type = [&](std::uint8_t type) {
        if (type != 1) {
            throw MachoError(what + ": type " + std::to_string(type) + " is not a pointer");
        }
    };
    while (!op.done()) {
        const std::uint8_t b = op.byte();
        // The low four bits are a small operand and the high four the opcode: in a rebase stream,
        // 0x53 rebases three pointers in a row.
        const std::uint8_t immediate = b & 0x0f;
        const std::uint8_t opcode = b & 0xf0;
        // The two kinds of stream give the same numbers different meanings, so each needs its own
        // switch: 0x20 sets the segment in rebase info but the library in bind info.
        if (rebases) {
            switch (opcode) {
            case 0x00: // DONE
                return;
            case 0x10: // SET_TYPE_IMM
                pointer_type(immediate);
                break;
            case 0x20: // SET_SEGMENT_AND_OFFSET_ULEB
                address = segment_at(segments, immediate, "rebase info").mapped.address + op.uleb();
                break;
            case 0x30: // ADD_ADDR_ULEB
                address += op.uleb();
                break;
            case 0x40: // ADD_ADDR_IMM_SCALED
                address += immediate * 8ULL;
                break;
            case 0x50: // DO_REBASE_IMM_TIMES
                fix_up(immediate, 8);
                break;
            case 0x60: // DO_REBASE_ULEB_TIMES
                fix_up(op.uleb(), 8);
                break;
            case 0x70: // DO_REBASE_ADD_ADDR_ULEB
                fix_up(1, 8 + op.uleb());
                break;
            case 0x80: { // DO_REBASE_ULEB_TIMES_SKIPPING_ULEB
                // Read into a variable first, because the count precedes the skip in the stream
                // and C++ does not fix the order in which a call's arguments are evaluated.
                const std::uint64_t times = op.uleb();
                fix_up(times, 8 + op.uleb());
                break;
            }
            default:
                op.unknown(b);
            }
            continue;
        }
        switch (opcode) {
        case 0x00: // DONE: ends the stream, or in lazy info one entry
            // Lazy info has a DONE after each entry, so returning there would lose the later
            // entries; that stream ends when its bytes do.
            if (stream == OpcodeStream::kBind) {
                return;
            }
            break;
        case 0x10: // SET_DYLIB_ORDINAL_IMM
            ordinal = immediate;
            break;
        case 0x20: // SET_DYLIB_ORDINAL_ULEB
            // A value of 2^63 or more turns negative here, and dylib_name refuses it once a bind
            // uses it.
            ordinal = static_cast<std::int64_t>(op.uleb());
            break;
        case 0x30: // SET_DYLIB_SPECIAL_IMM
            // The immediate is the low four bits of a negative ordinal: 0xe becomes 0xfe, which is
            // -2. Neither 0 nor a negative ordinal passes dylib_name, so a bind made with one
            // throws.
            ordinal = immediate == 0 ? 0 : sign_extended(0xf0U | immediate, 8);
            break;
        case 0x40: // SET_SYMBOL_TRAILING_FLAGS_IMM
            symbol = op.c_string();
            break;
        case 0x50: // SET_TYPE_IMM
            pointer_type(immediate);
            break;
        case 0x60: // SET_ADDEND_SLEB
            addend = op.sleb();
            break;
        case 0x70: // SET_SEGMENT_AND_OFFSET_ULEB
            address = segment_at(segments, immediate, what.c_str()).mapped.address + op.uleb();
            break;
        case 0x80: // ADD_ADDR_ULEB
            address += op.uleb();
            break;
        case 0x90: // DO_BIND
            fix_up(1, 8);
            break;
        case 0xa0: // DO_BIND_ADD_ADDR_ULEB
            fix_up(1, 8 + op.uleb());
            break;
        case 0xb0: // DO_BIND_ADD_ADDR_IMM_SCALED
            // The immediate counts whole pointers to pass over: 2 moves the address on by 8 + 16 =
            // 24 bytes.
            fix_up(1, 8 + immediate * 8ULL);
            break;
        case 0xc0: { // DO_BIND_ULEB_TIMES_SKIPPING_ULEB
            // Three times with a skip of 8 makes the step 16: from address 0x4000 it binds 0x4000,
            // 0x4010 and 0x4020, and leaves the address at 0x4030.
            const std::uint64_t times = op.uleb();
            fix_up(times, 8 + op.uleb());
            break;
        }
        default: // 0xd0 THREADED is arm64e's, never an arm64 program's
            op.unknown(b);
        }
    }
}

} // namespace

std::string hex_address(std::uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Works in a fixed order: header, load commands, entry point, fixups, and last the handing over of
// mapped segments. What it refuses it reports by MachoError, so a caller never gets a half-read
// image.
MachoImage read_macho(std::string_view file_bytes)
{
    const Reader file(file_bytes, "Mach-O file");
    // The size test comes first so that a file too short for a header, even an empty one, is
    // reported as not being Mach-O rather than as truncated.
    if (file.size() < sizeof(MachHeader64) || file.at<std::uint32_t>(0) != kMagic64) {
        throw MachoError("not a 64-bit little-endian Mach-O file: wrong magic");
    }
    const auto header = file.at<MachHeader64>(0);
    if (header.cputype != kCpuTypeArm64) {
        throw MachoError("not for arm64: CPU type " + hex_address(header.cputype));
    }
    if (header.filetype != kExecute) {
        throw MachoError("not an executable: file type " + std::to_string(header.filetype));
    }
    const std::uint32_t command_count = header.ncmds;
    const Reader commands(file.span(sizeof(MachHeader64), header.sizeofcmds), "load commands");

    MachoImage image;
    Segments segments;
    std::uint64_t entry_offset = 0;
    bool has_entry = false;
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    Range chained{};
    bool has_chained = false;
    Range rebase{};
    Range bind{};
    Range lazy_bind{};

    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < command_count; ++i) {
        const auto [cmd, size] = commands.at<LoadCommand>(at);
        // Reading the LoadCommand has shown that `at` lies inside the commands, so the subtraction
        // cannot wrap. A size of at least 8 also makes each turn move on.
        if (size < 8 || size % 8 != 0 || size > commands.size() - at) {
            throw MachoError("load command " + std::to_string(i) + " is truncated: " + std::to_string(size) +
                             " bytes at " + std::to_string(at) + " of " + std::to_string(commands.size()));
        }
        // Confined to this one command, so a structure larger than cmdsize, or a library name that
        // runs past it, throws instead of reading into the next command.
        const Reader command(commands.span(at, size), "load command " + std::to_string(i));
        switch (cmd) {
        case kSegment64: {
            const auto segment = command.at<SegmentCommand64>(0);
            Segment s;
            const std::string_view name(segment.segname.data(), segment.segname.size());
            // A name of 16 characters fills the field and has no NUL; find then gives npos, and
            // substr takes the whole field.
            s.mapped.name = std::string(name.substr(0, name.find('\0')));
            s.mapped.address = segment.vmaddr;
            s.mapped.size = segment.vmsize;
            s.file_offset = segment.fileoff;
            s.file_size = segment.filesize;
            s.mapped.protection = segment.initprot;
            s.mapped.read_only_after_fixups = (segment.flags & kSegReadOnly) != 0;
            if (s.file_size > s.mapped.size) {
                throw MachoError("segment " + s.mapped.name + " holds more of the file than it maps");
            }
            // Segments without protection are exempt because they are not mapped: a __PAGEZERO of
            // 4 GiB would be over the limit of 1 GiB. The address test keeps a segment's end from
            // wrapping past 2^64.
            if (s.mapped.protection != 0 &&
                (s.mapped.size > kMostMapped || s.mapped.address > UINT64_MAX - s.mapped.size)) {
                throw MachoError("segment " + s.mapped.name + " maps " + hex_address(s.mapped.size) +
                                 " bytes at " + hex_address(s.mapped.address) +
                                 ": not a segment of a small program");
            }
            s.mapped.bytes = std::string(file.span(s.file_offset, s.file_size));
            // Added whatever its protection, since leaving out an unmapped segment would shift the
            // numbers by which fixup data names the later ones.
            segments.push_back(std::move(s));
            break;
        }
        case kMain:
            entry_offset = command.at<EntryPointCommand>(0).entryoff;
            has_entry = true;
            break;
        case kLoadDylib:
        case kLoadWeakDylib:
        case kReexportDylib:
        case kLoadUpwardDylib:
        case kLazyLoadDylib:
            // These five commands fill one list in the order they appear, which is what library
            // ordinals count. Leaving one kind out would bind later imports to the wrong library.
            image.dylibs.push_back(command.c_string(command.at<DylibCommand>(0).name_offset));
            break;
        case kChainedFixups:
            chained = {command.at<LinkeditDataCommand>(0).dataoff,
                       command.at<LinkeditDataCommand>(0).datasize};
            has_chained = true;
            break;
        case kDyldInfo:
        case kDyldInfoOnly: {
            const auto info = command.at<DyldInfoCommand>(0);
            rebase = {info.rebase_off, info.rebase_size};
            bind = {info.bind_off, info.bind_size};
            // Weak binds (24, 28) coalesce weak definitions across images;
            // an executable's own pointers already hold its own definitions.
            lazy_bind = {info.lazy_bind_off, info.lazy_bind_size};
            break;
        }
        case kCodeSignature:
            image.code_signature_offset = command.at<LinkeditDataCommand>(0).dataoff;
            image.code_signature_size = command.at<LinkeditDataCommand>(0).datasize;
            break;
        default: // the rest say nothing that running main needs
            break;
        }
        at += size;
    }

    if (!has_entry) {
        throw MachoError("no LC_MAIN: dyld would not know where to start");
    }
    const auto text = std::find_if(segments.begin(), segments.end(),
                                   [](const Segment& s) { return s.mapped.name == "__TEXT"; });
    // A file offset of 0 means that this segment begins with the Mach-O header, so its address is
    // the base for the entry offset and the chained fixups. At 0x100000000, an entry offset of
    // 0x3f50 gives 0x100003f50.
    if (text == segments.end() || text->file_offset != 0) {
        throw MachoError("no __TEXT segment holding the header");
    }
    image.entry = text->mapped.address + entry_offset;

    // Made only after the last load command, since decoding needs the full lists of segments and
    // libraries, wherever the fixup command stood.
    Fixups fixups(segments, image);
    if (has_chained) {
        image.chained_fixups = true;
        read_chained_fixups(file, chained.offset, chained.size, text->mapped.address, segments, image.dylibs,
                            fixups);
    } else {
        // Without dyld info these ranges are 0 and 0, and empty streams add nothing. Rebases are
        // read first, so a lazy pointer stands in the list as a rebase and later as a bind.
        read_opcodes(file.span(rebase.offset, rebase.size), OpcodeStream::kRebase, segments, image.dylibs,
                     fixups);
        read_opcodes(file.span(bind.offset, bind.size), OpcodeStream::kBind, segments, image.dylibs, fixups);
        read_opcodes(file.span(lazy_bind.offset, lazy_bind.size), OpcodeStream::kLazyBind, segments,
                     image.dylibs, fixups);
    }

    // Has to come last: moving `mapped` out takes away the bytes that the fixup code reads, and
    // dropping unmapped segments ends the numbering it relies on.
    for (Segment& s : segments) {
        if (s.mapped.protection != 0) {
            image.segments.push_back(std::move(s.mapped));
        }
    }
    return image;
}
