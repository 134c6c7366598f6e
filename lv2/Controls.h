// The control ports of the two plug-ins and the settings they describe.
#pragma once

#include <cstdint>

namespace tavlin::lv2 {

// Port indices. Audio comes first: mono has in 0 and out 1; stereo has in_l 0, in_r 1,
// out_l 2, out_r 3. The controls follow at ControlBase(channels) + one of these.
enum ControlPort : uint32_t {
  kUnit = 0,           // 0 msec, 1 samples, 2 cm: which of the three length ports counts
  kDelayMsec = 1,      // [ms]
  kDelaySamples = 2,   // [samples]
  kDelayCm = 3,        // [cm] of sound travel at 343.7 m/s
  kPreset = 4,         // 0 Custom (the length ports), 1 input, 2 output, 3 input + output latency
  kInputLatency = 5,   // [samples], what the latency presets read
  kOutputLatency = 6,  // [samples]
  kEnabled = 7,        // lv2:enabled: 1 processing, 0 bypassed
  kLengthOut = 8,      // output: the delay length in force [samples]
  kControlPorts = 9,
};

constexpr uint32_t AudioPorts(int channels) { return 2 * uint32_t(channels); }
constexpr uint32_t ControlBase(int channels) { return AudioPorts(channels); }
constexpr uint32_t PortCount(int channels) { return AudioPorts(channels) + kControlPorts; }

// The ranges the Turtle files declare; values from the host are held to them.
inline constexpr double kMaxMsec = 10000.0;      // 10 s
inline constexpr double kMaxSamples = 480000.0;  // 10 s at 48 kHz
inline constexpr double kMaxCm = 343700.0;       // 3437 m: 10 s of sound travel
inline constexpr double kMaxLatency = 480000.0;

// One reading of the input control ports, held to their ranges.
struct Controls {
  int32_t unit = 0;             // the module's "Delay Type" value
  double delay[3] = {0, 0, 0};  // the three length ports, by unit
  int32_t preset = 0;           // the module's "Delay Preset" value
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
