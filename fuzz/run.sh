#!/usr/bin/env bash
# Builds and runs the fuzz targets (preset fuzz: clang, libFuzzer, ASan, UBSan):
#   table  tavlin_fuzz        the module's operation table     seeds fuzz/corpus/ (+ fuzz/replay/)
#   state  tavlin_fuzz_state  stored states of host and module seeds fuzz/corpus-state/
#   sound  tavlin_fuzz_sound  sound-file reader, metadata copy seeds fuzz/corpus-sound/
#   align  tavlin_fuzz_align  lag meter, align's JSON and plot  seeds fuzz/corpus-align/
#   lv2    tavlin_fuzz_lv2    the LV2 bridge through its ABI    seeds fuzz/corpus-lv2/
#
#   fuzz/run.sh ci                          for every target: replay its checked-in inputs, then
#                                           a bounded campaign with a fixed seed and run count on
#                                           a scratch copy of its seeds; exits non-zero on any
#                                           crash, leak or broken invariant
#   fuzz/run.sh campaign SECONDS [TARGET]   fuzz one target (default table) for SECONDS, keeping
#                                           what it finds in build/fuzz/campaign-TARGET (the
#                                           checked-in seeds are read, never written); prints
#                                           executions per second and coverage
#
# FUZZ_RUNS overrides the run count of the table target's ci campaign; FUZZ_BUILD_DIR the build
# folder. A crash leaves its input in build/fuzz/artifacts/; replay it with
#   TAVLIN_FUZZ_TRACE=1 build/fuzz/fuzz/tavlin_fuzz FILE     (or the target that found it)
# and, once the fault is fixed, copy it into the target's seed folder so that every later run
# replays it. The seeds of state, align and lv2 come from fuzz/make_host_corpus.py, those of
# sound from build/fuzz/fuzz/tavlin_make_sound_corpus FOLDER.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
artifacts="$build/artifacts"

# target: executable, seed folder, longest input, runs of the ci campaign (each about 5 to 60 s
# on a machine of this project's kind; the table's run count keeps its old meaning).
declare -A executable=([table]=tavlin_fuzz [state]=tavlin_fuzz_state [sound]=tavlin_fuzz_sound
                       [align]=tavlin_fuzz_align [lv2]=tavlin_fuzz_lv2)
declare -A seeds=([table]=corpus [state]=corpus-state [sound]=corpus-sound
                  [align]=corpus-align [lv2]=corpus-lv2)
declare -A max_len=([table]=4096 [state]=512 [sound]=16384 [align]=4096 [lv2]=2048)
declare -A ci_runs=([table]="${FUZZ_RUNS:-150000}" [state]=30000 [sound]=6000 [align]=600
                    [lv2]=6000)
order=(table state sound align lv2)

# The module caps its ring at 1 GiB, so every allocation stays under libFuzzer's default
# malloc limit (the RSS limit, 2048 MB); both are spelled out here so that a change shows.
common=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=60 -artifact_prefix="$artifacts/")
# Leaks of the libraries the targets reach are suppressed by name (fuzz/lsan.supp).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

build_targets() {
  cmake -S "$root" -B "$build" --preset fuzz >/dev/null
  cmake --build "$build" --target "${executable[@]}" -j 4
  mkdir -p "$artifacts"
}

usage() {
  echo "usage: $0 ci | campaign SECONDS [table|state|sound|align|lv2]" >&2
  exit 2
}

mode="${1:-}"
case "$mode" in
  ci)
    build_targets
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    for name in "${order[@]}"; do
      target="$build/fuzz/${executable[$name]}"
      inputs=("$root/fuzz/${seeds[$name]}"/*)
      if [[ $name == table ]]; then inputs+=("$root/fuzz/replay"/*); fi
      echo "fuzz $name: replaying the ${#inputs[@]} checked-in inputs"
      "$target" "${common[@]}" -max_len="${max_len[$name]}" "${inputs[@]}"
      mkdir "$scratch/$name"
      cp "$root/fuzz/${seeds[$name]}"/* "$scratch/$name"/
      echo "fuzz $name: bounded campaign, -seed=1 -runs=${ci_runs[$name]}"
      # Align writes its files into the scratch folder, which goes at the end.
      TMPDIR="$scratch" TAVLIN_FUZZ_STATS=1 "$target" "${common[@]}" -max_len="${max_len[$name]}" \
        -seed=1 -runs="${ci_runs[$name]}" -print_final_stats=1 "$scratch/$name"
    done
    echo "fuzz: no crash"
    ;;
  campaign)
    seconds="${2:-}"
    name="${3:-table}"
    [[ "$seconds" =~ ^[0-9]+$ && -n "${executable[$name]:-}" ]] || usage
    build_targets
    target="$build/fuzz/${executable[$name]}"
    corpus="$root/fuzz/${seeds[$name]}"
    work="$build/campaign-$name"
    [[ $name == table ]] && work="$build/campaign-corpus"
    mkdir -p "$work"
    log="$build/campaign-$name.log"
    echo "fuzz $name: campaign of $seconds s; corpus $work (+ seeds $corpus); log $log"
    status=0
    TAVLIN_FUZZ_STATS=1 "$target" "${common[@]}" -max_len="${max_len[$name]}" \
      -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1 || status=$?
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
    grep -E '^stat::|^tavlin_fuzz:|^ +[0-9]+ [A-Za-z0-9]+ +[0-9]+$' "$log" || true
    if ((status != 0)); then
      echo "fuzz $name: the campaign failed (status $status); see $log and $artifacts" >&2
      tail -40 "$log" >&2
      exit "$status"
    fi
    echo "fuzz $name: no crash; corpus now $(ls "$work" | wc -l) inputs"
    ;;
  *)
    usage
    ;;
esac
