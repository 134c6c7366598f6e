#!/usr/bin/env bash
# tavlin-host against the floors of the same work, in one run: a 10-minute 48 kHz stereo file,
# 32-bit float and 24-bit integer, delayed by 480 samples, against `cp` of the same file (the
# cost of moving its bytes, the floor of any tool) and, for float, against sox's delay and sox's
# plain copy. Each round runs every command one after another; the medians over the rounds give
# the ratios.
#   targets: tavlin-host <= 1.5 x cp for float and for 24-bit; <= 0.7 x sox delay; <= 1.0 x sox copy
# Then the peak memory of tavlin-host on a 1-minute and a 10-minute file of each kind, which must
# be the same (the file is streamed in blocks).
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
for minutes in 1 10; do
  sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/f$minutes.wav" synth $((minutes * 60)) whitenoise vol 0.5
  sox -n -r 48000 -c 2 -b 24 -e signed-integer "$work/i$minutes.wav" synth $((minutes * 60)) whitenoise vol 0.5
done

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

names=(host_f cp_f host_i cp_i sox_delay sox_copy)
for n in "${names[@]}"; do : >"$work/t_$n"; done
for ((r = 1; r <= runs; r++)); do
  seconds "$host" process "$work/f10.wav" "$work/out.wav" --delay 480samples --quiet >>"$work/t_host_f"; rm -f "$work/out.wav"
  seconds cp "$work/f10.wav" "$work/out.wav" >>"$work/t_cp_f"; rm -f "$work/out.wav"
  seconds "$host" process "$work/i10.wav" "$work/out.wav" --delay 480samples --quiet >>"$work/t_host_i"; rm -f "$work/out.wav"
  seconds cp "$work/i10.wav" "$work/out.wav" >>"$work/t_cp_i"; rm -f "$work/out.wav"
  seconds sox "$work/f10.wav" "$work/out.wav" delay 480s 480s >>"$work/t_sox_delay"; rm -f "$work/out.wav"
  seconds sox "$work/f10.wav" "$work/out.wav" >>"$work/t_sox_copy"; rm -f "$work/out.wav"
  line="  round $r/$runs:"
  for n in "${names[@]}"; do line+=" $n $(tail -1 "$work/t_$n")"; done
  echo "$line"
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median <"$work/t_$n"); done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "MISSED" }'; }
row() { printf '| %-44s | %8s | %-34s |\n' "$1" "$2" "$3"; }
r_cp_f=$(ratio "${m[host_f]}" "${m[cp_f]}")
r_cp_i=$(ratio "${m[host_i]}" "${m[cp_i]}")
r_delay=$(ratio "${m[host_f]}" "${m[sox_delay]}")
r_copy=$(ratio "${m[host_f]}" "${m[sox_copy]}")

echo
echo "10 min, 48 kHz, stereo WAV, delay 480 samples; median of $runs rounds"
row "command" "median s" "tavlin-host / this"
printf '|%s|%s|%s|\n' "----------------------------------------------" "----------" "------------------------------------"
row "float: tavlin-host process --delay 480samples" "${m[host_f]}" "1"
row "float: cp IN OUT" "${m[cp_f]}" "$r_cp_f (target <= 1.5: $(verdict "$r_cp_f" 1.5))"
row "float: sox IN OUT delay 480s 480s" "${m[sox_delay]}" "$r_delay (target <= 0.7: $(verdict "$r_delay" 0.7))"
row "float: sox IN OUT (plain copy)" "${m[sox_copy]}" "$r_copy (target <= 1.0: $(verdict "$r_copy" 1.0))"
row "24-bit: tavlin-host process --delay 480samples" "${m[host_i]}" "1"
row "24-bit: cp IN OUT" "${m[cp_i]}" "$r_cp_i (target <= 1.5: $(verdict "$r_cp_i" 1.5))"

echo
if [[ -x /usr/bin/time ]]; then
  peak() { /usr/bin/time -f %M "$host" process "$1" "$work/out_mem.wav" --delay 480samples --quiet 2>&1 >/dev/null | tail -1; }
  for kind in f i; do
    label=$([[ $kind == f ]] && echo "float" || echo "24-bit")
    echo "peak memory of tavlin-host (maximum resident set), $label: 1-minute file $(peak "$work/${kind}1.wav") KiB, 10-minute file $(peak "$work/${kind}10.wav") KiB"
  done
else
  echo "peak memory not measured: /usr/bin/time missing (Debian package 'time')"
fi
