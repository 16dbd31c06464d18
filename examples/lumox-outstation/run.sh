#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own, with the tests' Lumox outstation
# simulator as the field device: the gateway's Lumox master polls it, and its Modbus slave
# serves the tank level to any Modbus TCP client at 127.0.0.1:<scada port> (unit 1, input
# registers 0-1 as a float) and takes pump commands as writes of coil 0.
# Usage: examples/lumox-outstation/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-lumox-outstation);
# LUMOX_FIELD_PORT and LUMOX_SCADA_PORT the two TCP ports (default 15030 and 15031);
# LUMOX_FIELD_DEVICE=external leaves the outstation to the caller. The outstation reads its
# commands from <run-dir>/outstation-commands (see tests/masters/peers/lumox_outstation.py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-lumox-outstation}"
field="${LUMOX_FIELD_PORT:-15030}"
scada="${LUMOX_SCADA_PORT:-15031}"
[[ "$field" =~ ^[0-9]+$ && "$scada" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory"
sed -e "s/@FIELD_PORT@/$field/" -e "s/@SCADA_PORT@/$scada/" "$here/setup.xml" > "$run/etc/setup.xml"

if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  # The outstation: tank level 0x0800 (16384 once read as 13 bits), door closed (input 1 on).
  printf 'ai 0 0\nai 1 8\ndi 1 1\ncn 0 1234\n' > "$run/outstation-commands"
  /usr/bin/python3 "$root/tests/masters/peers/lumox_outstation.py" --tcp "$field" \
    --commands "$run/outstation-commands" > "$run/outstation.log" 2>&1 &
  outstation=$!
  trap 'kill "$outstation" 2>/dev/null || true' EXIT
  wait_for_listener "$field"
  for _ in $(seq 100); do grep -q READY "$run/outstation.log" && break; sleep 0.1; done
fi

echo "lumox-app on examples/lumox-outstation in $run: outstation at 127.0.0.1:$field, Modbus slave at 127.0.0.1:$scada (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
"$build/apps/lumox-app/lumox-app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
