#!/usr/bin/env python3
"""Checks that the example command (scripts/run-example.sh) installs and builds only what the
examples need.

The build: every file the target lumox_programs is made from, read from the build tree's ninja
graph, is a program, a library or a source of src/ and apps/; none is a test, benchmark or fuzz
program, and every program of apps/ is among them. The install: the package lists the example
command installs (scripts/install-deps.sh examples) hold no browser, packet dissector, fuzzing
compiler or test library, and every program the examples' run.sh start comes from them.

Usage: check_example_build.py <source root> <build dir>
"""
import os
import re
import subprocess
import sys

ROOT, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
failures = []



def ninja(*args):
    return subprocess.run(["ninja", "-C", BUILD, "-t", *args], check=True, capture_output=True, text=True).stdout


# What the target depends on directly (the programs), and every file they are made from.
direct = [line.strip() for line in ninja("query", "lumox_programs").splitlines() if line.startswith("    ")]
inputs = direct + ninja("inputs", *direct).split()
for path in inputs:
    # Build outputs are named from the build tree, sources from the source tree.
    if not os.path.isabs(path):
        rel = path
    elif os.path.commonpath([path, BUILD]) == BUILD:
        rel = os.path.relpath(path, BUILD)
    else:
        rel = os.path.relpath(path, ROOT)
    if re.match(r"(tests|bench|fuzz)/", rel) or "fuzz-sanitized" in rel or "gtest" in rel or "benchmark" in rel:
        failures.append("lumox_programs is made from " + rel)
programs = []
for app in sorted(os.listdir(os.path.join(ROOT, "apps"))):
    cmake = os.path.join(ROOT, "apps", app, "CMakeLists.txt")
    if os.path.exists(cmake):
        programs += re.findall(r"lumox_program\((\S+)", open(cmake).read())
made = {os.path.basename(p) for p in inputs}
for name in programs + ["libmmsprov.so"]:
    if name not in made:
        failures.append("lumox_programs does not build " + name)
if not programs:
    failures.append("no program found under apps/")


def packages(name):
    text = open(os.path.join(ROOT, "scripts", "deps", name)).read()
    return set(re.sub(r"#.*", "", text).split())


example_set = packages("build.apt") | packages("examples.apt")
for heavy in ("chromium", "tshark", "clang", "libclang-rt-dev", "libgtest-dev", "libbenchmark-dev", "npm"):
    if heavy in example_set:
        failures.append("the example command installs " + heavy)
# What the run.sh start besides the build's own programs, and the Debian package that has it.
needs = {"socat": "socat", "pymodbus": "python3-pymodbus", "openssl": "openssl", "python3": "python3"}
runs = ""
for example in sorted(os.listdir(os.path.join(ROOT, "examples"))):
    script = os.path.join(ROOT, "examples", example, "run.sh")
    if os.path.exists(script):
        runs += open(script).read()
runs += open(os.path.join(ROOT, "examples", "run-dir.sh")).read()
peers = os.path.join(ROOT, "tests", "modbus", "peers", "field_device.py")
runs += open(peers).read()
for word, package in needs.items():
    if re.search(r"\b" + word + r"\b", runs) and package not in example_set:
        failures.append("the examples run " + word + " but the example command does not install " + package)

for line in failures:
    print(line)
sys.exit(1 if failures else 0)
