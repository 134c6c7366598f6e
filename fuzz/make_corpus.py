#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the table fuzz target.

fuzz/corpus/ holds the seeds that campaigns mutate; fuzz/replay/ holds inputs that every ci run
replays but that are too slow to fuzz from (a ring at the 1 GiB cap costs a few hundred
milliseconds under the sanitizers, and so would every input derived from it).

The target decodes its input with the integral reads of FuzzedDataProvider, which take their
bytes from the end of the input, the first byte taken being the most significant. A Tape here
records the values in the order the target reads them; the input is the recorded bytes reversed.
Every helper mirrors one decoding function of table_fuzz.cpp and must change with it.

Usage: fuzz/make_corpus.py [BASE_DIR]   (default: the folder of this script)
"""
import math
import os
import struct
import sys

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1

# Operation codes: the 26 slots, then the target's own operations.
(DESTROY, GET_NAME, ACTIVATE, PROCESS, DEACTIVATE, GET_PIN_NAME, RELAY129, RELAY130, RELAY2,
 RELAY3, SET_PARAMETER, GET_PARAMETER, GET_PIN_FORMAT, EXT13, EXT14, EXT15, EXT16, SAVE_STATE,
 LOAD_STATE, SAMPLE_RATE_CHANGED, LATENCY_CHANGED, EXT21, PIN_TYPE_CHANGED, EXT23,
 STEP_PARAMETER, REGISTER_PARAMETERS, HOST_CHANGE, STREAM_CHANGE, CREATE) = range(29)

# The value tables of table_fuzz.cpp, in the same order.
INT_VALUES = [0, 1, 2, 3, 4, 5, 6, -1, -2, 7, 441, 44100, 48000, 96000, 192000, 1 << 30,
              INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 65536, -48000]
NAN = float("nan")
REAL_VALUES = [0.0, -0.0, 0.5, 1.0, 1.5, 10.0, 10.7, 10.9, 441.0, 441.7, 480.0, 48000.0,
               0.06802721088435373, 343.7, 2147483647.0, 2147483648.0, 4294967296.0,
               2147483646.5, -1.0, -5.0, -2147483648.0, 1e300, -1e300, 1e-300, 5e-324,
               sys.float_info.max, -sys.float_info.max, math.inf, -math.inf, NAN, -NAN,
               1e6, 0.999999, 1e-7]
FLAG_VALUES = [0x05, 0x02, 0x03, 0x01, 0x09, 0x11, 0x21, 0x41, 0x19, 0x61, 0x00, 0x80, 0x85,
               0x04, 0x07, 0xFF, 0x06, 0x7F, -0x7FFFFFFB]
COUNT_VALUES = [0, 1, 2, 3, 4, 7, 64, 255, 256, 441, 442, 1024, 4096, 48000, -1, -7, INT32_MIN]
THROWABLE = {"OpGetSampleRate": 0, "OpGetPinType": 1, "OpIsActive": 2, "OpBeginChange": 3,
             "OpEndChange": 4, "OpRefreshParameter": 5, "OpReadState": 6, "OpWriteState": 7,
             "OpGetLatency": 8, "OpRegisterParameter": 9, "OpReportParameter": 10,
             "OpSetPinTypeA": 11, "OpSetPinTypeB": 12, "OpRequest129": 13}
# Block layouts of Process.
SEPARATE, IN_PLACE, OUT_AFTER_IN, IN_AFTER_OUT, BACK_TO_BACK = range(5)


def real_bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


class Tape:
    def __init__(self):
        self.bytes = []

    def data(self):
        return bytes(reversed(self.bytes))

    # The reads of Input.
    def byte(self, v):
        self.bytes.append(v & 0xFF)

    def pick(self, v, n):
        assert 0 <= v < n <= 256
        self.bytes.append(v)

    def boolean(self, v):
        self.pick(1 if v else 0, 2)

    def int32(self, v):
        raw = (v - INT32_MIN) % 2**32
        self.bytes += [(raw >> s) & 0xFF for s in (24, 16, 8, 0)]

    def word64(self, v):
        raw = v % 2**64
        self.bytes += [(raw >> s) & 0xFF for s in range(56, -8, -8)]

    def int_arg(self, v):
        if -2 <= v <= 5:
            self.pick(0, 3), self.pick(v + 2, 8)
        elif v in INT_VALUES:
            self.pick(1, 3), self.pick(INT_VALUES.index(v), len(INT_VALUES))
        else:
            self.pick(2, 3), self.int32(v)

    def real_arg(self, v):
        bits = real_bits(v)
        table = [real_bits(x) for x in REAL_VALUES]
        whole = math.isfinite(v) and v == int(v) and bits != real_bits(-0.0)
        if whole and -8 <= v <= 247:
            self.pick(0, 4), self.pick(int(v) + 8, 256)
            return
        if bits in table:
            self.pick(1, 4), self.pick(table.index(bits), len(table))
        else:
            self.pick(2, 4), self.word64(bits)

    def flags_arg(self, v):
        if v in FLAG_VALUES:
            self.pick(0, 3), self.pick(FLAG_VALUES.index(v), len(FLAG_VALUES))
        elif 0 <= v <= 255:
            self.pick(1, 3), self.byte(v)
        else:
            self.pick(2, 3), self.int32(v)

    def count_arg(self, v):
        if 0 <= v <= 255:
            self.pick(0, 4), self.pick(v, 256)
        elif v in COUNT_VALUES:
            self.pick(1, 4), self.pick(COUNT_VALUES.index(v), len(COUNT_VALUES))
        else:
            assert 0 <= v < 65536
            self.pick(2, 4), self.pick(v >> 8, 256), self.pick(v & 0xFF, 256)

    def word(self, v):
        if INT32_MIN <= v <= INT32_MAX:
            self.boolean(True), self.int32(v)
        else:
            self.boolean(False), self.word64(v)

    # The operations of Fuzzer: each writes the selector byte and then its arguments.
    def op(self, code, side=0):
        self.byte((side << 7) | code)

    def destroy(self, flags, side=0):
        self.op(DESTROY, side)
        if flags in (0, 1, 2):
            self.pick(flags, 4)
        else:
            self.pick(3, 4), self.int32(flags)

    def get_name(self, null=False, side=0):
        self.op(GET_NAME, side), self.byte(0x31), self.pick(0 if null else 1, 8)

    def simple(self, code, side=0):
        self.op(code, side)

    def process(self, count, flags, layout=SEPARATE, shift=None, nulls=6, run=1,
                out_flags=0x05, out_count=0, side=0):
        """shift: (kind, n) with kind 0: n + 1 bytes, 1: n + 1 elements, 2: half the block.
        nulls: 0 inputs list, 1 outputs list, 2 inputs[0], 3 outputs[0], 4 input data,
        5 output data, 6 none. run: 0 null runFlag, 1 set, 2 clear, (3, byte)."""
        self.op(PROCESS, side)
        self.count_arg(count), self.flags_arg(flags), self.byte(0x42), self.pick(layout, 5)
        if layout in (OUT_AFTER_IN, IN_AFTER_OUT):
            kind, n = shift
            self.pick(kind, 3)
            if kind in (0, 1):
                self.pick(n, 16)
        self.int32(0), self.flags_arg(out_flags), self.count_arg(out_count)
        self.pick(nulls, 32)
        if isinstance(run, tuple):
            self.pick(3, 4), self.byte(run[1])
        else:
            self.pick(run, 4)

    def get_pin_name(self, pin, null=False, side=0):
        self.op(GET_PIN_NAME, side), self.byte(0x33), self.int_arg(0), self.int_arg(pin)
        self.pick(0 if null else 1, 8)

    def relay(self, code, index=0, data=0, side=0):
        self.op(code, side)
        if code in (RELAY2, RELAY3):
            self.int_arg(index), self.int32(data)

    def parameter_id(self, pid):
        if 1 <= pid <= 5:
            self.pick(1, 4), self.pick(pid - 1, 5)
        else:
            self.pick(0, 4), self.int_arg(pid)

    def set_parameter(self, pid, value, quiet=0, layout=None, null=False, side=0):
        """value: int for ids 1 and 5, real for 2, flags for 3, byte for 4 (or for layout)."""
        self.op(SET_PARAMETER, side)
        self.parameter_id(pid), self.byte(0x44)
        if layout is None:
            self.pick(1, 4)
            layout = pid
        else:
            self.pick(0, 4), self.pick(layout - 1, 5)
        if layout in (1, 5):
            self.int_arg(value)
        elif layout == 2:
            self.real_arg(value)
        elif layout == 3:
            self.flags_arg(value)
        elif value in (0, 1):
            self.pick(1, 3), self.pick(value, 2)
        else:
            self.pick(0, 3), self.byte(value)
        if quiet in (0, 1):
            self.pick(1, 4), self.pick(quiet, 2)
        else:
            self.pick(0, 4), self.int_arg(quiet)
        self.pick(0 if null else 1, 16)

    def get_parameter(self, pid, null=False, side=0):
        self.op(GET_PARAMETER, side), self.parameter_id(pid), self.byte(0x55)
        self.pick(0 if null else 1, 8)

    def get_pin_format(self, pin, null=False, side=0):
        self.op(GET_PIN_FORMAT, side), self.byte(0x66), self.int_arg(9), self.int_arg(pin)
        self.pick(0 if null else 1, 8)

    def extension(self, code, words, side=0):
        self.op(code, side)
        for w in words:
            self.word(w)

    def rate_changed(self, rate, flag=1, side=0):
        self.op(SAMPLE_RATE_CHANGED, side), self.int_arg(rate), self.flag_arg(flag)

    def latency_changed(self, flag=1, side=0):
        self.op(LATENCY_CHANGED, side), self.int_arg(0), self.flag_arg(flag)

    def flag_arg(self, flag):
        if flag == 0:
            self.pick(0, 4)
        elif flag == 1:
            self.pick(1, 4)
        else:
            self.pick(3, 4), self.int_arg(flag)

    def pin_type_changed(self, flags, null=False, side=0):
        self.op(PIN_TYPE_CHANGED, side), self.byte(0x77), self.flags_arg(flags)
        self.int_arg(0), self.int_arg(0), self.pick(0 if null else 1, 8)

    def step_parameter(self, direction, selectors=None, null=False, side=0):
        self.op(STEP_PARAMETER, side)
        if selectors is None:
            self.pick(1, 4)
        else:
            self.pick(0, 4)
            for s in selectors:
                self.int_arg(s)
        self.byte(0x88), self.real_arg(direction), self.pick(0 if null else 1, 8)

    # The host's answers.
    def host(self, what, value=None, side=0):
        self.op(HOST_CHANGE, side)
        if what == "rate":
            self.pick(0, 8), self.int_arg(value)
        elif what == "input latency":
            self.pick(1, 8), self.pick(0, 2), self.int_arg(value)
        elif what == "output latency":
            self.pick(1, 8), self.pick(1, 2), self.int_arg(value)
        elif what == "pin flags":
            self.pick(2, 8), self.flags_arg(value)
        elif what == "active":  # 0 never, 1 always, 2 follows Activate, 3 from the input
            self.pick(3, 8), self.pick(value, 4)
        elif what == "reads":  # 0 honest, 1 fail (-1), 2 deliver nothing (0)
            self.pick(4, 8), self.pick(value, 3)
        elif what == "adopt pin type":
            self.pick(5, 8), self.boolean(value)
        elif what == "throw on":
            self.pick(6, 8), self.pick(THROWABLE[value], 2 * len(THROWABLE))
        elif what == "throw on, then at every request":
            self.pick(6, 8), self.pick(len(THROWABLE) + THROWABLE[value], 2 * len(THROWABLE))
        elif what == "relay answer":
            self.pick(7, 8), self.int32(value), self.boolean(False)
        else:
            raise ValueError(what)

    def stream(self, what, payload=b"", side=0):
        self.op(STREAM_CHANGE, side)
        if what == "clear":
            self.pick(0, 4)
        elif what == "append":
            self.pick(1, 4), self.pick(len(payload), 32)
            for b in payload:
                self.byte(b)
        elif what == "cut":
            self.pick(2, 4), self.pick(len(payload), 16)  # payload: any bytes, its length counts
        elif what == "rewind":
            self.pick(3, 4)
        else:
            raise ValueError(what)


def chunk(reserved, length, unit, bypass):
    return struct.pack("<iiiB", reserved, length, unit, bypass)


def seeds():
    """Returns (seeds to fuzz from, inputs only replayed)."""
    out = {}
    slow = {}

    # The delay line: a length, blocks shorter and longer than it, both passes, all layouts.
    t = Tape()
    t.simple(ACTIVATE)
    t.set_parameter(2, 441.0)
    t.process(256, 0x05)
    t.process(1024, 0x05, IN_PLACE)
    t.process(300, 0x05, OUT_AFTER_IN, (1, 3))
    t.process(500, 0x05, IN_AFTER_OUT, (0, 5))
    t.process(64, 0x05, BACK_TO_BACK)
    t.process(442, 0x03, IN_PLACE, run=0)
    t.process(441, 0x02, SEPARATE, run=2)
    t.process(7, 0x19, SEPARATE, run=(3, 0xFE))
    t.process(-1, 0x05)
    t.process(3, 0x80)
    t.set_parameter(4, 1)
    t.process(100, 0x05, IN_PLACE)
    t.set_parameter(4, 0, quiet=1)
    t.process(2000, 0x05, OUT_AFTER_IN, (2, 0))
    t.simple(DEACTIVATE)
    t.process(10, 0x05)
    t.destroy(1)
    out["delay_line"] = t.data()

    # Every slot once, in order, with ordinary arguments; the host frees the memory at the end.
    t = Tape()
    t.get_name()
    t.simple(ACTIVATE)
    t.process(16, 0x05)
    t.simple(DEACTIVATE)
    t.get_pin_name(0)
    t.get_pin_name(1)
    t.get_pin_name(2)
    t.relay(RELAY129)
    t.relay(RELAY130)
    t.relay(RELAY2, 7, 9)
    t.relay(RELAY3, -1, 5)
    t.set_parameter(1, 0)
    t.get_parameter(2)
    t.get_parameter(3)
    t.get_pin_format(0)
    t.get_pin_format(5)
    t.extension(EXT13, [])
    t.extension(EXT14, [1])
    t.extension(EXT15, [1, 2, 3, 4, 5, 6, 7])
    t.extension(EXT16, [1, 2])
    t.simple(SAVE_STATE)
    t.simple(LOAD_STATE)
    t.rate_changed(44100)
    t.latency_changed()
    t.extension(EXT21, [1, 2, 3])
    t.pin_type_changed(0x02)
    t.extension(EXT23, list(range(11)))
    t.step_parameter(1.0)
    t.step_parameter(-1.0, (2, 0, 2))
    t.simple(REGISTER_PARAMETERS)
    t.destroy(0)
    out["every_slot"] = t.data()

    # Stored state: a round trip, a chunk cut short, garbage, failed reads.
    t = Tape()
    t.set_parameter(1, 0, quiet=1)
    t.set_parameter(2, 10.0)
    t.set_parameter(4, 2)
    t.simple(SAVE_STATE)
    t.simple(LOAD_STATE)
    t.stream("rewind")
    t.simple(LOAD_STATE)
    t.stream("clear")
    t.stream("append", chunk(7, -7, 1, 1))
    t.simple(LOAD_STATE)
    t.stream("clear")
    t.stream("append", chunk(0, 480, 0, 0)[:9])
    t.simple(LOAD_STATE)
    t.stream("clear")
    t.stream("append", chunk(0, INT32_MAX, 2, 3) + bytes(range(18)))
    t.simple(LOAD_STATE)
    t.stream("rewind")
    t.host("reads", 1)
    t.simple(LOAD_STATE)
    t.host("reads", 2)
    t.stream("cut", b"12345")
    t.simple(LOAD_STATE)
    t.host("reads", 0)
    t.stream("append", chunk(0, 3, 5, 1))
    t.simple(LOAD_STATE)
    t.destroy(1)
    out["state"] = t.data()

    # Lengths and rates at the edges, in all three units, active and not.
    t = Tape()
    t.host("active", 1)
    t.simple(ACTIVATE)
    for unit in (0, 2, 1):
        t.set_parameter(1, unit)
        for v in (NAN, math.inf, -math.inf, 1e300, -5.0, 2147483648.0, 0.5, 10.0):
            t.set_parameter(2, v, quiet=1)
        t.step_parameter(1.0)
        t.step_parameter(-3.0)
        t.step_parameter(NAN)
    t.set_parameter(1, 0)
    t.set_parameter(2, 10.0)
    for rate in (0, -48000, INT32_MIN, INT32_MAX, 44100, 1):
        t.rate_changed(rate)
    t.rate_changed(96000, 0)
    t.rate_changed(96000, 2)
    t.set_parameter(1, 2)
    t.host("rate", INT32_MAX)
    t.rate_changed(INT32_MAX)
    t.set_parameter(1, 7)
    t.set_parameter(1, -1, quiet=0)
    t.set_parameter(6, 1)
    t.set_parameter(INT32_MIN, 1, quiet=INT32_MAX)
    t.set_parameter(2, 1.0, null=True)
    t.get_parameter(0)
    t.get_parameter(2, null=True)
    t.process(48, 0x05)
    t.destroy(3)
    out["lengths_and_rates"] = t.data()

    # Latency presets with latencies at the limits.
    t = Tape()
    t.host("input latency", INT32_MAX)
    t.host("output latency", INT32_MAX)
    t.simple(ACTIVATE)
    for preset in (1, 2, 3, 0, 7, -1):
        t.set_parameter(5, preset)
        t.latency_changed()
    t.host("input latency", -48000)
    t.host("output latency", INT32_MIN)
    t.set_parameter(1, 0)
    for preset in (3, 1, 2):
        t.set_parameter(5, preset, quiet=1)
        t.latency_changed(flag=1)
    t.latency_changed(flag=0)
    t.host("rate", 0)
    t.set_parameter(5, 2)
    t.process(32, 0x02)
    t.destroy(1)
    out["presets"] = t.data()

    # Pin types: the ring built for one width, blocks of another, records with any flags.
    t = Tape()
    t.host("adopt pin type", True)
    t.pin_type_changed(0x02)
    t.simple(ACTIVATE)
    t.set_parameter(2, 100.0)
    t.process(150, 0x05)
    t.process(150, 0x02, IN_PLACE)
    t.pin_type_changed(0x11)
    t.process(60, 0x02)
    t.set_parameter(3, 0x04)
    t.set_parameter(3, 0x19)
    t.simple(ACTIVATE)
    t.process(250, 0x19, OUT_AFTER_IN, (0, 0))
    t.process(250, 0x03)
    t.pin_type_changed(0x01)
    t.simple(ACTIVATE)
    t.process(40, 0x05)
    t.pin_type_changed(0x41, null=True)
    t.get_parameter(3)
    t.host("active", 0)
    t.set_parameter(2, 7.0)
    t.process(20, 0x01 | 0x40)
    t.destroy(1)
    out["pin_types"] = t.data()

    # Two effects side by side; the host throws out of construction and out of a bracket.
    t = Tape()
    t.host("throw on", "OpGetSampleRate", side=1)
    t.simple(CREATE, side=1)
    t.simple(CREATE, side=1)
    t.simple(ACTIVATE, side=0)
    t.simple(ACTIVATE, side=1)
    t.set_parameter(2, 5.0, side=0)
    t.host("throw on", "OpBeginChange", side=1)
    t.set_parameter(2, 9.0, side=1)
    t.host("throw on", "OpGetPinType", side=0)
    t.simple(ACTIVATE, side=0)
    t.process(12, 0x05, side=0)
    t.process(12, 0x05, IN_PLACE, side=1)
    t.host("throw on", "OpReadState", side=0)
    t.simple(LOAD_STATE, side=0)
    t.host("throw on", "OpRegisterParameter", side=1)
    t.simple(REGISTER_PARAMETERS, side=1)
    t.destroy(0, side=1)
    t.get_name(side=1)  # a new effect on that side
    t.destroy(1, side=0)
    out["two_effects"] = t.data()

    # Exceptions inside nested brackets: once, and again at the closing OpEndChange.
    t = Tape()
    t.host("active", 1)
    t.host("input latency", 441)
    t.simple(ACTIVATE)
    t.host("throw on", "OpIsActive")
    t.set_parameter(5, 1)
    t.host("throw on, then at every request", "OpIsActive")
    t.set_parameter(5, 3)
    t.host("throw on", "OpEndChange")
    t.set_parameter(5, 2)
    t.host("throw on, then at every request", "OpGetPinType")
    t.latency_changed()
    t.host("throw on, then at every request", "OpBeginChange")
    t.set_parameter(4, 1)
    t.stream("append", bytes([0, 0, 0, 0, 0xB9, 1, 0, 0, 0, 0, 0, 0, 1]))
    t.host("throw on, then at every request", "OpRefreshParameter")
    t.simple(LOAD_STATE)
    t.destroy(1)
    out["brackets_after_throws"] = t.data()

    # The largest ring made (1 GiB), and one just over the cap.
    t = Tape()
    t.host("active", 1)
    t.simple(ACTIVATE)
    t.set_parameter(2, 268435456.0)
    t.process(4096, 0x05, IN_PLACE)
    t.set_parameter(2, 268435457.0)
    t.process(64, 0x05)
    t.simple(DEACTIVATE)
    t.destroy(1)
    slow["ring_cap"] = t.data()

    # Null pointers everywhere the host may pass one.
    t = Tape()
    t.simple(ACTIVATE)
    t.get_name(null=True)
    t.get_pin_name(0, null=True)
    t.get_pin_format(1, null=True)
    t.get_parameter(3, null=True)
    t.set_parameter(3, 0x02, null=True)
    t.pin_type_changed(0x02, null=True)
    t.step_parameter(1.0, null=True)
    for nulls in range(6):
        t.process(8, 0x05, nulls=nulls)
    t.destroy(1)
    out["nulls"] = t.data()
    return out, slow


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    base = sys.argv[1] if len(sys.argv) > 1 else here
    fuzzed, replayed = seeds()
    for folder, inputs in (("corpus", fuzzed), ("replay", replayed)):
        os.makedirs(os.path.join(base, folder), exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(base, folder, "seed_" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
