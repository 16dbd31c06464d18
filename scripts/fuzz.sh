#!/usr/bin/env bash
# Fuzzes one target: scripts/fuzz.sh NAME SECONDS [libFuzzer options...]
# Builds the sanitized fuzz program (clang, libFuzzer, ASan, UBSan, -O1) in <build>/fuzz-O1,
# then runs fuzz_NAME for SECONDS from its seed corpus. New inputs go to <build>/fuzz-work/NAME
# (the seed corpus in fuzz/corpus/NAME is only read); a crash, leak or time-out leaves its input
# in <build>/fuzz-work/NAME/artifacts: copy it to fuzz/regressions/NAME/ once mended, so the test
# suite replays it. The names are the lumox_fuzz(...) lines of fuzz/CMakeLists.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh NAME SECONDS [libFuzzer options...]" >&2
  sed -n 's/^lumox_fuzz(\([a-z0-9_]*\).*/  \1/p' "$root/fuzz/CMakeLists.txt" >&2
  exit 2
fi
name="$1"
seconds="$2"
shift 2
build="${LUMOX_BUILD_DIR:-$root/build}"
sanitized="$build/fuzz-O1"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
if [ ! -f "$sanitized/build.ninja" ]; then
  cmake -S "$root" -B "$sanitized" -G Ninja -DLUMOX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ=-O1 -DCMAKE_C_FLAGS_FUZZ=-O1 >/dev/null
fi
cmake --build "$sanitized" --target "fuzz_$name" -j "${LUMOX_JOBS:-$(nproc)}"
work="$build/fuzz-work/$name"
mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp}"
# The files the programs write for each input (GPIO lines, database and state files) go to
# memory when it can take them: on a disk every file made costs a millisecond or more.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
cd "$work"
exec "$sanitized/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$root/fuzz/corpus/$name"
