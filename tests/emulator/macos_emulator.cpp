/*
 * Runs an arm64 Mach-O program inside Unicorn, with C++ models in place of the library functions
 * it imports. The Process constructor maps the segments, points each import at a small stub,
 * applies protections and installs hooks; run then builds main's stack and starts at the entry
 * point. A hook on the stubs calls the matching model and puts its result in x0 before the stub
 * returns to the program. Requests draw outcomes from the script in order, and later waits follow
 * the last one drawn. A run ends when main returns, when SIGPIPE kills it, or at a fault, whose
 * first message is kept.
 */
#include "macos_emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace {

// Where the emulator puts what dyld and libSystem would provide: one `ret`
// per modelled function, the model's data, and the stack.
constexpr std::uint64_t kLibraryBase = 0x200000000;
constexpr std::uint64_t kLibrarySize = 0x10000;
// The lower half of the region holds stubs, with room for 0x8000 / 4 = 8192 of them, and the upper
// half holds data. The hook on library calls covers the lower half only.
constexpr std::uint64_t kLibraryData = kLibraryBase + 0x8000;
constexpr std::uint64_t kErrnoAddress = kLibraryData;
constexpr std::uint64_t kStackGuardAddress = kLibraryData + 8;
// One past the highest stack byte; the stack grows down from here through 1 MiB.
constexpr std::uint64_t kStackTop = 0x300000000;
constexpr std::uint64_t kStackSize = 0x100000;
constexpr std::uint32_t kRet = 0xd65f03c0;

// A run that goes on longer than this is stuck in a loop: the programs'
// main takes a few hundred instructions.
constexpr std::uint64_t kInstructionCap = 200000;
// Bounds requests and waits together. A program that retries forever is stopped by this cap or by
// the one on instructions, whichever it reaches first.
constexpr std::size_t kRequestCap = 1000;

// Darwin's values for the calls' arguments.
constexpr std::uint64_t kSigDfl = 0;
constexpr std::uint64_t kSigIgn = 1;
// These differ from Linux, where SIG_BLOCK is 0, so the host's own constants would be wrong for a
// Darwin program.
constexpr std::uint64_t kSigBlock = 1;
constexpr std::uint64_t kSigUnblock = 2;
constexpr std::uint64_t kSigSetmask = 3;
// Signal n is bit n - 1 of the mask: SIGPIPE, 13, gives 0x1000.
constexpr std::uint32_t kSigpipeBit = 1U << (darwin::kSIGPIPE - 1);
constexpr std::uint64_t kFdSetSize = 1024;

// A segment's size in whole pages, as it is mapped.
std::uint64_t mapped_size(const MachoSegment& segment)
{
    // Unicorn maps whole 4 KiB pages. A size of 0x1001 becomes 0x2000, while 0x1000 stays as it
    // is.
    return (segment.size + 0xfff) & ~std::uint64_t{0xfff};
}

// Lets unique_ptr own the engine, so that it is closed even when the Process constructor throws
// halfway through loading.
struct EngineCloser {
    void operator()(uc_engine* uc) const { uc_close(uc); }
};

class Process;
using Model = std::function<std::uint64_t(Process&)>;

// One emulated process: its memory and registers in Unicorn, and the state
// of the kernel and libSystem that the models keep.
class Process {
public:
    Process(const MachoImage& image, const WriteScript& script, Sigpipe sigpipe);

    // Meant to be called once for each Process: the script position, signal state and collected
    // result are not reset.
    EmulatedRun run(const std::vector<std::string>& args);

