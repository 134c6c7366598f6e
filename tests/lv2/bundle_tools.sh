#!/usr/bin/env bash
# The bundle as LV2's own tools see it: lv2_validate finds no error, lv2ls lists both plug-ins,
# lv2info shows every port and no latency. Usage: bundle_tools.sh LV2_DIR (the folder that
# holds tavlin.lv2; it becomes LV2_PATH, so nothing installed elsewhere is read).
set -euo pipefail
lv2_dir=$1
bundle=$lv2_dir/tavlin.lv2
export LV2_PATH=$lv2_dir
mono=urn:tavlin:lv2:delay-mono
stereo=urn:tavlin:lv2:delay-stereo
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

report=$(cd "$bundle" && lv2_validate manifest.ttl tavlin.ttl 2>&1) || fail "lv2_validate exited non-zero"
grep -q "Found 0 errors" <<<"$report" || fail "lv2_validate: $(grep -v '^Skipping' <<<"$report")"

listed=$(lv2ls)
for uri in $mono $stereo; do
  grep -qx "$uri" <<<"$listed" || fail "lv2ls does not list $uri"
done

controls="unit delay_ms delay_samples delay_cm preset input_latency output_latency enabled length"
check_info() {  # URI AUDIO_SYMBOLS...
  local uri=$1 info
  shift
  info=$(lv2info "$uri") || { fail "lv2info $uri exited non-zero"; return; }
  for symbol in "$@" $controls; do
    grep -qE "^\s+Symbol:\s+$symbol$" <<<"$info" || fail "lv2info $uri: no port $symbol"
  done
  local ports
  ports=$(grep -cE "^\s+Port [0-9]+:" <<<"$info")
  [[ $ports -eq $(( $# + 9 )) ]] || fail "lv2info $uri: $ports ports, expected $(( $# + 9 ))"
  grep -qE "Has latency:\s+no" <<<"$info" || fail "lv2info $uri reports a latency port"
  grep -q "lv2core#enabled" <<<"$info" || fail "lv2info $uri: no port designated lv2:enabled"
}
check_info $mono in out
check_info $stereo in_l in_r out_l out_r

if ((failed)); then exit 1; fi
echo "bundle: lv2_validate clean, both plug-ins listed with their ports"
