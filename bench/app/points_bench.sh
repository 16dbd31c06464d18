#!/usr/bin/env bash
# Start-up time, memory and idle CPU of lumox-app against the number of points: for each count,
# a generated setup (bench/app/points_setup.py: Modbus TCP master points whose field devices are
# absent, each served again by a Modbus TCP slave object with a stored buffer) runs in a run
# directory of its own. Prints one line per count: seconds from exec to "Start-up complete",
# RSS after the settle time, and the CPU of one core used over the idle window.
# Usage: bench/app/points_bench.sh <build-dir> [counts, default "1000 10000 50000"] [settle s, default 30]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: points_bench.sh <build-dir> [counts] [settle-seconds]}" && pwd)"
counts="${2:-1000 10000 50000}"
settle="${3:-30}"
app="$build/apps/lumox-app/lumox-app"
work="$(mktemp -d /tmp/lumox-points.XXXXXX)"
trap 'rm -rf "$work"' EXIT
source "$root/examples/run-dir.sh"
ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

printf '%8s %10s %10s %9s\n' points start_s rss_MiB idle_cpu%
for n in $counts; do
  run="$work/$n"
  prepare_run_dir "$run" "$root/examples/basic" "db.buffer.policy=sqlite"
  python3 "$root/bench/app/points_setup.py" "$n" "$run/etc/setup.xml" --slave-port-base 26000
  start_ns="$(date +%s%N)"
  "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml" > "$run/out.log" 2>&1 &
  pid=$!
  until grep -q "Start-up complete" "$run/out.log"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "lumox-app ended during start-up (see $run/out.log)" >&2; tail -5 "$run/out.log" >&2; exit 1; fi
    sleep 0.05
  done
  started_ns="$(date +%s%N)"
  sleep "$settle"
  rss="$(rss_kib "$pid")"
  before="$(cpu_ticks "$pid")"
  sleep 10
  after="$(cpu_ticks "$pid")"
  kill -TERM "$pid"
  wait "$pid" || true
  awk -v n="$n" -v s="$(( (started_ns - start_ns) / 1000000 ))" -v r="$rss" -v t="$((after - before))" -v hz="$ticks" \
    'BEGIN { printf "%8d %10.2f %10.1f %9.2f\n", n, s / 1000, r / 1024, 100 * t / hz / 10 }'
done
