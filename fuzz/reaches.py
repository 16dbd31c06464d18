#!/usr/bin/env python3
"""Whether each fuzz program reaches what docs/fuzzing.md's table says it reaches.

For every row of the table ("| `fuzz_<name>` | where it enters | what it reaches | ..."), the
functions that the third column names in backticks (`Name`, `Class::Name`, `A`/`B`; not the file
names, the wildcards and the plain words) are looked for while the program of the sanitized tree
replays its seeds and kept crash inputs, as fuzz/replay.sh does: each must be entered at least
once. The replay runs under gdb, a breakpoint on each function (every overload and scope whose
name ends so), each breakpoint given up at its first hit; a function inlined away would still be
entered here, since that tree is compiled unoptimised.

usage: reaches.py <source-dir> <sanitized-build-dir> [program...]
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

FUNCTION = re.compile(r"^(?:[A-Za-z_][A-Za-z0-9_]*::)*[A-Za-z_][A-Za-z0-9_]*$")


def table(doc):
    rows = {}
    for line in doc.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not re.fullmatch(r"`fuzz_[a-z0-9_]+`", cells[0]):
            continue
        names, scope = [], ""
        for quoted, joined, after in re.findall(r"`([^`]+)`(/?)(?=(\S{0,2}))", cells[2]):
            name = quoted.strip()
            # "`A::Set`/`Clear`" names A::Clear; "`Class`'s ..." names a class, no function.
            if scope and not "::" in name:
                name = scope + name
            scope = name[:name.rindex("::") + 2] if joined and "::" in name else ""
            if after.startswith("'s") or not FUNCTION.match(name) or not re.search(r"[A-Z]", name):
                continue
            if name not in names:
                names.append(name)
        rows[cells[0].strip("`")] = names
    return rows


def inputs(source, name):
    files = []
    for folder in (source / "fuzz" / "corpus" / name, source / "fuzz" / "regressions" / name):
        if folder.is_dir():
            files += sorted(str(f) for f in folder.rglob("*") if f.is_file() and not f.name.startswith("."))
    return files


def hits(program, files, names):
    """The hit count of each name's breakpoint over one replay of the files."""
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as script:
        script.write("set breakpoint pending on\nset pagination off\nset confirm off\n")
        script.write("handle SIGPIPE nostop noprint pass\nhandle SIGUSR1 nostop noprint pass\n")
        for number, name in enumerate(names, 1):
            script.write(f"break {name}\ncommands {number}\nsilent\ndisable {number}\ncontinue\nend\n")
        script.write("run\ninfo breakpoints\nkill\n")
        path = script.name
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0", UBSAN_OPTIONS="print_stacktrace=1")
    try:
        out = subprocess.run(["gdb", "-batch", "-nx", "-x", path, "--args", program, "-timeout=25",
                              "-rss_limit_mb=2048"] + files,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                             timeout=240).stdout
    finally:
        os.unlink(path)
    counts, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^(\d+)\s+breakpoint\s", line)
        if m:
            current = int(m.group(1))
            counts[current] = 0
            continue
        m = re.match(r"^\s+breakpoint already hit (\d+) time", line)
        if m and current is not None:
            counts[current] = int(m.group(1))
    return [counts.get(i + 1, 0) for i in range(len(names))], out


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, tree = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    wanted = set(sys.argv[3:])
    rows = table((source / "docs" / "fuzzing.md").read_text())
    if not rows:
        print("docs/fuzzing.md has no table of programs and what they reach")
        return 1
    faults = []
    for program, names in sorted(rows.items()):
        if wanted and program not in wanted:
            continue
        binary = tree / "fuzz" / program
        files = inputs(source, program[len("fuzz_"):])
        if not names:
            print(f"{program}: its row names no function")
            continue
        if not binary.exists() or not files:
            faults.append(f"{program}: no program at {binary} or no inputs")
            continue
        counts, out = hits(str(binary), files, names)
        missed = [n for n, c in zip(names, counts) if c == 0]
        print(f"{program}: {len(files)} inputs; " + ", ".join(f"{n} {'reached' if c else 'NOT reached'}"
                                                               for n, c in zip(names, counts)))
        if missed:
            faults.append(f"{program} does not reach {', '.join(missed)} over its {len(files)} inputs")
            if not any(counts):
                faults.append(out[-3000:])
    if faults:
        print("\n".join(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
