#!/usr/bin/env bash
# Runs a redundant pair of lumox-app units on the loopback interface, each with a pymodbus server
# as its field device: the secondary first, then the primary, which connects to the secondary's
# link port; the secondary hands its buffered events over and stands by until the primary goes.
# Usage: examples/redundant-pair/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C, which ends both units; with them, it asks both units for
#   a restart through their "reset_1" command files after that many seconds.
#        examples/redundant-pair/run.sh <build-dir> end-primary
#   (from another terminal, with the same LUMOX_RUN_DIR) ends the primary of the running pair
#   alone: the secondary takes over and serves, and the pair's run.sh goes on with it until
#   Ctrl-C ends it.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-redundant-pair; the units
# run in its primary/ and secondary/). The ports, each a variable of its own, the same whether the
# script runs the pair or one unit: LUMOX_LINK_PORT (the link, default 15050),
# LUMOX_PRIMARY_FIELD_PORT and LUMOX_PRIMARY_SCADA_PORT (the primary's field device and 104
# station, 15051 and 15052), LUMOX_SECONDARY_FIELD_PORT and LUMOX_SECONDARY_SCADA_PORT (the
# secondary's, 15053 and 15054), LUMOX_TX_PORT and LUMOX_RX_PORT (the secondary's transmit and
# receive ports, 15055 and 15056).
#
# LUMOX_UNIT=primary or LUMOX_UNIT=secondary runs one unit in the foreground, in LUMOX_RUN_DIR
# itself, on the ports above of its role (the primary's field and 104 station ports for the
# primary, the secondary's for the secondary; the other role's are not used), with
# LUMOX_INITIAL_WAIT (milliseconds; default 5000 on the primary, 60000 on the secondary),
# LUMOX_SNAPSHOTS (true or false, default true: the primary mirrors its latest values),
# LUMOX_SHARED_KEY (the pair's shared key, the same for both units; required here) and
# LUMOX_OBJECTS_FILE (unit-level <Object> elements added to the setup), LUMOX_FIELD_OBJECTS_FILE and
# LUMOX_STATION_OBJECTS_FILE (<Object> elements added to the field device's and to the 104
# station's objects); LUMOX_FIELD_DEVICE=external
# leaves the field device to the caller, and the script then becomes the program itself.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
app="$build/apps/lumox-app/lumox-app"
source "$here/../run-dir.sh"

number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "run.sh: $1 must be a number" >&2; exit 2; }; }

if [ -n "${LUMOX_UNIT:-}" ]; then
  case "$LUMOX_UNIT" in
    primary) mode=pri; wait_default=5000; field_name=LUMOX_PRIMARY_FIELD_PORT field_default=15051
             scada_name=LUMOX_PRIMARY_SCADA_PORT scada_default=15052 ;;
    secondary) mode=sec; wait_default=60000; field_name=LUMOX_SECONDARY_FIELD_PORT field_default=15053
               scada_name=LUMOX_SECONDARY_SCADA_PORT scada_default=15054 ;;
    *) echo "run.sh: LUMOX_UNIT is primary or secondary" >&2; exit 2 ;;
  esac
  run="${LUMOX_RUN_DIR:?run.sh: LUMOX_RUN_DIR names the directory of the unit}"
  link="${LUMOX_LINK_PORT:-15050}" field="${!field_name:-$field_default}" scada="${!scada_name:-$scada_default}"
  tx="${LUMOX_TX_PORT:-15055}" rx="${LUMOX_RX_PORT:-15056}" initial="${LUMOX_INITIAL_WAIT:-$wait_default}"
  snapshots="${LUMOX_SNAPSHOTS:-true}"
  for pair in "LUMOX_LINK_PORT $link" "$field_name $field" "$scada_name $scada" "LUMOX_TX_PORT $tx" \
              "LUMOX_RX_PORT $rx" "LUMOX_INITIAL_WAIT $initial"; do
    number $pair
  done
  [[ "$snapshots" == true || "$snapshots" == false ]] || { echo "run.sh: LUMOX_SNAPSHOTS is true or false" >&2; exit 2; }
  # Both units prove to each other that they are the pair with a shared key. The file is the
  # owner's alone.
  [ -n "${LUMOX_SHARED_KEY:-}" ] || { echo "run.sh: LUMOX_SHARED_KEY names the pair's shared key" >&2; exit 2; }
  mkdir -p "$run/etc"
  ( umask 077; printf '%s\n' "$LUMOX_SHARED_KEY" > "$run/etc/partner.key" )
  chmod 600 "$run/etc/partner.key"
  prepare_run_dir "$run" "$here" "db.buffer.policy=memory
