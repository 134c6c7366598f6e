#!/usr/bin/env bash
# tavlin-host align: accuracy on a generated test set, speed against sox, memory on long files.
#
# 1. Accuracy. The material is real recordings from Debian packages (tools/setup.sh installs
#    them): speech from alsa-utils, melodic sounds and a busy tone from sound-theme-freedesktop,
#    single drum hits from hydrogen-data (played into patterns by the generator). sox turns them
#    into 48 kHz mono float files; build/release/bench/align_bench makes the cases (rooms,
#    colouring, level, noise, inversion, short excerpts, microphone pairs, periodic, unrelated and
#    silent material) and measures each with the weighted and with the plain cross-correlation.
# 2. Speed. A pair of 10-minute 48 kHz stereo 32-bit float files, `align --max-lag 1s`, against a
#    plain `sox IN OUT` copy of one of them; one after the other in each round, median of the
#    rounds. Target: align / copy <= 1.
# 3. Memory. Peak resident set of align on a 1-minute and on a 60-minute pair (16-bit, to keep
#    the disk use at 1.4 GB). Target: <= 256 MB for 60 minutes.
#
#   bash bench/align_bench.sh    (TRIALS=N cases per condition and material, default 40;
#                                 SEED=S of the test set, default 3; RUNS=N speed rounds,
#                                 default 5; SKIP_LONG=1 skips 3.)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${TAVLIN_HOST:-$root/build/release/host/tavlin-host}
bench=${ALIGN_BENCH:-$root/build/release/bench/align_bench}
trials=${TRIALS:-40}
runs=${RUNS:-5}
# The verdict's thresholds were chosen on seeds 1 and 2: the figures come from one held out.
seed=${SEED:-3}
for program in "$host" "$bench"; do
  [[ -x $program ]] || { echo "align_bench: $program not built (cmake --build --preset release)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "align_bench: sox not installed (tools/setup.sh)" >&2; exit 1; }
alsa=/usr/share/sounds/alsa
fd=/usr/share/sounds/freedesktop/stereo
kit=/usr/share/hydrogen/data/drumkits/GMRockKit
for f in "$alsa/Front_Center.wav" "$fd/alarm-clock-elapsed.oga" "$kit/Kick-Hard.wav"; do
  [[ -f $f ]] || { echo "align_bench: $f missing (tools/setup.sh installs alsa-utils, sound-theme-freedesktop, hydrogen-data)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-align-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mat=$work/material
mkdir -p "$mat/percussion"
as48() { sox "$1" -r 48000 -c 1 -b 32 -e floating-point "$2"; }

echo "preparing material in $mat ..."
sox "$alsa"/{Front_Center,Front_Left,Front_Right,Rear_Center,Rear_Left,Rear_Right,Side_Left,Side_Right}.wav \
    -r 48000 -c 1 -b 32 -e floating-point "$mat/speech.wav"
parts=()
for name in alarm-clock-elapsed service-login phone-incoming-call complete service-logout \
            message-new-instant suspend-error bell dialog-information window-attention; do
  as48 "$fd/$name.oga" "$work/part-$name.wav"
  parts+=("$work/part-$name.wav")
done
sox "${parts[@]}" "$mat/music.wav"
as48 "$fd/phone-outgoing-busy.oga" "$work/busy1.wav"
sox "$work/busy1.wav" "$work/busy1.wav" "$work/busy1.wav" "$mat/busy.wav"
for hit in Kick-Hard Kick-Med Snare-Hard Snare-Med HatClosed-Hard HatClosed-Med HatOpen-Med \
           Tom1-Hard Tom2-Med Crash-Med Ride-Med SideStick-Hard HandClap; do
  as48 "$kit/$hit.wav" "$mat/percussion/$hit.wav"
done

echo
echo "accuracy: $trials cases per condition and material (speech, music, percussion), --max-lag 1 s, seed $seed"
"$bench" "$mat" --trials "$trials" --threads 6 --seed "$seed"

# --- speed ------------------------------------------------------------------------------------
echo
echo "generating a 10-minute stereo pair ..."
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/ref10.wav" synth 600 pinknoise vol 0.3
sox "$work/ref10.wav" "$work/other10.wav" delay 1234s 1234s trim 0 600

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

answer=$("$host" align "$work/ref10.wav" "$work/other10.wav" --max-lag 1s --json)
echo "  align answer: $answer"
: >"$work/t_align"; : >"$work/t_copy"
for ((r = 1; r <= runs; r++)); do
  seconds "$host" align "$work/ref10.wav" "$work/other10.wav" --max-lag 1s >>"$work/t_align"
  seconds sox "$work/ref10.wav" "$work/copy.wav" >>"$work/t_copy"
  rm -f "$work/copy.wav"
  echo "  round $r/$runs: align $(tail -1 "$work/t_align") s, sox copy $(tail -1 "$work/t_copy") s"
done
align_s=$(median <"$work/t_align")
copy_s=$(median <"$work/t_copy")
ratio=$(awk -v a="$align_s" -v b="$copy_s" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }')
echo
echo "10 min, 48 kHz, stereo, 32-bit float WAV pair; median of $runs rounds"
printf '| %-44s | %9s |\n' "command" "median s"
printf '|%s|%s|\n' "----------------------------------------------" "-----------"
printf '| %-44s | %9s |\n' "tavlin-host align REF OTHER --max-lag 1s" "$align_s"
printf '| %-44s | %9s |\n' "sox REF OUT (plain copy)" "$copy_s"
echo "align / copy = $ratio (target <= 1.0: $verdict)"

# --- memory -----------------------------------------------------------------------------------
[[ ${SKIP_LONG:-0} == 1 ]] && exit 0
if [[ ! -x /usr/bin/time ]]; then
  echo "peak memory not measured: /usr/bin/time missing (Debian package 'time')"
  exit 0
fi
rm -f "$work/ref10.wav" "$work/other10.wav"
peak() { /usr/bin/time -f %M "$host" align "$1" "$2" --max-lag 1s 2>&1 >/dev/null | tail -1; }
echo
for minutes in 1 60; do
  sox -n -r 48000 -c 2 -b 16 "$work/ref.wav" synth $((minutes * 60)) pinknoise vol 0.3
  sox "$work/ref.wav" "$work/other.wav" delay 4321s 4321s trim 0 $((minutes * 60))
  rss=$(peak "$work/ref.wav" "$work/other.wav")
  echo "peak memory of align, $minutes-minute 16-bit stereo pair: $rss KiB"
  rm -f "$work/ref.wav" "$work/other.wav"
done