    // The i-th integer argument of the call being made.
    [[nodiscard]] std::uint64_t arg(int i) const
    {
        // Relies on Unicorn numbering x0 and the registers after it consecutively. Integer
        // arguments travel in x0 to x7, so `i` must lie between 0 and 7.
        std::uint64_t value = 0;
        uc_reg_read(uc_.get(), UC_ARM64_REG_X0 + i, &value);
        return value;
    }
    std::string read(std::uint64_t address, std::uint64_t size);
    void write(std::uint64_t address, std::string_view bytes);
    // A value of type T in emulated memory, as the arm64 program has it.
    template <typename T> T read_value(std::uint64_t address)
    {
        T value{};
        // Goes through memcpy because the string's bytes need not be aligned for T. After a failed
        // read the fault is already recorded and the value means nothing.
        const std::string bytes = read(address, sizeof value);
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    template <typename T> void write_value(std::uint64_t address, const T& value)
    {
        write(address, {reinterpret_cast<const char*>(&value), sizeof value});
    }
    void fault(const std::string& what)
    {
        // Keeps the first message, since later ones tend to be consequences of it. The stop takes
        // effect only after the current hook returns, so models still have to return some value
        // after calling this.
        if (run_.fault.empty()) {
            run_.fault = what;
        }
        uc_emu_stop(uc_.get());
    }
    // Stores 32 bits, the size of errno, at the address that the model of ___error returns to the
    // program.
    void set_errno(int error) { write_value(kErrnoAddress, static_cast<std::int32_t>(error)); }

    // libSystem's calls.
    std::uint64_t write_request(std::uint64_t fd, std::string bytes);
    std::uint64_t select(std::uint64_t nfds, std::uint64_t write_set, std::uint64_t timeout);
    std::uint64_t signal(std::uint64_t sig, std::uint64_t handler);
    std::uint64_t sigmask(std::uint64_t how, std::uint64_t set, std::uint64_t old);
    std::uint64_t raise(std::uint64_t sig);

private:
    // Static because Unicorn takes plain function pointers; `self` is the Process given when the
    // hook was added.
    static void on_library_call(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_own_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_trap(uc_engine* uc, std::uint32_t exception, void* self);
    static bool on_bad_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t value, void* self);
    void bind_imports(const MachoImage& image);
    void send_sigpipe();
    void die_of_sigpipe()
    {
        run_.ending = Ending::kKilledBySigpipe;
        ended_ = true;
        uc_emu_stop(uc_.get());
    }

    std::unique_ptr<uc_engine, EngineCloser> uc_;
    std::uint64_t entry_ = 0;
    std::vector<std::pair<std::string, Model>> calls_; // by stub, from kLibraryBase
    std::uint64_t main_return_ = 0;
    // A reference, not a copy: the caller's script must outlive the Process.
    const WriteScript& script_;
    std::size_t next_outcome_ = 0;
    WriteOutcome last_outcome_; // what the last request met, which its waits follow
    int waits_since_request_ = 0;
    bool sigpipe_ignored_ = false;
    // One bit per signal in 32 bits, the width of Darwin's sigset_t, so it can be copied to and
    // from the program's memory directly.
    std::uint32_t mask_ = 0;
    bool sigpipe_pending_ = false;
    // Set when main returns or SIGPIPE kills the process. It tells a real ending from an emulation
    // that merely stopped.
    bool ended_ = false;
    EmulatedRun run_;
};

// Keys are Mach-O symbol names, which put an underscore before the C name: __error appears as
// ___error. The table is shared by all runs, so a model keeps its state in the Process it is given
// and not in itself.
const std::map<std::string, Model, std::less<>>& models()
{
    static const Model copy = [](Process& p) {
        p.write(p.arg(0), p.read(p.arg(1), p.arg(2)));
        return p.arg(0);
    };
    static const std::map<std::string, Model, std::less<>> table = {
        {"_write", [](Process& p) { return p.write_request(p.arg(0), p.read(p.arg(1), p.arg(2))); }},
        {"_writev",
         [](Process& p) {
             std::string bytes;
             // Each iovec takes 16 bytes, a pointer and then a length; the second one's length is
             // at arg(1) + 24. The pieces are joined into one string, so a writev counts as a
             // single request and draws a single outcome.
             for (std::uint64_t i = 0; i < p.arg(2); ++i) {
                 const std::uint64_t iov = p.arg(1) + 16 * i;
                 bytes += p.read(p.read_value<std::uint64_t>(iov), p.read_value<std::uint64_t>(iov + 8));
             }
             return p.write_request(p.arg(0), bytes);
         }},
        {"_select", [](Process& p) { return p.select(p.arg(0), p.arg(2), p.arg(4)); }},
        {"___error", [](Process&) { return kErrnoAddress; }},
        {"_signal", [](Process& p) { return p.signal(p.arg(0), p.arg(1)); }},
        {"_pthread_sigmask", [](Process& p) { return p.sigmask(p.arg(0), p.arg(1), p.arg(2)); }},
        {"_raise", [](Process& p) { return p.raise(p.arg(0)); }},
        {"___darwin_check_fd_set_overflow",
         [](Process& p) { return p.arg(0) < kFdSetSize ? std::uint64_t{1} : std::uint64_t{0}; }},
        {"_memcpy", copy},
        {"_memmove", copy}, // the source is read whole before the destination is written
        {"___memcpy_chk",
         [](Process& p) {
             // The fourth argument is the size of the destination as the compiler knew it. The
             // check comes before the copy, so nothing is written on overflow.
             if (p.arg(2) > p.arg(3)) {
                 p.fault("__memcpy_chk: " + std::to_string(p.arg(2)) + " bytes into " +
                         std::to_string(p.arg(3)));
                 return p.arg(0);
             }
             return copy(p);
         }},
        {"_memset",
         [](Process& p) {
             // Only the low byte of the second argument is used, as in C.
             p.write(p.arg(0), std::string(p.arg(2), static_cast<char>(p.arg(1))));
             return p.arg(0);
         }},
        {"_bzero",
         [](Process& p) {
             p.write(p.arg(0), std::string(p.arg(1), '\0'));
             return std::uint64_t{0};
         }},
        {"___stack_chk_fail",
         [](Process& p) {
             p.fault("__stack_chk_fail: the stack protector found its guard overwritten");
             return std::uint64_t{0};
         }},
        {"dyld_stub_binder",
         [](Process& p) {
             p.fault("dyld_stub_binder called: a lazy binding was left unbound");
             return std::uint64_t{0};
         }},
    };
    return table;
}

// The order matters: memory is mapped before imports are bound, the final protections follow the
// fixups, and the hooks come last. An exception at any step leaves through run_emulated or
// load_emulated as a message.
Process::Process(const MachoImage& image, const WriteScript& script, Sigpipe sigpipe)
    : entry_(image.entry), script_(script), sigpipe_ignored_(sigpipe == Sigpipe::kIgnored),
      mask_(sigpipe == Sigpipe::kBlocked ? kSigpipeBit : 0)
{
    uc_engine* uc = nullptr;
    if (const uc_err e = uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc); e != UC_ERR_OK) {
        throw std::runtime_error(std::string("uc_open: ") + uc_strerror(e));
    }
    uc_.reset(uc);
    // Every feature the emulator has: Apple's cores go beyond ARMv8.0.
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM64_MAX);

    const auto check = [](uc_err e, const std::string& what) {
        if (e != UC_ERR_OK) {
            throw std::runtime_error(what + ": " + uc_strerror(e));
        }
    };
    for (const MachoSegment& s : image.segments) {
        // Mapped with every permission for now; the segment's own protection is applied after the
        // fixups. Only the bytes from the file are copied, and the rest of the mapping stays zero.
        check(uc_mem_map(uc, s.address, mapped_size(s), UC_PROT_ALL), "mapping " + s.name);
        check(uc_mem_write(uc, s.address, s.bytes.data(), s.bytes.size()), "loading " + s.name);
    }
    check(uc_mem_map(uc, kLibraryBase, kLibrarySize, UC_PROT_ALL), "mapping libSystem's model");
    check(uc_mem_map(uc, kStackTop - kStackSize, kStackSize, UC_PROT_READ | UC_PROT_WRITE),
          "mapping the stack");
    // Any fixed value serves as the guard: the program reads it on entering a protected function
    // and compares again on leaving.
    write_value(kStackGuardAddress, std::uint64_t{0x5ca1ab1e0ddba11ULL});

    bind_imports(image);
    // A fixup that could not be written leaves the image other than dyld
    // would: nothing of it may run.
    if (!run_.fault.empty()) {
        throw std::runtime_error("while loading: " + run_.fault);
    }

    // Each segment as dyld leaves it: __DATA_CONST read-only after fixups.
    for (const MachoSegment& s : image.segments) {
        std::uint32_t prot = 0;
        prot |= (s.protection & 1) != 0 ? UC_PROT_READ : 0;
        // Write permission is withheld from a segment marked read-only after fixups, even where
        // its protection allows writing, so a later store there reaches on_bad_access.
        prot |= (s.protection & 2) != 0 && !s.read_only_after_fixups ? UC_PROT_WRITE : 0;
        prot |= (s.protection & 4) != 0 ? UC_PROT_EXEC : 0;
        check(uc_mem_protect(uc, s.address, mapped_size(s), prot), "protecting " + s.name);
    }

    uc_hook hook{};
    // The end address of a hook is inclusive, hence the - 1; the data half that follows is never
    // treated as a call.
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_library_call), this, kLibraryBase,
                      kLibraryData - 1),
          "hooking libSystem's model");
    for (const MachoSegment& s : image.segments) {
        // Counts instructions in executable segments only, so stubs do not use up the instruction
        // cap.
        if ((s.protection & 4) != 0) {
            check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_own_instruction), this,
                              s.address, s.address + s.size - 1),
                  "hooking " + s.name);
        }
    }
    // A begin above the end, 1 and 0 here, is Unicorn's way of asking for the whole address space.
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&on_trap), this, 1, 0),
          "hooking traps");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_bad_access), this, 1, 0),
          "hooking bad accesses");
}

