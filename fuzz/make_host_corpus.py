#!/usr/bin/env python3
"""Writes the seeds of the host fuzz targets that decode their input with FuzzedDataProvider:
fuzz/corpus-state/, fuzz/corpus-align/ and fuzz/corpus-lv2/.

FuzzedDataProvider takes its integral values from the end of the input, one byte for a small
range, and ConsumeRemainingBytes what is left at the front. The state seeds are therefore a
state file followed by the byte that picks the sample rate and the byte that gives the channel
count (the last). align and the LV2 bridge steer by many small choices, so their seeds are
bytes from a fixed pseudo-random sequence of a few lengths, which libFuzzer then evolves.

Usage: fuzz/make_host_corpus.py [BASE_DIR]   (default: the folder of this script)
"""
import os
import random
import struct
import sys

RATES = [48000, 44100, 1, 8000, 192000, 0, -1, 2**31 - 1]  # state_fuzz.cpp's kRates
MSEC, SAMPLES, CM = 0, 1, 2


def state(length, unit, bypass=0):
    return struct.pack("<iii", 0, length, unit) + bytes([bypass])


def channel_file(states):
    return b"TvlC" + struct.pack("<I", len(states)) + b"".join(states)


def state_seed(file_bytes, rate, channels):
    return file_bytes + bytes([RATES.index(rate), channels])


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    states = os.path.join(base, "corpus-state")
    write(states, "seed_one_state_msec", state_seed(state(480, MSEC), 48000, 2))
    write(states, "seed_one_state_cm_bypassed", state_seed(state(209, CM, 1), 48000, 1))
    write(states, "seed_channels_samples",
          state_seed(channel_file([state(1, SAMPLES), state(441, SAMPLES)]), 44100, 2))
    write(states, "seed_channels_mixed", state_seed(
        channel_file([state(2**31 - 1, MSEC), state(-5, CM, 7), state(0, 3)]), 192000, 3))
    write(states, "seed_state_at_rate_zero", state_seed(state(100, MSEC), 0, 1))
    rng = random.Random(20)
    for target, sizes in (("corpus-align", (200, 800, 2000)), ("corpus-lv2", (64, 300, 1000))):
        for size in sizes:
            write(os.path.join(base, target), "seed_random_%d" % size, rng.randbytes(size))


if __name__ == "__main__":
    main()
