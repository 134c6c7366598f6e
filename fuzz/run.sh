#!/usr/bin/env bash
# Builds and runs the table fuzz target (preset fuzz: clang, libFuzzer, ASan, UBSan).
#
#   fuzz/run.sh ci                 replay the checked-in inputs (fuzz/corpus/ and fuzz/replay/),
#                                  then a bounded campaign with a fixed seed and run count on a
#                                  scratch copy of fuzz/corpus/; exits non-zero on any crash,
#                                  leak or broken invariant
#   fuzz/run.sh campaign SECONDS   fuzz for SECONDS, keeping what it finds in
#                                  build/fuzz/campaign-corpus (the checked-in seeds are read,
#                                  never written); prints executions per second, coverage and
#                                  how often each slot of the table ran
#
# FUZZ_RUNS overrides the run count of the ci campaign; FUZZ_BUILD_DIR the build folder.
# A crash leaves its input in build/fuzz/artifacts/; replay it with
#   TAVLIN_FUZZ_TRACE=1 build/fuzz/fuzz/tavlin_fuzz FILE
# and, once the fault is fixed, copy it into fuzz/corpus/ so that every later run replays it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
target="$build/fuzz/tavlin_fuzz"
corpus="$root/fuzz/corpus"   # seeds and fixed crash inputs: replayed and fuzzed from
replay="$root/fuzz/replay"   # replayed only: too slow to fuzz from
artifacts="$build/artifacts"

# About a minute on a machine of this project's kind.
ci_runs="${FUZZ_RUNS:-150000}"

# The module caps its ring at 1 GiB, so every allocation stays under libFuzzer's default
# malloc limit (the RSS limit, 2048 MB); both are spelled out here so that a change shows.
common=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=4096 -timeout=60
        -artifact_prefix="$artifacts/")

build_target() {
  cmake -S "$root" -B "$build" --preset fuzz >/dev/null
  cmake --build "$build" --target tavlin_fuzz -j 4
  mkdir -p "$artifacts"
}

usage() {
  echo "usage: $0 ci | campaign SECONDS" >&2
  exit 2
}

mode="${1:-}"
case "$mode" in
  ci)
    build_target
    inputs=("$corpus"/* "$replay"/*)
    echo "fuzz: replaying the ${#inputs[@]} checked-in inputs"
    "$target" "${common[@]}" "${inputs[@]}"
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    cp "$corpus"/* "$scratch"/
    echo "fuzz: bounded campaign, -seed=1 -runs=$ci_runs"
    TAVLIN_FUZZ_STATS=1 "$target" "${common[@]}" -seed=1 -runs="$ci_runs" \
      -print_final_stats=1 "$scratch"
    echo "fuzz: no crash"
    ;;
  campaign)
    seconds="${2:-}"
    [[ "$seconds" =~ ^[0-9]+$ ]] || usage
    build_target
    work="$build/campaign-corpus"
    mkdir -p "$work"
    log="$build/campaign.log"
    echo "fuzz: campaign of $seconds s; corpus $work (+ seeds $corpus); log $log"
    status=0
    TAVLIN_FUZZ_STATS=1 "$target" "${common[@]}" -max_total_time="$seconds" \
      -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1 || status=$?
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
    grep -E '^stat::|^tavlin_fuzz:|^ +[0-9]+ [A-Za-z0-9]+ +[0-9]+$' "$log" || true
    if ((status != 0)); then
      echo "fuzz: the campaign failed (status $status); see $log and $artifacts" >&2
      tail -40 "$log" >&2
      exit "$status"
    fi
    echo "fuzz: no crash; corpus now $(ls "$work" | wc -l) inputs"
    ;;
  *)
    usage
    ;;
esac
