#!/usr/bin/env bash
# The PipeWire examples of docs/lv2.md, as written there, in a pipewire daemon of this test's
# own: its configuration, runtime folder and socket live in a scratch folder, so neither the
# user's PipeWire nor another run meets it. For each example, pw-cat plays a file into the
# filter chain and pw-record records the chain's output channels beside pw-cat's own; each
# output channel must be its input channel delayed by the example's length, bit for bit.
#
# With no session manager, nothing links or configures the nodes: the script gives each one
# its ports (PortConfig, as a session manager would) and links them with pw-link.
#
# Exit 77 (skipped) only when a bare pipewire, without the examples, cannot run here.
# Usage: pipewire_filter_chain.sh LV2_DIR DOC
set -euo pipefail
export LV2_PATH=$1
doc=$2
scratch=$(mktemp -d)
export XDG_RUNTIME_DIR=$scratch/run PIPEWIRE_RUNTIME_DIR=$scratch/run
export XDG_CONFIG_HOME=$scratch/config DBUS_SESSION_BUS_ADDRESS=disabled:
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR
mkdir -m 700 "$XDG_RUNTIME_DIR"
dropins=$XDG_CONFIG_HOME/pipewire/pipewire.conf.d
mkdir -p "$dropins"
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  pids=()
}
trap 'stop_all; rm -rf "$scratch"' EXIT
cd "$scratch"

