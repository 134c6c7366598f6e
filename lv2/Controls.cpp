/*
 * Turns raw port floats into a settings record, merges such records and decides whether two ask
 * for the same delay. A reading starts from the previous record and overwrites only what a port
 * has a usable value for. Merging and comparing work on finished records alone.
 */
#include "Controls.h"

#include <cmath>

#include "tavlin/dsp/ParameterIds.h"

namespace tavlin::lv2 {

namespace {

// The port's value held to [low, high], or nothing when it has none to give.
bool ValueOf(const float* port, double low, double high, double& value) {
  // A NaN would pass both comparisons below unchanged, so it has to be turned away before them.
  if (port == nullptr || !std::isfinite(*port)) return false;
  const double v = *port;
  value = v < low ? low : v > high ? high : v;
  return true;
}

void ReadChoice(const float* port, int32_t last, int32_t& choice) {
  double v = 0;
  // With last = 2, a port at 1.6 gives 2 and one at 7 is held to 2.
  if (ValueOf(port, 0, last, v)) choice = static_cast<int32_t>(std::lround(v));
}

}  // namespace

Controls Controls::Read(const float* const* ports, const Controls& previous) {
  Controls c = previous;
  ReadChoice(ports[kUnit], kUnitCount - 1, c.unit);
  for (int u = 0; u < kUnitCount; ++u) {
    ValueOf(ports[kFirstDelay + uint32_t(u)], 0, kDelayPorts[u].maximum, c.delay[u]);
  }
  ReadChoice(ports[kPreset], tavlin::dsp::kPresetCount - 1, c.preset);
  double latency = 0;
  if (ValueOf(ports[kInputLatency], 0, kMaxLatency, latency)) {
    c.inputLatency = static_cast<int32_t>(std::lround(latency));
  }
  if (ValueOf(ports[kOutputLatency], 0, kMaxLatency, latency)) {
    c.outputLatency = static_cast<int32_t>(std::lround(latency));
  }
  double enabled = 1;
  if (ValueOf(ports[kEnabled], 0, 1, enabled)) c.bypass = enabled < 0.5;
  return c;
}

Controls Controls::Changed(const Controls& wanted, const Controls& before, const Controls& now) {
  Controls c = wanted;
  auto take = [](auto& field, const auto& was, const auto& is) {
    // The test is against the earlier reading, not `wanted`: wanted 2, before 0 and now 0 leaves
    // 2.
    if (is != was) field = is;
  };
  take(c.unit, before.unit, now.unit);
  for (int u = 0; u < kUnitCount; ++u) take(c.delay[u], before.delay[u], now.delay[u]);
  take(c.preset, before.preset, now.preset);
  take(c.inputLatency, before.inputLatency, now.inputLatency);
  take(c.outputLatency, before.outputLatency, now.outputLatency);
  take(c.bypass, before.bypass, now.bypass);
  return c;
}

bool Controls::SameDelay(const Controls& o) const {
  if (unit != o.unit || preset != o.preset) return false;
  using tavlin::dsp::DelayPreset;
  switch (DelayPreset(preset)) {
    case DelayPreset::Custom:
      // Units are equal here, so a moved length port of another unit makes no difference.
      return delay[unit] == o.delay[unit];
    case DelayPreset::InputLatency:
      return inputLatency == o.inputLatency;
    case DelayPreset::OutputLatency:
      return outputLatency == o.outputLatency;
    default:
      // Compared one by one, not as a sum: 100 + 200 differs from 200 + 100.
      return inputLatency == o.inputLatency && outputLatency == o.outputLatency;
  }
}

}  // namespace tavlin::lv2
