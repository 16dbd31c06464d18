#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: a transparent gateway between a
# control centre (its 104 controlled station at 127.0.0.1:<scada port>, common address 1) and an
# IEC 60870-5-104 outstation at 127.0.0.1:<outstation port> (common address 7).
# Usage: examples/iec104-proxy/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it ends (SIGINT) after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec104-proxy);
# LUMOX_SCADA_PORT and LUMOX_OUTSTATION_PORT the two TCP ports (default 15025 and 15026);
# LUMOX_EXTRA_OPTIONS option lines added to the unit's options file;
# LUMOX_FIELD_DEVICE=external leaves the outstation to the caller (else the scripted outstation
# of the tests answers at the outstation port, common address 7).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec104-proxy}"
scada="${LUMOX_SCADA_PORT:-15025}"
outstation="${LUMOX_OUTSTATION_PORT:-15026}"
[[ "$scada" =~ ^[0-9]+$ && "$outstation" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
sed -e "s/@SCADA_PORT@/$scada/" -e "s/@OUTSTATION_PORT@/$outstation/" "$here/setup.xml" > "$run/etc/setup.xml"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  /usr/bin/python3 "$root/tests/iec60870/iec104_outstation.py" --port "$outstation" --common 7 > "$run/outstation.log" 2>&1 &
  pids+=("$!")
  wait_for_listener "$outstation"
fi

echo "lumox-app on examples/iec104-proxy in $run: control centre at 127.0.0.1:$scada, outstation at 127.0.0.1:$outstation (Ctrl-C ends it)"
status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
