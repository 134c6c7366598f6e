#!/usr/bin/env bash
# lv2apply (lilv's offline host) runs audio files through the bundle; tavlin-host process runs
# the same files with the same settings; the samples must agree frame for frame, and be the
# input delayed by the length the settings give (silence first).
# Usage: lv2apply_vs_host.sh LV2_DIR TAVLIN_HOST
set -euo pipefail
export LV2_PATH=$1
host=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# 32-bit float files: both hosts pass the samples on as they are.
sox -n -r 48000 -b 32 -e floating-point -c 1 mono.wav synth 1 whitenoise vol 0.5
sox -n -r 44100 -b 32 -e floating-point -c 2 stereo.wav synth 1 whitenoise vol 0.5
raw() { sox -V1 "$1" -t f32 "$2"; }
raw mono.wav mono.raw
raw stereo.wav stereo.raw

failed=0
passed=0
# name | file | plug-in | lv2apply controls | tavlin-host options | delay [frames] (0: bypassed)
cases=(
  "samples|mono|mono|unit 1 delay_samples 1234|--delay 1234samples|1234"
  "msec|mono|mono|unit 0 delay_ms 10.5|--delay 10.5ms|504"
  "cm|mono|mono|unit 2 delay_cm 343.7|--delay 343.7cm|480"
  "input latency|mono|mono|unit 1 preset 1 input_latency 300|--preset input --input-latency 300|300"
  "input+output latency|mono|mono|unit 1 preset 3 input_latency 128 output_latency 384|--preset input+output --input-latency 128 --output-latency 384|512"
  "bypass|mono|mono|unit 1 delay_samples 480 enabled 0|--delay 480samples --bypass|0"
  "stereo msec|stereo|stereo|unit 0 delay_ms 10|--delay 10ms|441"
  "stereo output latency|stereo|stereo|unit 1 preset 2 output_latency 441|--preset output --output-latency 441|441"
  "stereo bypass|stereo|stereo|unit 2 delay_cm 100 enabled 0|--delay 100cm --bypass|0"
)
channels_of() { [[ $1 == mono ]] && echo 1 || echo 2; }
for entry in "${cases[@]}"; do
  IFS='|' read -r name file plugin controls options delay <<<"$entry"
  args=()
  read -ra words <<<"$controls"
  for ((i = 0; i < ${#words[@]}; i += 2)); do args+=(-c "${words[i]}" "${words[i + 1]}"); done
  rm -f lv2.wav host.wav lv2.raw host.raw
  if ! lv2apply -i "$file.wav" -o lv2.wav "${args[@]}" "urn:tavlin:lv2:delay-$plugin" 2>lv2apply.err; then
    echo "FAIL $name: lv2apply: $(cat lv2apply.err)" >&2; failed=$((failed + 1)); continue
  fi
  # shellcheck disable=SC2086
  "$host" process $file.wav host.wav $options --keep-length --quiet
  raw lv2.wav lv2.raw
  raw host.wav host.raw
  if ! cmp -s lv2.raw host.raw; then
    echo "FAIL $name: lv2apply and tavlin-host differ: $(cmp lv2.raw host.raw 2>&1 | head -1)" >&2
    failed=$((failed + 1)); continue
  fi
  # Both agreeing on a wrong delay would pass too: the output is the input, `delay` frames
  # later, after as many frames of silence.
  offset=$((delay * $(channels_of "$file") * 4))
  size=$(stat -c %s lv2.raw)
  if [[ $size -ne $(stat -c %s "$file.raw") ]] || ((offset >= size)) ||
     ! cmp -s -n $((size - offset)) lv2.raw "$file.raw" "$offset" 0 ||
     { ((offset > 0)) && ! cmp -s -n "$offset" lv2.raw /dev/zero; }; then
    echo "FAIL $name: the output is not the input delayed by $delay frames" >&2
    failed=$((failed + 1)); continue
  fi
  passed=$((passed + 1))
done
echo "$passed passed, $failed failed"
((failed == 0))
