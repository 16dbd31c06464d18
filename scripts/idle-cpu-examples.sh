#!/usr/bin/env bash
# Prints the CPU and the thread wake-ups per second of lumox-app on examples whose run.sh starts
# their field peers (scripted outstations, meters, relays): the masters are connected and idle
# once their start-up and first interrogation are over. Each example runs in a temporary
# directory on free TCP ports (the tests' leases in /tmp/lumox-test-ports); the measurement
# starts after a warm-up. With LUMOX_EXTRA_OPTIONS the options file gets those lines as well.
# Usage: scripts/idle-cpu-examples.sh <build-dir> [seconds, default 20] [example ...]
#   (examples by default: iec104-master iec101-master iec103-relay iec62056-meter lumox-outstation)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: idle-cpu-examples.sh <build-dir> [seconds] [example ...]}" && pwd)"
seconds="${2:-20}"
shift $(( $# < 2 ? $# : 2 ))
examples=("$@")
[ "${#examples[@]}" -ne 0 ] || examples=(iec104-master iec101-master iec103-relay iec62056-meter lumox-outstation)
warmup="${LUMOX_WARMUP:-12}"
work="$(mktemp -d /tmp/lumox-idle-examples.XXXXXX)"
leases="${TMPDIR:-/tmp}/lumox-test-ports"
mkdir -p "$leases"
runner=""
cleanup() {
  [ -z "$runner" ] || kill -INT "$runner" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ticks="$(getconf CLK_TCK)"

# A free loopback port whose lease this script holds until it ends.
free_port() {
  local port fd
  while :; do
    port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    exec {fd}>"$leases/$port"
    if flock -n "$fd"; then echo "$port"; return; fi
    exec {fd}>&-
  done
}

# CPU ticks (user + system) of the processes so far.
cpu_ticks() { local p n=0; for p in "$@"; do n=$((n + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$n"; }
# Voluntary and involuntary context switches of every thread: how often the threads woke.
wake_ups() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null; done | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'
}

for example in "${examples[@]}"; do
  script="$root/examples/$example/run.sh"
  [ -x "$script" ] || { echo "$example: no run.sh" >&2; continue; }
  run="$work/$example"
  vars=()
  for name in $(grep -o 'LUMOX_[A-Z_]*_PORT' "$script" | sort -u); do vars+=("$name=$(free_port)"); done
  env "${vars[@]}" LUMOX_RUN_DIR="$run" "$script" "$build" "$((warmup + seconds + 10))" > "$work/$example.log" 2>&1 &
  runner=$!
  # Every lumox-app unit of the example (some run two), not the timeout wrapper that starts them.
  pids=()
  for _ in $(seq 100); do
    mapfile -t pids < <(pgrep -f -- "^[^ ]*/lumox-app --conf-path=$run/" || true)
    [ "${#pids[@]}" -eq 0 ] || break
    sleep 0.1
  done
  if [ "${#pids[@]}" -eq 0 ]; then echo "$example: lumox-app did not start (log: $work/$example.log)"; continue; fi
  sleep "$warmup"
  mapfile -t pids < <(pgrep -f -- "^[^ ]*/lumox-app --conf-path=$run/" || true)
  c0="$(cpu_ticks "${pids[@]}")"; w0="$(wake_ups "${pids[@]}")"
  sleep "$seconds"
  c1="$(cpu_ticks "${pids[@]}")"; w1="$(wake_ups "${pids[@]}")"
  kill -INT "$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  runner=""
  awk -v e="$example" -v t="$((c1 - c0))" -v w="$((w1 - w0))" -v hz="$ticks" -v s="$seconds" \
    -v u="${#pids[@]}" \
    'BEGIN { printf "%-18s %d unit(s): %6.2f %% of one core, %8.0f thread wake-ups/s\n", e, u, 100 * t / hz / s, w / s }'
done
