#!/usr/bin/env bash
# Run time per thread of lumox-app while it polls N DNP3 analog inputs once a second, on the
# setup of dnp3_poll_bench.sh: waits until the outstation has answered 10 integrity polls, then
# reads /proc/<pid>/task/*/schedstat twice, <window> seconds apart, and prints one line per
# thread that ran: its id, its name, its run time in ms per second and its switches per second
# (the database synchronisation thread is the one with about 3 switches/s, one per run of
# "db.sync.interval"). With LUMOX_IDLE_SECONDS=S the outstation stops first and the reading
# starts S seconds later: the threads without polls. With LUMOX_PERF_OUT=<file> the thread with
# 2.5 to 4.5 switches/s (the synchronisation) is then recorded for 10 s by perf (-g, 20 kHz).
# Usage: bench/masters/dnp3_poll_threads.sh <build-dir> [points, 10000] [window s, 10]
# LUMOX_DNP3_SLAVE_PORT_BASE (27100) sets the first port of the Modbus slave channels.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: dnp3_poll_threads.sh <build-dir> [points] [window-seconds]}" && pwd)"
points="${2:-10000}"
window="${3:-10}"
[[ "$points" =~ ^[0-9]+$ && "$window" =~ ^[0-9]+$ && "$window" -ge 1 ]] || { echo "points and window are numbers" >&2; exit 2; }
work="$(mktemp -d /tmp/lumox-dnp3threads.XXXXXX)"
source "$root/bench/masters/dnp3_poll_run.sh"
start_polling "$work" "$points" warn
if [ -n "${LUMOX_IDLE_SECONDS:-}" ]; then
  kill "$station" 2>/dev/null || true
  sleep "$LUMOX_IDLE_SECONDS"
fi
# One line per thread: id, name, run ns, switches.
snapshot() {
  local task
  for task in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(tr ' ' _ < "$task/comm")" "$(awk '{ print $1, $3 }' "$task/schedstat" 2>/dev/null)"
  done | sort
}
snapshot > "$work/before"
sleep "$window"
snapshot > "$work/after"
echo "# $(date -u '+%F %T') UTC, $points points, ${window} s, load:$(uptime | sed 's/.*load average://')"
printf '%8s %-16s %8s %9s\n' tid name ms/s switches/s
join "$work/before" "$work/after" | awk -v w="$window" '
  NF == 7 { ms = ($6 - $3) / 1e6 / w; sw = ($7 - $4) / w; if (ms >= 0.05) printf "%8s %-16s %8.2f %9.1f\n", $1, $2, ms, sw }' |
  sort -k3 -n -r
if [ -n "${LUMOX_PERF_OUT:-}" ]; then
  tid="$(join "$work/before" "$work/after" | awk -v w="$window" '
    NF == 7 { sw = ($7 - $4) / w; ms = ($6 - $3) / 1e6 / w; if (sw >= 2.5 && sw <= 4.5 && ms > best) { best = ms; t = $1 } }
    END { print t }')"
  [ -n "$tid" ] || { echo "no thread with about 3 switches/s" >&2; exit 1; }
  perf record -F 20000 -g -t "$tid" -o "$LUMOX_PERF_OUT" -- sleep 10 > /dev/null 2>&1
  echo "# perf record of thread $tid in $LUMOX_PERF_OUT"
fi
