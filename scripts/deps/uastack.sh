#!/usr/bin/env bash
# Installs the OPC UA test peer (node-opcua's client, MIT licence) into tests/uastack/node/
# from its package-lock.json. Idempotent: nothing happens when the installed tree is current.
set -euo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/uastack/node" && pwd)"
if ! command -v npm >/dev/null 2>&1; then
  echo "uastack: npm not found, the node-opcua peer tests will be skipped" >&2
  exit 0
fi
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ -d "$dir/node_modules/node-opcua-client" ] && [ "$stamp" -nt "$dir/package-lock.json" ]; then
  exit 0
fi
cd "$dir"
if ! npm ci --no-audit --no-fund --loglevel=error; then
  echo "uastack: npm ci failed, the node-opcua peer tests will be skipped" >&2
fi
