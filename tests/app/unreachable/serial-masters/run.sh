#!/usr/bin/env bash
# Runs lumox-app on a unit whose serial masters (SPA-bus, IEC 62056-21, Lumox, DNP3, balanced and
# unbalanced 101; make_setup.py) all read devices on serial ports that are missing, in a
# directory of its own; the communication inputs are served by the 104 station at
# 127.0.0.1:<scada port>.
# Usage: tests/app/unreachable/serial-masters/run.sh <build-dir> [seconds]
# LUMOX_RUN_DIR the run directory; LUMOX_SCADA_PORT the 104 station's TCP port.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../../support/unit-run.sh" "$@"
require_port_numbers "${LUMOX_SCADA_PORT:?}"
prepare_run_dir "$run" "$here" "${LUMOX_EXTRA_OPTIONS:-}"
/usr/bin/python3 "$here/make_setup.py" --scada-port "$LUMOX_SCADA_PORT" > "$run/etc/setup.xml"
status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
