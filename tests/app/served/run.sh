#!/usr/bin/env bash
# Runs lumox-app on the served unit (make_setup.py) in a directory of its own: a pymodbus field
# device at 127.0.0.1:<field port> (its state from LUMOX_FIELD_STATE), and its values served by
# the 104 stations at 127.0.0.1:<scada port> and <scada2 port>, the unbalanced and the balanced 101 station and the
# 103 device on <run-dir>/unbalanced-line, balanced-line and line-103 (the peers' ends of three
# socat pairs), the Modbus slave at <modbus port>, the web server at <web port> and the OPC UA
# server at <opcua port>. The Python points run in the build's lumoxpythonserver, the web
# formulas of <run-dir>/etc/formula-sidecar.xml (when the caller put one there) in the unit.
# Usage: tests/app/served/run.sh <build-dir> [seconds]
# LUMOX_RUN_DIR the run directory; LUMOX_FIELD_PORT, LUMOX_SCADA_PORT, LUMOX_SCADA2_PORT,
# LUMOX_MODBUS_PORT, LUMOX_WEB_PORT and LUMOX_OPCUA_PORT the TCP ports; LUMOX_LATE_PORTS (ports
# separated by commas) the further 104 stations with cyclic values, LUMOX_HOLDING_PORT one more
# 104 station (make_setup.py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../support/unit-run.sh" "$@"
ports=("${LUMOX_FIELD_PORT:?}" "${LUMOX_SCADA_PORT:?}" "${LUMOX_MODBUS_PORT:?}" "${LUMOX_WEB_PORT:?}"
       "${LUMOX_OPCUA_PORT:?}" "${LUMOX_SCADA2_PORT:?}")
require_port_numbers "${ports[@]}"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
mkdir -p "$run/www" "$run/etc/ssl" "$run/etc/python"
cp -R "$root/examples/web-server/www/." "$run/www/"
# The Python points' functions, and the server that runs them (of the build).
cp "$here/functions.py" "$run/etc/python/functions.py"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
ssl.server.keys.path=$run/etc/ssl
ssl.server.cert.path=$run/etc/ssl
www.path=$run/www
python.functions.path=$run/etc/python/functions
python.server.path=$build/apps/lumoxpythonserver/lumoxpythonserver
${LUMOX_EXTRA_OPTIONS:-}"
sed -i "s|@LOG_DIR@|$run/var/log|" "$run/etc/log-conf.xml"
start_line_pair "$run/unbalanced-gw" "$run/unbalanced-line"
start_line_pair "$run/balanced-gw" "$run/balanced-line"
start_line_pair "$run/gw-103" "$run/line-103"
sed -e "s|@LINE_UNBALANCED@|$run/unbalanced-gw|" -e "s|@LINE_BALANCED@|$run/balanced-gw|" \
    -e "s|@LINE_103@|$run/gw-103|" "$here/hw-conf.xml" > "$run/etc/hw-conf.xml"
/usr/bin/python3 "$here/make_setup.py" --field-port "${ports[0]}" --scada-port "${ports[1]}" \
  --modbus-port "${ports[2]}" --web-port "${ports[3]}" --opcua-port "${ports[4]}" --scada2-port "${ports[5]}" \
  --late-ports "${LUMOX_LATE_PORTS:-}" ${LUMOX_HOLDING_PORT:+--holding-port "$LUMOX_HOLDING_PORT"} > "$run/etc/setup.xml"
start_field_device "$run" "${ports[0]}" "$root" "${LUMOX_FIELD_STATE:?the state of the field device}"
trap 'kill "$field_device_pid" "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT

status=0
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
