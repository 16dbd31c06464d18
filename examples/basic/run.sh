#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: the unit's variable data and
# configuration directories, a board without GPIO lines and a record of what would reboot or
# set the clock all live under the run directory, so nothing of the machine is touched.
# Usage: examples/basic/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C (the program then shuts down in order); with them,
#   it asks for a restart through the "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-basic).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-basic}"
app="$build/apps/lumox-app/lumox-app"

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here"
cp "$here/setup.xml" "$run/etc/setup.xml"

echo "lumox-app on examples/basic in $run (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
exec "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
