"""The table of CI stages, .ci/stages.toml, read and checked once for every
runner: .ci/stage, .ci/run and .ci/install-tools, and ci.yml through
`.ci/stage --plan`.

A table that breaks a rule is refused whole, with a sentence that names the
row and says what was expected and what was found, before anything runs.
"""

import fnmatch
import json
import os
import re
import subprocess
import sys
import tomllib
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
# Another table, for the tests of the runners alone.
TABLE = Path(os.environ.get("CI_STAGES_TABLE", TOP / ".ci" / "stages.toml"))
MACHINES = ("container", "privileged", "mac")
SUITE_RULES = ("every", "later")
# What the release-files stage makes, which most rows take.
RELEASE_FILES = "release-files"
ROW_KEYS = {"name", "description", "run", "takes", "makes", "makes_path",
            "machine", "tools", "suites"}


class TableError(Exception):
    """The table breaks a rule: the message says which row and how."""


@dataclass(frozen=True)
class Stage:
    name: str
    description: str
    run: str
    machine: str
    takes: str = ""
    makes: str = ""
    makes_path: str = ""
    tools: tuple = ()
    suite: str = ""

    @property
    def group(self):
        """The GitHub job that runs it: its machine, and what it takes; the
        stage that makes the release files has a job of its own, which the
        others need."""
        if self.makes == RELEASE_FILES:
            return RELEASE_FILES
        return self.machine + (f"-with-{self.takes}" if self.takes else "")

    def command(self, input_dir=""):
        return self.run.replace("{input}", str(input_dir))


@dataclass
class Table:
    stages: list
    tools: dict
    brew: dict

    def stage(self, name):
        for stage in self.stages:
            if stage.name == name:
                return stage
        raise TableError(f"no stage {name}: the stages are "
                         f"{', '.join(s.name for s in self.stages)}")

    def maker(self, takes):
        """The stage that makes what TAKES names."""
        return next(s for s in self.stages if s.makes == takes)

    def packages(self, stage):
        """Every package that STAGE installs, with the command or file that
        shows each installed: its own groups', and, where it takes what
        another row makes, that row's too, since here it makes that first
        where it is missing."""
        groups = self.brew if stage.machine == "mac" else self.tools
        found = {}
        for group in stage.tools:
            found.update(groups[group])
        if stage.takes and stage.machine != "mac":
            maker = self.maker(stage.takes)
            if maker.machine != "mac":
                found.update(self.packages(maker))
        return dict(sorted(found.items()))

    def runs_here(self, stage):
        """Whether this machine can run STAGE: not a Mac's, nor one that
        takes what only a Mac makes."""
        if stage.machine == "mac":
            return False
        return not stage.takes or self.runs_here(self.maker(stage.takes))

    def plan(self):
        """The plan as ci.yml reads it: every stage, and for each group the
        matrix of its job: a row per stage, with where what it takes goes
        (the directory that its maker leaves it in) and what it makes."""
        groups = {}
        for stage in self.stages:
            takes_path = self.maker(stage.takes).makes_path \
                if stage.takes else ""
            groups.setdefault(stage.group, []).append({
                "stage": stage.name, "takes": stage.takes,
                "takes_path": takes_path, "makes": stage.makes,
                "makes_path": stage.makes_path})
        return {
            "stages": [{
                "name": s.name, "description": s.description,
                "takes": s.takes, "makes": s.makes,
                "makes_path": s.makes_path, "machine": s.machine,
                "group": s.group, "packages": sorted(self.packages(s)),
            } for s in self.stages],
            "groups": dict(sorted(groups.items())),
        }


def debian_suites():
    """The supported Debian suites, oldest first: .ci/debian-root's list."""
    listed = subprocess.run([str(TOP / ".ci" / "debian-root"), "suites"],
                            check=True, capture_output=True, text=True)
    return [line.split()[1] for line in listed.stdout.splitlines()]


def load(path=TABLE, suites=None):
    """The table at PATH, its rows expanded for SUITES (by default
    .ci/debian-root's), checked."""
    try:
        with open(path, "rb") as file:
            data = tomllib.load(file)
    except tomllib.TOMLDecodeError as error:
        raise TableError(f"{path} is not TOML: {error}") from error
    suites = debian_suites() if suites is None else list(suites)
    if not suites:
        raise TableError("no Debian suite to expand the rows for")
    tools = data.get("tools", {})
    brew = data.get("brew", {})
    rows = data.get("stage", [])
    if not rows:
        raise TableError(f"{path} has no [[stage]] row")
    stages = []
    for number, row in enumerate(rows, 1):
        stages.extend(_expand(row, number, suites))
    table = Table(stages, tools, brew)
    _check(table)
    return table


