"""The scheduler of .ci/run (which CI runs as `bash .ci/run`): continuous
integration from a clean clone, and the one local entry to all of it. It
installs what the stages need where it is missing (.ci/install-tools),
then runs every stage of .ci/stages.toml that this machine can run (a
Mac's are left to ci.yml), side by side, and prints each stage's wall time
and CPU time at the end.

  .ci/run [--jobs N]   runs them, at most N at once (by default, four for
                       each core this process may use, and at least eight:
                       much of a stage's time is spent waiting on roots,
                       emulators and downloads)
  .ci/run --dry-run    prints what it would run, and in what order, and
                       runs nothing

A stage starts once what it takes is made: the stages that take the release
files wait for the stage that makes them, which starts first; the others
start at once, those that others wait on first, then in the table's order.
A stage that fails fails the run; the stages that take what it makes do not
run. Each stage's output is shown once it ends.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stages  # noqa: E402


def order(table):
    """The stages that run here, those that others wait on first, each
    with the stage whose making it waits for (None: none)."""
    here = [s for s in table.stages if table.runs_here(s)]

    def waiting(stage):
        return sum(1 for s in here if s.takes and s.takes == stage.makes)
    ranked = sorted(here, key=lambda s: -waiting(s))
    return [(s, table.maker(s.takes) if s.takes else None) for s in ranked]


def dry_run(table):
    planned = order(table)
    print("== would run, at once:")
    for stage, after in planned:
        if after is None:
            print(f"   {stage.name}")
    for maker in [s for s, _ in planned if s.makes]:
        takers = [s.name for s, after in planned if after == maker]
        if takers:
            print(f"== once {maker.name} has made {maker.makes}:")
            for name in takers:
                print(f"   {name}")
    left = [s for s in table.stages if not table.runs_here(s)]
    if left:
        print("== not here (ci.yml runs them):")
        for stage in left:
            why = ("needs a Mac" if stage.machine == "mac" else
                   f"takes {stage.takes}, which a Mac makes")
            print(f"   {stage.name}: {why}")


def cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def run_all(table, jobs, logs):
    pending = order(table)
    running = {}  # pid: (stage, process, log, start)
    results = {}  # name: (status, wall, cpu)
    made = set()
    failed = set()
    while pending or running:
        for entry in list(pending):
            stage, after = entry
            if after is not None and after.name in failed:
                pending.remove(entry)
                results[stage.name] = (None, 0, 0)
                print(f"== {stage.name}: not run, since {after.name} "
                      "failed", flush=True)
                continue
            if len(running) >= jobs:
                break
            if after is None or after.makes in made:
                pending.remove(entry)
                log = open(logs / f"{stage.name}.log", "w+")
                process = subprocess.Popen(
                    [str(stages.TOP / ".ci" / "stage"), stage.name],
                    stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT, cwd=stages.TOP)
                running[process.pid] = (stage, process, log, time.time())
        if not running:
            # Nothing runs, and nothing waiting can start: what they wait
            # for is made by no stage left.
            for stage, after in pending:
                results[stage.name] = (None, 0, 0)
                print(f"== {stage.name}: not run, since nothing made "
                      f"{stage.takes}", flush=True)
            break
        pid, status, usage = os.wait4(-1, 0)
        if pid not in running:
            continue
        stage, process, log, start = running.pop(pid)
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.time() - start
        cpu = usage.ru_utime + usage.ru_stime
        results[stage.name] = (process.returncode, wall, cpu)
        log.seek(0)
        verdict = ("passed" if process.returncode == 0 else
                   f"FAILED (exit {process.returncode})")
        print(f"== stage {stage.name}: {verdict}, {wall:.0f} s, "
              f"CPU {cpu:.0f} s", flush=True)
        sys.stdout.write(log.read())
        sys.stdout.flush()
        log.close()
        if process.returncode == 0:
            if stage.makes:
                made.add(stage.makes)
        else:
            failed.add(stage.name)
    return results


def main(argv):
    jobs = max(8, 4 * cores())
    dry = False
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--dry-run":
            dry = True
        elif arg == "--jobs" and args and args[0].isdigit():
            jobs = max(1, int(args.pop(0)))
        else:
            print("usage: .ci/run [--dry-run] [--jobs N]", file=sys.stderr)
            return 2
    try:
        table = stages.load()
    except stages.TableError as error:
        print(f"run: {error}", file=sys.stderr)
        return 2
    if dry:
        dry_run(table)
        return 0
    start = time.time()
    subprocess.run([str(stages.TOP / ".ci" / "install-tools")], check=True,
                   stdin=subprocess.DEVNULL)
    installed = time.time() - start
    with tempfile.TemporaryDirectory() as logs:
        results = run_all(table, jobs, Path(logs))
    print("== wall time of each stage")
    print(f"{'install-tools':<24} {installed:4.0f} s")
    for name, (status, wall, cpu) in results.items():
        if status is None:
            print(f"{name:<24} not run")
        else:
            print(f"{name:<24} {wall:4.0f} s, CPU {cpu:5.0f} s"
                  f"{'' if status == 0 else '  FAILED'}")
    print(f"{'total':<24} {time.time() - start:4.0f} s")
    if any(status != 0 for status, _, _ in results.values()):
        print("== some checks failed", file=sys.stderr)
        return 1
    print("== all checks passed")
    return 0


if __name__ == "__main__":
    # A reader that goes away ends the listing, as it would a Unix tool's.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
