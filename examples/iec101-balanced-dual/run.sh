#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: its balanced 101 station reads,
# commands and serves a peer station over a socat pseudo-terminal pair (the gateway's end
# <run-dir>/station-gw, the peer's end <run-dir>/station-line), its Modbus TCP slave serves the
# values at 127.0.0.1:<modbus port>.
# Usage: examples/iec101-balanced-dual/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it ends (SIGINT) after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec101-balanced-dual);
# LUMOX_MODBUS_PORT the Modbus port (default 15505); LUMOX_TIMESYNC_INTERVAL the clock
# synchronisation interval (default 00:30:00); LUMOX_EXTRA_OPTIONS option lines added to the
# unit's options file; LUMOX_FIELD_DEVICE=external leaves the peer station to the caller (else the
# tests' scripted balanced station for commands answers on the line).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec101-balanced-dual}"
modbus="${LUMOX_MODBUS_PORT:-15505}"
interval="${LUMOX_TIMESYNC_INTERVAL:-00:30:00}"

source "$here/../run-dir.sh"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
prepare_line_unit "$run" "$here" station "$modbus" "$interval"

if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  /usr/bin/python3 "$root/tests/iec60870/iec101_balanced_commands.py" --device "$run/station-line" \
    > "$run/station.log" 2>&1 &
  pids+=("$!")
fi

echo "lumox-app on examples/iec101-balanced-dual in $run: the peer station's line is $run/station-line, the Modbus slave 127.0.0.1:$modbus (Ctrl-C ends it)"
status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