def _expand(row, number, suites):
    where = f"row {number} ({row.get('name', 'unnamed')})"
    unknown = set(row) - ROW_KEYS
    if unknown:
        raise TableError(f"{where}: unknown keys {sorted(unknown)}; "
                         f"a row has {sorted(ROW_KEYS)}")
    for key in ("name", "description", "run", "machine"):
        if not isinstance(row.get(key), str) or not row[key]:
            raise TableError(f"{where}: expected a {key}, found "
                             f"{row.get(key)!r}")
    if row["machine"] not in MACHINES:
        raise TableError(f"{where}: machine {row['machine']!r} is none of "
                         f"{', '.join(MACHINES)}")
    if not isinstance(row.get("tools", []), list):
        raise TableError(f"{where}: tools must be a list of groups")
    rule = row.get("suites", "")
    templated = "{suite}" in row["name"]
    if rule and rule not in SUITE_RULES:
        raise TableError(f"{where}: suites {rule!r} is none of "
                         f"{', '.join(SUITE_RULES)}")
    if bool(rule) != templated:
        raise TableError(f"{where}: a row with suites has {{suite}} in its "
                         f"name, and only such a row: found suites={rule!r} "
                         f"and name {row['name']!r}")
    chosen = [""]
    if rule == "every":
        chosen = suites
    elif rule == "later":
        chosen = suites[1:]
    expanded = []
    for suite in chosen:
        def fill(text, suite=suite):
            return text.replace("{suite}", suite)
        expanded.append(Stage(
            name=fill(row["name"]), description=fill(row["description"]),
            run=fill(row["run"]), machine=row["machine"],
            takes=row.get("takes", ""), makes=row.get("makes", ""),
            makes_path=row.get("makes_path", ""),
            tools=tuple(row.get("tools", [])), suite=suite))
    return expanded


NAME = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")


def _check(table):
    seen = set()
    for stage in table.stages:
        if not NAME.match(stage.name):
            raise TableError(f"stage {stage.name!r}: a name is lower-case "
                             "words joined by hyphens")
        if stage.name in seen:
            raise TableError(f"stage {stage.name}: named twice; a name is "
                             "one row's")
        seen.add(stage.name)
        groups = table.brew if stage.machine == "mac" else table.tools
        kind = "[brew]" if stage.machine == "mac" else "[tools]"
        for group in stage.tools:
            if group not in groups:
                raise TableError(f"stage {stage.name}: tools group "
                                 f"{group!r} is not in {kind}: "
                                 f"{', '.join(sorted(groups))}")
        if bool(stage.makes) != bool(stage.makes_path):
            raise TableError(f"stage {stage.name}: makes and makes_path go "
                             "together")
    made = {}
    for stage in table.stages:
        if stage.makes:
            if stage.makes in made:
                raise TableError(f"stage {stage.name}: {stage.makes} is "
                                 f"made by {made[stage.makes]} already")
            made[stage.makes] = stage.name
    if made.get(RELEASE_FILES, RELEASE_FILES) != RELEASE_FILES:
        raise TableError(f"stage {made[RELEASE_FILES]}: the release files "
                         f"are made by the stage {RELEASE_FILES} alone")
    for stage in table.stages:
        if stage.takes and stage.takes not in made:
            raise TableError(f"stage {stage.name}: takes {stage.takes!r}, "
                             "which no row makes")
        if stage.takes and made[stage.takes] == stage.name:
            raise TableError(f"stage {stage.name}: takes what it makes")
        if "{input}" in stage.run and not stage.takes:
            raise TableError(f"stage {stage.name}: its run names {{input}} "
                             "but it takes nothing")
    for stage in table.stages:
        chain, current = [stage.name], stage
        while current.takes:
            current = table.maker(current.takes)
            if current.name in chain:
                raise TableError(f"stage {stage.name}: what it takes is "
                                 f"made from what it makes: "
                                 f"{' -> '.join(chain + [current.name])}")
            chain.append(current.name)


def release_files_current(top=TOP):
    """Whether build/packages/ holds the release files of HEAD."""
    info = top / "build" / "packages" / "BUILDINFO"
    if not info.is_file():
        return False
    head = subprocess.run(["git", "-C", str(top), "rev-parse", "HEAD"],
                          check=True, capture_output=True,
                          text=True).stdout.strip()
    return f"Commit: {head}" in info.read_text().splitlines()


