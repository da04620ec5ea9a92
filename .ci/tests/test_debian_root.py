"""debian-root without a root made: the arguments it refuses before it
makes anything, the suites it lists, the cache key of a package set (the
names that the shell version gave the same sets, so that trees sharing
build/roots/ share their roots), and the build dependencies it reads from
a debian/control file."""

import pytest

from conftest import load_program

root = load_program(".ci/debian-root")

CONTROL = """\
# The source package, then a binary one: only the first is read.
Source: example
Maintainer: Someone <someone@example.invalid>
Build-Depends: debhelper-compat (= 13),
 cmake (>= 3.25),
# a comment between continuation lines
 libgtest-dev <!nocheck>,
 g++-12 [amd64] | clang:native
Build-Depends-Indep: mandoc

Package: example
Architecture: any
Depends: ${misc:Depends}
Description: example
 Build-Depends: not-a-build-dependency
"""


@pytest.fixture
def control(tmp_path):
    path = tmp_path / "control"
    path.write_text(CONTROL)
    return path


@pytest.fixture
def nothing_made(monkeypatch):
    """Any root or tarball made fails the test: a refusal makes none."""
    def made(*args, **kwargs):
        raise AssertionError("a root was made for refused arguments")
    monkeypatch.setattr(root, "make_base", made)
    monkeypatch.setattr(root, "make_root", made)


REFUSALS = [
    ("an unknown option", ["--bogus", "x"], "usage: see the head"),
    ("an option without its value", ["--include", "curl", "--suite"],
     "usage: see the head"),
    ("an unknown suite", ["--suite", "sid"],
     "debian-root: sid is not a supported suite: bookworm trixie"),
    ("an unknown suite for base", ["base", "sid"],
     "sid is not a supported suite"),
    ("base with two suites", ["base", "bookworm", "trixie"],
     "usage: see the head"),
    ("suites with an argument", ["suites", "bookworm"],
     "usage: see the head"),
    ("a package name a shell would split", ["--include", "curl,a b"],
     "'a b' is not a package's name"),
    ("a package name with a quote", ["--include", "x'y"],
     "is not a package's name"),
    ("an architecture with a space", ["--arch", "arm64 amd64"],
     "is not an architecture"),
    ("profiles without --build-dep", ["--profiles", "nocheck"],
     "--profiles names the build profiles of --build-dep"),
    ("a missing control file", ["--build-dep", "/nonexistent/control"],
     "/nonexistent/control: no such file"),
    ("a missing --in", ["--in", "/nonexistent/dir"], "no such file"),
]


@pytest.mark.parametrize("name, argv, message", REFUSALS,
                         ids=[row[0] for row in REFUSALS])
def test_refuses_before_making_anything(name, argv, message, nothing_made,
                                        capsys):
    assert root.main(argv) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("text, message", [
    ("Package: example\nArchitecture: any\n", "no Source paragraph first"),
    ("Source: example\nMaintainer: Someone <s@example.invalid>\n",
     "names no build dependency"),
], ids=["no Source paragraph", "no build dependency"])
def test_refuses_a_control_file_it_cannot_build_from(
        tmp_path, text, message, nothing_made, capsys):
    path = tmp_path / "control"
    path.write_text(text)
    assert root.main(["--build-dep", str(path)]) == 2
    assert message in capsys.readouterr().err


def test_suites_oldest_first_and_the_suite_that_builds(capsys):
    assert root.main(["suites"]) == 0
    assert capsys.readouterr().out == "12 bookworm\n13 trixie\n"
    assert root.main(["suite"]) == 0
    assert capsys.readouterr().out == "bookworm\n"


def test_options_taken(control, tmp_path):
    request = root.parse(["--suite", "trixie", "--arch", "arm64",
                          "--include", "libc6-dev:arm64,build-essential",
                          "--build-dep", str(control),
                          "--profiles", "cross,nocheck",
                          "--out", str(tmp_path / "out"),
                          "--keep", str(tmp_path / "kept")])
    assert (request.suite, request.arch, request.profiles) == (
        "trixie", "arm64", "cross,nocheck")
    assert request.packages == ("build-essential", "libc6-dev:arm64")
    assert request.control == control
    assert request.target == str(tmp_path / "kept")
    assert root.parse([]).target == "/dev/null"


def key(listed, arch="", control=None, profiles="", control_bytes=b""):
    packages = root.package_set(listed)
    prepare = root.prepare_steps(arch, packages, control, profiles)
    return root.packages_tarball("bookworm", arch, prepare,
                                 control_bytes).name


# Each name as the shell version of debian-root gave it, for the same set:
# sha256 of the steps' line and of the control file, its first 16 digits.
KEYS = [
    ("one package", "curl", "bookworm-packages-ae595131ee4d1cb2.tar"),
    ("two, sorted", "curl,sudo", "bookworm-packages-41800a8c448f63ca.tar"),
    ("two, in another order", "sudo,curl",
     "bookworm-packages-41800a8c448f63ca.tar"),
    ("twice over, with empty names", ",sudo,curl,,sudo,",
     "bookworm-packages-41800a8c448f63ca.tar"),
]


@pytest.mark.parametrize("name, listed, tarball", KEYS,
                         ids=[row[0] for row in KEYS])
def test_one_set_one_tarball_however_listed(name, listed, tarball):
    assert key(listed) == tarball


def test_the_key_holds_the_architecture_the_control_file_and_profiles():
    control = "Source: x\nBuild-Depends: cmake\n".encode()
    cross = key("build-essential", "arm64", "control", "cross,nocheck",
                control)
    assert cross == "bookworm-arm64-packages-590340482930d13d.tar"
    others = {key("build-essential", "arm64", "control", "nocheck", control),
              key("build-essential", "arm64", "control", "cross,nocheck",
                  control + b"\n"),
              key("build-essential", "armhf", "control", "cross,nocheck",
                  control),
              key("build-essential", "", "control", "cross,nocheck",
                  control)}
    assert cross not in others and len(others) == 4


def test_no_packages_no_steps():
    assert root.prepare_steps("", root.package_set(",,"), None, "") == "true"


def test_build_dependencies_read_from_the_source_paragraph(control):
    assert root.build_dependencies(control) == [
        "debhelper-compat", "cmake", "libgtest-dev", "g++-12", "clang",
        "mandoc"]