void Process::bind_imports(const MachoImage& image)
{
    // Remembers each symbol's address, so several pointers to the same function share one stub.
    std::map<std::string, std::uint64_t> bound;
    const auto address_of = [&](const std::string& symbol) {
        if (const auto it = bound.find(symbol); it != bound.end()) {
            return it->second;
        }
        std::uint64_t address = 0;
        // A variable, not a function: the program's pointer must lead to the guard value itself,
        // so it gets a data address and no stub.
        if (symbol == "___stack_chk_guard") {
            address = kStackGuardAddress;
        } else if (const auto model = models().find(symbol); model != models().end()) {
            // Stub i lies at kLibraryBase + 4 * i and belongs to calls_[i]; the size is read
            // before the entry is appended. The third import is therefore at 0x200000008.
            address = kLibraryBase + 4 * calls_.size();
            calls_.emplace_back(symbol, model->second);
        } else {
            // An unknown import is refused while loading, even if the program would never call it.
            throw std::runtime_error("the program imports " + symbol +
                                     ", which libSystem's model does not have");
        }
        bound.emplace(symbol, address);
        return address;
    };
    for (const MachoFixup& fixup : image.fixups) {
        // A negative addend converts to a large unsigned number, and the wrapping addition then
        // gives the right lower address.
        const std::uint64_t value = fixup.symbol.empty()
                                        ? fixup.target
                                        : address_of(fixup.symbol) + static_cast<std::uint64_t>(fixup.addend);
        write_value(fixup.address, value);
    }
    // One more stub after the last import, for main to return to: with three imports it is at
    // 0x20000000c. The loop below includes it.
    main_return_ = kLibraryBase + 4 * calls_.size();
    for (std::uint64_t stub = kLibraryBase; stub <= main_return_; stub += 4) {
        write_value(stub, kRet);
    }
}

