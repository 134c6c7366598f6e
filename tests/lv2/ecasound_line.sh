#!/usr/bin/env bash
# The ecasound line of docs/lv2.md, as written there, on a 48 kHz float file: the output is the
# input delayed by 209 samples (150 cm), bit for bit. And what the page says of a line that
# leaves values off: ecasound sets them to 0, `enabled` among them, so the audio passes
# undelayed. Usage: ecasound_line.sh LV2_DIR DOC
set -euo pipefail
export LV2_PATH=$1
doc=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export HOME=$scratch  # ecasound's own settings, if it writes any

line=$(grep -m1 -E '^ *ecasound .* -elv2:' "$doc" | sed -E 's/^ +//') ||
  { echo "FAIL: $doc: no ecasound line" >&2; exit 1; }
sox -R -n -r 48000 -b 32 -e floating-point -c 1 in.wav synth 0.5 whitenoise vol 0.5
sox -V1 in.wav -t f32 in.raw
bytes=$(stat -c %s in.raw)

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
run() {  # the ecasound command line, as words; writes out.raw
  rm -f out.wav out.raw
  if ! timeout 120 "$@" -q >ecasound.log 2>&1 || [[ ! -s out.wav ]]; then
    fail "$* failed: $(cat ecasound.log)"
    return 1
  fi
  sox -V1 out.wav -t f32 out.raw
}

read -r -a words <<<"$line"
if run "${words[@]}"; then
  delay=209
  if [[ $(stat -c %s out.raw) -ne $bytes ]] ||
     ! cmp -s -n $((4 * delay)) out.raw /dev/zero ||
     ! cmp -s -n $((bytes - 4 * delay)) out.raw in.raw $((4 * delay)) 0; then
    fail "$line: the output is not the input delayed by $delay samples"
  fi
fi

# The values after delay_samples left off: enabled is 0, the module bypassed.
if run ecasound -f:f32_le,1,48000 -i in.wav -o out.wav -elv2:urn:tavlin:lv2:delay-mono,1,0,480; then
  cmp -s out.raw in.raw || fail "a line without enabled: the output is not the input unchanged"
fi

((failed == 0)) || exit 1
echo "ecasound: the documented line delays by 209 samples exactly; values left off bypass"
