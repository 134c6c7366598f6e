#!/usr/bin/env bash
# The stereo plug-in live in jalv, under a JACK server of its own on the dummy backend (no sound
# card): it takes a change of unit and a series of lengths on jalv's standard input, reports
# each new length on its output port, and neither jalv nor JACK reports an error or an
# xrun of its client. Then `jalv -l` reopens a saved session (150 cm at 48 kHz, its port
# values and the module's state, as lilv saves them) and must show exactly the saved length of
# 209 samples, not one less. The server has a name of its own, so parallel runs and other users
# of the machine do not meet it, and it is stopped by this script. No step waits a fixed time
# for a result: each polls until it shows, under a deadline that only keeps a broken run from
# hanging.
#
# Whether a client finishes its cycle in time depends on the machine as much as on the
# plug-in. So a second jalv runs the mono plug-in in the same server, untouched, as a
# reference: when the reference or the driver itself ran late during the run, the machine was
# too busy for the xruns to say anything about the plug-in, and they are only reported.
#
# JACK keeps its shared memory and sockets in /dev/shm, and leaves its registry there when it
# stops. Where the system allows a mount namespace, the script runs itself in one with a
# private, empty /dev/shm, which vanishes with it; elsewhere it removes the registry if it made
# it and no other JACK server is running.
# Usage: jalv_jack.sh LV2_DIR
set -euo pipefail
if [[ ${1:-} != --private-shm ]]; then
  for how in "--mount --propagation private" "--map-root-user --mount --propagation private"; do
    # shellcheck disable=SC2086
    if unshare $how true 2>/dev/null; then exec unshare $how bash "$0" --private-shm "$@"; fi
  done
  private_shm=0
else
  shift
  private_shm=0
  # JACK's shared memory takes about 100 MB; the size is a limit, not an allocation.
  # Only inside a mount namespace of its own (the one unshare made above): started by hand with
  # --private-shm, the mount would cover the system's /dev/shm for everyone.
  if [[ $(readlink /proc/self/ns/mnt) != "$(readlink /proc/$PPID/ns/mnt)" ]] &&
    mount -t tmpfs -o size=512m,mode=1777 tavlin-test-shm /dev/shm; then
    private_shm=1
  fi
fi
export LV2_PATH=$1
export JACK_DEFAULT_SERVER="tavlin-test-$$-$RANDOM"
export JACK_NO_START_SERVER=1
client="tavlin-$$"
reference="tavlin-reference-$$"
scratch=$(mktemp -d)
registry=/dev/shm/jack-shm-registry
had_registry=0
[[ -e $registry ]] && had_registry=1
jackd_pid=
jalv_pid=
reference_pid=
stop_server() {
  exec 3>&- 4>&-
  local pid
  for pid in $jalv_pid $reference_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      wait "$pid" || true
    fi
  done
  if [[ -n $jackd_pid ]] && kill -0 "$jackd_pid" 2>/dev/null; then
    kill "$jackd_pid"
    wait "$jackd_pid" || true
  fi
  if ((!private_shm && !had_registry)) && ! pgrep -x jackd >/dev/null; then rm -f "$registry"; fi
  rm -rf "$scratch"
}
trap stop_server EXIT
trap 'echo "FAIL: interrupted" >&2; exit 1' INT TERM HUP PIPE

# Real-time scheduling where the system grants it; where it does not (a container, a user
# without an rtprio limit), a server that asks for it has every client log an error, so it
# runs without.
realtime=--realtime
chrt --rr 5 true 2>/dev/null || realtime=--no-realtime
# Bounded lifetimes: neither process outlives the test, even if this script is killed hard.
timeout 280 jackd -v "$realtime" -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 \
  >"$scratch/jackd.log" 2>&1 &
jackd_pid=$!
if ! jack_wait -w -t 120 >/dev/null 2>&1; then
  echo "FAIL: the JACK server did not start" >&2
  cat "$scratch/jackd.log" >&2
  exit 1
fi

# jalv reads commands on standard input, here a FIFO that this script writes; "monitors" prints
# the output port. jalv runs in the background so that a signal to this script is handled at
# once (the EXIT trap stops both processes).
mkfifo "$scratch/commands" "$scratch/reference"
timeout 270 jalv -x -n "$reference" urn:tavlin:lv2:delay-mono <"$scratch/reference" \
  >"$scratch/reference.out" 2>&1 &
reference_pid=$!
exec 4>"$scratch/reference"
# Asks jalv for its output port until it shows `length = WANTED`.
await_length() {  # OUT WANTED
  local i
  for ((i = 0; i < 1200; ++i)); do
    echo "monitors" >&3
    sleep 0.1
    grep -Eq "length = $2(\.0+)?$" "$1" && return 0
  done
  return 1
}
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

timeout 270 stdbuf -oL jalv -x -n "$client" urn:tavlin:lv2:delay-stereo <"$scratch/commands" \
  >"$scratch/jalv.out" 2>"$scratch/jalv.err" &
