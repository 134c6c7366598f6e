#!/usr/bin/env bash
# The build as a user gets it, in a scratch folder, never in the system:
#   installed_tree.sh install BUILD SOURCE   cmake --install BUILD --prefix SCRATCH
#   installed_tree.sh deb BUILD SOURCE       cpack's .deb, unpacked with dpkg-deb -x; lintian
# Then the installed tavlin-host runs from there on files, against the installed LV2 bundle in
# lv2apply (and the bundle in LV2's tools); the program finds its module beside itself,
# TAVLIN_MODULE and --module in that order of precedence; the version agrees everywhere; the
# bash completion answers from the installed program.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset TAVLIN_MODULE
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

case $mode in
  install)
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
    listed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||')
    ;;
  deb)
    # cpack installs into its own staging folder under -B, then packs that.
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 ||
      { cat "$scratch/cpack.log" >&2; exit 1; }
    debs=("$scratch"/deb/*.deb)
    ((${#debs[@]} == 1)) || { echo "FAIL: cpack made ${#debs[@]} packages" >&2; exit 1; }
    deb=${debs[0]}
    # Neither an error nor a warning; the overrides in the package explain themselves.
    lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges') || true
    if grep -q '^[EW]:' <<<"$lint"; then fail "lintian: $(grep '^[EW]:' <<<"$lint")"; fi
    depends=$(dpkg-deb -f "$deb" Depends)
    for library in libsndfile1 libfftw3-single3 libstdc++6; do
      grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
    done
    recommends=$(dpkg-deb -f "$deb" Recommends)
    [[ $recommends == bash-completion ]] || fail "Recommends: '$recommends', not bash-completion"
    # No maintainer scripts: nothing to run at install or removal.
    control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||; /^$/d' | sort | tr '\n' ' ')
    [[ $control == "control md5sums " ]] || fail "control files beyond control and md5sums: $control"
    listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||')
    dpkg-deb -x "$deb" "$scratch/root"
    prefix=$scratch/root/usr
    ;;
  *)
    echo "usage: installed_tree.sh install|deb BUILD SOURCE" >&2
    exit 2
    ;;
esac

# Every file installed, and nothing else: the list in files.txt, less the package's own files
# when installed with cmake.
expected=$(grep -v '^#' "$source_dir/tests/package/files.txt" |
  if [[ $mode == deb ]]; then cut -d' ' -f1; else grep -v ' deb$'; fi | sort)
if ! difference=$(diff <(echo "$expected") <(sort <<<"$listed")); then
  fail "the installed files differ from tests/package/files.txt (< missing, > not listed):
$difference"
fi

# The docs where they are installed: every relative link of each page leads to a file there,
# and the manual names each page.
docs=$prefix/share/doc/tavlin
manual=$(gzip -dc "$prefix/share/man/man1/tavlin-host.1.gz" 2>/dev/null || true)
while IFS= read -r page; do
  name=${page#"$docs"/}
  [[ $manual == *"$name"* ]] || fail "the manual's SEE ALSO does not name $name"
  while IFS= read -r target; do
    target=${target%%#*}
    [[ -z $target || $target == *://* ]] && continue
    [[ -e $(dirname "$page")/$target ]] || fail "$name links to $target, not installed beside it"
  done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//')
done < <(find "$docs" -name '*.md')

host=$prefix/bin/tavlin-host
module=
for candidate in "$prefix"/lib/tavlin/Tavlin.so "$prefix"/lib/*/tavlin/Tavlin.so; do
  if [[ -f $candidate ]]; then module=$candidate; break; fi
done
[[ -n $module ]] || { echo "FAIL: no module under $prefix/lib" >&2; exit 1; }
for file in "$host" "$prefix/lib/lv2/tavlin.lv2/manifest.ttl" \
            "$prefix/share/bash-completion/completions/tavlin-host" \
            "$prefix/share/doc/tavlin/copyright"; do
  [[ -f $file ]] || fail "not installed: ${file#"$prefix"/}"
done
if [[ -f $build/host/tavlin-host.1 ]]; then
  [[ -f $prefix/share/man/man1/tavlin-host.1.gz ]] || fail "not installed: the manual page"
fi

# The version: one, in the program and in the LV2 description.
version=$("$host" --version) || fail "--version exited non-zero"
number=$(sed -n '1s/^tavlin-host \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' <<<"$version")
[[ -n $number ]] || fail "--version shows no version: $version"
IFS=. read -r _ minor micro <<<"$number"
ttl=$prefix/lib/lv2/tavlin.lv2/tavlin.ttl
for field in "minorVersion $minor" "microVersion $micro"; do
  [[ $(grep -c "lv2:$field ;" "$ttl") -eq 2 ]] || fail "tavlin.ttl lacks lv2:$field for both plug-ins"
done

# Which module runs: the path each way, and what --version says of it.
mkdir -p "$scratch/elsewhere"
cp "$host" "$scratch/elsewhere/tavlin-host"
cp "$module" "$scratch/other.so"
sox -n -r 48000 -b 16 -c 1 "$scratch/in.wav" synth 0.1 sine 440 vol 0.5
# name | environment | program | extra options | status | text in --version or the message
cases=(
  "beside the program||$host||0|module $module (installed beside the program): Tavlin, interface 75"
  "TAVLIN_MODULE|TAVLIN_MODULE=$scratch/other.so|$host||0|module $scratch/other.so (TAVLIN_MODULE): Tavlin"
  "TAVLIN_MODULE missing|TAVLIN_MODULE=$scratch/none.so|$host||1|$scratch/none.so"
  "--module over TAVLIN_MODULE|TAVLIN_MODULE=$scratch/none.so|$host|--module $scratch/other.so|0|"
  "copied without a module||$scratch/elsewhere/tavlin-host||1|$scratch/lib/tavlin/Tavlin.so"
  "copied, TAVLIN_MODULE|TAVLIN_MODULE=$module|$scratch/elsewhere/tavlin-host||0|(TAVLIN_MODULE)"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name environment program options status text <<<"$entry"
  rm -f "$scratch/out.wav"
  # shellcheck disable=SC2086
  env $environment "$program" process "$scratch/in.wav" "$scratch/out.wav" --delay 1ms -q \
    $options 2>"$scratch/err" && got=0 || got=$?
  [[ $got -eq $status ]] || fail "$name: exit $got, not $status: $(cat "$scratch/err")"
  if ((status == 0)); then
    [[ -s $scratch/out.wav ]] || fail "$name: no output"
    shown=$(env $environment "$program" --version)
  else
    [[ ! -e $scratch/out.wav ]] || fail "$name: an output was left"
    shown=$(cat "$scratch/err")
  fi
  [[ $shown == *"$text"* ]] || fail "$name: '$text' not in: $shown"
done

# The installed bundle in LV2's tools, and in lv2apply against the installed program.
bash "$source_dir/tests/lv2/bundle_tools.sh" "$prefix/lib/lv2" || fail "the installed bundle in LV2's tools"
bash "$source_dir/tests/lv2/lv2apply_vs_host.sh" "$prefix/lib/lv2" "$host" ||
  fail "lv2apply on the installed bundle against the installed tavlin-host"

# The completion, as bash runs it for the installed program found on PATH.
completion=$prefix/share/bash-completion/completions/tavlin-host
# words typed | the completions expected among the answers
completions=(
  "pro|process"
  "process --pre|--preset"
  "process --preset input+|input+output"
  "align --fix|--fix-polarity"
  "help al|align"
)
for entry in "${completions[@]}"; do
  IFS='|' read -r typed expected <<<"$entry"
  answers=$(PATH=$prefix/bin:$PATH bash -c '
    source "$1"; shift
    COMP_WORDS=(tavlin-host "$@"); COMP_CWORD=$(($# ))
    _tavlin_host; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" $typed)
  grep -qx -- "$expected" <<<"$answers" || fail "completing '$typed': '$expected' not in: $answers"
done

exit $failed
