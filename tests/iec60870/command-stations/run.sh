#!/usr/bin/env bash
# Runs lumox-app with three controlled stations (make_setup.py) in a directory of its own: the
# 104 station at 127.0.0.1:<scada port>, the unbalanced 101 station on <run-dir>/unbalanced-line
# and the balanced one on <run-dir>/balanced-line (the centres' ends of two socat pairs), and a
# pymodbus field device whose writes go to <run-dir>/field-device.log with their times.
# Usage: tests/iec60870/command-stations/run.sh <build-dir> [seconds]
# LUMOX_RUN_DIR the run directory, LUMOX_FIELD_PORT and LUMOX_SCADA_PORT the two TCP ports;
# LUMOX_STATION_TIMESYNC=true lets the stations take their centres' clock synchronisations.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../support/unit-run.sh" "$@"
field="${LUMOX_FIELD_PORT:?}"
scada="${LUMOX_SCADA_PORT:?}"
require_port_numbers "$field" "$scada"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
start_line_pair "$run/unbalanced-gw" "$run/unbalanced-line"
start_line_pair "$run/balanced-gw" "$run/balanced-line"
sed -e "s|@LINE_UNBALANCED@|$run/unbalanced-gw|" -e "s|@LINE_BALANCED@|$run/balanced-gw|" "$here/hw-conf.xml" \
  > "$run/etc/hw-conf.xml"
timesync=()
[ "${LUMOX_STATION_TIMESYNC:-}" = true ] && timesync=(--timesync)
/usr/bin/python3 "$here/make_setup.py" --field-port "$field" --scada-port "$scada" "${timesync[@]}" > "$run/etc/setup.xml"
start_field_device "$run" "$field" "$root" '{}' --stamp
trap 'kill "$field_device_pid" "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT

status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
