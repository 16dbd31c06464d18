#!/usr/bin/env python3
"""The examples' default TCP ports: no two examples share one (so any two can run side by side),
the head of each run.sh names the defaults it sets, and the README's table of examples lists
each example's defaults."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
examples = root / "examples"
readme = (root / "README.md").read_text()
default = re.compile(r'\$\{(LUMOX_[A-Z_]*PORT):-(\d+)\}')

owners = {}
faults = []
for run in sorted(examples.glob("*/run.sh")):
    name = run.parent.name
    text = run.read_text()
    head = "".join(line for line in text.splitlines(True) if line.startswith("#"))
    ports = sorted({int(port) for _, port in default.findall(text)})
    for port in ports:
        owners.setdefault(port, []).append(name)
        if str(port) not in head:
            faults.append(f"examples/{name}/run.sh sets port {port} by default but its head does not name it")
    row = next((line for line in readme.splitlines() if line.startswith(f"| `{name}` |")), None)
    if row is not None:
        listed = {int(port) for port in re.findall(r'\b\d{4,5}\b', row)}
        for first, last in re.findall(r'\b(\d{4,5})-(\d{4,5})\b', row):
            listed.update(range(int(first), int(last) + 1))
        for port in ports:
            if port not in listed:
                faults.append(f"README's row of {name} does not list its default port {port}")

for port, names in sorted(owners.items()):
    if len(names) > 1:
        faults.append(f"default port {port} is shared by " + ", ".join(names))

if faults:
    print("\n".join(faults))
    sys.exit(1)
print(f"{len(owners)} default ports, each of one example")
