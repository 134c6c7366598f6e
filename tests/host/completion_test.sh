#!/bin/bash
# The bash completion against the program of the build: each kind of value completes as help
# describes it, the lists being the same as help's (both come from the program's tables).
# Self-contained: it needs bash alone, not the bash-completion package.
# usage: completion_test.sh TAVLIN_HOST COMPLETION_SCRIPT
set -u
host=$1
script=$2
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The completions of the last word of the command line given (after the program).
complete_words() {
  bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tavlin_host; printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$host" "$@" | sort
}
# The list help shows after `label` in the option lines of `tavlin-host help process`.
help_list() {
  "$host" help process | sed -n "s/.*$1 \(.*\)/\1/p" | sed 's/, \.\.\.$//; s/, /\n/g' | sort
}
expect() {  # expect WORDS... -- COMMAND LINE ...
  local want=() line=()
  while [[ $1 != -- ]]; do want+=("$1"); shift; done
  shift
  line=("$@")
  local got expected
  got=$(complete_words "${line[@]}")
  expected=$(printf "%s\n" "${want[@]}" | sed '/^$/d' | sort)
  [[ $got == "$expected" ]] || fail "completing '${line[*]}': got [${got//$'\n'/ }], expected [${expected//$'\n'/ }]"
}

# --delay and align's amounts: a unit after a number, every spelling the program takes.
units=$("$host" --value-words AMOUNT)
[[ -n $units ]] || fail "no units from --value-words AMOUNT"
for unit in ms s samples cm; do grep -qx "$unit" <<<"$units" || fail "no unit $unit: $units"; done
mapfile -t want < <(sed 's/^/2.5/' <<<"$units")
expect "${want[@]}" -- process in.wav out.wav --delay 2.5
mapfile -t want < <(sed 's/^/1ms,0,4/' <<<"$units")
expect "${want[@]}" -- process in.wav out.wav --delay 1ms,0,4
expect 10ms 10msec -- process in.wav out.wav --delay 10m
expect 1cm -- align a.wav b.wav --max-lag 1C
expect '' -- process in.wav out.wav --delay ten
# -t, -e, -b: every name --type takes (help shows one a container), the encodings and sizes.
types=$(complete_words process in.wav out.wav -t '')
while read -r name; do
  grep -qx "$name" <<<"$types" || fail "-t does not complete $name, which help lists: $types"
done < <(help_list 'File type:')
grep -qx aif <<<"$types" || fail "-t does not complete aif: $types"
[[ $(complete_words process in.wav out.wav --encoding '') == "$(help_list 'Encoding:')" ]] ||
  fail "-e completes other encodings than help lists"
[[ $(complete_words process in.wav out.wav -b '') == "$(help_list 'Bits per sample:')" ]] ||
  fail "-b completes other sizes than help lists"
expect flac -- process in.wav out.wav -t fl
expect unsigned-integer u-law -- process in.wav out.wav -e u
# Choices, a range and numbers: the choices, and nothing where no list of words exists.
expect input input+output -- process in.wav out.wav --preset in
expect '' -- align a.wav b.wav --band ''
expect '' -- process in.wav out.wav --block ''
# Files where a file is wanted.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/state.bin"
expect "$scratch/state.bin" -- process in.wav out.wav --load-state "$scratch/st"
# Subcommands and options still.
expect process -- pro
expect --preset -- process --pre

exit $failed