std::string Process::read(std::uint64_t address, std::uint64_t size)
{
    // Checked before the allocation, so a nonsense length from the program becomes a fault and not
    // a huge string.
    if (size > (1U << 20)) {
        fault("a read of " + std::to_string(size) + " bytes at " + hex_address(address));
        return {};
    }
    std::string bytes(size, '\0');
    // A length of 0 touches no memory, so the address may then be null or unmapped.
    if (size != 0 && uc_mem_read(uc_.get(), address, bytes.data(), size) != UC_ERR_OK) {
        fault("libSystem's model read unmapped memory at " + hex_address(address));
    }
    return bytes;
}

void Process::write(std::uint64_t address, std::string_view bytes)
{
    if (!bytes.empty() && uc_mem_write(uc_.get(), address, bytes.data(), bytes.size()) != UC_ERR_OK) {
        fault("a write to unmapped memory at " + hex_address(address));
    }
}

EmulatedRun Process::run(const std::vector<std::string>& args)
{
    // argv, envp and the apple strings on the stack, as dyld passes them.
    std::uint64_t top = kStackTop;
    const auto push_string = [&](const std::string& s) {
        // Moves down by the length plus one for the terminating NUL, then copies both; each string
        // ends where the previous one begins.
        top -= s.size() + 1;
        write(top, {s.c_str(), s.size() + 1});
        return top;
    };
    std::vector<std::uint64_t> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) {
        argv.push_back(push_string(a));
    }
    const std::uint64_t apple = push_string("executable_path=" + args.front());
    // The pointer arrays lie back to back, each closed by a null. With two arguments the words are
    // argv[0], argv[1], 0, 0, apple, 0, so envp (empty) starts at index 3 and apple at 4. `args`
    // must hold at least argv[0].
    std::vector<std::uint64_t> words = argv;
    words.push_back(0);
    const std::uint64_t envp_index = words.size();
    words.push_back(0);
    const std::uint64_t apple_index = words.size();
    words.push_back(apple);
    words.push_back(0);
    // AArch64 requires a 16-byte aligned stack pointer. Rounding down only leaves a gap and cannot
    // run into the strings above.
    top = (top - 8 * words.size()) & ~std::uint64_t{0xf};
    for (std::size_t i = 0; i < words.size(); ++i) {
        write_value(top + 8 * i, words[i]);
    }

    // Passed in x0 to x3 as main's four parameters: argc, argv, envp and apple.
    std::uint64_t x[4] = {argv.size(), top, top + 8 * envp_index, top + 8 * apple_index};
    for (int i = 0; i < 4; ++i) {
        uc_reg_write(uc_.get(), UC_ARM64_REG_X0 + i, &x[i]);
    }
    uc_reg_write(uc_.get(), UC_ARM64_REG_SP, &top);
    // main's final ret goes to the link register, which leads to the extra stub where
    // on_library_call recognises the return.
    uc_reg_write(uc_.get(), UC_ARM64_REG_LR, &main_return_);

    // No time or instruction limit is passed, so an endless run is ended by the caps that the
    // hooks and models enforce.
    const uc_err e = uc_emu_start(uc_.get(), entry_, 0, 0, 0);
    // A fault recorded by a hook says more than Unicorn's general error, so that error is used
    // only where there is none.
    if (e != UC_ERR_OK && run_.fault.empty()) {
        std::uint64_t pc = 0;
        uc_reg_read(uc_.get(), UC_ARM64_REG_PC, &pc);
        run_.fault = std::string("emulation stopped at ") + hex_address(pc) + ": " + uc_strerror(e);
    }
    if (!ended_ && run_.fault.empty()) {
        run_.fault = "the run stopped without main returning";
    }
    return run_;
}

