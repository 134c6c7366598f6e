#!/usr/bin/env bash
# Installs a built bundle into an LV2 folder: install-bundle.sh BUNDLE LV2_DIR.
# The copy is made beside the destination and renamed into place, so that hosts never see half
# a bundle; an older tavlin.lv2 there is replaced whole. Nothing else in LV2_DIR is touched.
set -euo pipefail
if (($# != 2)); then
  echo "usage: install-bundle.sh BUNDLE LV2_DIR" >&2
  exit 2
fi
bundle=${1%/}
target_dir=${2%/}
for file in manifest.ttl tavlin.ttl tavlin_lv2.so Tavlin.so; do
  if [[ ! -f $bundle/$file ]]; then
    echo "install-bundle.sh: $bundle is not a built bundle (no $file); build it first" >&2
    exit 1
  fi
done
name=$(basename "$bundle")
mkdir -p "$target_dir"
staging=$(mktemp -d "$target_dir/.$name.XXXXXX")
old=
cleanup() {
  rm -rf "$staging"
  if [[ -n $old ]]; then rm -rf "$old"; fi
}
trap cleanup EXIT
cp -p "$bundle"/manifest.ttl "$bundle"/tavlin.ttl "$bundle"/tavlin_lv2.so "$bundle"/Tavlin.so "$staging"/
chmod 755 "$staging"
if [[ -e $target_dir/$name ]]; then
  old=$(mktemp -d "$target_dir/.$name.old.XXXXXX")
  mv "$target_dir/$name" "$old/"
fi
mv "$staging" "$target_dir/$name"
echo "installed $target_dir/$name"
