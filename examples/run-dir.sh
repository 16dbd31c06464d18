# Sourced by the examples' run.sh: prepares a run directory in which lumox-app keeps everything
# of the unit (variable data, configuration, a board without GPIO lines, the record of what
# would reboot or set the clock), so nothing of the machine is touched.
# prepare_run_dir <run-dir> <example-dir> [extra option lines]
#   Copies the example's hw-conf.xml and log-conf.xml (its root level replaced by
#   LUMOX_LOG_LEVEL when that is set; the caller writes etc/setup.xml),
#   creates the start counters when missing and writes etc/lumox-gw.conf.
prepare_run_dir() {
  local run="$1" here="$2" extra="${3:-}"
  mkdir -p "$run/var/stats" "$run/var/errors" "$run/var/log" "$run/var/ordercode" "$run/etc/gpio" \
           "$run/sys/class/gpio" "$run/proc/device-tree" "$run/sys/firmware/devicetree/base"
  : > "$run/sys/class/gpio/export"
  cp "$here/hw-conf.xml" "$run/etc/hw-conf.xml"
  cp "$here/log-conf.xml" "$run/etc/log-conf.xml"
  # LUMOX_LOG_LEVEL ("debug", "trace", ...) sets the root logger's level of the run: objects
  # log their values at DEBUG.
  if [ -n "${LUMOX_LOG_LEVEL:-}" ]; then
    sed -i "s|<priority value=\"[a-z]*\"/>|<priority value=\"$LUMOX_LOG_LEVEL\"/>|" "$run/etc/log-conf.xml"
  fi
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
protocol.iec.flags.path=$run/var/iec
CONF
  if [ -n "$extra" ]; then
    printf '%s\n' "$extra" >> "$run/etc/lumox-gw.conf"
  fi
}

# end_started_daemons <pattern>: once this script's process (or the program it becomes by exec)
# has ended, ends (SIGTERM) the processes whose command line matches the pattern (pgrep -f) and
# that were not running when it was called: the daemons that the run started and that outlive
# lumox-app by design, as the IEC 61850 provider daemon. The watcher runs outside the script's
# process tree, so it ends them also when the script is killed.
end_started_daemons() {
  local before
  before=" $(pgrep -f -- "$1" | tr '\n' ' ' || true) "
  # The pattern goes by the environment: the watcher's own command line must not match it.
  ( END_PATTERN="$1" END_BEFORE="$before" END_OWNER="$$" setsid bash -c '
      while kill -0 "$END_OWNER" 2>/dev/null; do sleep 1; done
      for pid in $(pgrep -f -- "$END_PATTERN"); do
        case "$END_BEFORE" in *" $pid "*) ;; *) kill "$pid" 2>/dev/null ;; esac
      done' </dev/null >/dev/null 2>&1 & )
}

# start_line_pair <end> <end> [socat options...]: a pseudo-terminal pair made by socat, its two
# ends links at those paths (old links are removed first); returns once both exist (10 s at the
# most). socat runs in a session of its own under a small watcher, whose process number joins the
# caller's array pids: Ctrl-C (SIGINT to the script's process group) ends the units on the line
# while the line is still there, and the caller's EXIT trap ends the watcher and socat after them.
# Should the script end without its trap (SIGKILL), socat ends within a second of it.
start_line_pair() {
  local first="$1" second="$2"
  shift 2
  rm -f "$first" "$second"
  setsid bash -c '
    /usr/bin/socat "${@:2}" &
    line=$!
    trap "kill \$line \$! 2>/dev/null; exit 0" TERM
    while kill -0 "$1" 2>/dev/null && kill -0 "$line" 2>/dev/null; do sleep 1 & wait $!; done
    kill "$line" 2>/dev/null' line-pair "$$" "$@" "pty,raw,echo=0,link=$first" "pty,raw,echo=0,link=$second" &
  pids+=("$!")
  for _ in $(seq 100); do
    [ -e "$first" ] && [ -e "$second" ] && return 0
    sleep 0.1
  done
}

