#!/usr/bin/env bash
# CPU of the whole lumox-app process per 10 000 DNP3 points polled, end to end: an outstation on
# loopback TCP (bench_dnp3_poll_outstation, built with the benchmarks) with N analog inputs that
# all change before every answer to a class 0 read, answered in fragments of up to 2048 bytes,
# and lumox-app in a run directory of its own on a generated setup (dnp3_poll_setup.py: a DNP3
# master channel whose objects pass every value through UpdateValue, Change and AddToBuffer into
# the buffers of Modbus TCP slave objects) reading all classes once a second (the outstation's
# answer to the class 1 scan, every second, reports an event buffer overflow, on which the master
# runs its integrity poll; the integrity period of a setup counts minutes).
#
# For each run, root log level and point count: waits until the outstation has answered 10
# integrity polls (the start-up runs several at once, then one a second), then measures over the
# window (20 s) lumox-app's CPU (all threads: the sum of /proc/<pid>/task/*/schedstat in ns, and
# utime+stime of /proc/<pid>/stat in clock ticks), the integrity polls the outstation answered,
# the outstation's own CPU and lumox-app's log output.
# Prints one line per measurement: CPU ms per 10 000 points polled for lumox-app (schedstat and
# ticks) and for the outstation, the polls, the log bytes per second, and lumox-app's CPU ms per
# second without polls (idle_ms/s: 3 s after the outstation has gone, over 5 s), which the figures
# per 10 000 points include (once a second, 1 000 points: ten times over). The in-process figures
# of the receive path alone are those of bench_masters --benchmark_filter=Dnp3.
# Usage: bench/masters/dnp3_poll_bench.sh <build-dir> [counts, "1000 10000"] [levels, "warn info"]
#                                          [window s, 20] [runs, 1]
# LUMOX_DNP3_SLAVE_PORT_BASE (27100) sets the first port of the Modbus slave channels (one per
# 1000 points, nobody connects), LUMOX_BUFFER_POLICY (memory) the gateway's buffer policy.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: dnp3_poll_bench.sh <build-dir> [counts] [levels] [window-seconds] [runs]}" && pwd)"
counts="${2:-1000 10000}"
levels="${3:-warn info}"
window="${4:-20}"
runs="${5:-1}"
[[ "$window" =~ ^[0-9]+$ && "$window" -ge 1 && "$runs" =~ ^[0-9]+$ ]] || { echo "window and runs are numbers" >&2; exit 2; }
work="$(mktemp -d /tmp/lumox-dnp3poll.XXXXXX)"
source "$root/bench/masters/dnp3_poll_run.sh"
hz="$(getconf CLK_TCK)"
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Run time of every thread of the process in ns (threads that ended are not counted).
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
# Stops a process started here and forgets it.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

echo "# $(date -u '+%F %T') UTC, $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
printf '%3s %-5s %6s %6s %12s %12s %12s %10s %11s\n' run level points polls app_ms/10k app_tick/10k outst_ms/10k log_B/s idle_ms/s
for run in $(seq "$runs"); do
  for level in $levels; do
    for n in $counts; do
      dir="$work/$run-$level-$n"
      mkdir -p "$dir"
      start_polling "$dir" "$n" "$level"
      polls0="$(answered "$dir/outstation.log")"
      ns0="$(run_ns "$pid")" ticks0="$(ticks "$pid")" station0="$(run_ns "$station")" log0="$(stat -c %s "$dir/out.log")"
      sleep "$window"
      polls1="$(answered "$dir/outstation.log")"
      ns1="$(run_ns "$pid")" ticks1="$(ticks "$pid")" station1="$(run_ns "$station")" log1="$(stat -c %s "$dir/out.log")"
      # What lumox-app costs without the polls: the outstation gone, its loss taken in (every
      # object marked), then 5 s of the master trying to connect again.
      stop "$station"
      sleep 3
      idle0="$(run_ns "$pid")"
      sleep 5
      idle1="$(run_ns "$pid")"
      stop "$pid"
      awk -v run="$run" -v level="$level" -v n="$n" -v polls="$((polls1 - polls0))" -v ns="$((ns1 - ns0))" \
          -v t="$((ticks1 - ticks0))" -v hz="$hz" -v sns="$((station1 - station0))" -v logb="$((log1 - log0))" -v w="$window" \
          -v idle="$((idle1 - idle0))" '
        BEGIN {
          if (polls < 1) { printf "%3d %-5s %6d %6d %12s %12s %12s %10.0f %11.2f\n", run, level, n, 0, "-", "-", "-", logb / w, idle / 5e6; exit }
          per = 10000 / (polls * n)
          printf "%3d %-5s %6d %6d %12.2f %12.2f %12.2f %10.0f %11.2f\n", run, level, n, polls, ns / 1e6 * per,
                 t * 1000 / hz * per, sns / 1e6 * per, logb / w, idle / 5e6
        }'
      rm -rf "$dir"
    done
  done
done
echo "# load at the end:$(uptime | sed 's/.*load average://')"
