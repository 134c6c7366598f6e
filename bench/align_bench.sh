#!/usr/bin/env bash
# tavlin-host align: accuracy on a generated test set, speed against sox, memory on long files.
#
# 1. Accuracy. The material is real recordings from Debian packages (tools/setup.sh installs
#    them): speech from alsa-utils, melodic sounds and a busy tone from sound-theme-freedesktop,
#    single drum hits from hydrogen-data (played into patterns by the generator). sox turns them
#    into 48 kHz mono float files; build/release/bench/align_bench makes the cases (rooms,
#    colouring, level, noise, inversion, short excerpts, microphone pairs, periodic material,
#    machine-exact loops, drift, offsets of minutes, unrelated and silent material) and measures
#    each with align's search and with the windowed meter over +-1 s alone (earlier versions).
#    The verdict was tuned on seed 1; the figures come from seed 3. Then the second set
#    (bench/align_set2.cpp, made unlike the first), on seed 2, beside a whole-file GCC-PHAT,
#    with loops with fills and, when ffmpeg is installed, pairs through MP3, Opus and AAC.
# 2. Speed. Long material made of the same recordings in shuffled orders (no two minutes alike):
#    a 10-minute 48 kHz stereo 32-bit float REF, and OTHER the same 2 minutes later with a clock
#    40 ppm fast (sox speed). `align REF OTHER` (every offset) against a plain `sox REF OUT` copy,
#    one after the other in each round, median of the rounds. Target: align / copy <= 1. Then the
#    same with `--max-lag 1s` on a pair 0.4 s apart, against BEFORE (an earlier tavlin-host, if
#    given: its search was over +-1 s only). Target: no slower than BEFORE. Then the first pair
#    as Opus against as MP3 (ffmpeg encodes both): target Opus / MP3 <= 1.5.
# 3. Long files. A 60-minute pair the same way (2.5 minutes apart, 20 ppm): align against a sox
#    copy (target <= 2) and align's peak resident set (target <= 256 MB).
#
#   bash bench/align_bench.sh    (TRIALS=N cases per condition and material, default 40;
#                                 SEED=S of the test set, default 3; RUNS=N speed rounds,
#                                 default 5; BEFORE=path of an earlier tavlin-host;
#                                 SKIP_LONG=1 skips 3.)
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
[[ -n $(command -v sox) ]] || { echo "align_bench: sox not installed (tools/setup.sh)" >&2; exit 1; }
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
echo "accuracy: $trials cases per condition and material (speech, music, percussion), seed $seed; search: every offset, windowed: +-1 s"
"$bench" "$mat" --trials "$trials" --threads 6 --seed "$seed"

# The second set (bench/align_set2.cpp): speech spoken by espeak-ng in eight voices, plucked
# strings made by the generator, the hits of hydrogen-data's drum machine kit. Tuned on seed 1,
# reported on seed 2.
set2=${ALIGN_SET2:-$root/build/release/bench/align_set2}
[[ -n $(command -v espeak-ng) ]] || { echo "align_bench: espeak-ng not installed (tools/setup.sh)" >&2; exit 1; }
mkdir -p "$work/set2/speech" "$work/set2/drums"
n=0
for voice in en-us en-gb de fr es it nl pl; do
  for text in "The quick brown fox jumps over the lazy dog while the band plays on in the square." \
              "Please hold the line, your call is important to us, an operator will be with you shortly." \
              "Seven hundred and forty two people walked along the river on a cold morning in March." \
              "We measured the offset of the second recorder against the first, and it drifted slowly."; do
    n=$((n + 1))
    espeak-ng -v "$voice" -s $((140 + n * 3 % 60)) -p $((30 + n * 7 % 50)) -w "$work/raw.wav" "$text"
    sox "$work/raw.wav" -r 48000 -c 1 -b 32 -e floating-point "$work/set2/speech/s$(printf %02d $n).wav" 2>>"$work/tools.log"
  done
