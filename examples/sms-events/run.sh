#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: an event generator's toggle
# reported by an SMS channel for the number +3725550100 through the SMS daemon's exchange files
# in <run-dir>/sms-tmp/+3725550100 (no daemon runs: the first event stays queued there).
# Usage: examples/sms-events/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-sms-events).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-sms-events}"

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
sms.local.path=$run/var/sms
sms.temp.path=$run/sms-tmp"
cp "$here/setup.xml" "$run/etc/setup.xml"

echo "lumox-app on examples/sms-events in $run: SMS exchange files in $run/sms-tmp/+3725550100 (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
exec "$build/apps/lumox-app/lumox-app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
