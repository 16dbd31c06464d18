#!/usr/bin/env bash
# Runs lumox-app with its served protocols (setup.xml) in a directory of its own: the 104
# controlled station at 127.0.0.1:<scada port>, the Modbus TCP slave at <modbus port>, the OPC UA
# server at <opcua port>, the web server at <web port> (its websocket server at <web port> + 10),
# the IEC 61850 client with the provider daemon at <provider port> and the simulated bay
# controller of examples/iec61850-web, and a pymodbus field device at <field port> that refuses
# every write of coil 00005.
# Usage: tests/app/client-mistakes/run.sh <build-dir> [seconds]
# LUMOX_RUN_DIR the run directory; LUMOX_FIELD_PORT, LUMOX_SCADA_PORT, LUMOX_MODBUS_PORT,
# LUMOX_OPCUA_PORT, LUMOX_WEB_PORT and LUMOX_PROVIDER_PORT the TCP ports; LUMOX_OPCUA_USERS the setting
# "protocol.opc-ua.users"; LUMOX_WEB_USER and LUMOX_WEB_PASSWORD the web user.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../support/unit-run.sh" "$@"
ports=("${LUMOX_FIELD_PORT:?}" "${LUMOX_SCADA_PORT:?}" "${LUMOX_MODBUS_PORT:?}" "${LUMOX_OPCUA_PORT:?}" "${LUMOX_WEB_PORT:?}"
       "${LUMOX_PROVIDER_PORT:?}")
require_port_numbers "${ports[@]}"

prepare_run_dir "$run" "$here" "db.buffer.policy=memory
protocol.opc-ua.users=${LUMOX_OPCUA_USERS:-}
ssl.server.keys.path=$run/etc/ssl
ssl.server.cert.path=$run/etc/ssl
www.path=$run/www
iec61850.provider.path=$build/apps/mmsprovd/mmsprovd
iec61850.provider.options=--sim-model=$root/examples/iec61850-web/ied-model.json --sim-state=$run/ied-state
path.ntp-invalid=$run/var/ntp_invalid
${LUMOX_EXTRA_OPTIONS:-}"
mkdir -p "$run/www" "$run/etc/ssl" "$run/ied-state"
cp -R "$root/examples/web-server/www/." "$run/www/"
/usr/bin/python3 - "$here/setup.xml" "$run/etc/setup.xml" "${ports[@]}" "${LUMOX_WEB_USER:-operator}" \
  "${LUMOX_WEB_PASSWORD:-}" <<'PY'
import sys
source, target, field, scada, modbus, opcua, web, provider, user, password = sys.argv[1:]
text = open(source, encoding="utf-8").read()
for name, value in (("FIELD_PORT", field), ("SCADA_PORT", scada), ("MODBUS_PORT", modbus), ("OPCUA_PORT", opcua),
                    ("WEB_PORT", web), ("PROVIDER_PORT", provider), ("WEB_USER", user), ("WEB_PASSWORD", password)):
    text = text.replace("@%s@" % name, value)
with open(target, "w", encoding="utf-8") as out:
    out.write(text)
PY
chmod 600 "$run/etc/setup.xml"

# The field device: the pump (coil 0) off; a write of the valve (coil 4) is answered with
# exception 2 (illegal data address).
start_field_device "$run" "${ports[0]}" "$root" '{"co": {"0": 0, "4": 0}}' --exception 5:4:2

status=0
cd "$run"
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