start_daemon() {
  timeout 60 pipewire >"$scratch/pipewire.log" 2>&1 &
  pids+=($!)
  local i
  for ((i = 0; i < 100; ++i)); do
    pw-cli info 0 >/dev/null 2>&1 && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

if ! start_daemon; then
  echo "SKIP: a bare pipewire daemon does not start here:" >&2
  cat "$scratch/pipewire.log" >&2
  exit 77
fi
stop_all

# The fenced blocks of the PipeWire section, one file each.
awk '/^## / { inside = ($0 ~ /PipeWire/) }
     inside && /^```/ { if (open) { open = 0 } else { open = 1; n++ }; next }
     inside && open { print > ("example" n ".conf") }' "$doc"
if [[ ! -f example1.conf || ! -f example2.conf ]]; then
  echo "FAIL: $doc: expected two PipeWire examples" >&2
  exit 1
fi

# 1 s of different noise on each channel, after some silence while the links are made.
sox -R -n -r 48000 -b 32 -e floating-point -c 1 left.wav synth 1 whitenoise vol 0.5
sox -R -n -r 48000 -b 32 -e floating-point -c 1 right.wav synth 1 pinknoise vol 0.5
sox -V1 left.wav -t f32 noise1.raw
sox -V1 right.wav -t f32 noise2.raw

node_id() {  # NAME: the id of the node of that name, or nothing
  pw-cli ls Node 2>/dev/null | awk -v name="node.name = \"$1\"" '
    /^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
    index($0, name) { print id; exit }'
}
wait_node() {  # NAME
  local i id
  for ((i = 0; i < 100; ++i)); do
    id=$(node_id "$1")
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "FAIL: no node $1 appeared" >&2
  return 1
}
ports() {  # NAME DIRECTION CHANNELS POSITIONS: the node's ports in DSP layout, 32-bit float
  local id
  id=$(wait_node "$1")
  pw-cli set-param "$id" PortConfig "{ \"direction\": \"$2\", \"mode\": \"dsp\", \"format\": {
    \"mediaType\": \"audio\", \"mediaSubtype\": \"raw\", \"format\": \"F32P\", \"rate\": 48000,
    \"channels\": $3, \"position\": [ $4 ] } }" >/dev/null
}
link() {  # OUTPUT INPUT, waiting for both ports
  local i
  for ((i = 0; i < 100; ++i)); do
    pw-link "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: could not link $1 to $2" >&2
  return 1
}
first_nonzero() {  # FILE: the index of its first float that is not 0, or -1
  local where
  where=$(cmp "$1" /dev/zero 2>/dev/null || true)
  [[ $where =~ byte\ ([0-9]+) ]] || { echo -1; return; }
  echo $(((BASH_REMATCH[1] - 1) / 4))
}

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# example | its delays in samples, left and right
for entry in "1|209 209" "2|209 0"; do
  IFS='|' read -r n delays <<<"$entry"
  read -r -a delay <<<"$delays"
  names=($(grep -oE 'node\.name *= *"[^"]+"' "example$n.conf" | sed -E 's/.*"([^"]+)"/\1/'))
  sink=${names[0]} source=${names[1]}
  cp "example$n.conf" "$dropins/tavlin.conf"
  if ! start_daemon; then
    fail "example $n: pipewire did not start with it: $(cat "$scratch/pipewire.log")"
    continue
  fi
  # The links are made while pw-cat plays silence, the chain's first; a recording where pw-cat's
  # own channels do not begin with the whole noise had its links made too late (a busy
  # machine), and is made again with a longer silence.
  ports "$sink" Input 2 '"FL", "FR"'
  ports "$source" Output 2 '"FL", "FR"'
  whole=0
  for lead in 0.5 1 2 4 8; do
    # (and some after: pw-cat leaves out the last part of a period)
    sox -M left.wav right.wav -b 32 -e floating-point input.wav pad "$lead" 0.5
    rm -f recording.wav
    timeout 60 pw-record -P '{ node.name = tavlin-record }' --format f32 --rate 48000 \
      --channels 4 --channel-map FL,FR,RL,RR recording.wav 2>record.log &
    record=$!
    pids+=($record)
    ports tavlin-record Input 4 '"FL", "FR", "RL", "RR"'
    link "$source:output_FL" tavlin-record:input_FL
    link "$source:output_FR" tavlin-record:input_FR
    timeout 60 pw-cat -p -P '{ node.name = tavlin-play }' input.wav 2>play.log &
    play=$!
    pids+=($play)
    ports tavlin-play Output 2 '"FL", "FR"'
    link tavlin-play:output_FL "$sink:playback_FL"
    link tavlin-play:output_FR "$sink:playback_FR"
    link tavlin-play:output_FL tavlin-record:input_RL
    link tavlin-play:output_FR tavlin-record:input_RR
    wait "$play" || fail "example $n: pw-cat failed: $(cat play.log)"
    sleep 0.5  # the chain's last samples into the recording
    kill -INT "$record"
    wait "$record" || true
    pids=("${pids[0]}")

    # Channels 1 and 2: the chain's output; 3 and 4: what went into it.
    for c in 1 2 3 4; do sox -V1 recording.wav -t f32 "channel$c.raw" remix "$c"; done
    whole=1
    for side in 1 2; do
      in=channel$((side + 2)).raw
      from=$(first_nonzero "$in")
      ((from >= 0)) && cmp -s -n $((48000 * 4)) "$in" "noise$side.raw" $((4 * from)) 0 || whole=0
    done
    ((whole)) && break
    echo "note: example $n: the links took longer than ${lead} s of silence; again" >&2
  done
  stop_all
  if ((!whole)); then
    fail "example $n: pw-cat's channels never reached the recording whole"
    continue
  fi

  for side in 0 1; do
    out=channel$((side + 1)).raw in=channel$((side + 3)).raw
    from_out=$(first_nonzero "$out") from_in=$(first_nonzero "$in")
    if ((from_out < 0)); then
      fail "example $n, channel $((side + 1)): the chain's output is silent"
      continue
    fi
    if ((from_out - from_in != delay[side])); then
      fail "example $n, channel $((side + 1)): delayed by $((from_out - from_in)) samples, expected ${delay[side]}"
      continue
    fi
    if ! cmp -s -n $((48000 * 4)) "$out" "$in" $((4 * from_out)) $((4 * from_in)); then
      fail "example $n, channel $((side + 1)): the delayed samples differ from the input"
    fi
  done
done

if ((failed)); then
  echo "--- pipewire" >&2
  cat "$scratch/pipewire.log" >&2
  exit 1
fi
echo "PipeWire filter-chain: both examples delay exactly as documented"
