#!/usr/bin/env bash
# Runs two lumox-app units against each other across a pseudo-terminal pair made by socat: the
# meter (the IEC 62056-21 slave) and the reader (the IEC 62056-21 master, whose values a Modbus
# TCP slave serves at 127.0.0.1:<scada port>, unit 1, input registers 0-3 as two floats).
# Usage: examples/iec62056-meter/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it ends both units after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec62056-meter; the
# units run in its meter/ and reader/), LUMOX_SCADA_PORT the Modbus TCP port (default 15032).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec62056-meter}"
scada="${LUMOX_SCADA_PORT:-15032}"
[[ "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: the port must be a number" >&2; exit 2; }

source "$here/../run-dir.sh"
mkdir -p "$run"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
start_line_pair "$run/meter-line" "$run/reader-line"

for unit in meter reader; do
  prepare_run_dir "$run/$unit" "$here" "db.buffer.policy=memory"
  sed -e "s|@SERIAL@|$run/$unit-line|" "$here/hw-conf.xml" > "$run/$unit/etc/hw-conf.xml"
  sed -e "s/@SCADA_PORT@/$scada/" "$here/setup-$unit.xml" > "$run/$unit/etc/setup.xml"
done

echo "lumox-app units on examples/iec62056-meter in $run: the reader's Modbus slave at 127.0.0.1:$scada (Ctrl-C ends both)"
"$build/apps/lumox-app/lumox-app" --conf-path="$run/meter/etc/lumox-gw.conf" --hw-conf="$run/meter/etc/hw-conf.xml" \
  > "$run/meter.log" 2>&1 &
meter=$!
pids+=("$meter")
# The reader's first readout finds the meter up.
wait_for_log "$run/meter.log" "Gateway initialized"
# The reader in the foreground: Ctrl-C (or the end of the seconds) ends it, then the meter.
reader=("$build/apps/lumox-app/lumox-app" --conf-path="$run/reader/etc/lumox-gw.conf" --hw-conf="$run/reader/etc/hw-conf.xml")
status=0
if [ -n "$seconds" ]; then
  timeout --signal=INT "$seconds" "${reader[@]}" || status=$?
  [ "$status" -ne 124 ] || status=0
else
  "${reader[@]}" || status=$?
fi
kill -TERM "$meter" 2>/dev/null || true
wait "$meter" 2>/dev/null || true
exit "$status"
