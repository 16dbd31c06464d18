#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: the gateway's 103 controlling station
# reads a protection relay on one serial line, and as a 103 device it answers a control system
# on another; both lines are pseudo-terminal pairs made by socat. The relay is the tests'
# scripted 103 device (tests/iec60870/iec103_peer.py); the control system's end of its line is
# <run-dir>/scada-line (link address 1, common address 1, 9600 baud 8E1). A Modbus TCP slave
# serves the relay's measurands at 127.0.0.1:<scada port> (unit 1, input registers 0-5, floats).
# Usage: examples/iec103-relay/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it ends after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec103-relay),
# LUMOX_SCADA_PORT the Modbus TCP port (default 15033); LUMOX_FIELD_DEVICE=external leaves the
# relay's end of its line (<run-dir>/relay-line) to the caller; LUMOX_EXTRA_OPTIONS adds option
# lines to the unit's configuration.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec103-relay}"
scada="${LUMOX_SCADA_PORT:-15033}"
[[ "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: the port must be a number" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory${LUMOX_EXTRA_OPTIONS:+
$LUMOX_EXTRA_OPTIONS}"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
start_line_pair "$run/relay-gw" "$run/relay-line"
start_line_pair "$run/scada-gw" "$run/scada-line"
sed -e "s|@RELAY_LINE@|$run/relay-gw|" -e "s|@SCADA_LINE@|$run/scada-gw|" "$here/hw-conf.xml" > "$run/etc/hw-conf.xml"
sed -e "s/@SCADA_PORT@/$scada/" "$here/setup.xml" > "$run/etc/setup.xml"

if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  /usr/bin/python3 "$root/tests/iec60870/iec103_peer.py" --role device --device "$run/relay-line" --address 5 \
    --common 5 > "$run/relay.log" 2>&1 &
  pids+=("$!")
fi

echo "lumox-app on examples/iec103-relay in $run: the control system's line is $run/scada-line, the Modbus slave 127.0.0.1:$scada (Ctrl-C ends it)"
status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
