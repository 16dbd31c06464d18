#!/usr/bin/env bash
# What an idle IEC 60870-5-101 serial line costs lumox-app: examples/iec101-balanced (the balanced
# station against the tests' scripted balanced station, which tests the link about once a
# second) and examples/iec101-master (the unbalanced controlling station polling the tests'
# scripted outstation), each in a run directory of its own at 9600 baud over a socat
# pseudo-terminal pair, nothing changing on either line.
#
# For each example and run: waits until the link is up and the start-up interrogation is over
# (settle s, default 15), then measures over the window (default 10 s) lumox-app's CPU (the sum of
# /proc/<pid>/task/*/schedstat: every thread, in per cent of one core) and its wake-ups (the
# threads' voluntary context switches per second), then counts its system calls over 5 s with
# `strace -c -f` (per second; strace slows the calls it counts, so this is a count, not a time).
# Prints one line per example and run, and at the end the balanced line's CPU and system calls
# against the unbalanced one's (goal: at most 2 times).
# Usage: bench/iec60870/idle_line_bench.sh <build-dir> [runs, 1] [window s, 10] [settle s, 15]
# LUMOX_IDLE_MODBUS_PORT_BASE (27301) sets the examples' Modbus ports (base and base + 1; nobody
# connects).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: idle_line_bench.sh <build-dir> [runs] [window-seconds] [settle-seconds]}" && pwd)"
runs="${2:-1}"
window="${3:-10}"
settle="${4:-15}"
base="${LUMOX_IDLE_MODBUS_PORT_BASE:-27301}"
for n in "$runs" "$window" "$settle" "$base"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "runs, window, settle and the port base are numbers" >&2; exit 2; }
done
[ "$window" -ge 1 ] || { echo "the window is at least 1 s" >&2; exit 2; }
work="$(mktemp -d /tmp/lumox-idleline.XXXXXX)"
runner=""
app=""
cleanup() {
  [ -z "$app" ] || kill -INT "$app" 2>/dev/null || true
  [ -z "$runner" ] || wait "$runner" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { printf "%.0f\n", s }'
}
# The lumox-app that the example's run.sh started.
app_of() {
  local deadline=$((SECONDS + 60)) child
  while [ "$SECONDS" -lt "$deadline" ]; do
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
      if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = lumox-app ]; then
        echo "$child"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}
# System calls of the process and its threads over 5 s, per second.
syscalls_per_s() {
  local out="$work/strace.txt"
  timeout --signal=INT 5 strace -c -f -q -p "$1" -o "$out" 2>/dev/null || true
  awk '$NF == "total" { print $(NF - 2) / 5; found = 1 } END { if (!found) print "nan" }' "$out"
}

declare -A cpu calls
echo "# $(date -u '+%F %T') UTC, $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
printf '%3s %-16s %9s %10s %11s\n' run line cpu_% wakeups/s syscalls/s
for run in $(seq "$runs"); do
  for example in iec101-balanced iec101-master; do
    dir="$work/$run-$example"
    port=$base
    [ "$example" = iec101-balanced ] || port=$((base + 1))
    LUMOX_RUN_DIR="$dir" LUMOX_MODBUS_PORT="$port" bash "$root/examples/$example/run.sh" "$build" \
      > "$work/$example.out" 2>&1 &
    runner=$!
    app="$(app_of "$runner")" || { echo "lumox-app of $example did not start" >&2; exit 1; }
    sleep "$settle"
    ns0="$(run_ns "$app")" sw0="$(switches "$app")"
    sleep "$window"
    ns1="$(run_ns "$app")" sw1="$(switches "$app")"
    sc="$(syscalls_per_s "$app")"
    kill -INT "$app" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
    app="" runner=""
    line=balanced
    [ "$example" = iec101-balanced ] || line=unbalanced
    c="$(awk -v ns="$((ns1 - ns0))" -v w="$window" 'BEGIN { printf "%.2f", ns / 1e7 / w }')"
    cpu[$line]="${cpu[$line]:-} $c"
    calls[$line]="${calls[$line]:-} $sc"
    printf '%3d %-16s %9s %10.0f %11.0f\n' "$run" "$line" "$c" "$(((sw1 - sw0) / window))" "$sc"
  done
done
mean() { echo "$1" | awk '{ s = 0; for (i = 1; i <= NF; ++i) s += $i; printf "%.3f", s / NF }'; }
awk -v bc="$(mean "${cpu[balanced]}")" -v uc="$(mean "${cpu[unbalanced]}")" \
    -v bs="$(mean "${calls[balanced]}")" -v us="$(mean "${calls[unbalanced]}")" 'BEGIN {
  cpu = uc > 0 ? bc / uc : 0
  calls = us > 0 ? bs / us : 0
  printf "# balanced / unbalanced: cpu %.2f x, system calls %.2f x (goal: at most 2 x)\n", cpu, calls
}'
echo "# load at the end:$(uptime | sed 's/.*load average://')"
