#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: its 104 controlling station reads an
# IEC 60870-5-104 outstation at 127.0.0.1:<outstation port> (common address 1), its Modbus TCP
# slave serves the values at 127.0.0.1:<modbus port>.
# Usage: examples/iec104-master/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it ends (SIGINT) after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec104-master);
# LUMOX_OUTSTATION_PORT and LUMOX_MODBUS_PORT the two TCP ports (default 15024 and 15502);
# LUMOX_TIMESYNC_INTERVAL the clock synchronisation interval (default 00:30:00);
# LUMOX_REMOTE_RESET=true lets the outstation restart the gateway (default false);
# LUMOX_EXPECT_ACT_TERM=false ends a command with the outstation's confirmation (default true:
# with its termination);
# LUMOX_T1 and LUMOX_T2 the link's time-outs t1 and t2 in seconds (default 15 and 10; t2 < t1);
# LUMOX_EXTRA_OPTIONS option lines added to the unit's options file;
# LUMOX_FIELD_DEVICE=external leaves the outstation to the caller (else the scripted outstation
# of the tests answers at the outstation port).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec104-master}"
outstation="${LUMOX_OUTSTATION_PORT:-15024}"
modbus="${LUMOX_MODBUS_PORT:-15502}"
interval="${LUMOX_TIMESYNC_INTERVAL:-00:30:00}"
remote_reset="${LUMOX_REMOTE_RESET:-false}"
act_term="${LUMOX_EXPECT_ACT_TERM:-true}"
t1="${LUMOX_T1:-15}"
t2="${LUMOX_T2:-10}"
[[ "$remote_reset" == true || "$remote_reset" == false ]] || { echo "run.sh: LUMOX_REMOTE_RESET is true or false" >&2; exit 2; }
[[ "$act_term" == true || "$act_term" == false ]] || { echo "run.sh: LUMOX_EXPECT_ACT_TERM is true or false" >&2; exit 2; }
[[ "$outstation" =~ ^[0-9]+$ && "$modbus" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
[[ "$t1" =~ ^[0-9]+$ && "$t2" =~ ^[0-9]+$ ]] && (( t2 > 0 && t2 < t1 )) || { echo "run.sh: LUMOX_T1 and LUMOX_T2 are seconds, 0 < t2 < t1" >&2; exit 2; }
[[ "$interval" =~ ^[0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] || { echo "run.sh: LUMOX_TIMESYNC_INTERVAL is hh:mm:ss" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
sed -e "s/@OUTSTATION_PORT@/$outstation/" -e "s/@MODBUS_PORT@/$modbus/" -e "s/@TIMESYNC_INTERVAL@/$interval/" \
  -e "s/@REMOTE_RESET@/$remote_reset/" -e "s/@EXPECT_ACT_TERM@/$act_term/" -e "s/@T1@/$t1/" -e "s/@T2@/$t2/" \
  "$here/setup.xml" > "$run/etc/setup.xml"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  /usr/bin/python3 "$root/tests/iec60870/iec104_outstation.py" --port "$outstation" > "$run/outstation.log" 2>&1 &
  pids+=("$!")
  wait_for_listener "$outstation"
fi

echo "lumox-app on examples/iec104-master in $run: outstation at 127.0.0.1:$outstation, Modbus slave at 127.0.0.1:$modbus (Ctrl-C ends it)"
status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
