#!/usr/bin/env python3
"""The processes that tests of this tree left behind, and their end.

A test makes its directories as <tmp>/lumox-test-<pid>-<hex>, <pid> the test program's process.
A process whose command line names such a directory of a test program that has ended, and that
names this source or build tree, is a leftover of this tree: a unit, a field device, a provider
daemon or a line of a test that ended without ending it (a failed test, an interrupted run). The
processes of a test still running, and those of other trees, are not touched.

usage: leftovers.py <source-dir> <build-dir> [--check SECONDS]
  Without --check: ends every leftover (SIGTERM, SIGKILL after 5 s), names them, exits 0.
  With --check: waits up to SECONDS for the leftovers to end by themselves (a run's watcher ends
  its daemons within a second of the run); those still there are named, ended, and the exit code
  is 1.
"""
import os
import re
import signal
import sys
import time

TEST_DIR = re.compile(r"/lumox-test-(\d+)-[0-9a-f]+")


def read(path, mode="rb"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def ancestors():
    """This process and those above it: never ended here."""
    mine, pid = set(), os.getpid()
    while pid > 1 and pid not in mine:
        mine.add(pid)
        stat = read(f"/proc/{pid}/stat", "r")
        if stat is None:
            break
        pid = int(stat[stat.rindex(")") + 2:].split()[1])
    return mine


def test_program_runs(pid, build):
    """Whether the process is still a program of the build tree (a test that still runs)."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return False
    return exe.startswith(build + "/")


def leftovers(source, build):
    keep = ancestors()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in keep:
            continue
        raw = read(f"/proc/{name}/cmdline")
        if not raw:
            continue
        line = raw.replace(b"\0", b" ").decode("utf-8", "replace").strip()
        owners = {int(m.group(1)) for m in TEST_DIR.finditer(line)}
        if not owners or not (source + "/" in line or build + "/" in line):
            continue
        if any(test_program_runs(owner, build) for owner in owners):
            continue
        found[int(name)] = line
    return found


def end(found):
    for pid in found:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{pid}") for pid in found):
        time.sleep(0.1)
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def main():
    args = sys.argv[1:]
    check = None
    if "--check" in args:
        at = args.index("--check")
        check = float(args[at + 1])
        del args[at:at + 2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source, build = (os.path.realpath(a) for a in args)
    found = leftovers(source, build)
    if check is not None:
        deadline = time.monotonic() + check
        while found and time.monotonic() < deadline:
            time.sleep(0.2)
            found = leftovers(source, build)
    for pid, line in sorted(found.items()):
        print(f"left behind by a test that has ended: {pid} {line}")
    end(found)
    if check is not None and found:
        return 1
    print(f"{len(found)} processes of ended tests of this tree{' ended' if found else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