void Process::on_library_call(uc_engine* /*uc*/, std::uint64_t address, std::uint32_t /*size*/, void* self)
{
    auto& p = *static_cast<Process*>(self);
    if (address == p.main_return_) {
        // An int result occupies the low 32 bits of x0; the upper half may hold anything and is
        // cut off.
        p.run_.status = static_cast<int>(static_cast<std::int32_t>(p.arg(0)));
        p.run_.ending = Ending::kReturned;
        p.ended_ = true;
        uc_emu_stop(p.uc_.get());
        return;
    }
    const std::size_t index = (address - kLibraryBase) / 4;
    // Accepts only the start of an import's stub. A jump into the unused space behind the stubs,
    // or into the middle of one, becomes a fault.
    if (index >= p.calls_.size() || address % 4 != 0) {
        p.fault("a jump into libSystem's model at " + hex_address(address));
        return;
    }
    // Runs before the stub's ret executes, so the program sees the result in x0 as soon as it is
    // back from the call. Functions without a result leave 0 there, which a caller may not rely
    // on.
    const std::uint64_t result = p.calls_[index].second(p);
    uc_reg_write(p.uc_.get(), UC_ARM64_REG_X0, &result);
}

void Process::on_own_instruction(uc_engine* /*uc*/, std::uint64_t /*address*/, std::uint32_t /*size*/,
                                 void* self)
{
    auto& p = *static_cast<Process*>(self);
    if (++p.run_.instructions > kInstructionCap) {
        p.fault("more than " + std::to_string(kInstructionCap) + " instructions: the program loops");
    }
}

