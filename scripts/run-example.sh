#!/usr/bin/env bash
# README command 1: installs what is missing, builds, and runs lumox-app on an example setup.
# Usage: scripts/run-example.sh [example-name [seconds]]   (a directory under examples/; without
# seconds it runs until Ctrl-C)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build="${LUMOX_BUILD_DIR:-$root/build}"
example="${1:-basic}"
if [ ! -x "$build/apps/lumox-app/lumox-app" ]; then
  echo "run-example.sh: $build/apps/lumox-app/lumox-app was not built" >&2
  exit 1
fi
exec "$root/examples/$example/run.sh" "$build" "${2:-}"
