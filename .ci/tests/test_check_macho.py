"""check-macho's verdicts on llvm-objdump's own listings: a program linked
as Apple's linker links for the oldest macOS on arm64 passes, and each fault (a
load command missing, the wrong minimum OS, lazy binding, a dylib beyond
libSystem, the heap imported, an ELF-only link option...) fails the
property it names, with the listing's line that shows it."""

import pytest
from conftest import load_program

macho = load_program(".ci/check-macho")
MINOS = macho.MINOS
# A minimum OS other than the toolchain's.
OLDER = "11.0" if MINOS != "11.0" else "10.15"
BUILT_FOR = f"built for macOS {MINOS} and later"

HEADER = """{path}:
Mach header
      magic cputype cpusubtype  caps    filetype ncmds sizeofcmds      flags
MH_MAGIC_64   {cpu}        ALL  0x00     EXECUTE    16       1120   {flags}
"""
FLAGS = "NOUNDEFS DYLDLINK TWOLEVEL PIE"
SEGMENT = """      cmd LC_SEGMENT_64
  cmdsize 152
  segname {segment}
   vmaddr 0x0000000100004000
  maxprot rw-
 initprot rw-
   nsects 1
    flags {flags}
Section
  sectname {section}
   segname {segment}
      addr 0x0000000100004000
      type S_NON_LAZY_SYMBOL_POINTERS
attributes (none)
"""
COMMANDS = {
    "data_const": SEGMENT.format(segment="__DATA_CONST", flags="SG_READ_ONLY",
                                 section="__got"),
    "fixups": "      cmd LC_DYLD_CHAINED_FIXUPS\n  cmdsize 16\n"
              "  dataoff 32768\n datasize 272\n",
    "version": "       cmd LC_BUILD_VERSION\n   cmdsize 32\n"
               "  platform {platform}\n       sdk 12.0\n     minos {minos}\n"
               "    ntools 1\n      tool ld\n   version 16.0.6\n",
    "libsystem": "          cmd LC_LOAD_DYLIB\n      cmdsize 56\n"
                 "         name /usr/lib/libSystem.B.dylib (offset 24)\n"
                 "   time stamp 0 Thu Jan  1 00:00:00 1970\n",
    "signature": "      cmd LC_CODE_SIGNATURE\n  cmdsize 16\n"
                 "  dataoff 33904\n datasize 416\n",
}
LIBCXX = ("          cmd LC_LOAD_DYLIB\n      cmdsize 48\n"
          "         name /usr/lib/libc++.1.dylib (offset 24)\n")
DYLD_INFO = ("            cmd LC_DYLD_INFO_ONLY\n        cmdsize 48\n"
             "     rebase_off 49152\n")
LAZY = SEGMENT.format(segment="__DATA", flags="(none)",
                      section="__la_symbol_ptr")
BIND = """bin/fiveline:
Bind table:
segment  section            address    type       addend dylib            symbol
__DATA_CONST __got              0x100004000 pointer         0 libSystem        ___stack_chk_guard
__DATA_CONST __got              0x100004008 pointer         0 libSystem        dyld_stub_binder
"""  # noqa: E501
IMPORTS = ["___stack_chk_fail", "___stack_chk_guard", "_memcpy", "_write"]
LINK = (": && /b/macos-toolchain/ld -Wl,-dead_strip_dylibs -Wl,-S"
        " CMakeFiles/fiveline.dir/fiveline/main.cpp.o -o bin/fiveline"
        " libline_writer.a && :")


def listing(cpu="ARM64", flags=FLAGS, platform="macos", minos=MINOS,
            leave_out=(), add=()):
    commands = [text.format(platform=platform, minos=minos)
                for name, text in COMMANDS.items() if name not in leave_out]
    commands += add
    return HEADER.format(path="bin/fiveline", cpu=cpu, flags=flags) + "".join(
        f"Load command {n}\n{text}" for n, text in enumerate(commands))


def program(text=None, imports=IMPORTS, definitions=("_main",), link=LINK):
    made = macho.Program("bin/fiveline", text or listing(), link, "build",
                         "llvm-objdump-16", "llvm-nm-16")
    # What the chained fixups and the symbol table would list.
    made.imports = list(imports)
    made.definitions = list(definitions)
    made.fixups = "".join(f"dyld chained import[{n}]\n"
                          f"  name_offset = {n * 8} ({name})\n"
                          for n, name in enumerate(imports))
    return made


def test_a_program_linked_for_macos_12_passes():
    made = program()
    assert [c.cmd for c in made.headers.commands] == [
        "LC_SEGMENT_64", "LC_DYLD_CHAINED_FIXUPS", "LC_BUILD_VERSION",
        "LC_LOAD_DYLIB", "LC_CODE_SIGNATURE"]
    assert macho.failures_of(made) == []
    assert macho.failures_of(program(link=None)) == []


