#!/usr/bin/env python3
"""examples/redundant-pair/run.sh takes the same port variables whether it runs the pair or one
unit (LUMOX_UNIT): a unit run alone takes its own role's field and 104 station ports, their
defaults those of the pair's run, and not the other role's. The unit is a stand-in program that
ends at once; the ports are read from the setup the script writes."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1])
script = root / "examples" / "redundant-pair" / "run.sh"

PRIMARY = {"LUMOX_PRIMARY_FIELD_PORT": "16101", "LUMOX_PRIMARY_SCADA_PORT": "16102"}
SECONDARY = {"LUMOX_SECONDARY_FIELD_PORT": "16103", "LUMOX_SECONDARY_SCADA_PORT": "16104"}
# role, variables set, the field and 104 station ports the unit gets
CASES = [
    ("primary", {}, ("15051", "15052")),
    ("secondary", {}, ("15053", "15054")),
    ("primary", PRIMARY, ("16101", "16102")),
    ("secondary", SECONDARY, ("16103", "16104")),
    ("primary", SECONDARY, ("15051", "15052")),
    ("secondary", PRIMARY, ("15053", "15054")),
    ("primary", {**PRIMARY, **SECONDARY}, ("16101", "16102")),
    ("secondary", {**PRIMARY, **SECONDARY}, ("16103", "16104")),
]

faults = []
with tempfile.TemporaryDirectory() as tmp:
    build = pathlib.Path(tmp) / "build"
    app = build / "apps" / "lumox-app" / "lumox-app"
    app.parent.mkdir(parents=True)
    app.write_text("#!/bin/sh\nexit 0\n")
    app.chmod(0o755)
    for number, (role, variables, (field, scada)) in enumerate(CASES):
        run = pathlib.Path(tmp) / f"run-{number}"
        env = {k: v for k, v in os.environ.items() if not k.startswith("LUMOX_")}
        env.update(variables)
        env.update({"LUMOX_UNIT": role, "LUMOX_RUN_DIR": str(run), "LUMOX_FIELD_DEVICE": "external",
                    "LUMOX_SHARED_KEY": "key of the check"})
        done = subprocess.run(["bash", str(script), str(build)], env=env, capture_output=True, text=True,
                              timeout=60)
        case = f"{role} with {sorted(variables) or 'no port variables'}"
        if done.returncode != 0:
            faults.append(f"{case}: run.sh ended with {done.returncode}: {done.stderr.strip()}")
            continue
        ports = re.findall(r"<PortNumber>(\d+)</PortNumber>", (run / "etc" / "setup.xml").read_text())
        if ports[:2] != [field, scada]:
            faults.append(f"{case}: field and 104 station ports {ports[:2]}, expected {[field, scada]}")
        if f"127.0.0.1:{field}," not in done.stdout or f"127.0.0.1:{scada}" not in done.stdout:
            faults.append(f"{case}: run.sh says {done.stdout.strip()!r}")

head = "".join(line for line in script.read_text().splitlines(True) if line.startswith("#"))
for name in list(PRIMARY) + list(SECONDARY):
    if name not in head:
        faults.append(f"the head of run.sh does not name {name}")
if re.search(r"LUMOX_(FIELD|SCADA)_PORT", script.read_text()):
    faults.append("run.sh still reads a port variable of one mode only")

if faults:
    print("\n".join(faults))
    sys.exit(1)
print(f"{len(CASES)} passed, 0 failed")
