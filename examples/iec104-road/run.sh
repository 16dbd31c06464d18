#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own, with a pymodbus server as the field
# device: the gateway's Modbus master polls it, its 104 controlled station serves the values to
# an IEC 60870-5-104 control centre at 127.0.0.1:<scada port> (common address 1).
# Usage: examples/iec104-road/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec104-road);
# LUMOX_FIELD_PORT and LUMOX_SCADA_PORT the two TCP ports (default 15022 and 15023);
# LUMOX_REMOTE_RESET=true lets the control centre restart the gateway (default false);
# LUMOX_FIELD_DEVICE=external leaves the field device to the caller;
# LUMOX_INIT_TIMEOUT the channels' initialisation time-out in seconds (default 5);
# LUMOX_TIMEOUT_REMOVE_COUNT the time-outs after which the Modbus master leaves polling (and
# counts as initialised without its device; default 5).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec104-road}"
field="${LUMOX_FIELD_PORT:-15022}"
scada="${LUMOX_SCADA_PORT:-15023}"
app="$build/apps/lumox-app/lumox-app"
remote_reset="${LUMOX_REMOTE_RESET:-false}"
init_timeout="${LUMOX_INIT_TIMEOUT:-5}"
remove_count="${LUMOX_TIMEOUT_REMOVE_COUNT:-5}"
[[ "$field" =~ ^[0-9]+$ && "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
[[ "$init_timeout" =~ ^[0-9]+$ ]] || { echo "run.sh: LUMOX_INIT_TIMEOUT is a number of seconds" >&2; exit 2; }
[[ "$remove_count" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: LUMOX_TIMEOUT_REMOVE_COUNT is a positive number" >&2; exit 2; }
[[ "$remote_reset" == true || "$remote_reset" == false ]] || { echo "run.sh: LUMOX_REMOTE_RESET is true or false" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory"
sed -e "s/@FIELD_PORT@/$field/" -e "s/@SCADA_PORT@/$scada/" -e "s/@REMOTE_RESET@/$remote_reset/" \
  -e "s/@INIT_TIMEOUT@/$init_timeout/" -e "s/@TIMEOUT_REMOVE_COUNT@/$remove_count/" "$here/setup.xml" > "$run/etc/setup.xml"

if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  start_field_device "$run" "$field" "$root"
fi

echo "lumox-app on examples/iec104-road in $run: field device at 127.0.0.1:$field, 104 station at 127.0.0.1:$scada (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
"$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
