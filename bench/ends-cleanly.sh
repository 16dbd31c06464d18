#!/usr/bin/env bash
# Runs a benchmark program once for each of its benchmark functions, the first instance of that
# function alone and for the least time, and fails when a run ends with any status but 0 or does
# not end within five minutes. Whatever a benchmark leaves for a later one to end (a pair of
# stations, a server, a partner unit) must also end cleanly when the filter leaves that later one
# out. The figures of these runs mean nothing; only the status counts.
#   bench/ends-cleanly.sh <build>/bench/<area>/bench_<name>
set -uo pipefail
program="$1"
name="$(basename "$program")"
if ! listing="$("$program" --benchmark_list_tests=true 2>&1)"; then
  echo "ends-cleanly: $name --benchmark_list_tests failed:" >&2
  echo "$listing" >&2
  exit 1
fi
# The first instance (size, threads, ...) of each function: what follows the first '/' differs.
mapfile -t instances < <(printf '%s\n' "$listing" | grep -E '^[A-Za-z_][A-Za-z0-9_:<>]*(/.*)?$' |
                         awk -F/ '!seen[$1]++')
if [ ${#instances[@]} -eq 0 ]; then
  echo "ends-cleanly: $name lists no benchmark" >&2
  exit 1
fi
failed=0
for instance in "${instances[@]}"; do
  filter="^$(printf '%s' "$instance" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$"
  output="$(timeout -k 10 300 "$program" "--benchmark_filter=$filter" --benchmark_min_time=0.001 2>&1)"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED: $name --benchmark_filter='$filter' ended with status $status" >&2
    printf '%s\n' "$output" | tail -n 20 >&2
    failed=1
  else
    echo "ok: $instance"
  fi
done
exit "$failed"
