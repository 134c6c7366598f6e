#!/usr/bin/env bash
# run_examples.sh on small pages written here: what it runs, how each block ends, and that a
# wrong marker, a failing command and a missing tool are each told apart and never pass.
# Usage: extractor_test.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
extractor=$(dirname "${BASH_SOURCE[0]}")/run_examples.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-extractor-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
fence='```'

# A page: NAME, the exit status expected, the lines expected in the report; the page's text
# on standard input.
page() {  # NAME STATUS WANTED
  local status=0 line
  cat >"$scratch/$1.md"
  bash "$extractor" "$build" "$scratch" "$1.md" >"$scratch/report" 2>&1 || status=$?
  ((status == $2)) || fail "$1: exit $status, not $2: $(cat "$scratch/report")"
  while IFS= read -r line; do
    grep -qF -- "$line" "$scratch/report" || fail "$1: '$line' not in: $(cat "$scratch/report")"
  done <<<"$3"
}

# Blocks that must all run as documented: the inputs as asked, the build's tavlin-host, a
# refusal with its status, an indented block in a list; and blocks that are not examples.
page good 0 "examples: 4 ran as documented, 0 failed, 0 skipped" <<EOF
<!-- example: inputs=room.wav:ch=3:rate=44100,take.flac,late.wav:of=take.flac:late=480:inverted -->
${fence}sh
[ "\$(soxi -c room.wav)" = 3 ] && [ "\$(soxi -r room.wav)" = 44100 ] && [ "\$(soxi -D room.wav)" = 2.000000 ]
[ "\$(soxi -t take.flac)" = flac ] && [ "\$(soxi -s late.wav)" = \$((\$(soxi -s take.flac) + 480)) ]
[ "\$(command -v tavlin-host)" = "$build/host/tavlin-host" ] && [ "\$HOME" = "\$PWD/home" ]
tavlin-host process late.wav out.wav --delay 1ms -q
${fence}

<!-- example: inputs=a.wav,b.wav -->
${fence}sh
! cmp -s a.wav b.wav            # each input its own sound
[ ! -e room.wav ]               # each block in a folder of its own
${fence}

<!-- example: status=2 -->
${fence}sh
tavlin-host process missing.wav out.wav --delay 10 ms
${fence}

- In a list:

  <!-- example -->
  ${fence}sh
  [ "\$(grep -c '^ ' "\$0")" = 0 ]    # run without the list's indentation
  ${fence}

${fence}sh
exit 3    # no marker: not run
${fence}

${fence}\`
<!-- example -->
${fence}sh
exit 4    # a marker shown in another block: not run
${fence}
${fence}\`

~~~
<!-- example -->
~~~
EOF

# drift=PPM: the input's clock off by PPM ppm, so that it is longer (or shorter) by as much, on
# top of late=N; a drift that is no number is refused.
page drift 0 "examples: 1 ran as documented, 0 failed, 0 skipped" <<EOF
<!-- example: inputs=a.wav:seconds=30,b.wav:of=a.wav:drift=100,c.wav:of=a.wav:drift=-50:late=480 -->
${fence}sh
near() { awk -v a="\$1" -v b="\$2" 'BEGIN { exit !(a - b <= 2 && b - a <= 2) }'; }
near "\$(soxi -s b.wav)" \$((1440000 + 144))
near "\$(soxi -s c.wav)" \$((1440000 - 72 + 480))
${fence}
EOF
page "bad drift" 1 "FAIL bad drift.md:1: its input b.wav:of=a.wav:drift=-x could not be made" <<EOF
<!-- example: inputs=a.wav,b.wav:of=a.wav:drift=-x -->
${fence}sh
true
${fence}
EOF

# Every command must succeed, also one inside a pipe; and end with the status asked.
page failing 1 "FAIL failing.md:1: exit status 1, not 0" <<EOF
<!-- example -->
${fence}sh
true
tavlin-host process in.wav out.wav --delay 10ms | cat
true
${fence}
EOF
page "wrong status" 1 "FAIL wrong status.md:1: exit status 0, not 2" <<EOF
<!-- example: status=2 -->
${fence}sh
true
${fence}
EOF

# A missing tool skips the block, with a message; a failure elsewhere still fails the page.
page skipped 77 "SKIP skipped.md:1: needs tavlin-no-such-tool, not installed" <<EOF
<!-- example: needs=tavlin-no-such-tool,sox -->
${fence}sh
exit 1
${fence}
EOF
page "skip and fail" 1 "SKIP skip and fail.md:1
FAIL skip and fail.md:5" <<EOF
<!-- example: needs=tavlin-no-such-tool -->
${fence}sh
true
${fence}
<!-- example -->
${fence}sh
false
${fence}
EOF

# Markers that lead to no block to run, and inputs that cannot be made, are errors.
page apart 1 "FAIL apart.md:1: the marker is not directly above" <<EOF
<!-- example -->

${fence}sh
true
${fence}
EOF
page "not sh" 1 "FAIL not sh.md:1: the marker is not directly above" <<EOF
<!-- example -->
${fence}
true
${fence}
EOF
page "unknown option" 1 "FAIL unknown option.md:1: unknown marker option 'need=sox'" <<EOF
<!-- example: need=sox -->
${fence}sh
true
${fence}
EOF
page "bad marker" 1 "FAIL bad marker.md:1: not a marker" <<EOF
<!-- examples -->
${fence}sh
true
${fence}
EOF
page "bad input" 1 "FAIL bad input.md:1: its input x.wav:of=y.wav could not be made" <<EOF
<!-- example: inputs=x.wav:of=y.wav -->
${fence}sh
true
${fence}
EOF
page unclosed 1 "FAIL unclosed.md:1: the block has no closing fence" <<EOF
<!-- example -->
${fence}sh
true
EOF

# A block still running at the time limit is stopped, and fails.
export EXAMPLE_TIME_LIMIT=1
page hang 1 "FAIL hang.md:1: still running after 1 s" <<EOF
<!-- example -->
${fence}sh
sleep 30
${fence}
EOF

((failed == 0)) && echo "extractor: every kind of block ends as it should"
exit $failed
