#!/bin/sh
# The example unit's system information page: writes info.html into the web root named by
# LUMOX_WWW_DIR (run.sh sets it) with the host, kernel, uptime, memory and disk of the machine.
set -eu
www="${LUMOX_WWW_DIR:?LUMOX_WWW_DIR names the web root}"
page="$www/.info.html.$$"
escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
{
  echo "<html><head><title>LUMOX-GW - System information</title></head><body><h1>System information</h1><pre>"
  {
    echo "Host:    $(uname -n)"
    echo "Kernel:  $(uname -sr)"
    echo "Uptime:  $(cut -d' ' -f1 /proc/uptime) s"
    echo "Date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo
    free -k 2>/dev/null || true
    echo
    df -k "$www" 2>/dev/null || true
  } | escape
  echo "</pre></body></html>"
} > "$page"
mv -f "$page" "$www/info.html"
