#!/usr/bin/env bash
# tavlin-host against sox on the same work: a 10-minute 48 kHz stereo float file delayed by 480
# samples, against `sox IN OUT delay 480s 480s` (the same delay) and against a plain `sox IN OUT`
# copy (sox's own file I/O, the floor of any tool that reads and writes the file). Each round runs
# the three one after another; the medians over the rounds give the ratios.
#   targets: tavlin-host <= 0.7 x sox delay, <= 1.0 x sox copy
# Then the peak memory of tavlin-host on a 1-minute and a 10-minute file, which must be the same
# (the file is streamed in blocks).
#
#   bash bench/host_vs_sox.sh            (RUNS=N for another number of rounds, default 5)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${TAVLIN_HOST:-$root/build/release/host/tavlin-host}
runs=${RUNS:-5}
[[ -x $host ]] || { echo "host_vs_sox: $host not built (cmake --build --preset release)" >&2; exit 1; }
command -v sox >/dev/null || { echo "host_vs_sox: sox not installed (tools/setup.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating test files in $work ..."
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/in10.wav" synth 600 whitenoise vol 0.5
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/in1.wav" synth 60 whitenoise vol 0.5

# Wall-clock seconds of one command (output discarded).
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/t_host"; : >"$work/t_delay"; : >"$work/t_copy"
for ((r = 1; r <= runs; r++)); do
  seconds "$host" process "$work/in10.wav" "$work/out_host.wav" --delay 480samples --quiet >>"$work/t_host"
  seconds sox "$work/in10.wav" "$work/out_delay.wav" delay 480s 480s >>"$work/t_delay"
  seconds sox "$work/in10.wav" "$work/out_copy.wav" >>"$work/t_copy"
  rm -f "$work"/out_*.wav
  echo "  round $r/$runs: host $(tail -1 "$work/t_host") s, sox delay $(tail -1 "$work/t_delay") s, sox copy $(tail -1 "$work/t_copy") s"
done
host_s=$(median <"$work/t_host")
delay_s=$(median <"$work/t_delay")
copy_s=$(median <"$work/t_copy")

verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "MISSED" }'; }
ratio_delay=$(awk -v a="$host_s" -v b="$delay_s" 'BEGIN { printf "%.2f", a / b }')
ratio_copy=$(awk -v a="$host_s" -v b="$copy_s" 'BEGIN { printf "%.2f", a / b }')

echo
echo "10 min, 48 kHz, stereo, 32-bit float WAV, delay 480 samples; median of $runs rounds"
printf '| %-38s | %9s | %-26s |\n' "command" "median s" "tavlin-host / this"
printf '|%s|%s|%s|\n' "----------------------------------------" "-----------" "----------------------------"
printf '| %-38s | %9s | %-26s |\n' "tavlin-host process --delay 480samples" "$host_s" "1"
printf '| %-38s | %9s | %-26s |\n' "sox IN OUT delay 480s 480s" "$delay_s" "$ratio_delay (target <= 0.7: $(verdict "$ratio_delay" 0.7))"
printf '| %-38s | %9s | %-26s |\n' "sox IN OUT (plain copy)" "$copy_s" "$ratio_copy (target <= 1.0: $(verdict "$ratio_copy" 1.0))"

echo
if [[ -x /usr/bin/time ]]; then
  peak() { /usr/bin/time -f %M "$host" process "$1" "$work/out_mem.wav" --delay 480samples --quiet 2>&1 >/dev/null | tail -1; }
  rss1=$(peak "$work/in1.wav")
  rss10=$(peak "$work/in10.wav")
  echo "peak memory of tavlin-host (maximum resident set): 1-minute file ${rss1} KiB, 10-minute file ${rss10} KiB"
else
  echo "peak memory not measured: /usr/bin/time missing (Debian package 'time')"
fi
