#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: two IEC 61850 clients that start
# (or find) the provider daemon mmsprovd of this build, whose MMS client is the simulated IED
# of ied-model.json with its state directory in the run directory.
# Usage: examples/iec61850-sim/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec61850-sim);
# LUMOX_PROVIDER_PORT the daemon's TCP port (default 17102); LUMOX_SCADA_PORT the Modbus TCP
# slave's port (default 17502); LUMOX_LOG_LEVEL the root log level
# (default info); LUMOX_PROVIDER_PAUSE_MS the daemon's pause after each connection it accepts
# and before it closes a released one (default 5000); LUMOX_EXTRA_OPTIONS more lines for the
# options file.
# lumox-app leaves the daemon running when it ends, as a unit leaves it to its supervisor; this
# script ends the daemons that its run started within a second of lumox-app's end.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec61850-sim}"
port="${LUMOX_PROVIDER_PORT:-17102}"
scada="${LUMOX_SCADA_PORT:-17502}"
level="${LUMOX_LOG_LEVEL:-info}"
pause="${LUMOX_PROVIDER_PAUSE_MS:-}"
app="$build/apps/lumox-app/lumox-app"
[[ "$port" =~ ^[0-9]+$ && "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
[[ "$level" =~ ^[a-z]+$ ]] || { echo "run.sh: the log level must be a word" >&2; exit 2; }
[[ -z "$pause" || "$pause" =~ ^[0-9]+$ ]] || { echo "run.sh: LUMOX_PROVIDER_PAUSE_MS is a number" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "iec61850.provider.path=$build/apps/mmsprovd/mmsprovd
iec61850.provider.options=--sim-model=$here/ied-model.json --sim-state=$run/ied-state${pause:+ --pause-ms=$pause}
path.ntp-invalid=$run/var/ntp_invalid
db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
mkdir -p "$run/ied-state"
sed -e "s/@PROVIDER_PORT@/$port/" -e "s/@SCADA_PORT@/$scada/" "$here/setup.xml" > "$run/etc/setup.xml"
sed -e "s/<priority value=\"info\"\/>/<priority value=\"$level\"\/>/" "$here/log-conf.xml" > "$run/etc/log-conf.xml"

echo "lumox-app on examples/iec61850-sim in $run: provider daemon at 127.0.0.1:$port, Modbus slave at 127.0.0.1:$scada (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
end_started_daemons "mmsprovd -d 127.0.0.1 $port( |\$)"
# The daemon writes its RFC 1006 configuration file into the working directory.
cd "$run"
exec "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