def environment():
    """The stages' environment: Ninja runs as many jobs as there are cores
    by itself; the builds that no preset configures (the formula's) use
    Make, which CMAKE_BUILD_PARALLEL_LEVEL spreads."""
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(len(
        os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
        else os.cpu_count()))
    return env


def check_workflow(table, text):
    """The faults of a workflow (ci.yml's text) against the table, as
    sentences: each group of the plan has a job whose matrix is that
    group's; and no stage's name is written in it (as a job, a step's id, a
    value, or an argument of .ci/stage), but the release files' stage's,
    whose job the others need."""
    # Only the lint stage reads a workflow: python3-yaml is its tool alone.
    import yaml
    workflow = yaml.safe_load(text)
    jobs = workflow.get("jobs", {})
    faults = []
    names = {s.name for s in table.stages} - {RELEASE_FILES}
    for group in sorted(table.plan()["groups"]):
        if group == RELEASE_FILES:
            if RELEASE_FILES not in jobs:
                faults.append(f"no job {RELEASE_FILES}, which makes the "
                              "release files for the others")
            continue
        wanted = f"groups['{group}']"
        if not any(wanted in json.dumps(job.get("strategy", {}))
                   for job in jobs.values()):
            faults.append(f"no job's matrix is the group {group} "
                          f"(expected a matrix of ...{wanted})")

    def walk(value, where):
        if isinstance(value, dict):
            for key, item in value.items():
                if key in names:
                    faults.append(f"{where}: the key {key} is a stage's "
                                  "name")
                walk(item, f"{where}.{key}")
        elif isinstance(value, list):
            for number, item in enumerate(value):
                walk(item, f"{where}[{number}]")
        elif isinstance(value, str):
            for name in sorted(names):
                argument = re.search(rf"\.ci/stage +{re.escape(name)}\b",
                                     value)
                if value.strip() == name or argument:
                    faults.append(f"{where}: names the stage {name}: "
                                  f"{value.strip()[:60]!r}")
    walk(jobs, "jobs")
    return faults


# Where a document shows a stage: as the argument of .ci/stage, or in code
# beside the word "stage" (the `NAME` stage, the stages `A` and `B`, stage
# `NAME`); a pattern such as `install-guides-*` names each stage it matches.
SHOWN = (re.compile(r"\.ci/stage +([a-z0-9][a-z0-9*-]*)"),
         re.compile(r"`([a-z0-9][a-z0-9*-]*)`(?=(?:,? (?:and|or) `[^`]+`)*"
                    r" stages?\b)"),
         re.compile(r"\bstages? `([a-z0-9][a-z0-9*-]*)`"))


def check_docs(table, paths):
    """The faults of documents that show a stage by a name that the table
    lacks, each as FILE:LINE and a sentence."""
    names = [s.name for s in table.stages]
    faults = []
    for path in paths:
        for number, line in enumerate(Path(path).read_text().splitlines(),
                                      1):
            for pattern in SHOWN:
                for shown in pattern.findall(line):
                    if not fnmatch.filter(names, shown):
                        faults.append(f"{path}:{number}: shows the stage "
                                      f"{shown}, which .ci/stages.toml "
                                      "lacks (.ci/stage --list)")
    return faults


def main(argv):
    """`packages [STAGE]`, for .ci/install-tools: a line for each package
    that STAGE installs (every stage's, without one): the manager that
    installs it (apt, or brew on a Mac), its name, and the command or file
    that shows it installed."""
    if argv[:1] == ["check-docs"]:
        faults = check_docs(load(), argv[1:])
        for fault in faults:
            print(fault, file=sys.stderr)
        return 1 if faults else 0
    if argv[:1] == ["check-workflow"] and len(argv) == 2:
        faults = check_workflow(load(), Path(argv[1]).read_text())
        for fault in faults:
            print(f"{argv[1]}: {fault}", file=sys.stderr)
        return 1 if faults else 0
    if not argv or argv[0] != "packages" or len(argv) > 2:
        print("usage: .ci/stages.py packages [STAGE] | check-workflow FILE"
              " | check-docs FILE...", file=sys.stderr)
        return 2
    try:
        table = load()
        chosen = [table.stage(argv[1])] if len(argv) == 2 else [
            s for s in table.stages if s.machine != "mac"]
    except TableError as error:
        print(f"install-tools: {error}", file=sys.stderr)
        return 2
    lines = set()
    for stage in chosen:
        manager = "brew" if stage.machine == "mac" else "apt"
        for package, probe in table.packages(stage).items():
            lines.add(f"{manager} {package} {probe}")
    print("\n".join(sorted(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
