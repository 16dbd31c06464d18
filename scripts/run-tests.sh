#!/usr/bin/env bash
# README command 2: installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# The tests and benchmarks, also in a tree that the example command configured without them.
bash "$root/scripts/build.sh" -DLUMOX_BUILD_TESTS=ON -DLUMOX_BUILD_BENCH=ON
build="${LUMOX_BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure --timeout 300 -j "${LUMOX_JOBS:-$(nproc)}" "$@"
