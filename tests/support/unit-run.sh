# Sourced by the run.sh of a test unit under tests/ (tests/<area>/<unit>/run.sh <build-dir>
# [seconds]) after `set -euo pipefail`: sets root (the source tree), build (the build directory,
# the first argument), seconds (the second: empty runs until Ctrl-C) and run (LUMOX_RUN_DIR,
# which the caller must give), and brings in examples/run-dir.sh.
# require_port_numbers <port>...: ends the script unless each of them is a number.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:?LUMOX_RUN_DIR names the run directory}"
source "$root/examples/run-dir.sh"

require_port_numbers() {
  local port
  for port in "$@"; do
    [[ "$port" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
  done
}
