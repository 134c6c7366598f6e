#!/usr/bin/env bash
# tavlin-host against the floors of the same work, in one run, on 10-minute 48 kHz stereo
# files: WAV of 32-bit float, 24-bit and 16-bit integers, and a 16-bit FLAC.
#   one delay for all channels (480 samples)     <= 1.2 x cp, each of float, 24-bit, 16-bit
#   a delay per channel (480 and 240 samples)   <= 1.5 x cp, 24-bit (float shown beside it)
#   float, one delay                              <= 0.7 x sox's delay, <= 1.0 x sox's copy
#   FLAC to FLAC, one delay                       <= 1.0 x flac -d, then flac
# tavlin-host makes its output durable (fsync of the file, then of its folder), so every
# command it is measured against is followed by `sync OUT FOLDER`: on a disk that flush
# weighs as much as the copy or more. FLUSH=0 measures the programs' own work instead:
# tavlin-host under eatmydata (its fsync calls made no-ops) and the floors without sync. Each
# round runs every command, those on one input together in an order turned every round; the
# medians over the rounds give the ratios.
# Then the peak memory of tavlin-host on a 1-minute and a 10-minute file of each WAV kind,
# which must be the same (the file is streamed in pieces).
#
#   bash bench/host_vs_sox.sh   (RUNS=N for another number of rounds, default 9; FLUSH=0)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${TAVLIN_HOST:-$root/build/release/host/tavlin-host}
runs=${RUNS:-9}
flush=${FLUSH:-1}
[[ -x $host ]] || { echo "host_vs_sox: $host not built (cmake --build --preset release)" >&2; exit 1; }
tools=(sox flac)
((flush)) || tools+=(eatmydata)
for tool in "${tools[@]}"; do
  [[ -n $(command -v $tool) ]] || { echo "host_vs_sox: $tool not installed (tools/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating test files in $work ($(df --output=fstype "$work" | tail -1)) ..."
for minutes in 1 10; do
  sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/f$minutes.wav" synth $((minutes * 60)) whitenoise vol 0.5
  sox -n -r 48000 -c 2 -b 24 -e signed-integer "$work/i$minutes.wav" synth $((minutes * 60)) whitenoise vol 0.5
  sox -n -r 48000 -c 2 -b 16 -e signed-integer "$work/s$minutes.wav" synth $((minutes * 60)) whitenoise vol 0.5
done
sox "$work/s10.wav" "$work/q10.flac"

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

out=$work/out
# A floor: the command, then its output OUT flushed to the disk as tavlin-host flushes its own.
durable() {
  local output=$1
  shift
  "$@" && { ((!flush)) || sync "$output" "$work"; }
}
if ((flush)); then
  process() { "$host" process "$@" --quiet; }
else
  process() { eatmydata "$host" process "$@" --quiet; }
fi
flac_pair() { flac -s -f -d -o "$out.mid.wav" "$1" && flac -s -f -o "$2" "$out.mid.wav"; }

names=(host_f host_fp cp_f host_i host_ip cp_i host_s cp_s sox_delay sox_copy host_q flac_q)
# Each command by its name, timed (or checked) by `$1 NAME COMMAND...`.
run() {
  local how=$1 name=$2
  case $name in
    host_f) $how $name process "$work/f10.wav" "$out.wav" --delay 480samples ;;
    host_fp) $how $name process "$work/f10.wav" "$out.wav" --delay 480samples,240samples ;;
    cp_f) $how $name durable "$out.wav" cp "$work/f10.wav" "$out.wav" ;;
    host_i) $how $name process "$work/i10.wav" "$out.wav" --delay 480samples ;;
    host_ip) $how $name process "$work/i10.wav" "$out.wav" --delay 480samples,240samples ;;
    cp_i) $how $name durable "$out.wav" cp "$work/i10.wav" "$out.wav" ;;
    host_s) $how $name process "$work/s10.wav" "$out.wav" --delay 480samples ;;
    cp_s) $how $name durable "$out.wav" cp "$work/s10.wav" "$out.wav" ;;
    sox_delay) $how $name durable "$out.wav" sox "$work/f10.wav" "$out.wav" delay 480s 480s ;;
    sox_copy) $how $name durable "$out.wav" sox "$work/f10.wav" "$out.wav" ;;
    host_q) $how $name process "$work/q10.flac" "$out.flac" --delay 480samples ;;
    flac_q) $how $name durable "$out.flac" flac_pair "$work/q10.flac" "$out.flac" ;;
  esac
}
# One round: the commands of each input together, in an order turned by one every round, so
# that each comes first (just after another input's commands) as often as the others.
groups=("host_f host_fp cp_f" "host_i host_ip cp_i" "host_s cp_s" "sox_delay sox_copy" "host_q flac_q")
round() {
  local how=$1 turn=${2:-0} group
  for group in "${groups[@]}"; do
    local -a members=($group)
    local n=${#members[@]} k
    for ((k = 0; k < n; k++)); do run "$how" "${members[(k + turn) % n]}"; done
  done
}
# First once untimed: every command must work (and the files are read once into the cache).
check_it() {
  local name=$1
  shift
  "$@" >"$work/check.log" 2>&1 || { echo "host_vs_sox: $name failed: $*" >&2; exit 1; }
  rm -f "$out".*
}
round check_it
for n in "${names[@]}"; do : >"$work/t_$n"; done
# Each timed command starts with nothing of the commands before it still to be written back.
time_it() {
  local name=$1
  shift
  sync -f "$work"
  seconds "$@" >>"$work/t_$name"
  rm -f "$out".*
}
for ((r = 1; r <= runs; r++)); do
  round time_it "$r"
  line="  round $r/$runs:"
  for n in "${names[@]}"; do line+=" $n $(tail -1 "$work/t_$n")"; done
  echo "$line"
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median <"$work/t_$n"); done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() {
  awk -v r="$1" -v t="$2" 'BEGIN { if (r <= t) print "met"; else printf "**missed by %.2f**\n", r - t }'
}
row() { printf '| %-58s | %8s | %-36s |\n' "$1" "$2" "$3"; }
# against NAME FLOOR TARGET: the ratio of tavlin-host's median to the floor's, with its verdict.
against() {
  local r
  r=$(ratio "${m[$1]}" "${m[$2]}")
  if [[ -n ${3:-} ]]; then echo "$r (target <= $3: $(verdict "$r" "$3"))"; else echo "$r"; fi
}

