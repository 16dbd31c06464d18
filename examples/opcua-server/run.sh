#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: an OPC UA server at
# opc.tcp://127.0.0.1:<port> (anonymous clients browse and read; with users set they log in).
# Usage: examples/opcua-server/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-opcua-server);
# LUMOX_OPCUA_PORT the TCP port (default 14840); LUMOX_OPCUA_USERS the setting
# "protocol.opc-ua.users" (default: none); LUMOX_OPCUA_SETUP another setup file in which
# @OPCUA_PORT@ stands for the port (default: this example's setup.xml).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-opcua-server}"
port="${LUMOX_OPCUA_PORT:-14840}"
app="$build/apps/lumox-app/lumox-app"
[[ "$port" =~ ^[0-9]+$ ]] || { echo "run.sh: the port must be a number" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "protocol.opc-ua.users=${LUMOX_OPCUA_USERS:-}"
sed -e "s/@OPCUA_PORT@/$port/" "${LUMOX_OPCUA_SETUP:-$here/setup.xml}" > "$run/etc/setup.xml"

echo "lumox-app on examples/opcua-server in $run: OPC UA server at opc.tcp://127.0.0.1:$port (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
exec "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
