#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own, with a pymodbus server as the field
# device: OPC UA clients that log in operate its coils through the output methods of the OPC UA
# server at opc.tcp://127.0.0.1:<opcua port>.
# Usage: examples/opcua-control/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-opcua-control);
# LUMOX_FIELD_PORT and LUMOX_OPCUA_PORT the two TCP ports (default 15041 and 14842);
# LUMOX_OPCUA_USERS the setting "protocol.opc-ua.users" (without users every call is refused).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-opcua-control}"
field="${LUMOX_FIELD_PORT:-15041}"
opcua="${LUMOX_OPCUA_PORT:-14842}"
app="$build/apps/lumox-app/lumox-app"
[[ "$field" =~ ^[0-9]+$ && "$opcua" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
protocol.opc-ua.users=${LUMOX_OPCUA_USERS:-}
date-time-zone-spec.path=$root/data/time-zones.csv"
sed -e "s/@FIELD_PORT@/$field/" -e "s/@OPCUA_PORT@/$opcua/" "$here/setup.xml" > "$run/etc/setup.xml"

# The field device: contactor (coil 0) and lamp (coil 1) off, the cabinet's manual-override
# switch (coil 2) on; a write of the valve (coil 4) is answered with exception 2 (illegal data address).
start_field_device "$run" "$field" "$root" '{"co": {"0": 0, "1": 0, "2": 1, "4": 0}}' --exception 5:4:2

echo "lumox-app on examples/opcua-control in $run: field device at 127.0.0.1:$field, OPC UA server at opc.tcp://127.0.0.1:$opcua (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
"$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
