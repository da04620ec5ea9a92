"""check-release-steps' refusals of bump-version, on a small tree: each row
of its table, with RELEASING.md's step as written, refuses with the row's
message and changes nothing; and a step that runs, says another thing, or
changes a file (as a script, or only once pasted) fails the row."""

import re
import subprocess

import cilib
import pytest

from conftest import load_program

steps = load_program(".ci/check-release-steps")

MAINTAINER = "Some Body <some@body.invalid>"


def tree(path, version="0.0.1"):
    """A git tree with what bump-version reads before it writes: the
    version in CMakeLists.txt, the Maintainer in debian/control."""
    (path / "debian").mkdir(parents=True)
    (path / "debian" / "control").write_text(
        f"Source: example\nMaintainer: {MAINTAINER}\n\n"
        "Package: example\nArchitecture: any\n")
    (path / "CMakeLists.txt").write_text(
        f"project(example VERSION {version} LANGUAGES CXX)\n")
    subprocess.run(["git", "init", "-q", str(path)], check=True)
    return path


def drill(tmp_path, step=None, version="0.0.1"):
    """A Drill of a fresh tree, with bump-version as RELEASING.md has it,
    or STEP in its place."""
    work = tmp_path / "work"
    work.mkdir()
    clone = tree(tmp_path / "clone", version)
    control = tmp_path / "control"
    control.write_bytes((clone / "debian" / "control").read_bytes())
    made = steps.Drill(work, clone, control)
    if step is not None:
        (work / "bump-version").write_text(step)
        made.steps["bump-version"] = work / "bump-version"
    return made


def the_step_version():
    return re.search(r"^version=(.*)$", cilib.guide("bump-version"),
                     re.M).group(1)


def values(made):
    return {"version": the_step_version(), "name": made.name,
            "address": made.address, "maintainer": made.maintainer}


@pytest.mark.parametrize("refusal", steps.REFUSALS,
                         ids=[row.what for row in steps.REFUSALS])
def test_each_row_refused_by_the_step_as_written(tmp_path, refusal, capsys):
    made = drill(tmp_path, version=the_step_version() if refusal.after
                 else "0.0.1")
    assert (made.name, made.address) == ("Some Body", "some@body.invalid")
    made.refusals(refusal.after, values(made))
    out = capsys.readouterr().out
    shown = [line for line in out.splitlines() if line.startswith("refused ")]
    # Every row of its kind ran, this one among them, and said its message.
    assert len(shown) == sum(row.after == refusal.after
                             for row in steps.REFUSALS)
    assert refusal.message.format(**values(made)) in out
    # The Maintainer of no name was put back.
    assert MAINTAINER in (made.clone / "debian" / "control").read_text()


MESSAGE = "CMakeLists.txt names {version} already"
FAULTS = [
    ("the step ran", "true\n", "it ran"),
    ("another message", "echo 'something else' >&2\nfalse\n",
     "another message"),
    ("a file changed, then the refusal",
     "echo x >>CMakeLists.txt\necho 'CMakeLists.txt names 9 already' >&2\n"
     "false\n", "files changed"),
    # A shell that the step is pasted into goes on after the failed
    # command, where a script stops.
    ("a file changed once pasted",
     "echo 'CMakeLists.txt names 9 already' >&2\nfalse\ntouch new-file\n"
     "false\n",
     "files changed"),
]


@pytest.mark.parametrize("name, step, seen", FAULTS,
                         ids=[row[0] for row in FAULTS])
def test_a_step_that_does_not_refuse_as_the_row_says_fails(
        tmp_path, name, step, seen):
    made = drill(tmp_path, step)
    row = steps.Refusal("a second time", MESSAGE)
    with pytest.raises(cilib.Failure) as failure:
        made.refuses(row, {"version": "9"})
    assert seen in failure.value.seen
    if name == "a file changed once pasted":
        assert "pasted" in failure.value.row


@pytest.mark.parametrize("status, output, fault", [
    (0, "CMakeLists.txt names 9 already", "exit status 0: it ran"),
    (1, "CMakeLists.txt names 8 already", "exit status 1, but another"),
    (1, "x\nCMakeLists.txt names 9 already: step 1 ran\n", None),
], ids=["ran", "another message", "refused"])
def test_refused(status, output, fault):
    seen = steps.refused(status, output, MESSAGE.format(version=9))
    assert (seen is None) == (fault is None)
    assert fault is None or seen.startswith(fault)


def test_the_maintainer_read_by_deb822(tmp_path):
    control = tmp_path / "control"
    control.write_text("# a comment\nSource: x\nMaintainer: A B <a@b.invalid>"
                       "\n\nPackage: x\nMaintainer: Not Me <n@m.invalid>\n")
    assert cilib.maintainer(control)[1:] == ("A B", "a@b.invalid")
    control.write_text("Source: x\nMaintainer: a@b.invalid\n")
    assert cilib.maintainer(control) == ("a@b.invalid", "", "a@b.invalid")


def test_a_row_changes_one_variable_the_other_left_as_maintainers(tmp_path):
    made = drill(tmp_path, 'echo "with ${DEBFULLNAME-unset}/'
                 '${DEBEMAIL-unset}" >&2\nfalse\n')
    made.refuses(steps.Refusal("with another DEBFULLNAME",
                               "with Someone Else/some@body.invalid",
                               env={"DEBFULLNAME": "Someone Else"}), {})
    made.refuses(steps.Refusal("with DEBEMAIL unset", "with Some Body/unset",
                               env={"DEBEMAIL": None}), {})
