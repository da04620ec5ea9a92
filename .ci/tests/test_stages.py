"""The table of stages' reader, on small tables: what it refuses, saying
why, and what it makes of a table it takes (the suites' rows, the tools,
the plan's groups, the order .ci/run starts them in, the workflow's
check)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

CI = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CI))
import scheduler  # noqa: E402
import stages  # noqa: E402

SUITES = ["bookworm", "trixie"]
# Each package shown installed by sh, which every machine has: .ci/run,
# run on these tables, installs nothing.
TOOLS = """
[tools.build]
cmake = "sh"
[tools.roots]
mmdebstrap = "sh"
[brew.build]
cmake = "sh"
"""
MAKER = """
[[stage]]
name = "release-files"
description = "makes them"
run = "true"
machine = "privileged"
makes = "release-files"
makes_path = "build/packages"
tools = ["roots"]
"""


def table(tmp_path, rows, tools=TOOLS, suites=SUITES, maker_last=False):
    path = tmp_path / "stages.toml"
    path.write_text(tools + (rows + MAKER if maker_last else MAKER + rows))
    return stages.load(path, suites)


def row(name, **fields):
    fields.setdefault("description", f"checks {name}")
    fields.setdefault("run", "true")
    fields.setdefault("machine", "container")
    lines = [f'name = "{name}"']
    for key, value in fields.items():
        if isinstance(value, list):
            value = "[" + ", ".join(f'"{v}"' for v in value) + "]"
        else:
            value = f'"{value}"'
        lines.append(f"{key} = {value}")
    return "\n[[stage]]\n" + "\n".join(lines) + "\n"


@pytest.mark.parametrize("rows, says", [
    (row("lint") + row("lint"), "stage lint: named twice"),
    (row("lint", tools=["nosuch"]),
     "stage lint: tools group 'nosuch' is not in [tools]: build, roots"),
    (row("on-mac", machine="mac", tools=["roots"]),
     "stage on-mac: tools group 'roots' is not in [brew]: build"),
    (row("check-{suite}", suites="some"),
     "suites 'some' is none of every, later"),
    (row("check-{suite}"), "a row with suites has {suite} in its name"),
    (row("check", suites="every"), "a row with suites has {suite} in its"),
    (row("check", machine="vm"), "machine 'vm' is none of container"),
    (row("check", takes="apple-build"),
     "stage check: takes 'apple-build', which no row makes"),
    (row("check", run="run {input}"),
     "stage check: its run names {input} but it takes nothing"),
    (row("check", colour="red"), "unknown keys ['colour']"),
    (row("Check"), "a name is lower-case words joined by hyphens"),
    (row("a", takes="b-out", makes="a-out", makes_path="a")
     + row("b", takes="a-out", makes="b-out", makes_path="b"),
     "is made from what it makes"),
    (row("other", makes="release-files", makes_path="x"),
     "release-files is made by release-files already"),
])
def test_refuses_a_table_that_breaks_a_rule(tmp_path, rows, says):
    with pytest.raises(stages.TableError) as refusal:
        table(tmp_path, rows)
    assert says in str(refusal.value)


def test_refuses_rows_for_no_suite(tmp_path):
    with pytest.raises(stages.TableError, match="no Debian suite"):
        table(tmp_path, row("check"), suites=[])


def test_refuses_a_file_that_is_not_toml(tmp_path):
    path = tmp_path / "stages.toml"
    path.write_text("[[stage]\n")
    with pytest.raises(stages.TableError, match="is not TOML"):
        stages.load(path, SUITES)


def test_expands_the_suites_rows(tmp_path):
    expanded = table(tmp_path, row("guides-{suite}", suites="every",
                                   run="check {suite}")
                     + row("rebuild-{suite}", suites="later"))
    names = [s.name for s in expanded.stages]
    assert names == ["release-files", "guides-bookworm", "guides-trixie",
                     "rebuild-trixie"]
    assert expanded.stage("guides-trixie").run == "check trixie"


def test_a_taker_installs_its_makers_tools_too(tmp_path):
    loaded = table(tmp_path, row("check", takes="release-files",
                                 tools=["build"])
                   + row("lint", tools=["build"]))
    assert list(loaded.packages(loaded.stage("check"))) == ["cmake",
                                                            "mmdebstrap"]
    assert list(loaded.packages(loaded.stage("lint"))) == ["cmake"]


def test_the_plan_groups_stages_by_machine_and_what_they_take(tmp_path):
    loaded = table(tmp_path, row("lint")
                   + row("check", takes="release-files",
                         machine="privileged", run="check {input}")
                   + row("mac", machine="mac", takes="release-files",
                         makes="apple-build", makes_path="build/mac")
                   + row("emulated", takes="apple-build"))
    groups = loaded.plan()["groups"]
    assert sorted(groups) == ["container", "container-with-apple-build",
                              "mac-with-release-files",
                              "privileged-with-release-files",
                              "release-files"]
    assert groups["container-with-apple-build"] == [{
        "stage": "emulated", "takes": "apple-build",
        "takes_path": "build/mac", "makes": "", "makes_path": ""}]
    assert not loaded.runs_here(loaded.stage("emulated"))
    assert loaded.runs_here(loaded.stage("check"))


def test_run_starts_what_others_wait_on_first(tmp_path):
    loaded = table(tmp_path, row("lint")
                   + row("check", takes="release-files")
                   + row("mac", machine="mac"), maker_last=True)
    order = [(s.name, after.name if after else None)
             for s, after in scheduler.order(loaded)]
    assert order == [("release-files", None), ("lint", None),
                     ("check", "release-files")]


WORKFLOW = """
jobs:
  release-files:
    steps: [{run: .ci/stage release-files}]
  in-container:
    strategy:
      matrix:
        include: ${{ fromJSON(needs.plan.outputs.plan).groups['container'] }}
    steps: [{run: '.ci/stage "${{ matrix.stage }}"'}]