// A brk (__builtin_trap) or any other exception the code raises itself: on
// macOS the process would die of SIGTRAP or SIGILL.
void Process::on_trap(uc_engine* /*uc*/, std::uint32_t exception, void* self)
{
    auto& p = *static_cast<Process*>(self);
    std::uint64_t pc = 0;
    uc_reg_read(p.uc_.get(), UC_ARM64_REG_PC, &pc);
    p.fault("the program trapped at " + hex_address(pc) + " (exception " + std::to_string(exception) +
            "): macOS would kill it by SIGTRAP");
}

bool Process::on_bad_access(uc_engine* /*uc*/, uc_mem_type type, std::uint64_t address, int /*size*/,
                            std::int64_t /*value*/, void* self)
{
    auto& p = *static_cast<Process*>(self);
    // Both kinds of failed write count as writes; reads and instruction fetches share the other
    // wording.
    const bool written = type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED;
    p.fault(std::string("the program ") + (written ? "wrote" : "read or ran") + " bad memory at " +
            hex_address(address) + (type == UC_MEM_WRITE_PROT ? " (read-only)" : ""));
    // Returning false tells Unicorn that the access was not repaired, so emulation ends with an
    // error; the message recorded above takes precedence over it.
    return false;
}

std::uint64_t Process::write_request(std::uint64_t fd, std::string bytes)
{
    if (fd != 1) {
        fault("a write to descriptor " + std::to_string(fd));
        return static_cast<std::uint64_t>(-1);
    }
    if (run_.events.size() >= kRequestCap) {
        fault("more than " + std::to_string(kRequestCap) + " write requests");
        return static_cast<std::uint64_t>(-1);
    }
    const std::size_t requested = bytes.size();
    // Records all the bytes asked for, whatever becomes of them. The string is moved away here,
    // which is why its size was taken first.
    run_.events.push_back({Event::Kind::kRequest, std::move(bytes)});
    const WriteOutcome outcome = next_outcome_ < script_.size() ? script_[next_outcome_++] : WriteOutcome{};
    // Saved for select, whose answers depend on how this request ended; the count of waits starts
    // afresh with every request.
    last_outcome_ = outcome;
    waits_since_request_ = 0;
    const long long result = outcome.result(requested);
    if (result > 0) {
        // Only the part taken reaches the output: a 12-byte request that meets take(4) adds its
        // first 4 bytes.
        run_.received += run_.events.back().bytes.substr(0, static_cast<std::size_t>(result));
    }
    if (result < 0) {
        set_errno(outcome.error);
        // The signal arrives before the call returns. At its default action the process ends here
        // and the program never sees EPIPE.
        if (outcome.error == darwin::kEPIPE && outcome.kernel_sigpipe) {
            send_sigpipe();
        }
    }
    return static_cast<std::uint64_t>(result);
}

// A wait for descriptor 1 to take bytes. Without a timeout it meets what the
// refused request's outcome says of its waits; with one it times out, as
// macOS does on a descriptor that stays full, clearing the sets, so that a
// wait which only polls loops until the run is stopped.
std::uint64_t Process::select(std::uint64_t nfds, std::uint64_t write_set, std::uint64_t timeout)
{
    // Descriptor 1 is in the first 32-bit word of an fd_set, as bit 1, so the rest need not be
    // read. A null set reads as empty and is refused below.
    const auto first_word = write_set != 0 ? read_value<std::uint32_t>(write_set) : std::uint32_t{0};
    // nfds is one more than the highest descriptor watched, so it must be at least 2 for
    // descriptor 1 to be looked at.
    if (nfds < 2 || (first_word & 2U) == 0) {
        fault("select(2) without descriptor 1 in its write set");
        return static_cast<std::uint64_t>(-1);
    }
    if (run_.events.size() >= kRequestCap) {
        fault("more than " + std::to_string(kRequestCap) + " write requests and waits");
        return static_cast<std::uint64_t>(-1);
    }
    run_.events.push_back({Event::Kind::kWait, {}});
    if (timeout != 0) {
        write_value(write_set, std::uint32_t{0});
        return 0;
    }
    // A wait after anything but EAGAIN finds the descriptor writable at once.
    const bool refused =
        last_outcome_.kind == WriteOutcome::Kind::kFail && last_outcome_.error == darwin::kEAGAIN;
    // The counter is compared and then advanced: with interrupted_waits at 2, waits 0 and 1 return
    // EINTR and the third goes on to the checks below.
    if (refused && waits_since_request_++ < last_outcome_.interrupted_waits) {
        set_errno(darwin::kEINTR);
        return static_cast<std::uint64_t>(-1);
    }
    if (refused && last_outcome_.wait_error != 0) {
        set_errno(last_outcome_.wait_error);
        return static_cast<std::uint64_t>(-1);
    }
    return 1; // descriptor 1 is writable now; its bit stays set
}