FAULTS = [
    ("x86-64", program(listing(cpu="X86_64")),
     ["64-bit arm64 position-independent executable"], "X86_64"),
    ("not PIE", program(listing(flags="NOUNDEFS DYLDLINK TWOLEVEL")),
     ["64-bit arm64 position-independent executable"], "TWOLEVEL"),
    ("an executable stack",
     program(listing(flags=FLAGS + " ALLOW_STACK_EXECUTION")),
     ["non-executable stack"], "ALLOW_STACK_EXECUTION"),
    ("the wrong minimum OS", program(listing(minos=OLDER)),
     [BUILT_FOR], f"minos {OLDER}"),
    ("built for iOS", program(listing(platform="ios")),
     ["built for macOS", BUILT_FOR], "platform ios"),
    ("no LC_BUILD_VERSION", program(listing(leave_out=["version"])),
     ["built for macOS", BUILT_FOR], ""),
    ("no code signature", program(listing(leave_out=["signature"])),
     ["signed"], "LC_DYLD_CHAINED_FIXUPS LC_BUILD_VERSION LC_LOAD_DYLIB"),
    ("libc++ loaded", program(listing(add=[LIBCXX])),
     ["loads libSystem alone"], "libc++.1.dylib"),
    ("no chained fixups", program(listing(leave_out=["fixups"])),
     ["chained fixups"], "LC_SEGMENT_64 LC_BUILD_VERSION"),
    ("a lazy pointer section", program(listing(add=[LAZY])),
     ["bound at launch"], "__DATA,__la_symbol_ptr"),
    ("__DATA_CONST writable", program(listing(
        leave_out=["data_const"], add=[SEGMENT.format(
            segment="__DATA_CONST", flags="(none)", section="__got")])),
     ["read-only __DATA_CONST"], "flags (none)"),
    ("__DATA_CONST flags as a number without 0x10", program(listing(
        leave_out=["data_const"], add=[SEGMENT.format(
            segment="__DATA_CONST", flags="0x8", section="__got")])),
     ["read-only __DATA_CONST"], "flags 0x8"),
    ("no guard imported", program(imports=["___stack_chk_fail", "_write"]),
     ["stack protector"], ""),
    ("dyld_stub_binder among the imports",
     program(imports=IMPORTS + ["dyld_stub_binder"]),
     ["bound without dyld_stub_binder"], "(dyld_stub_binder)"),
    ("no import listed", program(imports=[]),
     ["imports listed", "stack protector"], ""),
    ("the heap and stdio imported",
     program(imports=IMPORTS + ["_malloc", "_fwrite", "__ZdlPv"]),
     ["without the C++ runtime, stdio or the heap at run time"], ""),
    ("the C++ runtime linked in",
     program(definitions=["_main", "__Znwm", "___cxa_throw"]),
     ["without the C++ runtime linked in"], ""),
    ("an ELF-only option", program(link=LINK.replace(
        "-Wl,-S", "-Wl,-S,-z,now")), ["linked as Mach-O"], "-z,now"),
    ("an ELF-only -z", program(link=LINK + " -z relro"),
     ["linked as Mach-O"], "-z relro"),
    ("no link command", program(link=""), ["linked as Mach-O"], ""),
    ("a last command that links nothing",
     program(link="/usr/bin/cmake -E copy a bin/fiveline"),
     ["linked as Mach-O"], "cmake -E copy"),
]


@pytest.mark.parametrize("made, props, line", [f[1:] for f in FAULTS],
                         ids=[f[0] for f in FAULTS])
def test_each_fault_fails_its_property(made, props, line):
    failures = macho.failures_of(made)
    assert [f.row for f in failures] == [f"bin/fiveline: {p}" for p in props]
    assert line in failures[0].output
    expected = {p.name: p.expected for p in macho.PROPERTIES}
    assert f"expected {expected[props[0]]}; saw " in str(failures[0])


def test_dyld_info_binding_fails_and_names_dyld_stub_binder(monkeypatch):
    made = program(listing(leave_out=["fixups"], add=[DYLD_INFO, LAZY]))
    asked = []

    def tool(self, *arguments):
        asked.append(arguments)
        return BIND

    monkeypatch.setattr(macho.Program, "tool", tool)
    failures = macho.failures_of(made)
    assert [f.row.split(": ")[1] for f in failures] == [
        "bound through chained fixups", "bound without dyld_stub_binder",
        "bound at launch", "chained fixups"]
    assert asked == [("llvm-objdump-16", "--macho", "--bind")]
    assert "LC_DYLD_INFO_ONLY" in failures[0].output
    assert failures[1].output.endswith("libSystem        dyld_stub_binder")
    # .ci/test-macos-tarball looks for these words in the refusal.
    assert "binds lazily" in str(failures[2])


def test_a_directory_without_programs_is_refused(tmp_path):
    with pytest.raises(macho.cilib.Failure, match="no program"):
        macho.main([str(tmp_path)])
