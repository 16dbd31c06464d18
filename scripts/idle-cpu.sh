#!/usr/bin/env bash
# Prints the CPU that lumox-app uses on examples/basic with nothing connected: its masters find
# no field devices and no centre connects. The same run measures the program once as it is and
# once with the old fixed channel steps ("protocol.channel.fixed-steps=true").
# Usage: scripts/idle-cpu.sh <build-dir> [seconds, default 30]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: idle-cpu.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-30}"
app="$build/apps/lumox-app/lumox-app"
example="$root/examples/basic"
work="$(mktemp -d /tmp/lumox-idle-cpu.XXXXXX)"
trap 'rm -rf "$work"' EXIT
source "$root/examples/run-dir.sh"
ticks="$(getconf CLK_TCK)"

# CPU ticks (user + system) of the process so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Runs the example with the extra option lines; prints the percentage of one core it used.
measure() {
  local run="$work/$1" extra="$2"
  prepare_run_dir "$run" "$example" "$extra"
  cp "$example/setup.xml" "$run/etc/setup.xml"
  "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml" > "$run/out.log" 2>&1 &
  local pid=$!
  sleep 5  # start-up is not idling
  local before after
  before="$(cpu_ticks "$pid")"
  sleep "$seconds"
  after="$(cpu_ticks "$pid")"
  kill -INT "$pid"
  wait "$pid" || true
  awk -v t="$((after - before))" -v hz="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

now="$(measure now "")"
fixed="$(measure fixed "protocol.channel.fixed-steps=true")"
echo "lumox-app on examples/basic, nothing connected, ${seconds} s: ${now} % of one core" \
     "(with the old fixed channel steps: ${fixed} %)"
