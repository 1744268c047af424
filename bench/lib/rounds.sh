# Shared by the benchmark scripts (sourced): where the build is, the command
# harness, and rounds of hyperfine that alternate the contenders.
QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QV_BUILD=${QV_BUILD:-$QV_ROOT/build/release} # an optimised build; made when missing
QV_ROUNDS=${QV_ROUNDS:-7}

# Builds the command harness quorvale-invoke, through which the benchmarks run the
# launcher's commands, and prints its path.
qv_harness() {
  if [[ ! -f $QV_BUILD/CMakeCache.txt ]]; then
    cmake -S "$QV_ROOT" -B "$QV_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
  fi
  local log
  log=$(mktemp)
  if ! cmake --build "$QV_BUILD" -j2 --target quorvale-invoke >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "$QV_BUILD/src/app/quorvale-invoke"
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
  python3 "$QV_ROOT/bench/lib/ratios.py" --subject "$subject" "$out"/round-*.json
}

# qv_peak_rss COMMAND...: peak resident memory of the command, in MiB.
qv_peak_rss() {
  local report
  report=$(mktemp)
  /usr/bin/time -v -o "$report" "$@" >/dev/null 2>&1
  awk -F': ' '/Maximum resident set size/ { printf "%.1f MiB\n", $2 / 1024 }' "$report"
  rm -f "$report"
}
