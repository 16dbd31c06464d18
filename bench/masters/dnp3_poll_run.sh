# Shared by the DNP3 poll benchmarks (sourced): the programs of the build, the processes they
# start, and starting an outstation with lumox-app polling it. Needs root, build and work (a
# directory it removes at the end) set.
app="$build/apps/lumox-app/lumox-app"
outstation="$build/bench/masters/bench_dnp3_poll_outstation"
# LUMOX_DNP3_SLAVE_PORT_BASE: the first port of the Modbus slave channels (one per 1000 points).
slave_base="${LUMOX_DNP3_SLAVE_PORT_BASE:-27100}"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for program in "$app" "$outstation"; do
  [ -x "$program" ] || { echo "$program is missing: build first (scripts/build.sh)" >&2; exit 1; }
done
source "$root/examples/run-dir.sh"
answered() { awk '/^answered / { n = $2 } END { print n + 0 }' "$1"; }

# start_polling <dir> <points> <root log level>: the outstation (pid in station) with that many
# analog inputs, and lumox-app (pid in pid) in a run directory of its own polling it; returns
# once the outstation has answered 10 integrity polls (the start-up, the first polls and
# whatever follows the first values).
start_polling() {
  local dir="$1" n="$2" level="$3" port=""
  "$outstation" 0 "$n" > "$dir/outstation.log" 2>&1 &
  station=$!
  pids+=("$station")
  for _ in $(seq 100); do
    port="$(awk '/^listening / { print $2 }' "$dir/outstation.log")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the outstation did not start (see $dir/outstation.log)" >&2; exit 1; }
  LUMOX_LOG_LEVEL="$level" prepare_run_dir "$dir" "$root/examples/basic" "db.buffer.policy=${LUMOX_BUFFER_POLICY:-memory}"
  python3 "$root/bench/masters/dnp3_poll_setup.py" "$n" "$dir/etc/setup.xml" --port "$port" \
    --slave-port-base "$slave_base"
  "$app" --conf-path="$dir/etc/lumox-gw.conf" --hw-conf="$dir/etc/hw-conf.xml" > "$dir/out.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 120))
  until [ "$(answered "$dir/outstation.log")" -ge 10 ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "no polls from lumox-app (see $dir/out.log)" >&2
      tail -5 "$dir/out.log" >&2
      exit 1
    fi
    sleep 0.1
  done
}
