#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own: an IEC 61850 client that starts the
# provider daemon mmsprovd of this build, whose MMS client is the simulated IED of ied-model.json
# (its state directory in the run directory), and the web server whose pages reach the IED
# through the client.
# Usage: examples/iec61850-web/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-iec61850-web);
# LUMOX_PROVIDER_PORT the daemon's TCP port (default 17103); LUMOX_WEB_PORT the web port
# (default 18091; the web server takes that port + 10 on 127.0.0.1 as well, for its websocket
# server behind the web port); LUMOX_WEB_USER and LUMOX_WEB_PASSWORD configure the web user (without them
# the web is read-only: nothing is written to the IED); LUMOX_WEB_FORBID_OUTPUTS=1 forbids
# outputs; LUMOX_IED_ADDRESS=<address> makes the daemon speak MMS over ISO-on-TCP to an IED at
# port 102 of that address instead of the simulated IED; LUMOX_PROVIDER_PAUSE_MS the daemon's
# pause after each connection it accepts and before it closes a released one (default 5000);
# LUMOX_LOG_LEVEL the root log level (default info).
# lumox-app leaves the daemon running when it ends, as a unit leaves it to its supervisor; this
# script ends the daemons that its run started within a second of lumox-app's end.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-iec61850-web}"
port="${LUMOX_PROVIDER_PORT:-17103}"
web="${LUMOX_WEB_PORT:-18091}"
forbid="${LUMOX_WEB_FORBID_OUTPUTS:-0}"
ied="${LUMOX_IED_ADDRESS:-}"
level="${LUMOX_LOG_LEVEL:-info}"
pause="${LUMOX_PROVIDER_PAUSE_MS:-}"
app="$build/apps/lumox-app/lumox-app"
[[ "$port" =~ ^[0-9]+$ && "$web" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
[[ "$forbid" == 0 || "$forbid" == 1 ]] || { echo "run.sh: LUMOX_WEB_FORBID_OUTPUTS is 0 or 1" >&2; exit 2; }
[[ -z "$ied" || "$ied" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "run.sh: LUMOX_IED_ADDRESS is an IPv4 address" >&2; exit 2; }
[[ "$level" =~ ^[a-z]+$ ]] || { echo "run.sh: the log level must be a word" >&2; exit 2; }
[[ -z "$pause" || "$pause" =~ ^[0-9]+$ ]] || { echo "run.sh: LUMOX_PROVIDER_PAUSE_MS is a number" >&2; exit 2; }
[[ -z "$seconds" || "$seconds" =~ ^[0-9]+$ ]] || { echo "run.sh: seconds must be a number" >&2; exit 2; }

daemon=""
if [ -z "$ied" ]; then
  ied=127.0.0.1
  daemon="--sim-model=$here/ied-model.json --sim-state=$run/ied-state"
fi
[ -z "$pause" ] || daemon="$daemon --pause-ms=$pause"
options=""
[ -z "$daemon" ] || options="iec61850.provider.options=$daemon"
source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "iec61850.provider.path=$build/apps/mmsprovd/mmsprovd
$options
path.ntp-invalid=$run/var/ntp_invalid
db.buffer.policy=memory
www.path=$run/www"
mkdir -p "$run/ied-state" "$run/www"
cp -R "$root/examples/web-server/www/." "$run/www/"

user=""
if [ -n "${LUMOX_WEB_USER:-}" ] && [ -n "${LUMOX_WEB_PASSWORD:-}" ]; then
  user="<User><![CDATA[$LUMOX_WEB_USER]]></User><Password><![CDATA[$LUMOX_WEB_PASSWORD]]></Password>"
fi
/usr/bin/python3 - "$here/setup.xml" "$run/etc/setup.xml" "$port" "$web" "$forbid" "$ied" "$user" <<'PY'
import sys
source, target, port, web, forbid, ied, user = sys.argv[1:]
text = open(source, encoding="utf-8").read()
text = (text.replace("@PROVIDER_PORT@", port).replace("@WEB_PORT@", web).replace("@FORBID_OUTPUTS@", forbid)
        .replace("@IED_ADDRESS@", ied).replace("<!--@USER@-->", user))
with open(target, "w", encoding="utf-8") as out:
    out.write(text)
PY
chmod 600 "$run/etc/setup.xml"
sed -e "s/<priority value=\"info\"\/>/<priority value=\"$level\"\/>/" "$here/log-conf.xml" > "$run/etc/log-conf.xml"

echo "lumox-app on examples/iec61850-web in $run: provider daemon at 127.0.0.1:$port, IED $ied, web at http://127.0.0.1:$web/ (its websocket server on 127.0.0.1:$((web + 10))) (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
end_started_daemons "mmsprovd -d 127.0.0.1 $port( |\$)"
# The daemon writes its RFC 1006 configuration file into the working directory.
cd "$run"
exec "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
