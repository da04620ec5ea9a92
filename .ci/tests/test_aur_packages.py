"""Tests of .ci/aur-packages: the .SRCINFO read, the PKGBUILD's empty sums
filled from the release's SHA256SUMS, and each refusal naming its
PKGBUILD, on .SRCINFO texts as makepkg --printsrcinfo writes them."""

import shutil
import textwrap
from pathlib import Path

import pytest

import cilib
from conftest import load_program

aur = load_program(".ci/aur-packages")

URL = "https://example.invalid/releases/download/v1.0.0"
# makepkg --printsrcinfo of a -bin package with one source per
# architecture, as it printed it.
SRCINFO = (
    "pkgbase = demo-bin\n"
    "\tpkgdesc = A demo\n"
    "\tpkgver = 1.0.0\n"
    "\tpkgrel = 1\n"
    "\tarch = x86_64\n"
    "\tarch = aarch64\n"
    "\toptions = !strip\n"
    "\toptions = !debug\n"
    f"\tsource_x86_64 = {URL}/demo-1.0.0-linux-amd64.tar.gz\n"
    f"\tsource_aarch64 = renamed.tar.gz::{URL}/demo-1.0.0-linux-arm64.tar.gz\n"
    "\n"
    "pkgname = demo-bin\n")
PKGBUILD = textwrap.dedent("""\
    pkgname=demo-bin
    pkgver=1.0.0
    pkgrel=1
    arch=('x86_64' 'aarch64')
    source_x86_64=("$url/demo-$pkgver-linux-amd64.tar.gz")
    source_aarch64=("renamed.tar.gz::$url/demo-$pkgver-linux-arm64.tar.gz")
    sha256sums_x86_64=()
    sha256sums_aarch64=()
    """)
SUMS = {"demo-1.0.0-linux-amd64.tar.gz": "a" * 64,
        "renamed.tar.gz": "b" * 64, "other.tar.gz": "c" * 64}


def release(version="1.0.0", sums=None):
    return aur.Release(Path("/rel"), version,
                       SUMS if sums is None else sums)


def test_srcinfo_reads_sections_arrays_and_renamed_sources():
    sections = cilib.srcinfo(SRCINFO)
    assert [list(s)[0] for s in sections] == ["pkgbase", "pkgname"]
    assert sections[0]["options"] == ["!strip", "!debug"]
    assert sections[0]["pkgdesc"] == ["A demo"]
    assert cilib.srcinfo_sources(sections[0]) == {
        "source_x86_64": ["demo-1.0.0-linux-amd64.tar.gz"],
        "source_aarch64": ["renamed.tar.gz"]}


def test_fills_each_empty_array_with_its_sources_sums():
    text = aur.filled(PKGBUILD, "demo-bin", cilib.srcinfo(SRCINFO), release())
    assert f"sha256sums_x86_64=('{'a' * 64}')\n" in text
    assert f"sha256sums_aarch64=('{'b' * 64}')\n" in text
    assert "=()" not in text
    # Nothing else of the PKGBUILD changed.
    assert text.splitlines()[:6] == PKGBUILD.splitlines()[:6]


def test_fills_an_array_of_several_sources_in_order():
    info = ("pkgbase = demo\n\tpkgver = 1.0.0\n"
            f"\tsource = {URL}/other.tar.gz\n"
            f"\tsource = {URL}/demo-1.0.0-linux-amd64.tar.gz\n"
            "\npkgname = demo\n")
    text = aur.filled("sha256sums=()\n", "demo", cilib.srcinfo(info),
                      release())
    assert text == f"sha256sums=('{'c' * 64}' '{'a' * 64}')\n"