std::uint64_t Process::signal(std::uint64_t sig, std::uint64_t handler)
{
    if (sig != darwin::kSIGPIPE || (handler != kSigDfl && handler != kSigIgn)) {
        fault("signal(" + std::to_string(sig) + ", " + hex_address(handler) +
              "): only SIGPIPE's default and ignore are modelled");
        return static_cast<std::uint64_t>(-1);
    }
    // The old disposition is taken before the change because signal returns it, and a program may
    // pass it back later to restore it.
    const std::uint64_t old = sigpipe_ignored_ ? kSigIgn : kSigDfl;
    sigpipe_ignored_ = handler == kSigIgn;
    if (sigpipe_ignored_) {
        sigpipe_pending_ = false; // ignoring a signal discards it
    }
    return old;
}

std::uint64_t Process::sigmask(std::uint64_t how, std::uint64_t set, std::uint64_t old)
{
    // Stores the mask as it was before any change. A null `set` makes the call a pure query.
    if (old != 0) {
        write_value(old, mask_);
    }
    if (set == 0) {
        return 0;
    }
    const auto bits = read_value<std::uint32_t>(set);
    switch (how) {
    case kSigBlock:
        mask_ |= bits;
        break;
    case kSigUnblock:
        mask_ &= ~bits;
        break;
    case kSigSetmask:
        mask_ = bits;
        break;
    default:
        return darwin::kEINVAL; // pthread_sigmask returns its error
    }
    // Tested after every change of the mask, whichever operation made it. A SIGPIPE raised while
    // blocked therefore ends the process at the call that unblocks it.
    if (sigpipe_pending_ && (mask_ & kSigpipeBit) == 0) {
        sigpipe_pending_ = false;
        die_of_sigpipe(); // unblocked, a pending SIGPIPE is delivered at once
    }
    return 0;
}

std::uint64_t Process::raise(std::uint64_t sig)
{
    if (sig != darwin::kSIGPIPE) {
        fault("raise(" + std::to_string(sig) + "): only SIGPIPE is modelled");
        return static_cast<std::uint64_t>(-1);
    }
    // Returns 0 if the process survives, with the signal discarded or left pending. Otherwise the
    // stop has been requested and the value is never used.
    send_sigpipe();
    return 0;
}

// SIGPIPE sent to the process: discarded where ignored, kept pending where
// blocked, and otherwise its default action, which ends the process.
void Process::send_sigpipe()
{
    // An ignored signal is dropped even when it is also blocked, so restoring the default later
    // does not bring it back.
    if (sigpipe_ignored_) {
        return;
    }
    if ((mask_ & kSigpipeBit) != 0) {
        sigpipe_pending_ = true;
        return;
    }
    die_of_sigpipe();
}

} // namespace

EmulatedRun run_emulated(const MachoImage& image, const std::vector<std::string>& args,
                         const WriteScript& script, Sigpipe sigpipe)
{
    // Turns any runtime error in loading, such as an unknown import, into a fault, so callers have
    // one place to look for what went wrong. Each call builds a fresh Process, and nothing carries
    // over from one run to the next.
    try {
        Process process(image, script, sigpipe);
        return process.run(args);
    } catch (const std::runtime_error& e) {
        EmulatedRun failed;
        failed.fault = e.what();
        return failed;
    }
}

std::string load_emulated(const MachoImage& image)
{
    static const WriteScript kNoScript;
    try {
        // Building the Process does all of the loading, and no instruction is run. An empty result
        // means that the image was mapped, bound and protected without an error.
        const Process process(image, kNoScript, Sigpipe::kDefault);
        return {};
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}
