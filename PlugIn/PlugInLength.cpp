// The delay length: units, sample-rate changes, the step of "Delay Value", latency presets.
#include <cmath>

#include "PlugIn.h"

namespace dsp = tavlin::dsp;

namespace {
constexpr double kSnapToZero = 0.000001;
constexpr double kMsecStep = 0.5;
constexpr double kStep = 1.0;
}  // namespace

int32_t PlugIn::SetDelayFromValue(double value) {
  if (value < 0.0) value = 0.0;
  const auto length = dsp::WholeLength(dsp::ValueToSamples(UnitOf(), value, sampleRate));
  if (!length || *length == delaySamples) return 0;
  BeginChange();
  delaySamples = *length;
  if (Request(HostOpcode::OpIsActive) != 0) RebuildDelayBuffer();
  EndChange();
  Refresh(ParameterId::ParamDelayValue);
  return 1;
}

double PlugIn::GetDelayAsValue() const {
  return dsp::ShownValue(UnitOf(), delaySamples, sampleRate);
}

void PlugIn::SampleRateChanged(int32_t newRate, int32_t flag) {
  if (flag != 1) return;
  const int32_t oldRate = sampleRate;
  sampleRate = newRate;
  if (UnitOf() != dsp::Unit::Samples) {
    // Keeps the time or distance; with an old rate that is not positive there is none to keep,
    // and the length stays as it was.
    const auto rescaled = dsp::RescaledLength(UnitOf(), delaySamples, oldRate, newRate);
    const auto length = rescaled ? dsp::WholeLength(*rescaled) : std::nullopt;
    if (length) {
      delaySamples = *length;
      RebuildDelayBuffer();
    }
  }
  Refresh(ParameterId::ParamDelayValue);
}

int32_t PlugIn::StepParameter(int32_t id, int32_t s2, int32_t s3, double* value) {
  if (id != int32_t(ParameterId::ParamDelayValue) || s2 != 1 || s3 != 2) return 0;
  if (value == nullptr) return 0;
  const double direction = *value;
  const double step = delayUnit == UnitMsec ? kMsecStep : kStep;
  double stepped = direction;
  if (direction > 0.0) {
    stepped = GetDelayAsValue() + step;
  } else if (direction < 0.0) {
    stepped = GetDelayAsValue() - step;
  }
  if (std::fabs(stepped) < kSnapToZero) stepped = 0.0;
  *value = stepped;
  return 1;
}

void PlugIn::ApplyDelayPreset(int32_t preset) {
  delayPreset = preset;
  if (preset == unitCells[kCustomCell]) return;
  BeginChange();
  const int64_t input = Request(HostOpcode::OpGetLatency, 0, intptr_t{1});
  const int64_t output = Request(HostOpcode::OpGetLatency, 1, intptr_t{1});
  // A value that matches no choice gives one sample. The sum cannot overflow in 64 bits; the
  // length it gives saturates like any other.
  int64_t latency = 1;
  if (preset == unitCells[kCustomCell + PresetInputLatency]) latency = input;
  if (preset == unitCells[kCustomCell + PresetOutputLatency]) latency = output;
  if (preset == unitCells[kCustomCell + PresetInputOutputLatency]) latency = input + output;
  // With a rate that is not positive the latency has no value in msec or cm: length kept.
  if (const auto value = dsp::SamplesInUnit(UnitOf(), double(latency), sampleRate)) {
    SetDelayFromValue(*value);
  }
  EndChange();
  Refresh(ParameterId::ParamDelayValue);
  Refresh(ParameterId::ParamDelayPreset);
}

void PlugIn::LatencyChanged(int32_t, int32_t flag) {
  if (flag != 1) return;
  ApplyDelayPreset(delayPreset);
  Refresh(ParameterId::ParamPinType);
}
