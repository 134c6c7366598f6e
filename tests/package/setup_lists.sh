#!/usr/bin/env bash
# tools/setup.sh and the make targets that call it, against a system where nothing is
# installed and the user is not root (stand-ins for dpkg-query and id on PATH): each list asks
# for what its purpose needs and not the others' tools, the build alone for building and
# packaging, and a user who is not root gets the apt-get line to run, never sudo or apt-get.
# Usage: setup_lists.sh SOURCE
set -euo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-setup-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
[ -n "$INSTALLED" ] && printf 'install ok installed' && exit 0
exit 1
EOF
printf '#!/bin/sh\necho 1000\n' >"$scratch/bin/id"
for tool in sudo apt-get; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$scratch" >"$scratch/bin/$tool"
done
chmod +x "$scratch/bin"/*

# Runs setup.sh with LISTS; sets status and asked (the packages of the printed line).
setup() {  # LISTS...
  status=0
  PATH=$scratch/bin:$PATH bash "$source_dir/tools/setup.sh" "$@" >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  asked=" $(sed -n 's/^  apt-get install --no-install-recommends //p' "$scratch/err") "
}
# lists | packages that must be asked for | packages that must not
cases=(
  "build|g++ cmake libsndfile1-dev libtag1-dev libcli11-dev libfftw3-dev lv2-dev dpkg-dev file|libgtest-dev lintian jackd2 jalv pipewire ecasound sox clang libbenchmark-dev eatmydata g++-multilib"
  "test|g++ cmake libgtest-dev lintian jackd2 jalv pipewire ecasound sox clang g++-multilib|libbenchmark-dev eatmydata"
  "bench|g++ libbenchmark-dev sox eatmydata time|libgtest-dev lintian jackd2 clang"
  "|g++ libgtest-dev lintian libbenchmark-dev eatmydata|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r lists wanted unwanted <<<"$entry"
  # shellcheck disable=SC2086
  setup $lists
  ((status == 1)) || fail "setup.sh ${lists:-(all)}: exit $status, not 1: $(cat "$scratch/err")"
  [[ $asked != "  " ]] || fail "setup.sh ${lists:-(all)}: no apt-get line: $(cat "$scratch/err")"
  for p in $wanted; do
    [[ $asked == *" $p "* ]] || fail "setup.sh ${lists:-(all)} does not ask for $p:$asked"
  done
  for p in $unwanted; do
    [[ $asked != *" $p "* ]] || fail "setup.sh ${lists:-(all)} asks for $p:$asked"
  done
done
[[ ! -e $scratch/called ]] || fail "setup.sh ran as a user who is not root: $(cat "$scratch/called")"
setup bogus
((status == 2)) && grep -q "unknown list 'bogus'" "$scratch/err" || fail "setup.sh bogus: exit $status: $(cat "$scratch/err")"
INSTALLED=1 setup test bench
((status == 0)) && [[ ! -s $scratch/err ]] || fail "all installed: exit $status: $(cat "$scratch/err")"

# The lists each make target asks for, and that a new build folder of the targets that only
# build has neither tests nor benchmarks (make -n in a folder without one prints the commands).
mkdir "$scratch/tree"
for entry in "all|build|-DTAVLIN_TESTS=OFF -DTAVLIN_BENCH=OFF" "demo|build|-DTAVLIN_TESTS=OFF" \
             "deb|build|-DTAVLIN_TESTS=OFF -DTAVLIN_BENCH=OFF" "install|build|-DTAVLIN_TESTS=OFF" \
             "install-lv2|build|-DTAVLIN_TESTS=OFF" "test-release|build test bench|-DTAVLIN_TESTS=ON" \
             "bench|build bench|-DTAVLIN_BENCH=ON"; do
  IFS='|' read -r target lists options <<<"$entry"
  commands=$(cd "$scratch/tree" && make -n -f "$source_dir/Makefile" "$target" 2>&1) ||
    { fail "make -n $target: $commands"; continue; }
  grep -qx "bash tools/setup.sh $lists" <<<"$commands" ||
    fail "make $target does not run setup.sh $lists: $commands"
  grep -q -- "cmake --preset release .*$options" <<<"$commands" ||
    fail "make $target does not configure with $options: $commands"
done

((failed == 0)) && echo "setup: each list asks for its own packages; make targets ask for theirs"
exit $failed
