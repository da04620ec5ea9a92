"""bench/run's verdicts on the tools' own output: how readelf shows a
program linked (and a build whose programs are not linked as its row
says, as when EAGER_BINDING or STATIC_LINK did not take), the start-up
budget held or broken, strace's and callgrind's counts read, the printf
format that writes a program's bytes, and the table recorded in the
README."""

import subprocess

import pytest
from conftest import load_program

bench = load_program("bench/run")
BUILDS = {build.name: build for build in bench.BUILDS}

DYN = "  Type:                              DYN (Position-Independent" \
      " Executable file)\n"
EXEC = "  Type:                              EXEC (Executable file)\n"
INTERP = "      [Requesting program interpreter:" \
         " /lib64/ld-linux-x86-64.so.2]\n"
FLAGS = " 0x000000000000001e (FLAGS)              {}\n"
FLAGS_1 = " 0x000000006ffffffb (FLAGS_1)            Flags: {}\n"
NEEDED = " 0x0000000000000001 (NEEDED)             Shared library:" \
         " [libc.so.6]\n"


@pytest.mark.parametrize("headers, dynamic, linkage", [
    (DYN + INTERP, NEEDED + FLAGS.format("BIND_NOW") + FLAGS_1.format("NOW"),
     bench.EAGER),
    (DYN + INTERP, NEEDED + FLAGS_1.format("NOW PIE"), bench.EAGER),
    (DYN + INTERP, NEEDED + " 0x0000000000000018 (BIND_NOW)\n", bench.EAGER),
    (DYN + INTERP, NEEDED + FLAGS_1.format("PIE"), bench.LAZY),
    (DYN + INTERP, NEEDED, bench.LAZY),
    (DYN, FLAGS_1.format("NOW PIE"), bench.STATIC),
    (EXEC + INTERP, NEEDED, "not position-independent"),
    (EXEC, "", "not position-independent"),
], ids=["BIND_NOW", "NOW in FLAGS_1", "DT_BIND_NOW", "PIE alone",
        "no flags", "static PIE", "dynamic, not PIE", "static, not PIE"])
def test_linkage_is_read_from_the_headers(headers, dynamic, linkage):
    found, lines = bench.linkage("ELF Header:\n" + headers, dynamic)
    assert found == linkage
    assert lines.split("\n")[0] in headers + dynamic


EAGERLY = ("ELF Header:\n" + DYN + INTERP, NEEDED + FLAGS.format("BIND_NOW"))
LAZILY = ("ELF Header:\n" + DYN + INTERP, NEEDED)
STATICALLY = ("ELF Header:\n" + DYN, FLAGS_1.format("NOW PIE"))


@pytest.mark.parametrize("build, programs, wrong", [
    ("default", EAGERLY, None),
    ("lazy", LAZILY, None),
    ("static", STATICALLY, None),
    ("musl", STATICALLY, None),
    # EAGER_BINDING=OFF did not take: bound eagerly all the same.
    ("lazy", EAGERLY, bench.EAGER),
    # STATIC_LINK=ON did not take: linked dynamically all the same.
    ("static", LAZILY, bench.LAZY),
    ("default", LAZILY, bench.LAZY),
    ("musl", EAGERLY, bench.EAGER),
])
def test_a_build_linked_not_as_its_row_says_is_refused(
        build, programs, wrong):
    row = BUILDS[build]
    # The empty program is linked as the row says; greeter as PROGRAMS.
    as_its_row = {bench.EAGER: EAGERLY, bench.LAZY: LAZILY,
                  bench.STATIC: STATICALLY}[row.linkage]
    found = {"empty": bench.linkage(*as_its_row),
             "greeter": bench.linkage(*programs)}
    if wrong is None:
        bench.check_linkage(row, found)
        return
    with pytest.raises(bench.cilib.Failure) as refusal:
        bench.check_linkage(row, found)
    assert refusal.value.row == f"the {build} build's greeter"
    assert refusal.value.expected == f"linked as a {row.linkage}"
    assert refusal.value.seen == f"linked as a {wrong}"
    assert "Requesting program interpreter" in refusal.value.output


