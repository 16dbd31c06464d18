#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: an event generator whose points a
# Modbus TCP slave serves at 127.0.0.1:<scada port> (unit 1): the test toggle as discrete
# input 0, the seconds since midnight UTC in input registers 0-1, the seconds to sunset in 2-3
# (unsigned 32-bit) and the test ramp as a float in 4-5.
# Usage: examples/event-generator/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-event-generator);
# LUMOX_SCADA_PORT the slave's TCP port (default 15040).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-event-generator}"
scada="${LUMOX_SCADA_PORT:-15040}"
[[ "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: the port must be a number" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory"
sed -e "s/@SCADA_PORT@/$scada/" "$here/setup.xml" > "$run/etc/setup.xml"

echo "lumox-app on examples/event-generator in $run: Modbus slave at 127.0.0.1:$scada (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
exec "$build/apps/lumox-app/lumox-app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
