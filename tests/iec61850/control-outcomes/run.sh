#!/usr/bin/env bash
# Runs lumox-app on the control outcomes unit (setup.xml) in a directory of its own: the IEC 61850
# client with the provider daemon of the build at 127.0.0.1:<provider port>, whose MMS client is
# the simulated IED of ied-model.json (its state in <run dir>/ied-state), and the Modbus TCP slave
# at <scada port>.
# Usage: tests/iec61850/control-outcomes/run.sh <build-dir> [seconds]
# LUMOX_RUN_DIR the run directory; LUMOX_PROVIDER_PORT and LUMOX_SCADA_PORT the TCP ports.
# The daemon outlives lumox-app (the next start, or the test, ends it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../support/unit-run.sh" "$@"
ports=("${LUMOX_PROVIDER_PORT:?}" "${LUMOX_SCADA_PORT:?}")
require_port_numbers "${ports[@]}"

prepare_run_dir "$run" "$here" "db.buffer.policy=memory
iec61850.provider.path=$build/apps/mmsprovd/mmsprovd
iec61850.provider.options=--sim-model=$here/ied-model.json --sim-state=$run/ied-state --pause-ms=500
path.ntp-invalid=$run/var/ntp_invalid
${LUMOX_EXTRA_OPTIONS:-}"
mkdir -p "$run/ied-state"
sed -e "s/@PROVIDER_PORT@/${ports[0]}/" -e "s/@SCADA_PORT@/${ports[1]}/" "$here/setup.xml" > "$run/etc/setup.xml"

status=0
# The daemon writes its RFC 1006 configuration file into the working directory.
cd "$run"
run_lumox_app "$build" "$run" "$seconds" || status=$?
exit "$status"
