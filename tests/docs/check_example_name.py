#!/usr/bin/env python3
"""Checks that the example command told a name that is no example says so, lists the examples and
ends with exit code 2 before it installs or builds anything.

Usage: check_example_name.py <source root>
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1])
examples = sorted(d for d in os.listdir(os.path.join(ROOT, "examples"))
                  if os.access(os.path.join(ROOT, "examples", d, "run.sh"), os.X_OK))
failures = []
# A PATH with dirname alone: were the script to go on to its install or build step, it would fail
# there with another message and code.
bin_dir = tempfile.mkdtemp()
os.symlink(shutil.which("dirname"), os.path.join(bin_dir, "dirname"))
for name in ("basik", "../scripts", "basic/"):
    run = subprocess.run(["/bin/bash", os.path.join(ROOT, "scripts", "run-example.sh"), name],
                         capture_output=True, text=True, env={"PATH": bin_dir}, timeout=30)
    said = run.stdout + run.stderr
    if run.returncode != 2:
        failures.append(f"'{name}': exit code {run.returncode}, not 2: {said.strip()}")
    if f"there is no example '{name}'" not in said:
        failures.append(f"'{name}': the message does not say there is no such example: {said.strip()}")
    listed = sorted(line.strip() for line in said.splitlines() if line.startswith("  "))
    if listed != examples:
        failures.append(f"'{name}': lists {listed}, not the examples {examples}")
shutil.rmtree(bin_dir)
for line in failures:
    print(line)
sys.exit(1 if failures else 0)
