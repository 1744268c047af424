# Shared by the benchmark scripts (sourced): where the build is, which program runs
# the launcher's commands, and rounds of hyperfine that alternate the contenders.
QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QV_PRESET=${QV_PRESET:-release}
QV_BUILD=${QV_BUILD:-$QV_ROOT/build/$QV_PRESET}
QV_ROUNDS=${QV_ROUNDS:-7}

# Builds the command harness and the stand-in; a harness that does not build yet
# leaves the stand-in in charge, and a tree that does not build at all leaves
# whatever was built before.
qv_build_runners() {
  if ! (cd "$QV_ROOT" && cmake --preset "$QV_PRESET" >/dev/null 2>&1) ||
    ! cmake --build "$QV_BUILD" -j2 --target qv_bench_commands >/dev/null 2>&1; then
    [[ -x $QV_BUILD/bench/qv_bench_commands ]] || { echo "the build failed" >&2; return 1; }
    echo "warning: the build failed; benchmarking the programs built before" >&2
  fi
  cmake --build "$QV_BUILD" -j2 --target quorvale-invoke >/dev/null 2>&1 || true
}

# Prints the program that runs COMMAND: quorvale-invoke when it answers the trial
# call JSON-ARGS with {"ok": ...}, else bench/qv_bench_commands.
qv_runner_for() {
  local harness=$QV_BUILD/src/app/quorvale-invoke
  if [[ -x $harness ]] && "$harness" "$1" "$2" 2>/dev/null | tail -n 1 | grep -q '^{"ok"'; then
    echo "$harness"
  else
    echo "$QV_BUILD/bench/qv_bench_commands"
  fi
}

# qv_rounds OUTDIR SUBJECT PREPARE NAME COMMAND [NAME COMMAND]...: QV_ROUNDS rounds,
# each a warm-up and two timed runs of every command (after PREPARE, if not empty),
# the order of the commands reversed every other round, so slow phases of a shared
# machine hit all sides alike; then the ratio of SUBJECT to each other command.
qv_rounds() {
  local out=$1 subject=$2 prepare=$3
  shift 3
  local -a forward=() backward=()
  while (($# >= 2)); do
    forward+=(-n "$1" "$2")
    backward=(-n "$1" "$2" "${backward[@]}")
    shift 2
  done
  local -a extra=()
  [[ -n $prepare ]] && extra=(--prepare "$prepare")
  local round
  for ((round = 1; round <= QV_ROUNDS; round++)); do
    local -a order=("${forward[@]}")
    ((round % 2 == 0)) && order=("${backward[@]}")
    hyperfine --style basic --warmup 1 --runs 2 --output=pipe "${extra[@]}" \
      --export-json "$out/round-$round.json" "${order[@]}" >/dev/null
  done
  python3 "$QV_ROOT/bench/ratios.py" --subject "$subject" "$out"/round-*.json
}

# qv_peak_rss COMMAND...: peak resident memory of the command, in MiB.
qv_peak_rss() {
  local report
  report=$(mktemp)
  /usr/bin/time -v -o "$report" "$@" >/dev/null 2>&1
  awk -F': ' '/Maximum resident set size/ { printf "%.1f MiB\n", $2 / 1024 }' "$report"
  rm -f "$report"
}
