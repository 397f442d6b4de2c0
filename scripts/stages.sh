# The stages of `make test`: each one timed, its output kept, its test counts
# and test times recorded, so that the run ends with where its time went.
# Sourced by scripts/run_tests.sh, not run.
#
# A lane is a sequence of stages run in the background while other lanes run;
# its output goes to a log of its own, shown whole when the lane ends, so the
# run's output stays readable. A stage that needs another lane's stage waits
# for that stage's mark (await_stage).
#
# Everything is kept in $STAGE_DIR (build/stages):
#   times.tsv   name, start (s into the run), seconds, exit status, CPU seconds
#   tests.tsv   seconds, stage, test name (from ctest's result lines)
#   counts      one line per counted run: passed failed
#   done/NAME   the exit status of a finished stage
#   lane-*.log  each background lane's output

STAGE_DIR=${STAGE_DIR:-$REPO_DIR/build/stages}

stages_init() {
  rm -rf "$STAGE_DIR"
  mkdir -p "$STAGE_DIR/done"
  : >"$STAGE_DIR/times.tsv"
  : >"$STAGE_DIR/tests.tsv"
  : >"$STAGE_DIR/counts"
  STAGES_START=$(date +%s)
  export STAGES_START
  machine_cpu >"$STAGE_DIR/machine-cpu-start"
  # One sample a minute, for the idle cores of each part of the run.
  (while sleep 60; do echo "$(stages_now) $(machine_cpu)"; done >"$STAGE_DIR/machine-cpu.txt") 2>/dev/null </dev/null &
  STAGES_SAMPLER=$!
  trap 'kill "$STAGES_SAMPLER" 2>/dev/null' EXIT
}

# "BUSY IDLE": core-seconds this machine has spent busy and idle since boot,
# every process counted (daemons such as wineserver too, which no stage's
# CPU column holds).
machine_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '/^cpu / { printf "%.0f %.0f\n", ($2 + $3 + $4 + $7 + $8 + $9) / hz, ($5 + $6) / hz }' /proc/stat
}

stages_now() { echo $(($(date +%s) - STAGES_START)); }

# Sets STAGE_CPU to the user + system seconds of this shell's children that
# have ended (with everything they waited for: compilers under ninja, tests
# under ctest; not daemons such as wineserver). Read in this shell, not in a
# subshell, whose children would be its own.
stage_cpu_now() {
  local file="$STAGE_DIR/.cpu.$BASHPID"
  times >"$file"
  STAGE_CPU=$(awk 'NR == 2 { split($0, f, /[ms ]+/); printf "%.0f", f[1] * 60 + f[2] + f[3] * 60 + f[4] }' "$file")
}

# stage NAME COMMAND...: runs the command as one timed stage; returns its status.
stage() {
  local name=$1 start rc cpu_start
  shift
  start=$(stages_now)
  stage_cpu_now
  cpu_start=$STAGE_CPU
  printf '\n==== %s (at %d s)\n' "$name" "$start"
  "$@"
  rc=$?
  stage_cpu_now
  printf '%s\t%d\t%d\t%d\t%d\n' "$name" "$start" $(($(stages_now) - start)) "$rc" $((STAGE_CPU - cpu_start)) \
    >>"$STAGE_DIR/times.tsv"
  echo "$rc" >"$STAGE_DIR/done/$(stage_key "$name")"
  [ "$rc" -eq 0 ] || printf '==== %s FAILED (exit %d)\n' "$name" "$rc"
  return "$rc"
}

stage_key() { tr -c 'A-Za-z0-9_\n' '_' <<<"$1"; }

# await_stage NAME: waits until the stage has ended; returns 0 only when it passed.
await_stage() {
  local mark
  mark="$STAGE_DIR/done/$(stage_key "$1")"
  while [ ! -f "$mark" ]; do sleep 1; done
  [ "$(cat "$mark")" = 0 ]
}

# A stage that could not run because one it needs failed counts as a failure.
stage_skipped() {
  local name=$1 why=$2
  printf '\n==== %s: not run, %s\n' "$name" "$why"
  printf '%s\t%d\t0\tskipped\t0\n' "$name" "$(stages_now)" >>"$STAGE_DIR/times.tsv"
  echo 1 >"$STAGE_DIR/done/$(stage_key "$name")"
  count_result 0 1
}

