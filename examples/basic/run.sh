#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: the unit's variable data and
# configuration directories, a board without GPIO lines and a record of what would reboot or
# set the clock all live under the run directory, so nothing of the machine is touched. The
# example's field devices are the tests' peers: a pymodbus energy meter (Modbus RTU, unit 11)
# on serial port 1 and the scripted 103 relay (link and common address 5) on serial port 2, both
# lines socat pseudo-terminal pairs (<run-dir>/meter-gw and relay-gw the unit's ends), a pymodbus
# PLC at 127.0.0.1:<plc port> and the scripted 104 outstation (common address 7) at
# 127.0.0.1:<outstation port>. A pseudo-terminal does not echo what the unit sends, so the run's
# copy of the setup turns the relay line's echo suppression off.
# Usage: examples/basic/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C (the program then shuts down in order); with them,
#   it asks for a restart through the "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-basic);
# LUMOX_PLC_PORT, LUMOX_OUTSTATION_PORT, LUMOX_SCADA_PORT (the 104 controlled station) and
# LUMOX_MODBUS_PORT (the Modbus TCP slave) the TCP ports (default 1502, 2405, 2404 and 1503);
# LUMOX_FIELD_DEVICE=external leaves the four field devices to the caller (the serial lines then
# stay those of hw-conf.xml); LUMOX_SILENT_DEVICES="meter relay" (either or both) makes those
# serial lines but starts no device on them: a device that is silent; LUMOX_RELAY_SECONDS=<n>
# silences the relay n seconds after its start (it stops, its line stays).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-basic}"
plc="${LUMOX_PLC_PORT:-1502}"
outstation="${LUMOX_OUTSTATION_PORT:-2405}"
scada="${LUMOX_SCADA_PORT:-2404}"
modbus="${LUMOX_MODBUS_PORT:-1503}"
app="$build/apps/lumox-app/lumox-app"
for port in "$plc" "$outstation" "$scada" "$modbus"; do
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
done

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here"
# The setup's TCP ports, each named once in it.
sed -e "s|<PortNumber>1502</PortNumber>|<PortNumber>$plc</PortNumber>|" \
    -e "s|<PortNumber>2405</PortNumber>|<PortNumber>$outstation</PortNumber>|" \
    -e "s|<PortNumber>2404</PortNumber>|<PortNumber>$scada</PortNumber>|" \
    -e "s|<PortNumber>1503</PortNumber>|<PortNumber>$modbus</PortNumber>|" "$here/setup.xml" > "$run/etc/setup.xml"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; kill -CONT "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  sed -i 's|<Echo suppress="1"/>|<Echo suppress="0"/>|' "$run/etc/setup.xml"
  start_line_pair "$run/meter-gw" "$run/meter-line"
  start_line_pair "$run/relay-gw" "$run/relay-line"
  sed -e "s|/dev/ttyLUMOX1|$run/meter-gw|" -e "s|/dev/ttyLUMOX2|$run/relay-gw|" "$here/hw-conf.xml" > "$run/etc/hw-conf.xml"
  printf '%s' '{"ir": {"0": 17256, "1": 0, "2": 16672, "3": 0}}' > "$run/meter-state.json"
  if [[ " ${LUMOX_SILENT_DEVICES:-} " != *" meter "* ]]; then
    /usr/bin/python3 "$root/tests/modbus/peers/field_device.py" --rtu "$run/meter-line" --unit 11 \
      --state "$run/meter-state.json" > "$run/meter.log" 2>&1 &
    pids+=("$!")
  fi
  printf '%s' '{"di": {"0": 1}, "hr": {"0": 16384}}' > "$run/plc-state.json"
  /usr/bin/python3 "$root/tests/modbus/peers/field_device.py" --tcp "$plc" --state "$run/plc-state.json" \
    > "$run/plc.log" 2>&1 &
  pids+=("$!")
  /usr/bin/python3 "$root/tests/iec60870/iec104_outstation.py" --port "$outstation" --common 7 \
    > "$run/outstation.log" 2>&1 &
  pids+=("$!")
  if [[ " ${LUMOX_SILENT_DEVICES:-} " != *" relay "* ]]; then
    /usr/bin/python3 "$root/tests/iec60870/iec103_peer.py" --role device --device "$run/relay-line" --address 5 \
      --common 5 > "$run/relay.log" 2>&1 &
    pids+=("$!")
    if [ -n "${LUMOX_RELAY_SECONDS:-}" ]; then
      relay="$!"
      ( sleep "$LUMOX_RELAY_SECONDS"; kill -STOP "$relay" 2>/dev/null || true ) &
      pids+=("$!")
    fi
  fi
  wait_for_listener "$plc"
  wait_for_listener "$outstation"
fi

echo "lumox-app on examples/basic in $run (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
status=0
"$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml" || status=$?
exit "$status"
