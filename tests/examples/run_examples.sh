#!/usr/bin/env bash
# Runs the examples of Markdown pages as a user types them. An example is a fenced ```sh block
# with a marker on the line directly above it, at the same indentation:
#
#   <!-- example -->
#   <!-- example: needs=jalv,jackd inputs=main.wav,spot.wav:of=main.wav:late=480:inverted -->
#
#   needs=CMD,...     commands the block runs besides tavlin-host; when one is not installed
#                     the block is skipped and says so. `jackd` also gives the block a JACK
#                     server of its own (dummy backend), as a user's running JACK.
#   inputs=INPUT,...   files made in the block's folder before it runs, each NAME[:OPTION...]:
#                     2 s of repeatable pink noise, 16-bit, 48000 Hz, 1 channel, each file
#                     its own stretch of it, in the format NAME's extension names (.raw: signed
#                     16-bit samples). Options: ch=N, rate=R, seconds=S; of=FILE (FILE's
#                     sound, an input listed before, instead of new noise), late=N (N samples
#                     of silence first), inverted, drift=PPM (its clock PPM ppm slow, so that
#                     the lag against the sound it is made of grows by PPM ppm along it;
#                     negative: shrinks).
#   status=N          the exit status the block ends with (default 0), for examples of a
#                     refusal.
#
# Each block runs in a folder of its own, with `bash -e -o pipefail` (every command must
# succeed, also inside a pipe), tavlin-host of the build first on PATH, the build's LV2 bundle
# on LV2_PATH, HOME in the folder, an empty standard input, and a time limit. A marker that is
# not directly above a ```sh fence, or has an option not known here, is an error, so that no
# example is left out unnoticed.
#
# Usage: run_examples.sh BUILD SOURCE PAGE...  (PAGE relative to SOURCE, as messages name it)
# Exit status: 0 all ran as documented, 1 one failed (or a marker is wrong), 77 none failed
# but some were skipped (CTest's SKIP_RETURN_CODE).
set -euo pipefail

# JACK keeps its shared memory in /dev/shm: where the system allows, run in a mount namespace
# with a private, empty /dev/shm that vanishes with it (as tests/lv2/jalv_jack.sh does).
private_shm=0
if [[ ${1:-} != --private-shm ]]; then
  for how in "--mount --propagation private" "--map-root-user --mount --propagation private"; do
    # shellcheck disable=SC2086
    if unshare $how true 2>/dev/null; then exec unshare $how bash "$0" --private-shm "$@"; fi
  done
else
  shift
  # Only inside a namespace of its own: started by hand with --private-shm, the mount would
  # cover the system's /dev/shm for everyone.
  if [[ $(readlink /proc/self/ns/mnt) != "$(readlink /proc/$PPID/ns/mnt)" ]] &&
    mount -t tmpfs -o size=512m,mode=1777 tavlin-examples-shm /dev/shm; then
    private_shm=1
  fi
fi