count_result() { echo "$1 $2" >>"$STAGE_DIR/counts"; }

# lane_start NAME FUNCTION [ARGS...]: runs the function in the background,
# its output in lane-NAME.log; lane_join NAME shows that log once it ends.
# A lane that dies before its end (a stage killed, the shell with it) counts
# as a failure: what it did not run never reads as passed.
declare -A LANE_PIDS
lane_start() {
  local name=$1
  shift
  ("$@"; touch "$STAGE_DIR/done/lane-$name") >"$STAGE_DIR/lane-$name.log" 2>&1 </dev/null &
  LANE_PIDS[$name]=$!
}
lane_join() {
  local name=$1
  wait "${LANE_PIDS[$name]}"
  printf '\n======== lane %s, as it ran\n' "$name"
  cat "$STAGE_DIR/lane-$name.log"
  printf '======== end of lane %s\n' "$name"
  if [ ! -f "$STAGE_DIR/done/lane-$name" ]; then
    printf '==== lane %s ended before its last stage: counted as a failure\n' "$name"
    count_result 0 1
  fi
}

# ctest_stage LABEL DIR [CTEST ARGS...]: one ctest run as a stage; adds its
# counts and its tests' times. A run that prints no summary counts as a failure.
ctest_stage() {
  local label=$1 dir=$2 log
  shift 2
  log="$STAGE_DIR/ctest-$(stage_key "$label").log"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log"
  local summary bad total
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    count_result 0 1
    return 1
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  count_result $((total - bad)) "$bad"
  # "  3/30 Test  #3: core .....   Passed    1.23 sec"
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: +([^ ]+) .* ([0-9]+\.[0-9]+) sec.*/\2\t\1/p' "$log" |
    awk -v stage="$label" -F'\t' '{ printf "%s\t%s\t%s\n", $1, stage, $2 }' >>"$STAGE_DIR/tests.tsv"
  [ "$bad" -eq 0 ]
}

# The totals of every counted run: "PASSED FAILED".
stages_totals() { awk '{ p += $1; f += $2 } END { printf "%d %d\n", p, f }' "$STAGE_DIR/counts"; }

# Where the time went: every stage in the order it started (its CPU seconds
# beside its wall-clock seconds: the lanes share the cores, so a stage that
# took long while using little waited, on tests or on the other lanes), then
# the slowest tests.
stages_summary() {
  printf '\n==== where the time went (seconds)\n'
  printf '  %-62s %7s %7s %7s\n' "stage" "start" "took" "cpu"
  sort -t$'\t' -k2,2n "$STAGE_DIR/times.tsv" | awk -F'\t' '{
    status = ($4 == "0") ? "" : ($4 == "skipped" ? "  (not run)" : "  (failed)")
    printf "  %-62s %7d %7d %7d%s\n", $1, $2, $3, $5, status }'
  printf '  %-62s %7s %7d\n' "whole run" "" "$(stages_now)"
  local busy0 idle0 busy1 idle1
  read -r busy0 idle0 <"$STAGE_DIR/machine-cpu-start"
  read -r busy1 idle1 < <(machine_cpu)
  printf '  the machine, every process: %d core-seconds busy, %d idle\n' $((busy1 - busy0)) $((idle1 - idle0))
  kill "$STAGES_SAMPLER" 2>/dev/null
  # Idle core-seconds of each five minutes: where the lanes left cores unused.
  printf '  idle core-seconds per five minutes:'
  awk -v idle0="$idle0" '{ slot = int(($1 - 1) / 300); last[slot] = $3 } END {
    prev = idle0; for (i = 0; i in last; i++) { printf " %d", last[i] - prev; prev = last[i] } print "" }' \
    "$STAGE_DIR/machine-cpu.txt"
  printf '\n  the ten slowest tests:\n'
  sort -t$'\t' -k1,1gr "$STAGE_DIR/tests.tsv" | head -10 |
    awk -F'\t' '{ printf "  %8.1f  %-28s %s\n", $1, $3, $2 }'
}
