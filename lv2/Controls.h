// The control ports of the two plug-ins and the settings they describe.
#pragma once

#include <cstdint>

#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::lv2 {

using tavlin::dsp::kUnitCount;

// The length port of each unit, in the order of the units' values: the one place where the
// ports follow the units of tavlin/dsp/DelayUnits.h (tavlin.ttl is checked against both by the
// LV2 tests).
struct DelayPort {
  tavlin::dsp::Unit unit;
  const char* symbol;  // lv2:symbol
  double maximum;      // lv2:maximum; values from the host are held to [0, maximum]
};
inline constexpr DelayPort kDelayPorts[] = {
    {tavlin::dsp::Unit::Msec, "delay_ms", 10000.0},           // 10 s
    {tavlin::dsp::Unit::Samples, "delay_samples", 480000.0},  // 10 s at 48 kHz
    {tavlin::dsp::Unit::Cm, "delay_cm", 343700.0},            // 3437 m: 10 s of sound travel
};
static_assert(sizeof kDelayPorts / sizeof kDelayPorts[0] == size_t(kUnitCount),
              "one length port per unit");
static_assert(
    [] {
      for (int k = 0; k < kUnitCount; ++k) {
        if (kDelayPorts[k].unit != tavlin::dsp::kUnits[k].unit) return false;
      }
      return true;
    }(),
    "kDelayPorts lists the units in the order of kUnits");

// Port indices. Audio comes first: mono has in 0 and out 1; stereo has in_l 0, in_r 1,
// out_l 2, out_r 3. The controls follow at ControlBase(channels) + one of these.
enum ControlPort : uint32_t {
  kUnit = 0,                                     // which of the length ports counts
  kFirstDelay = 1,                               // + unit: that unit's length port
  kPreset = kFirstDelay + uint32_t(kUnitCount),  // 0 Custom (the length ports), 1 input,
                                                 // 2 output, 3 input + output latency
  kInputLatency,                                 // [samples], what the latency presets read
  kOutputLatency,                                // [samples]
  kEnabled,                                      // lv2:enabled: 1 processing, 0 bypassed
  kLengthOut,                                    // output: the delay length in force [samples]
  kControlPorts,
};
// The input controls are those before kLengthOut.
inline constexpr uint32_t kInputControls = kLengthOut;

constexpr uint32_t AudioPorts(int channels) { return 2 * uint32_t(channels); }
constexpr uint32_t ControlBase(int channels) { return AudioPorts(channels); }
constexpr uint32_t PortCount(int channels) { return AudioPorts(channels) + kControlPorts; }

// The range of the latency ports, as the Turtle file declares it.
inline constexpr double kMaxLatency = 480000.0;

// One reading of the input control ports, held to their ranges.
struct Controls {
  int32_t unit = 0;               // the module's "Delay Type" value
  double delay[kUnitCount] = {};  // the length ports, by unit
  int32_t preset = 0;             // the module's "Delay Preset" value
  int32_t inputLatency = 0;
  int32_t outputLatency = 0;
  bool bypass = false;  // the module's "ByPass": the inverse of the enabled port

  // Reads the ports; an unconnected or non-finite one keeps the value of `previous`. A unit
  // or preset is rounded and held to the choices there are, so it can index them.
  static Controls Read(const float* const* ports, const Controls& previous);
  // `wanted` with every setting that differs between two readings taken from `now`.
  static Controls Changed(const Controls& wanted, const Controls& before, const Controls& now);

  // True when the two readings set the same delay: the same unit and preset, and the same
  // value for whatever that preset takes the length from (the unit's port for Custom, the
  // latency or latencies otherwise). Bypass does not count.
  bool SameDelay(const Controls& other) const;
};

}  // namespace tavlin::lv2
