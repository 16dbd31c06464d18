#!/usr/bin/env bash
# Configures and builds into build/ (or $LUMOX_BUILD_DIR). Extra arguments go to cmake.
# LUMOX_BUILD_TARGET builds that target alone (scripts/run-example.sh: lumox_programs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LUMOX_BUILD_DIR:-$root/build}"
# Let ccache share results between checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "${LUMOX_JOBS:-$(nproc)}" ${LUMOX_BUILD_TARGET:+--target "$LUMOX_BUILD_TARGET"}