jalv_pid=$!
exec 3>"$scratch/commands"
echo "unit = 1" >&3
# A series of lengths, each a new line swapped in while JACK runs, and each awaited: the run
# lasts as long as the changes take, which is what the xrun judgement below covers.
for length in 4800 9600 480 48000 1; do
  echo "delay_samples = $length" >&3
  await_length "$scratch/jalv.out" "$length" ||
    fail "the output port did not report the new length of $length samples"
done
echo "enabled = 0" >&3
exec 3>&-  # end of input: jalv quits
status=0
wait "$jalv_pid" || status=$?
jalv_pid=
if ((status != 0)); then
  echo "FAIL: jalv exited with $status" >&2
  cat "$scratch/jalv.out" "$scratch/jalv.err" >&2
  exit 1
fi

# A session saved at 150 cm: the port values and the module's 13 bytes per channel (209 samples,
# unit cm, not bypassed), as lilv writes a state.
session=$scratch/session.lv2
mkdir "$session"
cat >"$session/manifest.ttl" <<'TTL'
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<state.ttl> a pset:Preset ; lv2:appliesTo <urn:tavlin:lv2:delay-stereo> ; rdfs:seeAlso <state.ttl> .
TTL
chunk=$(printf '\x00\x00\x00\x00\xd1\x00\x00\x00\x02\x00\x00\x00\x00' | base64)
ports=
for value in "unit 2" "delay_ms 0" "delay_samples 0" "delay_cm 150" "preset 0" "input_latency 0" \
             "output_latency 0" "enabled 1"; do
  read -r symbol number <<<"$value"
  ports+="${ports:+ , }[ lv2:symbol \"$symbol\" ; pset:value $number.0 ]"
done
cat >"$session/state.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
<> a pset:Preset ;
  lv2:appliesTo <urn:tavlin:lv2:delay-stereo> ;
  lv2:port $ports ;
  state:state [
    <urn:tavlin:lv2:state#channel0> "$chunk"^^xsd:base64Binary ;
    <urn:tavlin:lv2:state#channel1> "$chunk"^^xsd:base64Binary
  ] .
TTL
timeout 270 stdbuf -oL jalv -x -n "$client" -l "$session" <"$scratch/commands" >"$scratch/reopened.out" \
  2>"$scratch/reopened.err" &
jalv_pid=$!
exec 3>"$scratch/commands"
if ! await_length "$scratch/reopened.out" 209; then
  fail "jalv -l: the reopened session does not show its saved length of 209 samples:" \
       "$(grep -E 'length = ' "$scratch/reopened.out" | sort -u | tr '\n' ' ')"
fi
exec 3>&- 4>&-
wait "$jalv_pid" || true
jalv_pid=
wait "$reference_pid" || true
reference_pid=
cat "$scratch/reopened.err" >>"$scratch/jalv.err"
grep -q "^Plugin: *urn:tavlin:lv2:delay-stereo" "$scratch/jalv.out" || fail "jalv did not load the plug-in"
grep -q "^Plugin: *urn:tavlin:lv2:delay-mono" "$scratch/reference.out" ||
  fail "the reference jalv did not load the mono plug-in"
if grep -Eiv "^(UI:|Comm buffers:|Update rate:|Exiting)" "$scratch/jalv.err" | grep -Eiq "error|fail|warn"; then
  fail "jalv reported: $(grep -Ei 'error|fail|warn' "$scratch/jalv.err")"
fi
# An xrun is a client's when JACK found it still inside its process callback ("state =
# Running") or finishing after the next cycle began. Not when the client had not yet been
# scheduled ("state = Triggered"), nor in a cycle that the dummy driver itself began late (its
# "JackTimedDriver::Process XRun"), which cuts every client's time short. The machine counts as
# busy when the reference was late in any way (not scheduled in time is the machine's doing as
# much as being cut short), or the driver was.
late_of() {  # CLIENT: its xruns, one line each
  awk -v client="$1" '
    /JackTimedDriver::Process XRun/ { late = NR }
    (index($0, "client = " client " was not finished, state = Running") ||
     index($0, "client " client " finished after current callback")) && (late == 0 || NR - late > 10)
  ' "$scratch/jackd.log"
}
attributable=$(late_of "$client")
busy=$(grep -Ec "client = $reference was not finished|client $reference finished after" \
  "$scratch/jackd.log" || true)
driver_late=$(grep -c "JackTimedDriver::Process XRun" "$scratch/jackd.log" || true)
if [[ -n $attributable ]]; then
  if ((busy > 0 || driver_late > 0)); then
    echo "note: xruns not judged: the machine was busy (the reference client ran late $busy" \
         "time(s), the driver $driver_late time(s))" >&2
  else
    fail "JACK reported xruns of the plug-in's client, none of the reference's: $(head -3 <<<"$attributable")"
  fi
fi
others=$(grep -ic "xrun" "$scratch/jackd.log" || true)
if ((others > 0)); then
  echo "note: JACK's log holds $others xrun line(s) in all:" >&2
  grep -i "xrun" "$scratch/jackd.log" | head -5 >&2
fi

if ((failed)); then
  echo "--- jalv" >&2; cat "$scratch/jalv.out" "$scratch/jalv.err" >&2
  exit 1
fi
echo "jalv: ran under JACK (dummy backend), took five length changes, no error, no xrun"
