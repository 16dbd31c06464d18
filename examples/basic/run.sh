#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: the unit's variable data and
# configuration directories, a board without GPIO lines and a record of what would reboot or
# set the clock all live under the run directory, so nothing of the machine is touched.
# Usage: examples/basic/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C (the program then shuts down in order); with them,
#   it asks for a restart through the "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-basic).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-basic}"
app="$build/apps/lumox-app/lumox-app"

mkdir -p "$run/var/stats" "$run/var/errors" "$run/var/log" "$run/var/ordercode" "$run/etc/gpio" \
         "$run/sys/class/gpio" "$run/proc/device-tree" "$run/sys/firmware/devicetree/base"
: > "$run/sys/class/gpio/export"
cp "$here/setup.xml" "$run/etc/setup.xml"
cp "$here/hw-conf.xml" "$run/etc/hw-conf.xml"
cp "$here/log-conf.xml" "$run/etc/log-conf.xml"
# The start counters count only when they exist.
[ -f "$run/var/stats/app_start_count" ] || printf 0 > "$run/var/stats/app_start_count"
[ -f "$run/var/stats/app_start_count_total" ] || printf 0 > "$run/var/stats/app_start_count_total"
: > "$run/etc/lumox-gw.user.conf"
cat > "$run/etc/lumox-gw.conf" <<CONF
conf.user.path=$run/etc/lumox-gw.user.conf
var.lumox.path=$run/var
etc.lumox.path=$run/etc
conf.xml.path=$run/etc/setup.xml
conf.bin.path=$run/etc/gwSetup.bin
conf.log.path=$run/etc/log-conf.xml
system.actions.record=$run/var/system-actions.log
path.sys.class.gpio=$run/sys/class/gpio
path.proc.device-tree=$run/proc/device-tree
path.sys.firmware.devicetree=$run/sys/firmware/devicetree/base
path.gpio.definitions=$run/etc/gpio
watchdog.vpath=$run/var/watchdog
CONF

echo "lumox-app on examples/basic in $run (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
exec "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
