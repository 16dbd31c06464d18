#!/usr/bin/env bash
# Runs two lumox-app on the two ends of a balanced IEC 60870-5-101 line, a socat
# pseudo-terminal pair, each in a run directory of its own: the controlled gateway
# (<run-dir>/controlled) polls a pymodbus field device and serves its tank level and pump over the
# line; the controlling gateway (<run-dir>/controlling) reads and commands them and serves them to
# a Modbus TCP client at 127.0.0.1:<modbus port> (input registers 0-1 as a float, coil 0,
# discrete input 0 the line's state). socat's hex dump of the line goes to <run-dir>/line.log.
# Usage: examples/iec101-balanced-pair/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, both gateways end (SIGINT) after that many
#   seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec101-balanced-pair);
# LUMOX_FIELD_PORT and LUMOX_MODBUS_PORT the two TCP ports (default 15530 and 15531).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec101-balanced-pair}"
field="${LUMOX_FIELD_PORT:-15530}"
modbus="${LUMOX_MODBUS_PORT:-15531}"
[[ "$field" =~ ^[0-9]+$ && "$modbus" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }

source "$here/../run-dir.sh"
mkdir -p "$run"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
start_line_pair "$run/line-controlling" "$run/line-controlled" -x 2> "$run/line.log"

for role in controlling controlled; do
  prepare_run_dir "$run/$role" "$here" "db.buffer.policy=memory"
  sed -e "s|@LINE@|$run/line-$role|" "$here/hw-conf.xml" > "$run/$role/etc/hw-conf.xml"
  sed -e "s/@FIELD_PORT@/$field/" -e "s/@MODBUS_PORT@/$modbus/" "$here/setup-$role.xml" > "$run/$role/etc/setup.xml"
done

printf '%s' '{"hr": {"0": 16384}, "co": {"0": 0}}' > "$run/field-state.json"
/usr/bin/python3 "$root/tests/modbus/peers/field_device.py" --tcp "$field" --state "$run/field-state.json" \
  > "$run/field-device.log" 2>&1 &
pids+=("$!")
wait_for_listener "$field"

echo "lumox-app on examples/iec101-balanced-pair in $run: field device at 127.0.0.1:$field, Modbus slave at 127.0.0.1:$modbus (Ctrl-C ends it)"
run_lumox_app "$build" "$run/controlled" "$seconds" > "$run/controlled.log" 2>&1 &
controlled=$!
# The controlling station's first link reset and interrogation find the controlled unit up.
wait_for_log "$run/controlled.log" "Gateway initialized" 10
status=0
run_lumox_app "$build" "$run/controlling" "$seconds" || status=$?
wait "$controlled" || status=$?
exit "$status"
