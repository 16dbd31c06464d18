#!/usr/bin/env bash
# README command 1: installs what is missing, builds, and runs lumox-app on an example setup.
# Usage: scripts/run-example.sh [example-name]   (a directory under examples/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build="${LUMOX_BUILD_DIR:-$root/build}"
example="${1:-basic}"
if [ ! -x "$build/apps/lumox-app/lumox-app" ]; then
  echo "lumox-app is not built yet in this version; the built programs are:"
  find "$build/apps" -maxdepth 2 -type f -executable 2>/dev/null | sort || true
  exit 0
fi
exec "$root/examples/$example/run.sh" "$build"