@pytest.mark.parametrize("build, own, empty, extra, verdict", [
    ("default", 113689, 104649, "write +5", None),
    ("musl", 1862, 1693, "write +1", None),
    ("musl", 2377, 1693, "write +1", "over"),
    ("default", 115114, 104649, "write +1", "over"),
    ("default", 115113, 104649, "write +1", None),  # 1.10x at most
    ("musl", 2028, 1690, "write +1", None),  # 1.20x exactly
    ("musl", 2029, 1690, "write +1", "over"),
    ("musl", 1693 * 2, 1693, "write +10", None),
    ("default", 113689, 104649, "fcntl +1,write +5", "calls"),
    ("musl", 1800, 1693, "none", "calls"),
    ("lazy", 10 ** 6, 104619, "openat +3", None),  # no budget
    ("static", 10 ** 6, 35337, "write +5", None),
], ids=["default within", "musl within", "musl over", "default over",
        "under the limit", "at the limit", "over by one", "musl writes",
        "a probe of standard output", "no writes", "lazy unbudgeted",
        "static unbudgeted"])
def test_the_start_up_budget(build, own, empty, extra, verdict):
    failure = bench.budget(BUILDS[build], "label", "fiveline", own, empty,
                           extra)
    if verdict is None:
        assert failure is None
        return
    assert failure.row == "label: fiveline: the start-up budget"
    if verdict == "over":
        assert failure.seen.startswith(f"{own}, ")
        assert "x the empty program's" in failure.expected
    else:
        assert failure.seen == extra


STRACE = """% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 39.07    0.000252         252         1           execve
 19.38    0.000125          15         8           mmap
  4.19    0.000027          13         2         1 access
  0.00    0.000000           0         5           write
------ ----------- ----------- --------- --------- ----------------
100.00    0.000404          24        16         1 total
"""
EMPTY_STRACE = STRACE.replace("5           write", "0           write")


def test_system_calls_are_counted_and_those_beyond_the_empty_programs():
    counts = bench.syscalls(STRACE)
    assert counts == {"execve": 1, "mmap": 8, "access": 2, "write": 5}
    empty = bench.syscalls(EMPTY_STRACE)
    assert bench.beyond(counts, empty) == "write +5"
    assert bench.beyond(empty, empty) == "none"
    probing = dict(counts, fcntl=1, mmap=9)
    assert bench.beyond(probing, empty) == "fcntl +1,mmap +1,write +5"


def test_instructions_are_callgrinds_count():
    report = "==23640== Events    : Ir\n==23640== Collected : 2133\n"
    assert bench.instructions(report) == 2133
    with pytest.raises(bench.cilib.Failure, match="Collected"):
        bench.instructions("valgrind: cannot start\n")


def test_printf_writes_a_programs_bytes_under_its_format():
    output = b"tab\there\\ \"100%\"\r\nH\xc3\xa9llo, World!\n"
    written = subprocess.run([bench.PRINTF, bench.printf_format(output)],
                             capture_output=True, check=True).stdout
    assert written == output


@pytest.mark.parametrize("argv, options", [
    ([], dict(quick=False, check=False, record=False)),
    (["--quick"], dict(quick=True, check=False, record=False)),
    (["--check", "p"], dict(quick=True, check=True, record=False)),
    (["--record", "p"], dict(quick=False, check=False, record=True)),
    (["--fast"], None),
    (["p", "q"], None),
])
def test_the_command_line(argv, options):
    parsed = bench.parse(argv)
    if options is None:
        assert parsed is None
    else:
        assert {k: parsed[k] for k in options} == options
        assert bool(parsed["packages"]) == ("p" in argv)


@pytest.mark.parametrize("argv", [["--check"], ["--record"], ["-x"]])
def test_a_wrong_call_measures_nothing(argv, capsys):
    assert bench.main(argv) == 2
    assert "bench/run" in capsys.readouterr().err


def test_the_table_is_recorded_between_the_markers(tmp_path, monkeypatch):
    readme = tmp_path / "bench" / "README.md"
    readme.parent.mkdir()
    readme.write_text("# Bench\n<!-- results begin -->\nold table\n"
                      "<!-- results end -->\nafter\n")
    monkeypatch.setattr(bench, "TOP", tmp_path)
    bench.record("| new | table |\n")
    assert readme.read_text() == (
        "# Bench\n<!-- results begin -->\n| new | table |\n"
        "<!-- results end -->\nafter\n")
    readme.write_text("# Bench, with no markers\n")
    with pytest.raises(bench.cilib.Failure, match="markers"):
        bench.record("| new | table |\n")
    assert readme.read_text() == "# Bench, with no markers\n"
