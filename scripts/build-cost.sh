#!/usr/bin/env bash
# What a cold build costs: clones the committed tree (HEAD, or the commit given with
# LUMOX_COST_REV) into a fresh directory, configures and builds it without ccache, and prints
# the CPU time (user + system of every compiler and linker), the wall time, the number of
# compile units and the size of the build directory, then the most expensive steps.
#
#   scripts/build-cost.sh [extra cmake arguments]
#
# LUMOX_JOBS (default: all cores) sets the parallel jobs; LUMOX_COST_DIR the parent of the
# scratch directory (default: $TMPDIR or /tmp); LUMOX_COST_KEEP=1 keeps it afterwards;
# LUMOX_COST_TOP the number of expensive steps listed (default 15).
# Compare CPU-minutes, not wall time, when others use the machine at the same time.
set -euo pipefail
# The whole script is one function, so that bash has read all of it before it runs: editing
# the checkout during a measurement then cannot change the running script.
main() {
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  rev="$(git -C "$root" rev-parse "${LUMOX_COST_REV:-HEAD}")"
  jobs="${LUMOX_JOBS:-$(nproc)}"
  scratch="$(mktemp -d "${LUMOX_COST_DIR:-${TMPDIR:-/tmp}}/lumox-build-cost.XXXXXX")"
  if [ "${LUMOX_COST_KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$scratch"' EXIT
  fi

  git clone --quiet --no-local --no-checkout "$root" "$scratch/src"
  git -C "$scratch/src" checkout --quiet "$rev"
  build="$scratch/src/build"

  export CCACHE_DISABLE=1
  # Every compile and link runs under a small wrapper that appends its own CPU seconds and output
  # to a list, so the expensive steps show even when other builds share the machine.
  steps_log="$scratch/steps"
  cat >"$scratch/step-time" <<'EOS'
#!/usr/bin/env bash
out=?; prev=
for arg in "$@"; do [ "$prev" = -o ] && out=$arg; prev=$arg; done
TIMEFORMAT='%U %S'
{ time "$@" 2>&3; } 3>&2 2>"$out.cpu"
rc=$?
read -r u s <"$out.cpu"; rm -f "$out.cpu"
echo "$u $s $out" >>"$LUMOX_COST_STEPS"
exit $rc
EOS
  chmod +x "$scratch/step-time"
  export LUMOX_COST_STEPS="$steps_log"
  launch=(-DCMAKE_C_COMPILER_LAUNCHER="$scratch/step-time" -DCMAKE_CXX_COMPILER_LAUNCHER="$scratch/step-time"
          -DCMAKE_C_LINKER_LAUNCHER="$scratch/step-time" -DCMAKE_CXX_LINKER_LAUNCHER="$scratch/step-time")

  TIMEFORMAT='%R %U %S'
  # bash's time counts the CPU time of every process the build waited for.
  { time {
      cmake -S "$scratch/src" -B "$build" -G Ninja "${launch[@]}" "$@" >"$scratch/configure.log"
      cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || {
        tail -n 40 "$scratch/build.log" >&2
        echo "build-cost: the build failed (log kept in $scratch)" >&2
        trap - EXIT
        exit 1
      }
    }; } 2>"$scratch/time"
  read -r wall user sys <"$scratch/time"

  # Compiler invocations that make an object or a precompiled header.
  units=$(ninja -C "$build" -t commands all | grep -cE ' -c ')
  steps=$(awk 'NR > 1' "$build/.ninja_log" | wc -l)
  size=$(du -sh "$build" | cut -f1)

  awk -v w="$wall" -v u="$user" -v s="$sys" -v n="$units" -v st="$steps" -v sz="$size" \
      -v rev="${rev:0:10}" -v j="$jobs" -v cpus="$(nproc)" 'BEGIN {
    printf "commit          %s (%d jobs on %d cores, no ccache)\n", rev, j, cpus
    printf "CPU time        %.1f CPU-minutes (user %.1f + system %.1f)\n", (u + s) / 60, u / 60, s / 60
    printf "wall time       %dm%02ds\n", int(w / 60), int(w) % 60
    printf "compile units   %d (%d build steps)\n", n, st
    printf "build directory %s\n", sz
  }'
  # The first lines of a list. head would stop reading early, and under pipefail the sort
  # before it, killed by SIGPIPE, would make the script fail after printing everything.
  first() { awk -v n="$1" 'NR <= n'; }
  top="${LUMOX_COST_TOP:-15}"
  if [ -s "$steps_log" ]; then
    awk '{ t = $1 + $2; n = split($3, p, "/"); k = ($3 ~ /\.(o|gch)$/) ? "compile" : "link";
           a = (n > 2 && p[1] ~ /^(src|tests|bench|apps)$/) ? p[1] : "other"; c[a " " k] += t }
         END { for (k in c) printf "  %-16s %5.1f CPU-minutes\n", k, c[k] / 60 }' "$steps_log" | sort
    # Nested builds (the sanitized fuzz tree) and cmake itself run without the wrapper.
    awk -v u="$user" -v s="$sys" '{ t += $1 + $2 } END {
      printf "  %-16s %5.1f CPU-minutes\n", "rest (fuzz tree, cmake)", (u + s - t) / 60 }' "$steps_log"
    echo "most expensive steps (CPU seconds):"
    awk '{ printf "%8.1f  %s\n", $1 + $2, $3 }' "$steps_log" | sort -rn | first "$top"
  else
    # A tree that sets its own compiler launcher: only the wall time of each step is known.
    echo "most expensive steps (wall seconds):"
    awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$build/.ninja_log" \
      | sort -rn | first "$top"
  fi
  if [ "${LUMOX_COST_KEEP:-0}" = 1 ]; then
    echo "kept in $scratch"
  fi
}
main "$@"
