#!/usr/bin/env bash
# tavlin-host align --apply and camera files against their peers, in the same run:
# 1. --apply of a 20-minute stereo pair with drift (B 37.4 s late, its clock 60 ppm fast) against
#    `sox B.wav out.wav speed 1.00006 rate -v 48000`. Target: at most 2x.
# 2. Reading a 20-minute MP4 with AAC audio (and a video track): `align REF cam.mp4` and
#    `process cam.mp4 out.wav` against `ffmpeg -i cam.mp4 -f f32le FILE`. Target: at most 1.5x.
# 3. The peak resident set of `align` on a 60-minute stereo pair, OTHER an AAC MP4. Target:
#    at most 256 MB.
# Medians of RUNS rounds (default 3), one command after the other in each; GNU time's figures.
#
#   bash bench/align_apply_bench.sh    (RUNS=N; WORK=folder for the material, default a new one)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${TAVLIN_HOST:-$root/build/release/host/tavlin-host}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d)}
source "$root/bench/timing.sh"
cd "$work"

sox -R -n -r 48000 -b 16 -c 2 A.wav synth 1200 pinknoise vol 0.5
sox -R A.wav B.wav trim 37.4 speed 0.99994 rate -v 48000
ffmpeg -nostdin -v error -y -f lavfi -i color=black:s=64x64:r=5 -i A.wav -shortest -c:v mpeg4 \
  -c:a aac -b:a 192k cam.mp4
sox -R -n -r 48000 -b 16 -c 2 A60.wav synth 3600 pinknoise vol 0.5
ffmpeg -nostdin -v error -y -ss 3 -i A60.wav -c:a aac -b:a 128k cam60.mp4

ratio() {  # label, our command, the peer's command (strings)
  local ours=() theirs=()
  for ((r = 0; r < runs; r++)); do
    rm -rf synced
    ours+=("$(seconds bash -c "$2")")
    theirs+=("$(seconds bash -c "$3")")
  done
  local a b
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  awk -v l="$1" -v a="$a" -v b="$b" 'BEGIN { printf "%-40s %8.3f s %8.3f s  %.2fx\n", l, a, b, a / b }'
}

echo "what                                      ours      peer     ratio"
ratio "align --apply, 20 min stereo, 60 ppm" "$host align A.wav B.wav --apply synced -q" \
  "sox B.wav sox.wav speed 1.00006 rate -v 48000"
ratio "align REF cam.mp4 (20 min AAC)" "$host align A.wav cam.mp4 -q" \
  "ffmpeg -nostdin -v error -y -i cam.mp4 -f f32le cam.raw"
ratio "process cam.mp4 out.wav" "$host process cam.mp4 out.wav --delay 0 -e floating-point -q" \
  "ffmpeg -nostdin -v error -y -i cam.mp4 -f f32le cam.raw"
peak=$( { /usr/bin/time -f '%M' "$host" align A60.wav cam60.mp4 -q >"$work/peak.out"; } 2>&1 | tail -1)
echo "align, 60-minute pair through FFmpeg: peak resident set $((peak / 1024)) MB (target 256)"
