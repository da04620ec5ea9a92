"""Tests of .ci/check-install-guides and of what it shares in cilib: the
root's listing and what a removal left behind, the installed programs
judged (on PATH, their bytes, their manual pages), the release
package's .repo, on small roots made here; the root's own commands
(chroot) are stood in for by what the root holds."""

import os
import subprocess
import textwrap

import pytest

import cilib
from conftest import load_program

guides = load_program(".ci/check-install-guides")


def test_load_names_reads_values_as_the_shell_does(tmp_path):
    (tmp_path / "project.env").write_text(textwrap.dedent("""\
        # a comment
        NAME='demo'
        PROGRAMS='one two'
        SITE='https://example.invalid/x' # the site, it's said
        EMPTY='' # nothing
        """))
    names = cilib.load_names(tmp_path)
    assert (names["NAME"], names["PROGRAMS"], names["SITE"],
            names["EMPTY"]) == ("demo", ["one", "two"],
                                "https://example.invalid/x", "")


def make_tree(top, paths):
    for path in paths:
        target = top / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if path.endswith("/"):
            target.mkdir(exist_ok=True)
        else:
            target.write_text(path)


def test_root_files_lists_all_but_the_pruned_paths(tmp_path):
    make_tree(tmp_path, ["usr/bin/demo", "var/cache/apt/x", "var/cached",
                         "var/lib/dpkg/status", "etc/", "tmp/scratch"])
    os.symlink("/nonexistent", tmp_path / "etc" / "link")
    listed = cilib.root_files(tmp_path, "var/cache", "var/lib/dpkg", "tmp")
    assert listed == sorted([
        ".", "./etc", "./etc/link", "./usr", "./usr/bin", "./usr/bin/demo",
        "./var", "./var/cached", "./var/lib"])
    # find's own listing, as the shell's root_files printed it.
    found = subprocess.run(
        ["find", ".", "-xdev", "(", "-path", "./var/cache", "-o", "-path",
         "./var/lib/dpkg", "-o", "-path", "./tmp", ")", "-prune", "-o",
         "-print"], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert listed == sorted(found.stdout.split())


@pytest.mark.skipif(not os.path.ismount("/dev/pts"),
                    reason="/dev/pts is no mount point here")
def test_root_files_does_not_descend_into_a_mount():
    listed = cilib.root_files("/dev", "shm")
    assert "./pts" in listed
    assert not [path for path in listed if path.startswith("./pts/")]


@pytest.mark.parametrize("after, says", [
    (["./usr", "./usr/bin", "./usr/bin/demo", "./etc/demo.conf"],
     "left behind: ./etc/demo.conf"),
    (["./usr"], "taken: ./usr/bin"),
])
def test_same_files_names_what_a_removal_left_or_took(after, says):
    before = ["./usr", "./usr/bin", "./usr/bin/demo"]
    cilib.same_files("removing demo", before, list(before))
    with pytest.raises(cilib.Failure) as failure:
        cilib.same_files("removing demo", before, after)
    assert failure.value.row == "removing demo"
    assert says in failure.value.output.splitlines()


PROGRAMS = ["one", "two"]


@pytest.fixture
def installed(tmp_path, monkeypatch):
    """A root where a guide installed both programs and their pages into
    /usr/bin and /usr/share/man/man1, the built programs beside it, and
    the root's commands answered from what it holds."""
    root, tests = tmp_path / "root", tmp_path / "tests"
    for program in PROGRAMS:
        make_tree(root, [f"usr/bin/{program}",
                         f"usr/share/man/man1/{program}.1"])
        make_tree(tests, [f"usr/bin/{program}"])
        (tests / "bin").mkdir(exist_ok=True)
        os.replace(tests / "usr" / "bin" / program, tests / "bin" / program)

    def inside(top, script, **options):
        program = script.removeprefix("command -v ")
        for bindir in ("/usr/local/bin", "/usr/bin"):
            if (top / bindir.lstrip("/") / program).is_file():
                return subprocess.CompletedProcess(
                    script, 0, f"{bindir}/{program}\n", "")
        return subprocess.CompletedProcess(script, 1, "", "")

    def output_bytes(command, **options):
        if command[0] == "chroot":
            found = inside(root, f"command -v {command[-1]}").stdout.strip()
            return (root / found.lstrip("/")).read_bytes()
        return open(command[0], "rb").read()

    monkeypatch.setattr(cilib, "inside", inside)
    monkeypatch.setattr(cilib, "output_bytes", output_bytes)
    monkeypatch.setattr(guides, "TESTS", tests)
    blackboxed = []
    monkeypatch.setattr(guides.Check, "blackbox",
                        lambda self, bindir, words: blackboxed.append(bindir))
    check = guides.Check(tmp_path, "bookworm", tmp_path,
                         {"NAME": "demo", "PROGRAMS": PROGRAMS})
    return check, root, blackboxed


def remove(path):
    path.unlink()


def gzip_page(path):
    os.replace(path, path.with_suffix(".1.gz"))


def move_to_local(path):
    target = path.parents[1] / "local" / "bin" / path.name
    target.parent.mkdir(parents=True)
    os.replace(path, target)


def change_bytes(path):
    path.write_text("other bytes")


CHECKED = [
    dict(case="every program and page in place", file=None, fault=None,
         says=None),
    dict(case="a page compressed, as man reads it", file="page",
         fault=gzip_page, says=None),
    dict(case="a manual page missing", file="page", fault=remove,
         says="two, installed by the guide deb (bookworm): expected its "
              "manual page in /usr/share/man/man1; saw no two.1 nor two.1.gz"),
    dict(case="a program missing", file="program", fault=remove,
         says="two, installed by the guide deb (bookworm): expected on PATH;"
              " saw not on PATH"),
    dict(case="a program elsewhere on PATH", file="program",
         fault=move_to_local,
         says="expected /usr/bin/two on PATH; saw /usr/local/bin/two"),
    dict(case="a program writing other bytes", file="program",
         fault=change_bytes,
         says="expected the bytes that the built two writes; saw other"),
]


@pytest.mark.parametrize("row", CHECKED, ids=[r["case"] for r in CHECKED])
def test_check_installed_names_the_program_and_its_fault(installed, row,
                                                         capsys):
    check, root, blackboxed = installed
    if row["fault"]:
        row["fault"]({"page": root / "usr/share/man/man1/two.1",
                      "program": root / "usr/bin/two"}[row["file"]])
    guide = guides.GUIDES[0]
    assert (guide.name, guide.bindir) == ("deb", "/usr/bin")
    if row["says"] is None:
        check.check_installed(root, guide)
        listed = capsys.readouterr().out.splitlines()
        assert [line.split()[-1] for line in listed] == ["/usr/bin/one",
                                                         "/usr/bin/two"]
        assert blackboxed == [root / "usr" / "bin"]
        return
    with pytest.raises(cilib.Failure) as failure:
        check.check_installed(root, guide)
    assert row["says"] in str(failure.value)
    assert not blackboxed


REPO = """\
[demo]
name=demo
baseurl=https://example.invalid/site/rpm
gpgcheck=1
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-demo
"""
REPOS = [
    dict(case="as the package writes it", text=REPO, says=None),
    dict(case="another layout: spaces, comments, another order",
         text="# the repository\n[demo]\ngpgkey = file:///etc/pki/rpm-gpg/"
              "RPM-GPG-KEY-demo\nbaseurl = https://example.invalid/site/rpm"
              "\n", says=None),
    dict(case="another site", text=REPO.replace("site/rpm", "other/rpm"),
         says="expected baseurl=https://example.invalid/site/rpm"),
    dict(case="no key named", text=REPO.replace("gpgkey", "#gpgkey"),
         says="expected gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-demo"),
]


@pytest.mark.parametrize("row", REPOS, ids=[r["case"] for r in REPOS])
def test_repo_file_names_the_site_and_the_keys(tmp_path, row):
    repo = tmp_path / "demo.repo"
    repo.write_text(row["text"])
    check = guides.Check(tmp_path, "trixie", tmp_path,
                         {"NAME": "demo",
                          "SITE": "https://example.invalid/site"})
    if row["says"] is None:
        check.repo_file(repo, "demo-release")
        return
    with pytest.raises(cilib.Failure) as failure:
        check.repo_file(repo, "demo-release")
    assert failure.value.row == "demo-release"
    assert row["says"] in str(failure.value)
