# Timing helpers of the benchmark scripts (sourced, not run).

# Wall-clock seconds of one command (output discarded).
seconds() {
  local start=$EPOCHREALTIME
  "$@" >"${work:?}/timed.log" 2>&1
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