# prepare_line_unit <run-dir> <example-dir> <peer> <modbus-port> <timesync-interval>: the run
# directory of a unit that talks to a peer over a serial line and serves its values on a Modbus
# TCP slave: options (memory buffers and LUMOX_EXTRA_OPTIONS), the line as a socat pair
# (<run-dir>/<peer>-gw, the unit's end, for @LINE@ in hw-conf.xml; <run-dir>/<peer>-line, the
# peer's end), etc/setup.xml with @MODBUS_PORT@ and @TIMESYNC_INTERVAL@ filled in. A port that
# is not a number or an interval that is not hh:mm:ss ends the script.
prepare_line_unit() {
  local run="$1" here="$2" peer="$3" modbus="$4" interval="$5"
  [[ "$modbus" =~ ^[0-9]+$ ]] || { echo "run.sh: the port must be a number" >&2; exit 2; }
  [[ "$interval" =~ ^[0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] || { echo "run.sh: LUMOX_TIMESYNC_INTERVAL is hh:mm:ss" >&2; exit 2; }
  prepare_run_dir "$run" "$here" "db.buffer.policy=memory
${LUMOX_EXTRA_OPTIONS:-}"
  start_line_pair "$run/$peer-gw" "$run/$peer-line"
  sed -e "s|@LINE@|$run/$peer-gw|" "$here/hw-conf.xml" > "$run/etc/hw-conf.xml"
  sed -e "s/@MODBUS_PORT@/$modbus/" -e "s/@TIMESYNC_INTERVAL@/$interval/" "$here/setup.xml" > "$run/etc/setup.xml"
}

# make_self_signed_web_cert <ssl-dir>: the web server's key and certificate (stem "self") that a
# unit's boot makes, here self-signed, unless they exist.
make_self_signed_web_cert() {
  local dir="$1"
  [ -f "$dir/self_web_server_key.pem" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 -subj /CN=localhost \
    -keyout "$dir/self_web_server_key.pem" -out "$dir/self_web_server_cert.pem" 2>/dev/null
  chmod 600 "$dir/self_web_server_key.pem"
}

# wait_for_listener <tcp-port> [seconds]: waits (10 s by default) until something listens on that
# TCP port of this machine, so lumox-app finds a scripted peer started just before it at its first
# connection attempt. Reads /proc/net/tcp and tcp6 and does not connect, so the peer sees nothing.
wait_for_listener() {
  local hex tries
  hex=$(printf '%04X' "$1")
  tries=$(( ${2:-10} * 20 ))
  for _ in $(seq "$tries"); do
    grep -Eq "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on TCP port $1 yet: lumox-app keeps trying to connect" >&2
}

# wait_for_log <log-file> <text> [seconds]: waits (30 s by default) until the log holds the text,
# as a unit that another talks to is up before the other starts (its first request then finds it).
wait_for_log() {
  local tries
  tries=$(( ${3:-30} * 20 ))
  for _ in $(seq "$tries"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no \"$2\" in $1 yet: going on without it" >&2
}

# start_field_device <run-dir> <tcp-port> <source-root> [state [field_device.py options...]]: the
# pymodbus field device of the Modbus examples (the state as field_device.py reads it; by default
# tank level 16384 in holding register 0, pump coil 0 off), its writes logged to
# <run-dir>/field-device.log; it ends when the calling script exits. Returns once it listens.
start_field_device() {
  local run="$1" port="$2" root="$3" state="${4:-}"
  shift $(( $# < 4 ? $# : 4 ))
  [ -n "$state" ] || state='{"hr": {"0": 16384}, "co": {"0": 0}}'
  printf '%s' "$state" > "$run/field-state.json"
  /usr/bin/python3 "$root/tests/modbus/peers/field_device.py" --tcp "$port" --state "$run/field-state.json" "$@" \
    > "$run/field-device.log" 2>&1 &
  field_device_pid=$!
  trap 'kill "$field_device_pid" 2>/dev/null || true' EXIT
  wait_for_listener "$port"
}

# run_lumox_app <build-dir> <run-dir> [seconds]: lumox-app on the run directory, until it ends or
# Ctrl-C, or for that many seconds (then ended with SIGINT, which counts as a normal end); returns
# its exit status.
run_lumox_app() {
  local app=("$1/apps/lumox-app/lumox-app" --conf-path="$2/etc/lumox-gw.conf" --hw-conf="$2/etc/hw-conf.xml")
  local status=0
  if [ -n "${3:-}" ]; then
    timeout --signal=INT "$3" "${app[@]}" || status=$?
    [ "$status" -ne 124 ] || status=0
  else
    "${app[@]}" || status=$?
  fi
  return "$status"
}
