#!/usr/bin/env bash
# Runs lumox-app on the lost-devices unit (make_setup.py) in a directory of its own: a master of
# every kind reading a device that does not answer (devices.py at the TCP ports, five socat lines
# nobody answers at <run-dir>/line-<n>-gw), and the status input of each served by the 104
# controlled station at 127.0.0.1:<scada port>.
# Usage: tests/app/lost-devices/run.sh <build-dir> [seconds]
# LUMOX_RUN_DIR the run directory; LUMOX_SCADA_PORT, LUMOX_MODBUS_PORT, LUMOX_REFUSED_PORT,
# LUMOX_SILENT_PORT and LUMOX_DROP_PORTS (three, separated by spaces) the TCP ports. The devices
# are the test's: it starts devices.py before.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../support/unit-run.sh" "$@"
read -r -a drop <<< "${LUMOX_DROP_PORTS:?}"
ports=("${LUMOX_SCADA_PORT:?}" "${LUMOX_MODBUS_PORT:?}" "${LUMOX_REFUSED_PORT:?}" "${LUMOX_SILENT_PORT:?}" "${drop[@]}")
require_port_numbers "${ports[@]}"
[ "${#drop[@]}" -eq 3 ] || { echo "run.sh: LUMOX_DROP_PORTS names three ports" >&2; exit 2; }

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
hw=()
for n in 1 2 3 4 5; do
  start_line_pair "$run/line-$n-gw" "$run/line-$n"
  hw+=(-e "s|@LINE_$n@|$run/line-$n-gw|")
done
sed "${hw[@]}" "$here/hw-conf.xml" > "$run/etc/hw-conf.xml"
/usr/bin/python3 "$here/make_setup.py" --scada-port "${ports[0]}" --modbus-port "${ports[1]}" \
  --refused-port "${ports[2]}" --silent-port "${ports[3]}" --drop-ports "${drop[@]}" > "$run/etc/setup.xml"

status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