prisec.partner.address=127.0.0.1
prisec.shared-key.path=$run/etc/partner.key
snapshot.init=$snapshots"
  objects="$(mktemp)" field_objects="$(mktemp)" station_objects="$(mktemp)"
  [ -z "${LUMOX_OBJECTS_FILE:-}" ] || cp "$LUMOX_OBJECTS_FILE" "$objects"
  [ -z "${LUMOX_FIELD_OBJECTS_FILE:-}" ] || cp "$LUMOX_FIELD_OBJECTS_FILE" "$field_objects"
  [ -z "${LUMOX_STATION_OBJECTS_FILE:-}" ] || cp "$LUMOX_STATION_OBJECTS_FILE" "$station_objects"
  sed -e "s/@MODE@/$mode/" -e "s/@LINK_PORT@/$link/" -e "s/@INITIAL_WAIT@/$initial/" -e "s/@FIELD_PORT@/$field/" \
      -e "s/@SCADA_PORT@/$scada/" -e "s/@TX_PORT@/$tx/" -e "s/@RX_PORT@/$rx/" \
      -e "/@OBJECTS@/{r $objects" -e "d}" -e "/@FIELD_OBJECTS@/{r $field_objects" -e "d}" \
      -e "/@STATION_OBJECTS@/{r $station_objects" -e "d}" "$here/setup.xml" > "$run/etc/setup.xml"
  rm -f "$objects" "$field_objects" "$station_objects"
  echo "lumox-app $LUMOX_UNIT of examples/redundant-pair in $run: link 127.0.0.1:$link, field device at 127.0.0.1:$field, 104 station at 127.0.0.1:$scada"
  unit=("$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml")
  [ "${LUMOX_FIELD_DEVICE:-}" != external ] || exec "${unit[@]}"
  start_field_device "$run" "$field" "$root"
  for _ in $(seq 100); do grep -q READY "$run/field-device.log" 2>/dev/null && break; sleep 0.1; done
  "${unit[@]}"
  exit $?
fi

run="${LUMOX_RUN_DIR:-$build/example-redundant-pair}"
if [ "$seconds" = end-primary ]; then
  [ -d "$run/primary/var" ] && [ -f "$run/pair.pid" ] && kill -0 "$(cat "$run/pair.pid")" 2>/dev/null || {
    echo "run.sh: no pair runs in $run" >&2; exit 1; }
  # The pair's run.sh sees the mark when its primary ends, and goes on with the secondary.
  : > "$run/primary-ended"
  : > "$run/primary/var/reset_1"
  echo "examples/redundant-pair in $run: the primary ends; the secondary takes over (its log in $run/secondary.log)"
  exit 0
fi
[ -z "$seconds" ] || number seconds "$seconds"
link="${LUMOX_LINK_PORT:-15050}" tx="${LUMOX_TX_PORT:-15055}" rx="${LUMOX_RX_PORT:-15056}"
primary_field="${LUMOX_PRIMARY_FIELD_PORT:-15051}" primary_scada="${LUMOX_PRIMARY_SCADA_PORT:-15052}"
secondary_field="${LUMOX_SECONDARY_FIELD_PORT:-15053}" secondary_scada="${LUMOX_SECONDARY_SCADA_PORT:-15054}"
for pair in "LUMOX_LINK_PORT $link" "LUMOX_TX_PORT $tx" "LUMOX_RX_PORT $rx" \
            "LUMOX_PRIMARY_FIELD_PORT $primary_field" "LUMOX_PRIMARY_SCADA_PORT $primary_scada" \
            "LUMOX_SECONDARY_FIELD_PORT $secondary_field" "LUMOX_SECONDARY_SCADA_PORT $secondary_scada"; do
  number $pair
done
export LUMOX_LINK_PORT="$link" LUMOX_TX_PORT="$tx" LUMOX_RX_PORT="$rx"
export LUMOX_PRIMARY_FIELD_PORT="$primary_field" LUMOX_PRIMARY_SCADA_PORT="$primary_scada"
export LUMOX_SECONDARY_FIELD_PORT="$secondary_field" LUMOX_SECONDARY_SCADA_PORT="$secondary_scada"
mkdir -p "$run"
rm -f "$run/primary-ended"
echo "$$" > "$run/pair.pid"
# Without a key of the caller's, the two units of this run share one drawn for it.
export LUMOX_SHARED_KEY="${LUMOX_SHARED_KEY:-$(head -c 32 /dev/urandom | base64)}"
# Whatever ends the primary, the secondary ends in order after it (its "reset_1" command file).
trap ': > "$run/secondary/var/reset_1" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$run/pair.pid"' EXIT
LUMOX_UNIT=secondary LUMOX_RUN_DIR="$run/secondary" "$here/run.sh" "$build" > "$run/secondary.log" 2>&1 &
secondary=$!
# The primary dials once the secondary listens on the link port.
for _ in $(seq 300); do grep -q "listening on port" "$run/secondary.log" 2>/dev/null && break; sleep 0.1; done
echo "examples/redundant-pair in $run: the secondary's log in $run/secondary.log, the primary's here (Ctrl-C ends both;" \
     "\"$0 $build end-primary\" in another terminal ends the primary alone, and the secondary takes over)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/primary/var/reset_1"; : > "$run/secondary/var/reset_1" ) &
fi
status=0
LUMOX_UNIT=primary LUMOX_RUN_DIR="$run/primary" "$here/run.sh" "$build" || status=$?
if [ -f "$run/primary-ended" ]; then
  echo "examples/redundant-pair in $run: the primary ended; the secondary takes over and serves (its log in" \
       "$run/secondary.log; Ctrl-C ends it)"
  # Ctrl-C reaches the secondary as well, which ends in order: the script waits for it.
  trap ':' INT TERM
  while :; do
    status=0
    wait "$secondary" || status=$?
    [ "$status" -gt 128 ] && kill -0 "$secondary" 2>/dev/null || break
  done
fi
exit "$status"
