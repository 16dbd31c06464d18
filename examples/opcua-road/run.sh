#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own, with a pymodbus server as the field
# device: the gateway's Modbus master polls it, its OPC UA server serves the values at
# opc.tcp://127.0.0.1:<opcua port> (anonymous clients browse, read, subscribe and read history).
# Usage: examples/opcua-road/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-opcua-road);
# LUMOX_FIELD_PORT and LUMOX_OPCUA_PORT the two TCP ports (default 15035 and 14841);
# LUMOX_FIELD_STATE the field device's values at its start (JSON of its coils "co" and holding
# registers "hr" by zero-based address; default all 0); LUMOX_FIELD_OPTIONS more options of the
# field device (tests/modbus/peers/field_device.py), e.g. "--busy-for 2000".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-opcua-road}"
field="${LUMOX_FIELD_PORT:-15035}"
opcua="${LUMOX_OPCUA_PORT:-14841}"
app="$build/apps/lumox-app/lumox-app"
[[ "$field" =~ ^[0-9]+$ && "$opcua" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory"
sed -e "s/@FIELD_PORT@/$field/" -e "s/@OPCUA_PORT@/$opcua/" "$here/setup.xml" > "$run/etc/setup.xml"

# The field device: door closed (coil 0 off), 0 lx, 0 kWh, unless LUMOX_FIELD_STATE gives another
# state (as field_device.py reads it).
state='{"co": {"0": 0}, "hr": {"0": 0, "1": 0}}'
# shellcheck disable=SC2086 # the options are words
start_field_device "$run" "$field" "$root" "${LUMOX_FIELD_STATE:-$state}" ${LUMOX_FIELD_OPTIONS:-}

echo "lumox-app on examples/opcua-road in $run: field device at 127.0.0.1:$field, OPC UA server at opc.tcp://127.0.0.1:$opcua (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
"$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
