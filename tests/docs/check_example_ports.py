#!/usr/bin/env python3
"""The examples' default TCP ports, every port a run listens on counted: no two examples share one
(so any two can run side by side), the head of each run.sh names the defaults it sets, and the
README's table of examples lists each example's defaults.

The ports an example listens on are measured from a run: the examples' health test runs each on
ports of its choosing and writes <build>/example-ports/<example>.txt, a line "<variable> +<offset>"
per listening port (the variable's port or one derived from it, as the web server's websocket port
is its web port + 10) and "fixed <port>" for a port no variable sets. An example's default ports
are its variables' defaults, and each measured port as the defaults make it.

usage: check_example_ports.py <source-dir> <build-dir>"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
records = pathlib.Path(sys.argv[2]) / "example-ports"
examples = root / "examples"
readme = (root / "README.md").read_text()
default = re.compile(r'\$\{(LUMOX_[A-Z_]*PORT):-(\d+)\}')

owners = {}
faults = []
for run in sorted(examples.glob("*/run.sh")):
    name = run.parent.name
    text = run.read_text()
    head = "".join(line for line in text.splitlines(True) if line.startswith("#"))
    defaults = {}
    for variable, port in default.findall(text):
        defaults.setdefault(variable, int(port))
    ports = set(defaults.values())
    for port in sorted(ports):
        if str(port) not in head:
            faults.append(f"examples/{name}/run.sh sets port {port} by default but its head does not name it")
    record = records / f"{name}.txt"
    if not record.exists():
        faults.append(f"no measured ports of {name}: {record} is missing (the examples' health test writes it)")
    else:
        for line in record.read_text().splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[0] == "fixed":
                ports.add(int(fields[1]))
            elif len(fields) == 2 and fields[1].startswith("+") and fields[0] in defaults:
                ports.add(defaults[fields[0]] + int(fields[1][1:]))
            else:
                faults.append(f"{record}: a line that names no default port of {name}: {line!r}")
    for port in ports:
        owners.setdefault(port, []).append(name)
    row = next((line for line in readme.splitlines() if line.startswith(f"| `{name}` |")), None)
    if row is not None:
        listed = {int(port) for port in re.findall(r'\b\d{4,5}\b', row)}
        for first, last in re.findall(r'\b(\d{4,5})-(\d{4,5})\b', row):
            listed.update(range(int(first), int(last) + 1))
        for port in sorted(ports):
            if port not in listed:
                faults.append(f"README's row of {name} does not list its default port {port}")

for port, names in sorted(owners.items()):
    if len(names) > 1:
        faults.append(f"default port {port} is shared by " + ", ".join(names))

if faults:
    print("\n".join(faults))
    sys.exit(1)
print(f"{len(owners)} default ports, each of one example")
