#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test lumox. Idempotent:
# a second run installs nothing. Debian packages are listed in scripts/deps/*.apt (one per
# line, '#' comments); scripts/deps/*.sh are further steps (npm packages for test peers),
# each idempotent itself.
# Usage: scripts/install-deps.sh [examples]
#   without argument: everything the tests need (every list and step);
#   examples: only what building the programs and running the examples need (build.apt and
#   examples.apt; no browser, packet dissector, clang or npm packages).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

case "${1:-}" in
  "") lists=("$here"/deps/*.apt) steps=("$here"/deps/*.sh) ;;
  examples) lists=("$here/deps/build.apt" "$here/deps/examples.apt") steps=() ;;
  *) echo "install-deps.sh: unknown set '$1' (none, or examples)" >&2; exit 2 ;;
esac

wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for step in "${steps[@]}"; do
  [ -e "$step" ] || continue
  bash "$step"
done
