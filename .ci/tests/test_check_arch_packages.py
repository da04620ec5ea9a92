"""Tests of .ci/check-arch-packages on what makepkg and pacman answer, as
they print it: a source that makepkg downloaded, pacman -Qkk's verdicts
on a package as packed and with a byte changed, makepkg's refusal of a
changed source, the AUR guide's address; the roots' commands are stood
in for by their captured answers."""

import os
import subprocess

import pytest

import cilib
from conftest import load_program

arch = load_program(".ci/check-arch-packages")

BUILT = """\
==> Retrieving sources...
  -> Found demo-1.0.0-linux-amd64.tar.gz
==> Validating source_x86_64 files with sha256sums...
    demo-1.0.0-linux-amd64.tar.gz ... Passed
==> Extracting sources...
  -> Extracting demo-1.0.0-linux-amd64.tar.gz with bsdtar
==> Finished making: demo-bin 1.0.0-1 (Sun Jan  3 16:23:49 2027)
"""


def test_a_source_extracted_must_have_been_found():
    assert arch.found_in_release(BUILT) == []
    downloaded = BUILT.replace(
        "  -> Found demo-1.0.0-linux-amd64.tar.gz",
        "  -> Downloading demo-1.0.0-linux-amd64.tar.gz...")
    assert arch.found_in_release(downloaded) == [
        "demo-1.0.0-linux-amd64.tar.gz"]


def test_a_byte_changed_keeps_the_size_and_time(tmp_path):
    program = tmp_path / "demo"
    program.write_bytes(bytes(200))
    os.utime(program, ns=(10**18, 10**18))
    cilib.change_a_byte(program)
    changed = program.read_bytes()
    assert (len(changed), changed[100:101], changed.count(0)) == (
        200, b"X", 199)
    assert program.stat().st_mtime_ns == 10**18


def answers(*replies):
    """A stand-in for cilib.inside or cilib.run: each call answered by the
    next of REPLIES, (status, stdout, stderr); the commands it was given
    (the last of its arguments: inside's are a root and a script) kept in
    its calls."""
    pending = list(replies)

    def answer(*args, check=True, row=None, **options):
        command = args[-1]
        answer.calls.append(command)
        status, out, err = pending.pop(0)
        if check and status:
            raise cilib.Failure(row or command, "exit status 0",
                                f"exit status {status}", out + err)
        return subprocess.CompletedProcess(command, status, out, err)
    answer.calls = []
    return answer


@pytest.fixture
def check(tmp_path):
    (tmp_path / "root" / "etc").mkdir(parents=True)
    (tmp_path / "root" / "etc" / "passwd").write_text(
        "root:x:0:0:root:/root:/bin/sh\n"
        "builder:x:1000:1000::/home/builder:/bin/sh\n")
    return arch.Check(tmp_path / "packages", tmp_path, {
        "NAME": "demo", "VERSION": "1.0.0", "PROGRAMS": ["demo"]}, None)


PACMAN = ["pacman", "--root", "/roots/demo-bin-x86_64"]
TARGET = "/roots/demo-bin-x86_64"
MISMATCH = (f"warning: demo-bin: {TARGET}/usr/bin/demo (SHA256 checksum "
            "mismatch)\n")
QKK = [
    dict(case="a changed byte found by its checksum",
         replies=[(1, "demo-bin: 17 total files, 1 altered file\n",
                   MISMATCH)], says=None),
    dict(case="a changed byte passed", says="expected a failure; saw a pass",
         replies=[(0, "demo-bin: 17 total files, 0 altered files\n", "")]),
    dict(case="a failure that names no checksum",
         replies=[(1, "", "error: package 'demo-bin' was not found\n")],
         says="expected its checksum named"),
]


@pytest.mark.parametrize("row", QKK, ids=[r["case"] for r in QKK])
def test_pacman_must_find_a_byte_changed(check, tmp_path, monkeypatch,
                                         capsys, row):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "demo").write_bytes(bytes(200))
    monkeypatch.setattr(cilib, "inside", answers(*row["replies"]))
    if row["says"] is None:
        check.changed_byte(PACMAN, "demo-bin", "demo-bin for x86_64",
                           TARGET, bindir)
        assert capsys.readouterr().out == f"    changed: {MISMATCH}"
        # The program as it was installed, once pacman has judged it.
        assert (bindir / "demo").read_bytes() == bytes(200)
        return
    with pytest.raises(cilib.Failure) as failure:
        check.changed_byte(PACMAN, "demo-bin", "demo-bin for x86_64",
                           TARGET, bindir)
    assert failure.value.row == ("pacman -Qkk of demo-bin for x86_64, a "
                                 "byte of demo changed")
    assert row["says"] in str(failure.value)


