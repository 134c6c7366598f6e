// The effect's parameters as a host addresses them: the id it passes to SetParameter and
// GetParameter, and the name it registers under. The effect, the LV2 bridge and the host layer
// read them from here.
#pragma once

#include <cstdint>

namespace tavlin::dsp {

enum class ParameterId : int32_t {
  ParamDelayType = 1,    // "Delay Type": int32 Unit, 4 bytes
  ParamDelayValue = 2,   // "Delay Value": double, 8 bytes, the length in the current unit
  ParamPinType = 3,      // "Pin Type": the pin type record, 60 bytes, held by the host
  ParamByPass = 4,       // "ByPass": 8-bit flag, 1 byte
  ParamDelayPreset = 5,  // "Delay Preset": int32 DelayPreset, 4 bytes
};

struct ParameterName {
  ParameterId id;
  const char* name;
};

// In the order of their ids.
inline constexpr ParameterName kParameterNames[] = {
    {ParameterId::ParamDelayType, "Delay Type"},     {ParameterId::ParamDelayValue, "Delay Value"},
    {ParameterId::ParamPinType, "Pin Type"},         {ParameterId::ParamByPass, "ByPass"},
    {ParameterId::ParamDelayPreset, "Delay Preset"},
};

constexpr const char* NameOf(ParameterId id) { return kParameterNames[int32_t(id) - 1].name; }

static_assert(
    [] {
      int id = 1;
      for (const ParameterName& p : kParameterNames) {
        if (int32_t(p.id) != id++) return false;
      }
      return true;
    }(),
    "kParameterNames lists the parameters in the order of their ids");

// The latency presets, by wire value. A preset other than Custom sets the length from the
// host's latencies, now and on every LatencyChanged.
enum class DelayPreset : int32_t {
  Custom = 0,
  InputLatency = 1,
  OutputLatency = 2,
  InputOutputLatency = 3,
};

struct PresetInfo {
  DelayPreset preset;
  const char* name;  // the text of the choice
};

// The presets in the order of their values (the host receives them in reverse).
inline constexpr PresetInfo kPresets[] = {
    {DelayPreset::Custom, "Custom"},
    {DelayPreset::InputLatency, "Use Input Latency"},
    {DelayPreset::OutputLatency, "Use Output Latency"},
    {DelayPreset::InputOutputLatency, "Use Input+Output Latency"},
};
inline constexpr int kPresetCount = int(sizeof kPresets / sizeof kPresets[0]);

}  // namespace tavlin::dsp
