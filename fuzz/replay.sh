#!/usr/bin/env bash
# Runs one fuzz program once over every file of the given directories (seed corpus and kept
# crash inputs): a regression test, no fuzzing. Fails on the first sanitizer report, crash,
# leak or time-out.
set -euo pipefail
program="$1"
shift
files=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "replay: no input for $program" >&2
  exit 1
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp}"
echo "replay: ${#files[@]} inputs through $(basename "$program")"
exec "$program" -timeout=25 -rss_limit_mb=2048 "${files[@]}"
