"""Tests of .ci/check-facts: a copy of the files it reads, committed in a
repository of its own, with one fact drifted at a time; and the workflows
rewritten by yaml, whose layout must change no verdict."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml
from conftest import CI, cilib, load_program

TOP = CI.parent
facts = load_program(".ci/check-facts")

# What check-facts reads: the homes and the copies of the facts.
READ = ["CMakeLists.txt", "README.md", "HACKING.md", "RELEASING.md",
        "CHANGELOG.md", "rpm/fiveline-greeter.spec", "debian/changelog",
        "debian/control", "arch/*/PKGBUILD", "*/main.cpp",
        "tests/expected_writes.txt", "man/*.1", "Formula/*.rb",
        ".ci/stages.toml", ".ci/install-zig", ".ci/check-key-clock",
        ".ci/make-repositories", ".github/workflows/*.yml", "keys/*.asc",
        "SECURITY.md", "cmake/aarch64-apple-macos.cmake"]
# The tree's own values, which the rows edit away from.
TREE = facts.Tree(TOP)
VERSION = TREE.version[0]
KEY = Path(sorted((TOP / "keys").glob("*.asc"))[0]).stem
LLVM, ZIG = TREE.llvm, TREE.zig
MACOS = cilib.macos_target()
OLDEST_MACOS = MACOS.removesuffix(".0")


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    top = tmp_path_factory.mktemp("pristine")
    for pattern in READ:
        for path in TOP.glob(pattern):
            copy = top / path.relative_to(TOP)
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(path, copy)
    # The home of the suites, whatever it is written in.
    (top / ".ci" / "debian-root").symlink_to(CI / "debian-root")
    # Every tree a test edits is a copy of this one: it drifts nowhere.
    copy = tmp_path_factory.mktemp("pristine-checked") / "tree"
    shutil.copytree(top, copy, symlinks=True)
    assert drifts(copy) == [], "the fixture drifts before any edit"
    return top


@pytest.fixture
def tree(pristine, tmp_path):
    top = tmp_path / "tree"
    shutil.copytree(pristine, top, symlinks=True)
    return top


def commit(top):
    """TOP's files, as a repository's committed ones."""
    subprocess.run(["git", "init", "-q", str(top)], check=True)
    subprocess.run(["git", "-C", str(top), "add", "-A"], check=True)


def drifts(top):
    commit(top)
    return [(drift.where, drift.message) for drift in facts.drifts(top)[1]]


def edit(top, file, old, new):
    """OLD replaced by NEW, once, in FILE (OLD "" appends NEW as a line);
    the line it was on."""
    path = top / file
    text = path.read_text()
    if not old:
        path.write_text(text + new + "\n")
        return text.count("\n") + 1
    assert old in text, f"{old!r} is not in {file}: the row reached nothing"
    path.write_text(text.replace(old, new, 1))
    return text[:text.index(old)].count("\n") + 1


def line_of(top, file, text):
    lines = (top / file).read_text().splitlines()
    return next(n for n, line in enumerate(lines, 1) if text in line)


# Each row: a drift in words, the edit (FILE, OLD, NEW: NEW None removes
# FILE, or renames it to OLD where OLD is a path), and the drifts it must
# be named by: (WHERE, words of the message). WHERE "@" is FILE at the
# edited line; "FILE@TEXT", FILE at the line holding TEXT.
DRIFTS = [
    ("another oldest macOS in the install table", "README.md",
     f"| Homebrew | macOS {OLDEST_MACOS} or later |",
     "| Homebrew | macOS 9 or later |",
     [("@", "says macOS 9 or later, but the programs are built for macOS "
            f"{MACOS} and later (cmake/aarch64-apple-macos.cmake)")]),
    ("a fingerprint in SECURITY.md changed by a digit", "SECURITY.md",
     "E6A6 08AC", "E6A6 08AD",
     [("@", "names the key E6A608ADF368A1A6CA84CD0395615736D7702B20, which "
            "neither keys/ nor keys/retired/ holds"),
      ("SECURITY.md", f"does not name the key of keys/{KEY}.asc")]),
    ("a way to install without a row", "README.md",
     "| [Debian and Ubuntu with apt](#debian-and-ubuntu-with-apt) |",
     "| apt |",
     [("README.md@<!-- guide: apt -->", "the guide apt is a way to install "
       "with no row in the install table")]),
    ("a row whose guide is gone", "README.md", "](#from-source) |",
     "](#from-sources) |",
     [("@", "links to #from-sources, which is no heading with a guide"),
      ("README.md@<!-- guide: from-source -->", "the guide from-source is "
       "a way to install with no row")]),
    ("a way to install under a heading of its own, with no row", "README.md",
     "<!-- guide: from-source -->",
     "### Another way\n\n<!-- guide: from-source -->",
     [("README.md@](#from-source) |", "links to #from-source, which is no "
       "heading with a guide"),
      ("README.md@<!-- guide: from-source -->", "the guide from-source is "
       "a way to install with no row")]),
    ("the version changed in README", "README.md", f"version={VERSION}",
     "version=0.0.9", [("@", "the install guides' version is 0.0.9, but "
                        f"CMakeLists.txt:2 says {VERSION}")]),
    ("the version changed in a PKGBUILD",
     "arch/fiveline-greeter-bin/PKGBUILD", f"pkgver={VERSION}",
     "pkgver=0.9", [("@", "the PKGBUILD's pkgver is 0.9")]),
    ("the version changed in debian/changelog", "debian/changelog",
     f"({VERSION}-1)", "(0.0.9-1)",
     [("@", "debian/changelog's top entry is 0.0.9")]),
    ("a program missing its page", "man/greeter.1", None, None,
     [("man/", "has nothing for greeter, of PROGRAMS")]),
    ("a program missing its main.cpp", "greeter/main.cpp", None, None,
     [("greeter/main.cpp", "is missing, for greeter of PROGRAMS")]),
    ("rows of a program that PROGRAMS lacks", "tests/expected_writes.txt", "",
     "other 41 0A", [("@", "names other, which PROGRAMS"),
                     ("Formula/fiveline-greeter.rb", 'the test checks '
                      'nothing of other, of tests/expected_writes.txt: add '
                      'assert_equal "A\\n"')]),
    ("the formula expecting other bytes", "Formula/fiveline-greeter.rb",
     "Hello, World!", "Hello, world!",
     [("@", 'expects greeter to write "Hello, world!\\n", but '
            'tests/expected_writes.txt says "Hello, World!\\n"')]),
    ("the formula checking a program by another command",
     "Formula/fiveline-greeter.rb", '"#{bin}/greeter"',
     '"#{bin}/greeter --help"',
     [("@", "an assert_equal that check-facts cannot read"),
      ("Formula/fiveline-greeter.rb", "the test checks nothing of greeter")]),
    ("the formula expecting no text", "Formula/fiveline-greeter.rb",
     '"Hello, World!\\n", shell_output', "14, shell_output",
     [("@", "an assert_equal that check-facts cannot read"),
      ("Formula/fiveline-greeter.rb", "the test checks nothing of greeter")]),
    ("a description not naming a program", "debian/control",
     "greeter writes Hello", "The other writes Hello",
     [("debian/control", "the long Description of fiveline-greeter does "
                         "not name greeter")]),
    ("a SEE ALSO not naming the other program", "man/fiveline.1",
     ".Xr greeter 1", ".Xr fiveline-greeter 1",
     [("man/fiveline.1", "SEE ALSO does not name greeter")]),
    ("the placeholder left in CHANGELOG.md", "CHANGELOG.md", "The first "
     "release.", "What changed, for users.",
     [("@", 'holds the placeholder "What changed, for users."')]),
    ("a stage shown that the table lacks", "HACKING.md", "",
     "Run `.ci/stage nosuch` first.",
     [("@", "shows the stage nosuch, which .ci/stages.toml lacks")]),
    ("an image of another suite", "README.md", "",
     "docker run debian:bullseye",
     [("@", "names the image debian:bullseye, but the suite that builds is "
            "bookworm")]),
    ("a workflow's image of another suite",
     ".github/workflows/repositories.yml", "container: debian:bookworm",
     "container: debian:bullseye", [("@", "names the image debian:bullseye")]),
    ("a Debian that is not a suite", "README.md", "",
     "Debian 11 users too.", [("@", "names Debian 11, which "
                                    ".ci/debian-root suites lacks")]),
    ("the oldest suite misnamed", "README.md", "Debian 12 or later",
     "Debian 13 or later", [("@", "but the oldest suite of "
                                  ".ci/debian-root suites is Debian 12")]),
    ("another LLVM release", "HACKING.md", "",
     f"Links with ld64.lld-{int(LLVM) - 1}.",
     [("@", f"names ld64.lld-{int(LLVM) - 1}, but the LLVM release is "
            f"{LLVM}")]),
    ("the Zig version written Zig 0.1", "README.md", "",
     "Built with Zig 0.1.", [("@", "names Zig 0.1, but .ci/install-zig "
                                   f"installs Zig {ZIG}")]),
    ("a GitHub repository of another owner", "README.md", "",
     "See https://github.com/someone/fiveline-greeter too",
     [("@", "names the repository someone/fiveline-greeter, but "
            "CMakeLists.txt's HOMEPAGE_URL")]),
    ("gh's --repo of another", "RELEASING.md", "",
     "gh release view --repo someone/else", [("@", "names the repository "
                                                   "someone/else")]),
    ("the README's site elsewhere", "README.md",
     "site=https://fiveline-greeter.github.io/fiveline-greeter",
     "site=https://example.github.io/fiveline-greeter",
     [("@", "the repositories' site is https://example.github.io/")]),
    ("the release package's site elsewhere", "rpm/fiveline-greeter.spec",
     "%global site https://fiveline-greeter.github.io/",
     "%global site https://example.github.io/",
     [("@", "the release package's site is https://example.github.io/")]),
    ("the keys= line naming another key", "README.md", f'keys="{KEY}"',
     'keys="0123456789ABCDEF0123456789ABCDEF01234567"',
     [("@", f"names the keys 0123456789ABCDEF0123456789ABCDEF01234567, but "
            f"keys/ holds {KEY}")]),
    ("a key file not named by its fingerprint", f"keys/{KEY}.asc",
     f"keys/{'0' * 40}.asc", None,
     [(f"keys/{'0' * 40}.asc", f"holds the key(s) {KEY}, not the one its "
                               "name gives")]),
    ("a key clock of another horizon", "HACKING.md", "",
     "No key expires within 100 days.",
     [("@", "says \"expires within 100 days\", but .ci/check-key-clock's "
            "horizon is 365 days")]),
    ("21 days changed in README", "README.md",
     "not republished for 21 days", "not republished for 14 days",
     [("@", "says apt's Release is valid for 14 days, but "
            ".ci/make-repositories:")]),
    ("another day than the cron's", "HACKING.md", "",
     "The site is made every Friday.",
     [("@", "says every Friday, but .github/workflows/repositories.yml:")]),
    ("a margin that valid_days does not leave",
     ".github/workflows/repositories.yml", '-lt 7 ]', '-lt 8 ]',
     [(".ci/make-repositories@valid_days = ", "valid_days=21 leaves 7 days "
       "after two missed weekly runs, less than the margin of "
       ".github/workflows/repositories.yml")]),
    ("the release workflow no longer attaching its files",
     ".github/workflows/release.yml", '\\\n            -- "${paths[@]}"',
     "", [(".github/workflows/release.yml", "does not attach the files")]),
    ("the release workflow listing its files itself",
     ".github/workflows/release.yml", "source/.ci/release-assets packages",
     "ls packages", [(".github/workflows/release.yml", "does not take the "
                      "files to release from .ci/release-assets")]),
    ("the release workflow attaching another step's list",
     ".github/workflows/release.yml",
     "PATHS: ${{ steps.assets.outputs.paths }}",
     "PATHS: ${{ steps.other.outputs.paths }}",
     [(".github/workflows/release.yml@mapfile -t paths", 'attaches '
       '"${paths[@]}", but not as read from the files that '
       '.ci/release-assets lists')]),
    ("the release workflow attesting a pattern",
     ".github/workflows/release.yml",
     "subject-path: ${{ steps.assets.outputs.paths }}",
     "subject-path: packages/*",
     [(".github/workflows/release.yml", "does not attest the files"),
      ("@", "names release files by a pattern of its own")]),
]


@pytest.mark.parametrize("name, file, old, new, expected", DRIFTS,
                         ids=[row[0] for row in DRIFTS])
def test_a_drift_is_named_with_its_file(tree, name, file, old, new,
                                        expected):
    if new is None:
        if old:
            (tree / file).rename(tree / old)
        else:
            (tree / file).unlink()
        at = None
    else:
        at = f"{file}:{edit(tree, file, old, new)}"
    wanted = []
    for where, words in expected:
        if where == "@":
            where = at
        elif "@" in where:
            path, _, text = where.partition("@")
            where = f"{path}:{line_of(tree, path, text)}"
        wanted.append((where, words))
    found = drifts(tree)
    assert len(found) == len(wanted), found
    for (where, message), (want_where, words) in zip(found, wanted):
        assert where == want_where, found
        assert words in message, found


def test_the_real_tree_passes():
    result = subprocess.run([str(CI / "check-facts")], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert "agree everywhere" in result.stdout


def test_every_drift_is_reported_and_fails(tree):
    edit(tree, "README.md", f"version={VERSION}", "version=0.0.9")
    edit(tree, "HACKING.md", "", "Built with Zig 0.1.")
    commit(tree)
    result = subprocess.run([str(CI / "check-facts")], capture_output=True,
                            text=True, env={**os.environ,
                                            "CHECK_FACTS_TOP": str(tree)})
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0].startswith("check-facts: README.md:")
    assert lines[1].startswith("check-facts: HACKING.md:")
    assert "saw 2 drift(s)" in lines[2], result.stderr


def test_valid_days_changed_at_home(tree):
    at = edit(tree, ".ci/make-repositories", "valid_days = 21",
              "valid_days = 9")
    home = f".ci/make-repositories:{at}"
    margin = line_of(tree, ".github/workflows/repositories.yml", "-lt 7")
    found = drifts(tree)
    assert [where.split(":")[0] for where, _ in found] == [
        "README.md", "CHANGELOG.md", ".ci/make-repositories"], found
    for where, message in found[:2]:
        assert message == ("says apt's Release is valid for 21 days, but "
                           f"{home} says 9")
    assert found[2] == (home, "valid_days=9 leaves -5 days after two missed "
                        "weekly runs, less than the margin of "
                        f".github/workflows/repositories.yml:{margin} "
                        "(7 days)")


# The workflows as yaml writes them again: no comments, the key on kept
# (quoted, as yaml writes it), in each style.
LAYOUTS = {
    "block, sorted": dict(default_flow_style=False, sort_keys=True),
    "flow": dict(default_flow_style=True, sort_keys=False),
    "block, folded narrow": dict(default_flow_style=False, width=24),
}


def rewrite(top, layout, change=None):
    """Each workflow of TOP loaded and written again in LAYOUT, after
    CHANGE(file, workflow) where given."""
    for path in sorted((top / ".github" / "workflows").glob("*.yml")):
        workflow = yaml.safe_load(path.read_text())
        workflow = {"on" if key is True else key: value
                    for key, value in workflow.items()}
        if change:
            change(path.name, workflow)
        text = yaml.safe_dump(workflow, **LAYOUTS[layout])
        path.write_text(text)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_rewritten_workflows_pass(tree, layout):
    rewrite(tree, layout)
    release = (tree / ".github/workflows/release.yml").read_text()
    assert "'on':" in release
    assert drifts(tree) == []


def _step(workflow, job, words):
    steps = workflow["jobs"][job]["steps"]
    return next(index for index, step in enumerate(steps)
                if words in str(step))


def drop_attach(name, workflow):
    if name == "release.yml":
        del workflow["jobs"]["release"]["steps"][
            _step(workflow, "release", "gh release create")]


def drop_release_job(name, workflow):
    if name == "release.yml":
        del workflow["jobs"]["release"]


def other_image(name, workflow):
    if name == "repositories.yml":
        workflow["jobs"]["publish"]["container"] = "debian:bullseye"


def other_day(name, workflow):
    if name == "repositories.yml":
        workflow["on"]["schedule"][0]["cron"] = "17 5 * * 2"


def near_horizon(name, workflow):
    if name == "repositories.yml":
        workflow["jobs"]["key-clock"]["steps"][-1]["run"] += (
            "\necho 'Fails loudly where a signing key expires within 100 "
            "days'\n")


@pytest.mark.parametrize("change, named", [
    (drop_attach, [("release.yml", "does not attach the files")]),
    (drop_release_job, [
        ("release.yml", "does not take the files to release from "
                        ".ci/release-assets"),
        ("release.yml", "does not attest the files"),
        ("release.yml", "does not attach the files")]),
    (other_image, [("repositories.yml", "names the image debian:bullseye")]),
    (other_day, [("RELEASING.md", "says every Monday, but "
                                  ".github/workflows/repositories.yml:")]),
    (near_horizon, [("repositories.yml", 'says "expires within 100 days"')]),
], ids=lambda value: getattr(value, "__name__", ""))
@pytest.mark.parametrize("layout", LAYOUTS)
def test_rewritten_workflows_drift_named(tree, layout, change, named):
    rewrite(tree, layout, change)
    found = drifts(tree)
    assert len(found) == len(named), found
    for (where, message), (file, words) in zip(found, named):
        assert where.split(":")[0].endswith(file), found
        assert words in message, found
