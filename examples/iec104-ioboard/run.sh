#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: a control centre's 104 controlled
# station at 127.0.0.1:<scada port> (common address 1) and a 104 controlling station for the
# unit's I/O board at 127.0.0.1:<board port> (common address 9, device number 1).
# Usage: examples/iec104-ioboard/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it ends (SIGINT) after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec104-ioboard);
# LUMOX_SCADA_PORT and LUMOX_BOARD_PORT the two TCP ports (default 15027 and 15028);
# LUMOX_REMOTE_RESET=true lets the control centre reset the board or restart the gateway,
# LUMOX_REMOTE_LOG_READ=true read the gateway's error log (both default false);
# LUMOX_EXTRA_OPTIONS option lines added to the unit's options file;
# LUMOX_FIELD_DEVICE=external leaves the board to the caller (else the scripted outstation of the
# tests plays the board at the board port).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec104-ioboard}"
scada="${LUMOX_SCADA_PORT:-15027}"
board="${LUMOX_BOARD_PORT:-15028}"
remote_reset="${LUMOX_REMOTE_RESET:-false}"
remote_log_read="${LUMOX_REMOTE_LOG_READ:-false}"
[[ "$scada" =~ ^[0-9]+$ && "$board" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
for flag in "$remote_reset" "$remote_log_read"; do
  [[ "$flag" == true || "$flag" == false ]] || { echo "run.sh: LUMOX_REMOTE_RESET and LUMOX_REMOTE_LOG_READ are true or false" >&2; exit 2; }
done

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
sed -e "s/@SCADA_PORT@/$scada/" -e "s/@BOARD_PORT@/$board/" -e "s/@REMOTE_RESET@/$remote_reset/" \
  -e "s/@REMOTE_LOG_READ@/$remote_log_read/" "$here/setup.xml" > "$run/etc/setup.xml"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  /usr/bin/python3 "$root/tests/iec60870/iec104_outstation.py" --port "$board" --common 9 --board > "$run/board.log" 2>&1 &
  pids+=("$!")
  wait_for_listener "$board"
fi

echo "lumox-app on examples/iec104-ioboard in $run: control centre at 127.0.0.1:$scada, I/O board at 127.0.0.1:$board (Ctrl-C ends it)"
status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
