#!/usr/bin/env bash
# Start-up time and memory of lumox-app against the number of points: for each count, a
# generated setup (bench/app/points_setup.py: Modbus TCP master points, each served again by a
# Modbus TCP slave object with a stored buffer) runs in a run directory of its own, its masters
# polling a pymodbus field device (tests/modbus/peers/field_device.py, its registers counting up
# every second) with a pause of 250 ms between requests. Prints one line per count: seconds from
# exec to "Start-up complete", RSS 30 s after the start and after the settle time with the field
# device polled (no centre reads the slave buffers, so each fills up to the 50 values a stored
# buffer holds in memory: one new value every 2 s takes 100 s), the CPU of one core used over the
# next 10 s, and the goals beside them (10 000 points: 0.5 s and 64 MiB; 50 000: 3 s; linear in
# between).
# Usage: bench/app/points_bench.sh <build-dir> [counts, default "1000 10000 50000"] [settle s, default 120]
# LUMOX_FIELD_PORT (26999) and LUMOX_SLAVE_PORT_BASE (26000) move the ports, for two runs side by side.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: points_bench.sh <build-dir> [counts] [settle-seconds]}" && pwd)"
counts="${2:-1000 10000 50000}"
settle="${3:-120}"
app="$build/apps/lumox-app/lumox-app"
work="$(mktemp -d /tmp/lumox-points.XXXXXX)"
device=""
cleanup() {
  [ -z "$device" ] || kill "$device" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/examples/run-dir.sh"
ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
field_port="${LUMOX_FIELD_PORT:-26999}"

# One field device for every master: holding registers 0-999 count up once a second.
echo '{"hr": {}}' > "$work/state.json"
: > "$work/field.log"
/usr/bin/python3 "$root/tests/modbus/peers/field_device.py" --tcp "$field_port" --state "$work/state.json" \
  --count-up 1000:1000 > "$work/field.log" 2>&1 &
device=$!
until grep -q READY "$work/field.log"; do
  kill -0 "$device" 2>/dev/null || { echo "field device did not start (see $work/field.log)" >&2; exit 1; }
  sleep 0.1
done

printf '%8s %10s %8s %10s %10s %8s %9s\n' points start_s goal_s rss30s_MiB rss_MiB goal_MiB cpu%
for n in $counts; do
  run="$work/$n"
  prepare_run_dir "$run" "$root/examples/basic" "db.buffer.policy=sqlite"
  python3 "$root/bench/app/points_setup.py" "$n" "$run/etc/setup.xml" --slave-port-base "${LUMOX_SLAVE_PORT_BASE:-26000}" \
    --field-port "$field_port" --delay-ms 250
  start_ns="$(date +%s%N)"
  "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml" > "$run/out.log" 2>&1 &
  pid=$!
  until grep -q "Start-up complete" "$run/out.log"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "lumox-app ended during start-up (see $run/out.log)" >&2; tail -5 "$run/out.log" >&2; exit 1; fi
    sleep 0.02
  done
  started_ns="$(date +%s%N)"
  early=30
  [ "$settle" -ge "$early" ] || early="$settle"
  sleep "$early"
  rss30="$(rss_kib "$pid")"
  sleep "$((settle - early))"
  rss="$(rss_kib "$pid")"
  before="$(cpu_ticks "$pid")"
  sleep 10
  after="$(cpu_ticks "$pid")"
  kill -TERM "$pid"
  wait "$pid" || true
  case "$n" in
    10000) goal_s=0.5; goal_mib=64 ;;
    50000) goal_s=3.0; goal_mib=- ;;
    *) goal_s=-; goal_mib=- ;;
  esac
  awk -v n="$n" -v s="$(( (started_ns - start_ns) / 1000000 ))" -v r30="$rss30" -v r="$rss" -v t="$((after - before))" \
      -v hz="$ticks" -v gs="$goal_s" -v gm="$goal_mib" \
    'BEGIN { printf "%8d %10.2f %8s %10.1f %10.1f %8s %9.2f\n", n, s / 1000, gs, r30 / 1024, r / 1024, gm, 100 * t / hz / 10 }'
done
