#!/usr/bin/env bash
# Runs lumox-app with only its web interface, in a directory of its own.
# Usage: examples/web-server/run.sh <build-dir> [seconds]
#   Without seconds it runs until Ctrl-C; with them, it asks for a restart through the
#   "reset_1" command file after that many seconds.
# LUMOX_RUN_DIR chooses the run directory (default: <build-dir>/example-web-server);
# LUMOX_WEB_PORT the public port (default 18080; the web server takes that port + 10 on 127.0.0.1
# as well, for its websocket server behind the public port); LUMOX_WEB_TLS=1 makes it speak TLS with a
# self-signed certificate made in the run directory on first use; LUMOX_WEB_USER and
# LUMOX_WEB_PASSWORD configure the web user (without them the web is read-only);
# LUMOX_EXTRA_OPTIONS adds option lines ("key=value") to the unit's configuration.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)"
seconds="${2:-}"
run="${LUMOX_RUN_DIR:-$build/example-web-server}"
port="${LUMOX_WEB_PORT:-18080}"
tls="${LUMOX_WEB_TLS:-0}"
app="$build/apps/lumox-app/lumox-app"
[[ "$port" =~ ^[0-9]+$ ]] || { echo "run.sh: the port must be a number" >&2; exit 2; }
[[ "$tls" == 0 || "$tls" == 1 ]] || { echo "run.sh: LUMOX_WEB_TLS is 0 or 1" >&2; exit 2; }

source "$here/../run-dir.sh"
prepare_run_dir "$run" "$here" "ssl.server.keys.path=$run/etc/ssl
ssl.server.cert.path=$run/etc/ssl
www.path=$run/www
webserver.info-script.path=$here/geninfo.sh
${LUMOX_EXTRA_OPTIONS:-}"
mkdir -p "$run/www" "$run/etc/ssl"
cp -R "$here/www/." "$run/www/"
# geninfo.sh writes /info.html there.
export LUMOX_WWW_DIR="$run/www"

# The unit's boot makes its key and certificate; here a self-signed pair stands in.
if [ "$tls" = 1 ]; then make_self_signed_web_cert "$run/etc/ssl"; fi

user=""
if [ -n "${LUMOX_WEB_USER:-}" ] && [ -n "${LUMOX_WEB_PASSWORD:-}" ]; then
  user="<User><![CDATA[$LUMOX_WEB_USER]]></User><Password><![CDATA[$LUMOX_WEB_PASSWORD]]></Password>"
fi
/usr/bin/python3 - "$here/setup.xml" "$run/etc/setup.xml" "$port" "$tls" "$user" <<'PY'
import sys
source, target, port, tls, user = sys.argv[1:]
text = open(source, encoding="utf-8").read()
text = text.replace("@WEB_PORT@", port).replace("@ENABLE_SSL@", tls).replace("<!--@USER@-->", user)
with open(target, "w", encoding="utf-8") as out:
    out.write(text)
PY
chmod 600 "$run/etc/setup.xml"

scheme=http; [ "$tls" = 1 ] && scheme=https
echo "lumox-app on examples/web-server in $run: $scheme://127.0.0.1:$port/ (its websocket server on 127.0.0.1:$((port + 10))) (Ctrl-C ends it)"
if [ -n "$seconds" ]; then
  ( sleep "$seconds"; : > "$run/var/reset_1" ) &
fi
exec "$app" --conf-path="$run/etc/lumox-gw.conf" --hw-conf="$run/etc/hw-conf.xml"