echo
if ((flush)); then
  echo "10 min, 48 kHz, stereo; median of $runs rounds; floors followed by sync OUT FOLDER"
else
  echo "10 min, 48 kHz, stereo; median of $runs rounds; tavlin-host under eatmydata, floors without sync"
fi
row "command" "median s" "tavlin-host / floor"
printf '|%s|%s|%s|\n' "------------------------------------------------------------" "----------" "--------------------------------------"
row "float: cp IN OUT" "${m[cp_f]}" ""
row "float: tavlin-host process --delay 480samples" "${m[host_f]}" "$(against host_f cp_f 1.2)"
row "float: tavlin-host process --delay 480samples,240samples" "${m[host_fp]}" "$(against host_fp cp_f 1.5)"
row "float: sox IN OUT delay 480s 480s" "${m[sox_delay]}" "$(against host_f sox_delay 0.7)"
row "float: sox IN OUT (plain copy)" "${m[sox_copy]}" "$(against host_f sox_copy 1.0)"
row "24-bit: cp IN OUT" "${m[cp_i]}" ""
row "24-bit: tavlin-host process --delay 480samples" "${m[host_i]}" "$(against host_i cp_i 1.2)"
row "24-bit: tavlin-host process --delay 480samples,240samples" "${m[host_ip]}" "$(against host_ip cp_i 1.5)"
row "16-bit: cp IN OUT" "${m[cp_s]}" ""
row "16-bit: tavlin-host process --delay 480samples" "${m[host_s]}" "$(against host_s cp_s 1.2)"
row "FLAC 16-bit: flac -d IN, then flac" "${m[flac_q]}" ""
row "FLAC 16-bit: tavlin-host process --delay 480samples" "${m[host_q]}" "$(against host_q flac_q 1.0)"

echo
if [[ -x /usr/bin/time ]]; then
  peak() { /usr/bin/time -f %M "$host" process "$1" "$out.wav" --delay 480samples --quiet 2>&1 >"$work/peak.out" | tail -1; rm -f "$out".*; }
  for kind in f i s; do
    label=$([[ $kind == f ]] && echo "float" || { [[ $kind == i ]] && echo "24-bit" || echo "16-bit"; })
    echo "peak memory of tavlin-host (maximum resident set), $label: 1-minute file $(peak "$work/${kind}1.wav") KiB, 10-minute file $(peak "$work/${kind}10.wav") KiB"
  done
else
  echo "peak memory not measured: /usr/bin/time missing (Debian package 'time')"
fi