def test_pacman_must_find_every_file_as_packed(check, monkeypatch):
    monkeypatch.setattr(cilib, "inside", answers(
        (0, "demo-bin: 17 total files, 0 altered files\n", ""),
        (0, "demo-bin: 17 total files, 2 altered files\n", "")))
    check.verify(PACMAN, "demo-bin", "demo-bin for x86_64")
    with pytest.raises(cilib.Failure,
                       match="expected 0 altered files; saw demo-bin: 17 "
                             "total files, 2 altered files"):
        check.verify(PACMAN, "demo-bin", "demo-bin for x86_64")


SOURCE = "demo-1.0.0.tar.gz"
REFUSED = (f"==> Validating source files with sha256sums...\n"
           f"    {SOURCE} ... FAILED\n"
           "==> ERROR: One or more files did not pass the validity check!\n")
REFUSALS = [
    dict(case="refused with makepkg's own words", reply=(1, "", REFUSED),
         says=None),
    dict(case="passed", reply=(0, f"    {SOURCE} ... Passed\n", ""),
         says="expected a refusal; saw a pass"),
    dict(case="refused without naming the source",
         reply=(1, "", REFUSED.replace(f"{SOURCE} ... FAILED", "")),
         says=f'expected a refusal saying "    {SOURCE} ... FAILED"'),
    dict(case="refused without its error",
         reply=(4, "", f"    {SOURCE} ... FAILED\n"),
         says='"==> ERROR: One or more files did not pass the validity '
              'check!"'),
]


@pytest.mark.parametrize("row", REFUSALS, ids=[r["case"] for r in REFUSALS])
def test_makepkg_must_refuse_a_changed_source(check, tmp_path, monkeypatch,
                                              capsys, row):
    (tmp_path / "aur" / "demo").mkdir(parents=True)
    (tmp_path / "aur" / "demo" / ".SRCINFO").write_text(
        "pkgbase = demo\n\tpkgver = 1.0.0\n\tsource = https://example."
        f"invalid/{SOURCE}\n\npkgname = demo\n")
    (tmp_path / "root" / "srv" / "release").mkdir(parents=True)
    (tmp_path / "root" / "srv" / "release" / SOURCE).write_bytes(bytes(200))
    (tmp_path / "root" / "home" / "builder").mkdir(parents=True)
    real_run = cilib.run
    makepkg = answers(row["reply"])

    def run(command, **options):
        if command[0] == "chown":
            return None
        if command[0] == "chroot":
            return makepkg(command, **options)
        return real_run(command, **options)
    monkeypatch.setattr(cilib, "run", run)
    if row["says"] is None:
        check.refusal("{NAME}")
        assert capsys.readouterr().out.splitlines() == [
            f"    demo: {SOURCE} ... FAILED",
            "    demo: ==> ERROR: One or more files did not pass the validity"
            " check!"]
        changed = makepkg.calls[0]
        assert changed[-3:] == ["SRCDEST=/srv/changed", "makepkg",
                                "--verifysource"]
        assert not (tmp_path / "root" / "srv" / "changed").exists()
        return
    with pytest.raises(cilib.Failure) as failure:
        check.refusal("{NAME}")
    assert failure.value.row == f"makepkg of demo with {SOURCE} changed by " \
                                "a byte"
    assert row["says"] in str(failure.value)


def test_the_guide_must_name_the_aur_by_its_address(check, monkeypatch):
    monkeypatch.setattr(cilib, "guide", lambda name: (
        "git clone ssh://aur@aur.archlinux.org/demo-bin.git\n"))
    with pytest.raises(cilib.Failure) as failure:
        check.run_guide(arch.GUIDES[0])
    assert failure.value.row == "the README's guide aur"
    assert "saw another way" in str(failure.value)
