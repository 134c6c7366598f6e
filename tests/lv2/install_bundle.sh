#!/usr/bin/env bash
# The installer into a scratch LV2 folder: the plug-ins are found there and run; a second install
# replaces the first whole; a folder that is not a built bundle is refused.
# Usage: install_bundle.sh BUNDLE
set -euo pipefail
bundle=$1
here=$(cd "$(dirname "$0")" && pwd)
installer=$here/../../lv2/install-bundle.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

target=$scratch/lv2
bash "$installer" "$bundle" "$target" >/dev/null
echo stale >"$target/tavlin.lv2/stale.txt"
bash "$installer" "$bundle" "$target" >/dev/null
[[ ! -e $target/tavlin.lv2/stale.txt ]] || fail "a second install kept a file of the first"
listing=$(ls -A "$target")
[[ $listing == tavlin.lv2 ]] || fail "the LV2 folder holds more than the bundle: $listing"
listed=$(LV2_PATH=$target lv2ls)
grep -qx urn:tavlin:lv2:delay-mono <<<"$listed" || fail "lv2ls does not find the installed mono plug-in"
grep -qx urn:tavlin:lv2:delay-stereo <<<"$listed" || fail "lv2ls does not find the installed stereo plug-in"

# The installed copy runs on its own (its module is the one beside it).
sox -n -r 48000 -b 32 -e floating-point -c 1 "$scratch/in.wav" synth 0.1 whitenoise
LV2_PATH=$target lv2apply -i "$scratch/in.wav" -o "$scratch/out.wav" -c unit 1 -c delay_samples 100 \
  urn:tavlin:lv2:delay-mono || fail "lv2apply could not run the installed plug-in"

mkdir "$scratch/not-a-bundle"
if bash "$installer" "$scratch/not-a-bundle" "$scratch/other" 2>"$scratch/err"; then
  fail "a folder without a bundle was installed"
fi
grep -q "not-a-bundle is not a built bundle" "$scratch/err" || fail "no message naming the folder: $(cat "$scratch/err")"
[[ ! -e $scratch/other/not-a-bundle ]] || fail "a refused install left files"

if ((failed)); then exit 1; fi
echo "install: bundle installed into a scratch LV2 folder, found and run there"