done
for hit in /usr/share/hydrogen/data/drumkits/TR808EmulationKit/*.flac; do
  sox "$hit" -r 48000 -c 1 -b 32 -e floating-point "$work/set2/drums/$(basename "$hit" .flac).wav"
done
echo
echo "second set: $((trials / 4)) cases per condition and material, seed $((seed - 1)); beside one whole-file GCC-PHAT"
"$set2" "$work/set2" --trials $((trials / 4)) --threads 6 --seed $((seed - 1))

# --- speed ------------------------------------------------------------------------------------
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# Long material: the recordings in a different shuffled order for every 50 s or so.
long_material() {  # SECONDS OUT
  local pieces=() i=0 f
  for f in "$alsa"/*.wav "$fd"/*.oga; do
    sox "$f" -r 48000 -c 1 -b 32 -e floating-point "$work/piece$i.wav" 2>>"$work/tools.log" && i=$((i + 1))
  done
  local parts=() s
  for ((s = 1; s * 45 <= $1 + 45; s++)); do
    sox $(ls "$work"/piece*.wav | shuf --random-source=<(yes "$s")) "$work/shuffle$s.wav"
    parts+=("$work/shuffle$s.wav")
  done
  sox "${parts[@]}" -c 2 "$2" remix 1 1 trim 0 "$1"
  rm -f "$work"/piece*.wav "$work"/shuffle*.wav
}

# Median seconds of A and of B, run one after the other RUNS times: "A B".
side_by_side() {  # NAME-A NAME-B -- A... -- B...
  local a=() b=() into=a
  shift 2
  for arg in "$@"; do
    if [[ $arg == -- ]]; then [[ ${#a[@]} -gt 0 ]] && into=b; continue; fi
    if [[ $into == a ]]; then a+=("$arg"); else b+=("$arg"); fi
  done
  : >"$work/t_a"; : >"$work/t_b"
  for ((r = 1; r <= runs; r++)); do
    seconds "${a[@]}" >>"$work/t_a"
    seconds "${b[@]}" >>"$work/t_b"
    rm -f "$work/copy.wav"
  done
  echo "$(median <"$work/t_a") $(median <"$work/t_b")"
}

echo
echo "generating a 10-minute stereo pair from the recordings ..."
long_material 600 "$work/ref10.wav"
sox "$work/ref10.wav" "$work/other10.wav" speed 1.00004 pad 120 0 trim 0 600 2>>"$work/tools.log"
echo "  align answer: $("$host" align "$work/ref10.wav" "$work/other10.wav" | head -1)"
read -r align_s copy_s < <(side_by_side align copy -- "$host" align "$work/ref10.wav" "$work/other10.wav" -- sox "$work/ref10.wav" "$work/copy.wav")
ratio=$(awk -v a="$align_s" -v b="$copy_s" 'BEGIN { printf "%.2f", a / b }')
echo "10 min, 48 kHz, stereo, 32-bit float WAV pair, 2 min apart, 40 ppm; median of $runs rounds"
printf '| %-50s | %9s |\n' "command" "median s"
printf '|%s|%s|\n' "----------------------------------------------------" "-----------"
printf '| %-50s | %9s |\n' "tavlin-host align REF OTHER (every offset)" "$align_s"
printf '| %-50s | %9s |\n' "sox REF OUT (plain copy)" "$copy_s"
echo "align / copy = $ratio (target <= 1.0: $(awk -v r="$ratio" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }'))"

# The same pair compressed (ffmpeg's encoders): Opus is decoded through FFmpeg's libraries (in
# parts side by side), MP3 through libsndfile, each once. Target: Opus no slower than 1.5 x MP3.
if [[ -n $(command -v ffmpeg) ]]; then
  for f in ref10 other10; do
    ffmpeg -nostdin -v error -y -i "$work/$f.wav" -c:a libmp3lame -b:a 192k "$work/$f.mp3"
    ffmpeg -nostdin -v error -y -i "$work/$f.wav" -c:a libopus -b:a 128k "$work/$f.opus"
  done
  read -r opus_s mp3_s < <(side_by_side opus mp3 -- "$host" align "$work/ref10.opus" "$work/other10.opus" -- "$host" align "$work/ref10.mp3" "$work/other10.mp3")
  echo "the pair as Opus (128 kb/s) against as MP3 (192 kb/s): align $opus_s s against $mp3_s s, ratio $(awk -v a="$opus_s" -v b="$mp3_s" 'BEGIN { printf "%.2f", a / b }') (target <= 1.5)"
  rm -f "$work"/ref10.mp3 "$work"/other10.mp3 "$work"/ref10.opus "$work"/other10.opus
else
  echo "Opus against MP3 not measured: ffmpeg missing (tools/setup.sh bench)"
fi

sox "$work/ref10.wav" "$work/near10.wav" speed 1.00004 pad 0.4 0 trim 0 600 2>>"$work/tools.log"
rm -f "$work/other10.wav"
if [[ -n ${BEFORE:-} ]]; then
  read -r new_s old_s < <(side_by_side new before -- "$host" align "$work/ref10.wav" "$work/near10.wav" --max-lag 1s -- "$BEFORE" align "$work/ref10.wav" "$work/near10.wav" --max-lag 1s)
  echo "--max-lag 1s, pair 0.4 s apart: align $new_s s, before ($BEFORE) $old_s s, ratio $(awk -v a="$new_s" -v b="$old_s" 'BEGIN { printf "%.2f", a / b }') (target <= 1.0)"
else
  read -r new_s copy_s < <(side_by_side new copy -- "$host" align "$work/ref10.wav" "$work/near10.wav" --max-lag 1s -- sox "$work/ref10.wav" "$work/copy.wav")
  echo "--max-lag 1s, pair 0.4 s apart: align $new_s s, sox copy $copy_s s (give BEFORE=... to compare with an earlier version)"
fi
rm -f "$work/ref10.wav" "$work/near10.wav"

# --- long files -------------------------------------------------------------------------------
[[ ${SKIP_LONG:-0} == 1 ]] && exit 0
if [[ ! -x /usr/bin/time ]]; then
  echo "long files not measured: /usr/bin/time missing (Debian package 'time')"
  exit 0
fi
echo
echo "generating a 60-minute stereo pair (2.8 GB) ..."
long_material 3600 "$work/ref60.wav"
sox "$work/ref60.wav" "$work/other60.wav" speed 1.00002 pad 150 0 trim 0 3600 2>>"$work/tools.log"
rss=$(/usr/bin/time -f %M "$host" align "$work/ref60.wav" "$work/other60.wav" -q 2>&1 >"$work/peak.out" | tail -1)
read -r align_s copy_s < <(side_by_side align copy -- "$host" align "$work/ref60.wav" "$work/other60.wav" -- sox "$work/ref60.wav" "$work/copy.wav")
echo "60 min pair, 2.5 min apart, 20 ppm: align $align_s s, sox copy $copy_s s, ratio $(awk -v a="$align_s" -v b="$copy_s" 'BEGIN { printf "%.2f", a / b }') (target <= 2.0); peak memory $((rss / 1024)) MiB (target <= 256)"
