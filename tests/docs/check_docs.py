#!/usr/bin/env python3
"""Checks that the README and the guides under docs/ name only what the code has.

Every name quoted in backticks that has the shape of something the code defines is looked up:
settings (dotted lower-case keys, also as --key=value), repository paths, example runs,
benchmark programs and benchmarks, fuzz programs, CMake options and environment variables,
program options and setup element names. A name that is not found fails the check, so a guide
cannot drift from what the programs accept. The README also stays short and links every guide.

Usage: check_docs.py <source root>
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
README_MAX_LINES = 200

CODE_DIRS = ["src", "apps"]
BUILD_DIRS = ["cmake", "scripts", "examples", "tests", "bench", "fuzz", ".ci", "CMakeLists.txt"]
CODE_EXT = (".cpp", ".h", ".hpp", ".c", ".py", ".sh", ".cmake", ".txt", ".xml", ".json", ".js", ".html", ".csv", ".apt")
FILE_EXT = re.compile(r"\.(xml|json|py|sh|cpp|h|hpp|md|csv|txt|bz2|so|pem|crt|key|cfg|conf|log|tar|xz|7z|sock|html|js|svg|db|gz)(\.[0-9]+)?$")
REPO_PREFIXES = ("src/", "apps/", "tests/", "bench/", "fuzz/", "examples/", "scripts/", "cmake/", "data/", "docs/", ".ci/")


def has_fuzz_program(name):
    # lumox_fuzz(name SOURCES ...), the sources on the same line or the next
    return re.search(r"lumox_fuzz\(" + re.escape(name) + r"\s", FUZZ_CMAKE) is not None


def read_tree(parts):
    texts = []
    for part in parts:
        path = os.path.join(ROOT, part)
        if os.path.isfile(path):
            texts.append(open(path, encoding="utf-8", errors="replace").read())
            continue
        for base, dirs, files in os.walk(path):
            dirs[:] = [d for d in dirs if d not in ("corpus", "regressions", "node_modules", "build")]
            for name in files:
                if name.endswith(CODE_EXT) or name == "run.sh":
                    with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
    return "\n".join(texts)


CODE = read_tree(CODE_DIRS)
BUILD = read_tree(BUILD_DIRS)
ALL = CODE + "\n" + BUILD
BENCH_CMAKE = read_tree(["bench"])
FUZZ_CMAKE = open(os.path.join(ROOT, "fuzz", "CMakeLists.txt"), encoding="utf-8").read()


def literal_in_code(text):
    return ('"' + text + '"') in CODE or ('"' + text) in CODE


def path_exists(token):
    # The part before a placeholder, a glob or an argument names something that must exist.
    head = re.split(r"[<*\s{]", token, maxsplit=1)[0].rstrip(":,.")
    if not head:
        return True
    full = os.path.join(ROOT, head)
    if os.path.exists(full):
        return True
    if token[len(head):len(head) + 1] in ("<", "*", "{"):
        directory, prefix = os.path.split(full)
        return os.path.isdir(directory) and any(n.startswith(prefix) for n in os.listdir(directory))
    return False


def check(token):
    """Returns None when the token is fine or not a name the code defines, else a reason."""
    t = token.strip()
    m = re.match(r"^(?:[A-Z_]+=\S+ )*scripts/run-example\.sh(?: ([a-z0-9-]+))?", t)
    if m:
        if m.group(1) and not os.path.isfile(os.path.join(ROOT, "examples", m.group(1), "run.sh")):
            return "no example " + m.group(1)
        return None
    if t.startswith(REPO_PREFIXES):
        return None if path_exists(t) else "no such path"
    m = re.match(r"^scripts/fuzz\.sh ([a-z0-9_]+)", t)
    if m and not has_fuzz_program(m.group(1)):
        return "no fuzz program " + m.group(1)
    m = re.match(r"^fuzz_([a-z0-9_]+)$", t)
    if m:
        return None if has_fuzz_program(m.group(1)) else "no fuzz program"
    m = re.match(r"^(bench_[a-z0-9_]+)$", t)
    if m:
        name = m.group(1)[len("bench_"):]
        if re.search(r"lumox_bench\(" + name + r"\s", BENCH_CMAKE):
            return None
        return "no benchmark program"
    m = re.match(r"^(BM_[A-Za-z0-9_]+)\*?$", t)
    if m:
        return None if m.group(1) in BENCH_CMAKE else "no benchmark"
    m = re.match(r"^-D(LUMOX_[A-Z0-9_]+)=", t)
    if m:
        return None if m.group(1) in BUILD else "no CMake option"
    m = re.match(r"^(LUMOX_[A-Z0-9_]+)(=.*)?$", t)
    if m:
        return None if m.group(1) in ALL else "no such variable"
    # A setting, alone, as --key=value or as key=value.
    m = re.match(r"^(?:--)?([a-z][a-z0-9_]*(?:[.-][a-z0-9_*]+)*\.[a-z0-9_*-]+)(=.*)?$", t)
    if m and not FILE_EXT.search(m.group(1)) and "." in m.group(1):
        key = m.group(1)
        if "*" in key:
            return None if literal_in_code(key.split("*")[0]) else "no setting like this"
        return None if literal_in_code(key) else "no such setting"
    m = re.match(r"^(--[a-z][a-zA-Z0-9-]+)(=.*)?$", t)
    if m:
        return None if m.group(1) in CODE or literal_in_code(m.group(1)[2:]) else "no such option"
    # Setup element and attribute names: a capitalised word the setup reader looks for.
    m = re.match(r"^<?([A-Z][A-Za-z0-9]+)[ >/]", t + " ")
    if m and re.match(r"^<?[A-Z][A-Za-z0-9]+(?:>|/>| [a-zA-Z]+=\"[^\"]*\"/?>)?", t):
        name = m.group(1)
        return None if (name in CODE or name in BUILD) else "no setup element " + name
    return None


def main():
    failures = []
    readme = os.path.join(ROOT, "README.md")
    docs_dir = os.path.join(ROOT, "docs")
    guides = sorted(n for n in os.listdir(docs_dir) if n.endswith(".md")) if os.path.isdir(docs_dir) else []
    readme_text = open(readme, encoding="utf-8").read()
    lines = readme_text.count("\n")
    if lines >= README_MAX_LINES:
        failures.append("README.md: %d lines, at most %d" % (lines, README_MAX_LINES - 1))
    for guide in guides:
        if "(docs/" + guide + ")" not in readme_text:
            failures.append("README.md: no link to docs/" + guide)
    for link in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", readme_text):
        if not link.startswith(("http://", "https://")) and not os.path.exists(os.path.join(ROOT, link)):
            failures.append("README.md: link to missing " + link)
    checked = 0
    for name in ["README.md"] + ["docs/" + g for g in guides]:
        text = open(os.path.join(ROOT, name), encoding="utf-8").read()
        for link in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text):
            if not link.startswith(("http://", "https://")):
                target = os.path.normpath(os.path.join(ROOT, os.path.dirname(name), link))
                if not os.path.exists(target):
                    failures.append("%s: link to missing %s" % (name, link))
        # Code blocks hold commands: each line that runs a script of the project is checked too.
        blocks = re.findall(r"```[a-z]*\n(.*?)```", text, flags=re.S)
        commands = [l.split("#")[0].strip() for b in blocks for l in b.splitlines()]
        inline = re.findall(r"`([^`\n]+)`", re.sub(r"```.*?```", "", text, flags=re.S))
        for token in inline + [c for c in commands if c]:
            checked += 1
            reason = check(token)
            if reason:
                failures.append("%s: `%s`: %s" % (name, token, reason))
    for failure in failures:
        print(failure)
    print("%d names checked in README.md and %d guides, %d not found" % (checked, len(guides), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
