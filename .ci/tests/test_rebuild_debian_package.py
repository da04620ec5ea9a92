"""rebuild-debian-package's comparison of a rebuild with the shipped build,
on small fixtures: the tools' versions read from a .buildinfo by deb822,
their differences in diff's order, and the paths of two unpacked trees
that differ."""

import os

import pytest

from conftest import load_program

rebuild = load_program(".ci/rebuild-debian-package")

BUILDINFO = """\
Format: 1.0
Source: example
Binary: example
Installed-Build-Depends:
 binutils (= 2.40-2),
 cmake (= 3.25.1-1),
 cmake-data (= 3.25.1-1),
 debhelper (= 13.11.4),
 dpkg-dev (= 1.21.23),
 g++-12 (= 12.2.0-14),
 gcc-12 (= 12.2.0-14),
 gcc-12-base (= 12.2.0-14),
 libdebhelper-perl (= 13.11.4)
Environment:
 DEB_BUILD_OPTIONS="noautodbgsym parallel=8"
"""


def test_tools_read_from_the_installed_build_depends(tmp_path):
    path = tmp_path / "example.buildinfo"
    path.write_text(BUILDINFO)
    assert rebuild.tools(path) == [
        "cmake 3.25.1-1", "debhelper 13.11.4", "dpkg-dev 1.21.23",
        "g++-12 12.2.0-14", "gcc-12 12.2.0-14"]


def test_the_build_options_read_from_the_environment(tmp_path):
    path = tmp_path / "example.buildinfo"
    path.write_text(BUILDINFO)
    assert rebuild.build_options(path) == (
        "DEB_BUILD_OPTIONS=noautodbgsym parallel=8")
    path.write_text(BUILDINFO.replace(" DEB_BUILD_OPTIONS", " OTHER"))
    with pytest.raises(rebuild.cilib.Failure):
        rebuild.build_options(path)


@pytest.mark.parametrize("shipped, rebuilt, lines", [
    (["cmake 1", "gcc-12 1"], ["cmake 1", "gcc-12 1"], []),
    (["cmake 1", "gcc-12 1"], ["cmake 2", "gcc-12 1"],
     ["shipped: cmake 1", "rebuilt: cmake 2"]),
    (["cmake 1", "g++-12 1", "gcc-12 1"], ["cmake 1", "g++-14 2", "gcc-14 2"],
     ["shipped: g++-12 1", "shipped: gcc-12 1", "rebuilt: g++-14 2",
      "rebuilt: gcc-14 2"]),
], ids=["the same", "one changed", "the compilers replaced"])
def test_differing_tools_in_diffs_order(shipped, rebuilt, lines):
    assert rebuild.differing(shipped, rebuilt) == lines


def test_changed_paths_of_two_trees(tmp_path):
    trees = [tmp_path / "a", tmp_path / "b"]
    for tree, program, page in zip(trees, (b"one", b"two"), (b"p", b"p")):
        (tree / "usr" / "bin").mkdir(parents=True)
        (tree / "usr" / "bin" / "greeter").write_bytes(program)
        (tree / "usr" / "bin" / "fiveline").write_bytes(page)
    (trees[0] / "shipped-only").write_text("x")
    (trees[1] / "rebuilt-only").write_text("x")
    # Links to other files of the same bytes: the links differ.
    os.symlink("fiveline", trees[0] / "usr" / "bin" / "link")
    (trees[1] / "usr" / "bin" / "other").write_bytes(b"p")
    os.symlink("other", trees[1] / "usr" / "bin" / "link")
    assert rebuild.changed_paths(*trees) == [
        "rebuilt-only (rebuilt only)", "shipped-only (shipped only)",
        "usr/bin/greeter", "usr/bin/link", "usr/bin/other (rebuilt only)"]
    assert rebuild.changed_paths(trees[0], trees[0]) == []