"""


def test_the_workflow_has_a_job_for_each_group_and_names_no_stage(tmp_path):
    loaded = table(tmp_path, row("lint"))
    assert stages.check_workflow(loaded, WORKFLOW) == []
    left_out = table(tmp_path, row("lint")
                     + row("check", machine="privileged"))
    assert stages.check_workflow(left_out, WORKFLOW) == [
        "no job's matrix is the group privileged (expected a matrix of "
        "...groups['privileged'])"]
    named = WORKFLOW + "  lint:\n    steps: [{run: .ci/stage lint}]\n"
    assert stages.check_workflow(loaded, named) == [
        "jobs: the key lint is a stage's name",
        "jobs.lint.steps[0].run: names the stage lint: '.ci/stage lint'"]


def run_table(tmp_path, rows, *args):
    """.ci/run on a table of its own, in the tree, with what it prints."""
    path = tmp_path / "stages.toml"
    path.write_text(TOOLS + MAKER + rows)
    env = dict(os.environ, CI_STAGES_TABLE=str(path))
    return subprocess.run([str(CI / "run"), *args], env=env, text=True,
                          capture_output=True, stdin=subprocess.DEVNULL)


def test_run_starts_a_taker_once_its_input_is_made(tmp_path):
    made = tmp_path / "made"
    rows = (row("slow-maker", run=f"sleep 1; mkdir {made}; touch {made}/it",
                makes="thing", makes_path=str(made))
            + row("taker", takes="thing", run="test -f {input}/it")
            + row("nothing"))
    ran = run_table(tmp_path, rows)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    out = ran.stdout
    assert out.index("== stage slow-maker: passed") < out.index(
        "== stage taker: passed")
    assert "== all checks passed" in out


def test_run_fails_and_skips_the_takers_of_what_failed(tmp_path):
    rows = (row("broken-maker", run="exit 3", makes="thing",
                makes_path=str(tmp_path / "never"))
            + row("taker", takes="thing"))
    ran = run_table(tmp_path, rows)
    assert ran.returncode == 1
    assert "== stage broken-maker: FAILED (exit 3)" in ran.stdout
    assert "== taker: not run, since broken-maker failed" in ran.stdout
    assert "some checks failed" in ran.stderr


def test_run_dry_run_runs_nothing(tmp_path):
    flag = tmp_path / "ran"
    ran = run_table(tmp_path, row("marker", run=f"touch {flag}"),
                    "--dry-run")
    assert ran.returncode == 0 and "   marker" in ran.stdout
    assert not flag.exists()