(($# >= 3)) || { echo "usage: run_examples.sh BUILD SOURCE PAGE..." >&2; exit 2; }
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
shift 2
limit=${EXAMPLE_TIME_LIMIT:-120}  # seconds per block: a hang, not a busy machine
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-examples-XXXXXX")
registry=/dev/shm/jack-shm-registry
had_registry=0
[[ -e $registry ]] && had_registry=1
jackd_pid=
stop_jack() {
  if [[ -n $jackd_pid ]] && kill -0 "$jackd_pid" 2>/dev/null; then
    kill "$jackd_pid"
    wait "$jackd_pid" 2>/dev/null || true
  fi
  jackd_pid=
}
cleanup() {
  stop_jack
  if ((!private_shm && !had_registry)) && ! pgrep -x jackd >/dev/null; then rm -f "$registry"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
: >"$scratch/empty"
command -v sox >/dev/null || { echo "run_examples: sox not installed (tools/setup.sh test)" >&2; exit 1; }

passed=0 failed=0 skipped=0
input_count=0

# Makes one input in the current folder from its description; prints what is wrong on failure.
make_input() {  # INPUT INDEX (its place among all inputs made)
  local name=${1%%:*} channels=1 rate=48000 seconds=2 of= late=0 inverted=0 drift= option
  local -a options=() format=(-b 16) effects=()
  [[ $1 == *:* ]] && IFS=: read -ra options <<<"${1#*:}"
  for option in "${options[@]}"; do
    case $option in
      ch=[1-9]*) channels=${option#ch=} ;;
      rate=[1-9]*) rate=${option#rate=} ;;
      seconds=[1-9]*) seconds=${option#seconds=} ;;
      of=?*) of=${option#of=} ;;
      late=[0-9]*) late=${option#late=} ;;
      inverted) inverted=1 ;;
      drift=-[0-9]* | drift=[0-9]*) drift=${option#drift=} ;;
      *) echo "input $name: unknown option '$option'"; return 1 ;;
    esac
  done
  [[ $name == *.raw ]] && format+=(-e signed-integer)
  if [[ -n $drift ]]; then
    # Played PPM ppm slower and brought back to its rate: a sound at t lands at t (1 + PPM 1e-6).
    [[ $drift =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || { echo "input $name: drift=$drift is not a number of ppm"; return 1; }
    local to=$rate
    [[ -n $of && -f $of ]] && to=$(soxi -r "$of")
    effects+=(speed "$(awk -v p="$drift" 'BEGIN { printf "%.12f", 1 / (1 + p * 1e-6) }')" rate -v "$to")
  fi
  ((late)) && effects+=(pad "${late}s")
  ((inverted)) && effects+=(vol -1)
  if [[ -n $of ]]; then
    [[ -f $of ]] || { echo "input $name: of=$of is not an input listed before it"; return 1; }
    sox "$of" "${format[@]}" "$name" "${effects[@]}"
  else
    # The same seed each time (-R); a stretch further on for each file, so that no two inputs
    # hold the same sound unless one is made of the other.
    local skip=$2
    sox -R -n -r "$rate" -c "$channels" "${format[@]}" "$name" \
      synth $((seconds + skip)) pinknoise vol 0.5 trim "$skip" "${effects[@]}"
  fi
}

start_jack() {  # BLOCK_ID
  export JACK_DEFAULT_SERVER="tavlin-examples-$$-$1" JACK_NO_START_SERVER=1
  local realtime=--realtime
  chrt --rr 5 true 2>/dev/null || realtime=--no-realtime
  timeout $((limit + 60)) jackd "$realtime" -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 \
    >"$scratch/jackd.log" 2>&1 &
  jackd_pid=$!
  jack_wait -w -t 60 >/dev/null 2>&1 || { echo "the JACK server did not start:"; cat "$scratch/jackd.log"; return 1; }
}

report_failure() {  # WHERE WHY BLOCK_FILE OUTPUT_FILE
  echo "FAIL $1: $2"
  echo "  --- the block"
  sed 's/^/  | /' "$3"
  if [[ -s $4 ]]; then
    echo "  --- its output"
    sed 's/^/  | /' "$4"
    [[ -z $(tail -c 1 "$4") ]] || echo  # a last line without its newline (a prompt)
  fi
  failed=$((failed + 1))
}

# Runs one block: WHERE (page:line), its options, the file holding its text.
run_block() {  # WHERE OPTIONS BLOCK_FILE ID
  local where=$1 options=$2 block=$3 id=$4 option needs= inputs= status=0 missing=() tool input
  local dir=$scratch/run-$id out=$scratch/out-$id
  for option in $options; do
    case $option in
      needs=?*) needs=${option#needs=} ;;
      inputs=?*) inputs=${option#inputs=} ;;
      status=[0-9]*) status=${option#status=} ;;
      *) report_failure "$where" "unknown marker option '$option' (needs=, inputs=, status=)" "$block" "$scratch/empty"
         return ;;
    esac
  done
  local -a need_list=() input_list=()
  [[ -n $needs ]] && IFS=, read -ra need_list <<<"$needs"
  [[ -n $inputs ]] && IFS=, read -ra input_list <<<"$inputs"
  for tool in "${need_list[@]}"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "SKIP $where: needs ${missing[*]}, not installed (tools/setup.sh test installs the tools)"
    skipped=$((skipped + 1))
    return
  fi
  mkdir -p "$dir/home"
  for input in "${input_list[@]}"; do
    input_count=$((input_count + 1))
    if ! (cd "$dir" && make_input "$input" "$input_count") >"$out" 2>&1; then
      report_failure "$where" "its input $input could not be made" "$block" "$out"
      return
    fi
  done
  local with_jack=0
  for tool in "${need_list[@]}"; do [[ $tool == jackd ]] && with_jack=1; done
  if ((with_jack)) && ! start_jack "$id" >"$out" 2>&1; then
    report_failure "$where" "no JACK server for it" "$block" "$out"
    stop_jack
    return
  fi
  local got=0
  (cd "$dir" && env -u TAVLIN_MODULE PATH="$build/host:$PATH" LV2_PATH="$build/lv2" \
     HOME="$dir/home" timeout -k 5 "$limit" bash -e -o pipefail "$block") \
    <"$scratch/empty" >"$out" 2>&1 || got=$?
  ((with_jack)) && stop_jack
  unset JACK_DEFAULT_SERVER JACK_NO_START_SERVER
  if ((got == 124 || got == 137)); then
    report_failure "$where" "still running after $limit s" "$block" "$out"
  elif ((got != status)); then
    report_failure "$where" "exit status $got, not $status" "$block" "$out"
  else
    echo "ok   $where"
    passed=$((passed + 1))
  fi
}

marker_re='^([[:space:]]*)<!--[[:space:]]*example([[:space:]]*:([^>]*[^>[:space:]]))?[[:space:]]*-->[[:space:]]*$'
blocks=0
for page in "$@"; do
  file=$source_dir/$page
  [[ -f $file ]] || { echo "FAIL $page: no such page"; failed=$((failed + 1)); continue; }
  mapfile -t lines <"$file"
  count=${#lines[@]}
  open_fence=
  for ((i = 0; i < count; ++i)); do
    line=${lines[i]}
    # Inside another fenced block (a page showing a marker), nothing is a marker.
    if [[ -n $open_fence ]]; then
      [[ $line =~ ^[[:space:]]*(\`{3,}|~{3,})[[:space:]]*$ && ${BASH_REMATCH[1]} == "$open_fence"* ]] &&
        open_fence=
      continue
    fi
    if [[ $line =~ ^[[:space:]]*(\`{3,}|~{3,}) ]]; then
      open_fence=${BASH_REMATCH[1]}
      continue
    fi
    [[ $line =~ ^[[:space:]]*\<!--[[:space:]]*example ]] || continue
    where="$page:$((i + 1))"
    blocks=$((blocks + 1))
    block=$scratch/block-$blocks.sh
    if ! [[ $line =~ $marker_re ]]; then
      echo "$line" >"$block"
      report_failure "$where" "not a marker: <!-- example --> or <!-- example: OPTION... -->" "$block" "$scratch/empty"
      continue
    fi
    indent=${BASH_REMATCH[1]}
    options=${BASH_REMATCH[3]:-}
    fence=${lines[i + 1]:-}
    if [[ ${fence%"${fence##*[![:space:]]}"} != "$indent"'```sh' ]]; then
      echo "$fence" >"$block"
      report_failure "$where" "the marker is not directly above a \`\`\`sh fence at its indentation" "$block" "$scratch/empty"
      continue
    fi
    : >"$block"
    closed=0
    for ((j = i + 2; j < count; ++j)); do
      body=${lines[j]}
      if [[ ${body%"${body##*[![:space:]]}"} == "$indent"'```' ]]; then closed=1; break; fi
      printf '%s\n' "${body#"$indent"}" >>"$block"
    done
    if ((!closed)); then
      report_failure "$where" "the block has no closing fence" "$block" "$scratch/empty"
      break
    fi
    i=$j
    run_block "$where" "$options" "$block" "$blocks"
  done
done

echo "examples: $passed ran as documented, $failed failed, $skipped skipped ($blocks marked in $*)"
((failed == 0)) || exit 1
((skipped == 0)) || exit 77
exit 0
