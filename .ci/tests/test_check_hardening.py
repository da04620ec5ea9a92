"""check-hardening's verdicts on readelf's and objdump's own text: a
hardened program of each kind passes, and each fault (no BIND_NOW, no PIE,
an executable stack, a static program that imports or carries the
runtime...) fails the property it names, with the line that shows it; the
compile commands' FORTIFY; the shipped program proved to be the built
one."""

import json

import pytest
from conftest import load_program

hardening = load_program(".ci/check-hardening")

X86 = "Advanced Micro Devices X86-64"
DYN = "DYN (Position-Independent Executable file)"
SEGMENT = ("  {:<14} 0x000000 0x0000000000000000 0x0000000000000000"
           " 0x000000 0x000000 {:<3} 0x10")
DYNAMIC = " 0x000000000000001e ({}) {:>20}"
SYMBOL = "    {:>2}: 0000000000000000     0 FUNC    GLOBAL DEFAULT  {} {}"


def header(kind=DYN, machine=X86):
    return ("ELF Header:\n"
            "  Magic:   7f 45 4c 46 02 01 01 00 00 00 00 00 00 00 00 00\n"
            f"  Type:                              {kind}\n"
            f"  Machine:                           {machine}\n"
            "  Entry point address:               0x1110\n")


def segments(*rows):
    lines = [SEGMENT.format(kind, flags) for kind, flags in rows]
    if any(kind == "INTERP" for kind, _ in rows):
        lines.insert(1, "      [Requesting program interpreter:"
                        " /lib64/ld-linux-x86-64.so.2]")
    return ("\nElf file type is DYN\nProgram Headers:\n  Type           Offset"
            "   VirtAddr           PhysAddr           FileSiz  MemSiz   Flg"
            " Align\n" + "\n".join(lines) + "\n\n Section to Segment"
            " mapping:\n")


def dynamic(*entries):
    return ("Dynamic section at offset 0x2d78 contains 3 entries:\n"
            "  Tag        Type                         Name/Value\n"
            + "\n".join(DYNAMIC.format(tag, value) for tag, value in entries)
            + "\n")


def dynsyms(*names):
    rows = [SYMBOL.format(0, "UND", "")]
    rows += [SYMBOL.format(n, "UND", name)
             for n, name in enumerate(names, 1)]
    return ("Symbol table '.dynsym' contains 3 entries:\n"
            "   Num:    Value          Size Type    Bind   Vis      Ndx"
            " Name\n" + "\n".join(rows) + "\n")


DYNAMIC_SEGMENTS = [("PHDR", "R"), ("INTERP", "R"), ("LOAD", "R E"),
                    ("GNU_STACK", "RW"), ("GNU_RELRO", "R")]
STATIC_SEGMENTS = [("LOAD", "R E"), ("GNU_STACK", "RW"), ("GNU_RELRO", "R")]
GOOD_DYNAMIC = dict(
    header=header(), segments=segments(*DYNAMIC_SEGMENTS),
    dynamic=dynamic(("NEEDED", "Shared library: [libc.so.6]"),
                    ("FLAGS", "BIND_NOW"), ("FLAGS_1", "Flags: NOW PIE")),
    dynsyms=dynsyms("write@GLIBC_2.2.5 (2)", "__stack_chk_fail@GLIBC_2.4"
                    " (4)"),
    defined=["main"], main="    1120:\tendbr64")
GOOD_STATIC = dict(
    header=header(), segments=segments(*STATIC_SEGMENTS),
    dynamic=dynamic(("FLAGS", "BIND_NOW"), ("FLAGS_1", "Flags: NOW PIE")),
    dynsyms=dynsyms(),
    defined=["main", "__stack_chk_fail", "__stack_chk_guard", "write"],
    main="    1120:\tendbr64")


def program(base, **changes):
    fields = dict(base, **changes)
    made = hardening.Program("bin/fiveline", fields["header"],
                             fields["segments"], fields["dynamic"],
                             fields["dynsyms"], "build/bin/fiveline")
    # What the build's unstripped program would show.
    made.defined = fields["defined"]
    made.main_start = hardening.first_instruction(
        f"Disassembly of section .text:\n\n0000000000001120 <main>:\n"
        f"{fields['main']}\n    1124:\tpush   %rbp\n")
    return made


@pytest.mark.parametrize("base", [GOOD_DYNAMIC, GOOD_STATIC],
                         ids=["dynamic", "static"])
def test_a_hardened_program_passes(base):
    made = program(base)
    assert made.kind == ("dynamic" if base is GOOD_DYNAMIC else "static")
    assert hardening.failures_of(made) == []


