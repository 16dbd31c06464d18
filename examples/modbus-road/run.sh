#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own, with a pymodbus server as the field
# device: the gateway's Modbus master polls it, its Modbus slave serves the scaled value to any
# Modbus TCP client at 127.0.0.1:<scada port> (unit 1, input registers 0-1 as a float, coil 0).
# Usage: examples/modbus-road/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-modbus-road);
# LUMOX_FIELD_PORT and LUMOX_SCADA_PORT the two TCP ports (default 15020 and 15021);
# LUMOX_FIELD_DEVICE=external leaves the field device to the caller.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-modbus-road}"
field="${LUMOX_FIELD_PORT:-15020}"
scada="${LUMOX_SCADA_PORT:-15021}"
app="$build/apps/lumox-app/lumox-app"
[[ "$field" =~ ^[0-9]+$ && "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory"
sed -e "s/@FIELD_PORT@/$field/" -e "s/@SCADA_PORT@/$scada/" "$here/setup.xml" > "$run/etc/setup.xml"

if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  start_field_device "$run" "$field" "$root"
fi

echo "lumox-app on examples/modbus-road in $run: field device at 127.0.0.1:$field, Modbus slave at 127.0.0.1:$scada (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
"$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
