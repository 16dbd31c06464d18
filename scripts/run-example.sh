#!/usr/bin/env bash
# README command 1: installs what is missing, builds, and runs lumox-app on an example setup.
# It installs and builds only what the examples need: the programs (lumox-app, mmsprovd,
# libmmsprov and the tools), not the tests, benchmarks or fuzz programs; a tree the test command
# configured keeps its tests, which this command leaves unbuilt.
# Usage: scripts/run-example.sh [example-name [seconds]]   (a directory under examples/; without
# seconds it runs until Ctrl-C)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
example="${1:-basic}"
# A name that is no example is told before anything is installed or built.
if [ ! -x "$root/examples/$example/run.sh" ] || [[ "$example" == */* ]]; then
  echo "run-example.sh: there is no example '$example'. The examples are:" >&2
  for dir in "$root"/examples/*/; do
    dir="${dir%/}"
    [ -x "$dir/run.sh" ] && echo "  ${dir##*/}" >&2
  done
  exit 2
fi
bash "$root/scripts/install-deps.sh" examples
build="${LUMOX_BUILD_DIR:-$root/build}"
options=()
if [ ! -f "$build/CMakeCache.txt" ]; then options=(-DLUMOX_BUILD_TESTS=OFF -DLUMOX_BUILD_BENCH=OFF); fi
LUMOX_BUILD_TARGET=lumox_programs bash "$root/scripts/build.sh" "${options[@]}"
if [ ! -x "$build/apps/lumox-app/lumox-app" ]; then
  echo "run-example.sh: $build/apps/lumox-app/lumox-app was not built" >&2
  exit 1
fi
exec "$root/examples/$example/run.sh" "$build" "${2:-}"