FAULTS = [
    ("no BIND_NOW", GOOD_DYNAMIC,
     dict(dynamic=dynamic(("NEEDED", "Shared library: [libc.so.6]"),
                          ("FLAGS_1", "Flags: PIE"))),
     "symbols bound at start-up (BIND_NOW)", "(FLAGS_1)"),
    ("no PIE", GOOD_DYNAMIC, dict(header=header("EXEC (Executable file)")),
     "position-independent executable", "Type:"),
    ("an executable stack", GOOD_DYNAMIC,
     dict(segments=segments(("INTERP", "R"), ("GNU_STACK", "RWE"),
                            ("GNU_RELRO", "R"))),
     "non-executable stack", "RWE"),
    ("no GNU_STACK", GOOD_STATIC,
     dict(segments=segments(("LOAD", "R E"), ("GNU_RELRO", "R"))),
     "stack marked by GNU_STACK", "GNU_RELRO"),
    ("no GNU_RELRO", GOOD_DYNAMIC,
     dict(segments=segments(("INTERP", "R"), ("GNU_STACK", "RW"))),
     "RELRO", "GNU_STACK"),
    ("no stack protector", GOOD_DYNAMIC,
     dict(dynsyms=dynsyms("write@GLIBC_2.2.5 (2)")),
     "stack protector", "write@GLIBC_2.2.5"),
    ("static, not a static PIE", GOOD_STATIC,
     dict(dynamic=dynamic(("FLAGS", "BIND_NOW"), ("FLAGS_1", "Flags: NOW"))),
     "static PIE", "(FLAGS_1)"),
    ("static, importing", GOOD_STATIC, dict(dynsyms=dynsyms("write")),
     "static, importing nothing", "UND write"),
    ("static, with no guard", GOOD_STATIC,
     dict(defined=["main", "__stack_chk_fail"]),
     "static, with the stack protector's guard", "readelf -sW"),
    ("static, with no __stack_chk_fail", GOOD_STATIC,
     dict(defined=["main", "__stack_chk_guard"]),
     "static, with the stack protector", "readelf -sW"),
    ("static, with the heap", GOOD_STATIC,
     dict(defined=GOOD_STATIC["defined"] + ["malloc", "_Unwind_Resume"]),
     "static, without the C++ runtime, the unwinder, stdio or the heap",
     "readelf -sW"),
    ("no landing pad at main", GOOD_DYNAMIC,
     dict(main="    1120:\tpush   %rbp"), "CET landing pad at main",
     "push   %rbp"),
]


@pytest.mark.parametrize("base, changes, prop, line",
                         [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_each_fault_fails_its_property(base, changes, prop, line):
    failures = hardening.failures_of(program(base, **changes))
    assert [f.row for f in failures] == [f"bin/fiveline: {prop}"]
    # The failure says what was expected, what was seen, and shows the
    # tool's own line.
    text = str(failures[0])
    expected = next(p.expected for p in hardening.PROPERTIES
                    if p.name == prop)
    assert f"expected {expected}; saw " in text
    assert line in failures[0].output


def test_no_landing_pad_is_asked_of_an_arm64_program():
    made = program(GOOD_STATIC, header=header(machine="AArch64"),
                   main="    1120:\tstp\tx29, x30, [sp, #-16]!")
    assert not made.x86_64
    assert hardening.failures_of(made) == []


def entry(source, flags):
    return {"directory": "/b", "file": f"/src/{source}",
            "command": f"/usr/bin/c++ {flags} -o x.o -c /src/{source}"}


FORTIFIED = "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3"


@pytest.mark.parametrize("entries, faults", [
    ([entry("common/line_writer.cpp", FORTIFIED),
      entry("fiveline/main.cpp", "-D_FORTIFY_SOURCE=2")], []),
    ([entry("common/line_writer.cpp", FORTIFIED),
      entry("fiveline/main.cpp", "-O2")], ["fiveline/main.cpp"]),
    ([entry("common/line_writer.cpp", FORTIFIED + " -U_FORTIFY_SOURCE"),
      entry("fiveline/main.cpp", FORTIFIED)], ["common/line_writer.cpp"]),
    ([entry("common/line_writer.cpp", "-D_FORTIFY_SOURCE=1"),
      entry("fiveline/main.cpp", FORTIFIED)], ["common/line_writer.cpp"]),
    ([entry("common/line_writer.cpp", FORTIFIED)], ["fiveline/main.cpp"]),
], ids=["both", "main unfortified", "undone after", "level 1",
        "no command"])
def test_every_source_is_fortified(tmp_path, entries, faults):
    (tmp_path / "compile_commands.json").write_text(json.dumps(entries))
    commands = hardening.compile_commands(tmp_path)
    failures = hardening.fortify_failures("bin/fiveline", "fiveline",
                                          commands)
    assert [f.row for f in failures] == [
        f"bin/fiveline: {source} compiled with -D_FORTIFY_SOURCE"
        for source in faults]


def test_the_shipped_program_is_proved_to_be_the_built_one(tmp_path,
                                                           monkeypatch):
    shipped, stripped = tmp_path / "shipped", tmp_path / "stripped"
    (stripped / "bin").mkdir(parents=True)
    shipped.mkdir()
    (shipped / "fiveline").write_bytes(b"\x7fELF one")
    (stripped / "bin" / "fiveline").write_bytes(b"\x7fELF one")
    (stripped / "bin" / "greeter").write_bytes(b"\x7fELF two")
    (shipped / "greeter").write_bytes(b"\x7fELF other")

    def identity(name, stripped_dir):
        return hardening.identity(name, f"build/bin/{name}", shipped,
                                  stripped_dir)

    assert identity("fiveline", stripped) == \
        "build/bin/fiveline stripped, byte for byte; "
    assert "other bytes" in identity("greeter", stripped).seen
    assert "ships no absent" in identity("absent", stripped).seen
    ids = {str(shipped / "fiveline"): "ab12", "build/bin/fiveline": "ab12",
           str(shipped / "greeter"): "ab12", "build/bin/greeter": "cd34"}
    monkeypatch.setattr(hardening, "build_id", ids.get)
    assert identity("fiveline", None) == \
        "build/bin/fiveline, by its build-id; "
    refused = identity("greeter", None)
    assert (refused.expected, refused.seen) == (
        "the build-id of build/bin/greeter (cd34)",
        "build-id ab12: not the program checked")


def test_a_wrong_call_is_refused_with_its_usage(capsys):
    assert hardening.main([]) == 1
    assert "usage: .ci/check-hardening BUILD_DIR" in capsys.readouterr().err
