#!/usr/bin/env bash
# Runs lumox-app on this example in a directory of its own, with a pymodbus server as the field
# device: the gateway's Modbus master polls it, and its web interface shows the tank level and
# operates the pump coil through the web pages' websocket.
# Usage: examples/web-road/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-web-road);
# LUMOX_FIELD_PORT and LUMOX_WEB_PORT the two TCP ports (default 15036 and 18092; the web server
# takes the web port + 10 on 127.0.0.1 as well, for its websocket server behind the web port);
# LUMOX_WEB_TLS=1 makes the web port speak TLS with a self-signed certificate made in the run
# directory; LUMOX_WEB_USER and LUMOX_WEB_PASSWORD configure the web user (without them the web
# is read-only: no controls); LUMOX_FIELD_DEVICE=external leaves the field device to the caller.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-web-road}"
field="${LUMOX_FIELD_PORT:-15036}"
port="${LUMOX_WEB_PORT:-18092}"
tls="${LUMOX_WEB_TLS:-0}"
app="$build/apps/lumox-app/lumox-app"
[[ "$field" =~ ^[0-9]+$ && "$port" =~ ^[0-9]+$ ]] || { echo "run.sh: ports must be numbers" >&2; exit 2; }
[[ "$tls" == 0 || "$tls" == 1 ]] || { echo "run.sh: LUMOX_WEB_TLS is 0 or 1" >&2; exit 2; }
[[ -z "$seconds" || "$seconds" =~ ^[0-9]+$ ]] || { echo "run.sh: seconds must be a number" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "db.buffer.policy=memory
ssl.server.keys.path=$run/etc/ssl
ssl.server.cert.path=$run/etc/ssl
www.path=$run/www"
mkdir -p "$run/www" "$run/etc/ssl"
cp -R "$root/examples/web-server/www/." "$run/www/"

if [ "$tls" = 1 ]; then make_self_signed_web_cert "$run/etc/ssl"; fi

user=""
if [ -n "${LUMOX_WEB_USER:-}" ] && [ -n "${LUMOX_WEB_PASSWORD:-}" ]; then
  user="<User><![CDATA[$LUMOX_WEB_USER]]></User><Password><![CDATA[$LUMOX_WEB_PASSWORD]]></Password>"
fi
/usr/bin/python3 - "$here/setup.xml" "$run/etc/setup.xml" "$field" "$port" "$tls" "$user" <<'PY'
import sys
source, target, field, port, tls, user = sys.argv[1:]
text = open(source, encoding="utf-8").read()
text = (text.replace("@FIELD_PORT@", field).replace("@WEB_PORT@", port).replace("@ENABLE_SSL@", tls)
        .replace("<!--@USER@-->", user))
with open(target, "w", encoding="utf-8") as out:
    out.write(text)
PY
chmod 600 "$run/etc/setup.xml"

if [ "${LUMOX_FIELD_DEVICE:-}" != external ]; then
  start_field_device "$run" "$field" "$root"
fi

scheme=http; [ "$tls" = 1 ] && scheme=https
echo "lumox-app on examples/web-road in $run: field device at 127.0.0.1:$field, web at $scheme://127.0.0.1:$port/ (its websocket server on 127.0.0.1:$((port + 10))) (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
"$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