REFUSALS = [
    dict(case="a release of another version",
         version="1.0.1", sums=SUMS, pkgbuild=PKGBUILD, folder="demo-bin",
         says="pkgver 1.0.1, as the release files in /rel are; saw pkgver"
              " 1.0.0"),
    dict(case="a source that SHA256SUMS lacks",
         version="1.0.0", sums={"demo-1.0.0-linux-amd64.tar.gz": "a" * 64},
         pkgbuild=PKGBUILD, folder="demo-bin",
         says="source_aarch64's renamed.tar.gz listed in /rel/SHA256SUMS"),
    dict(case="no empty sums array",
         version="1.0.0", sums=SUMS, folder="demo-bin",
         pkgbuild=PKGBUILD.replace("sha256sums_aarch64=()\n", ""),
         says="one empty sha256sums_aarch64=() to fill; saw 0"),
    dict(case="a sums array already filled",
         version="1.0.0", sums=SUMS, folder="demo-bin",
         pkgbuild=PKGBUILD.replace("sha256sums_x86_64=()",
                                   "sha256sums_x86_64=('SKIP')"),
         says="one empty sha256sums_x86_64=() to fill; saw 0"),
    dict(case="two empty sums arrays of one name",
         version="1.0.0", sums=SUMS, folder="demo-bin",
         pkgbuild=PKGBUILD + "sha256sums_x86_64=()\n",
         says="one empty sha256sums_x86_64=() to fill; saw 2"),
    dict(case="a folder named not as its package",
         version="1.0.0", sums=SUMS, pkgbuild=PKGBUILD, folder="demo",
         says="arch/demo/PKGBUILD: expected the package demo, as its folder"
              " is named; saw the package demo-bin"),
]


@pytest.mark.parametrize("row", REFUSALS, ids=[r["case"] for r in REFUSALS])
def test_refuses_naming_the_pkgbuild(row):
    with pytest.raises(cilib.Failure) as failure:
        aur.filled(row["pkgbuild"], row["folder"], cilib.srcinfo(SRCINFO),
                   release(row["version"], row["sums"]))
    assert failure.value.row == f"arch/{row['folder']}/PKGBUILD"
    assert row["says"] in str(failure.value)


def test_refuses_a_package_without_source():
    info = "pkgbase = demo\n\tpkgver = 1.0.0\n\npkgname = demo\n"
    with pytest.raises(cilib.Failure, match="expected a source; saw none"):
        aur.filled("sha256sums=()\n", "demo", cilib.srcinfo(info), release())


def test_release_reads_buildinfo_and_sha256sums(tmp_path):
    (tmp_path / "BUILDINFO").write_text(
        "Source: demo\nVersion: 2.1.0\nHost-Build-Tools: these\n cmake\n")
    (tmp_path / "SHA256SUMS").write_text(f"{'d' * 64}  demo-2.1.0.tar.gz\n")
    files = aur.release(tmp_path)
    assert (files.version, files.sums) == (
        "2.1.0", {"demo-2.1.0.tar.gz": "d" * 64})
    (tmp_path / "SHA256SUMS").unlink()
    with pytest.raises(cilib.Failure, match="a SHA256SUMS in"):
        aur.release(tmp_path)


@pytest.mark.skipif(not shutil.which("makepkg"), reason="makepkg is missing")
def test_writes_the_aur_files_with_makepkg(tmp_path, monkeypatch, capsys):
    arch = tmp_path / "arch"
    (arch / "demo-bin").mkdir(parents=True)
    (arch / "demo-bin" / "PKGBUILD").write_text(
        "url=https://example.invalid/releases/download/v$pkgver\n"
        + PKGBUILD + "package() { :; }\n")
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "BUILDINFO").write_text("Version: 1.0.0\n")
    (packages / "SHA256SUMS").write_text(
        "".join(f"{sum}  {file}\n" for file, sum in SUMS.items()))
    monkeypatch.setattr(aur, "ARCH", arch)
    assert aur.main([str(packages), str(tmp_path / "out")]) is None
    written = (tmp_path / "out" / "demo-bin" / ".SRCINFO").read_text()
    base = cilib.srcinfo(written)[0]
    assert base["sha256sums_x86_64"] == ["a" * 64]
    assert base["sha256sums_aarch64"] == ["b" * 64]
    assert "demo-bin 1.0.0-1, 2 sums from" in capsys.readouterr().out
    (packages / "BUILDINFO").write_text("Version: 1.0.1\n")
    with pytest.raises(cilib.Failure, match="pkgver 1.0.1"):
        aur.main([str(packages), str(tmp_path / "again")])
