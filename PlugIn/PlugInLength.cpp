// The delay length: units, sample-rate changes, the step of "Delay Value", latency presets.
#include <cmath>

#include "Change.h"
#include "PlugIn.h"

namespace dsp = tavlin::dsp;

namespace {
// A stepped value this close to zero is written as exactly 0.
constexpr double kSnapToZero = 0.000001;
}  // namespace

int32_t PlugIn::SetDelayFromValue(double value) {
  if (value < 0.0) value = 0.0;
  const auto length = dsp::WholeLength(dsp::ValueToSamples(unit_, value, sampleRate_));
  if (!length || *length == double(lengthSamples_)) return 0;
  Change change(*this);
  lengthSamples_ = static_cast<int32_t>(*length);
  if (Request(HostOpcode::OpIsActive) != 0) RebuildDelayBuffer();
  change.Close();
  Refresh(ParameterId::ParamDelayValue);
  return 1;
}

double PlugIn::GetDelayAsValue() const {
  return dsp::ShownValue(unit_, double(lengthSamples_), sampleRate_);
}

void PlugIn::SetUnit(dsp::Unit unit) {
  Change change(*this);
  unit_ = unit;
  change.Close();
  Refresh(ParameterId::ParamDelayType);
  Refresh(ParameterId::ParamDelayValue);  // the same length, shown in another unit
}

void PlugIn::SampleRateChanged(int32_t newRate, int32_t flag) {
  if (flag != 1) return;
  const int32_t oldRate = sampleRate_;
  sampleRate_ = newRate;
  // Keeps the time or distance; with an old rate that is not positive there is none to keep,
  // and the length stays as it was. In samples nothing changes.
  if (dsp::InfoOf(unit_).throughRate) {
    const auto rescaled = dsp::RescaledLength(unit_, double(lengthSamples_), oldRate, newRate);
    const auto length = rescaled ? dsp::WholeLength(*rescaled) : std::nullopt;
    if (length) {
      lengthSamples_ = static_cast<int32_t>(*length);
      RebuildDelayBuffer();
    }
  }
  Refresh(ParameterId::ParamDelayValue);
}

int32_t PlugIn::StepParameter(int32_t id, int32_t s2, int32_t s3, double* value) {
  if (id != int32_t(ParameterId::ParamDelayValue) || s2 != 1 || s3 != 2) return 0;
  if (value == nullptr) return 0;
  const double direction = *value;
  const double step = dsp::InfoOf(unit_).step;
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
  preset_ = preset;
  if (preset == int32_t(DelayPreset::Custom)) return;
  Change change(*this);
  const int64_t input = Request(HostOpcode::OpGetLatency, 0, intptr_t{1});
  const int64_t output = Request(HostOpcode::OpGetLatency, 1, intptr_t{1});
  // A value that names no preset gives one sample. The sum cannot overflow in 64 bits; the
  // length it gives saturates like any other.
  int64_t latency = 1;
  switch (static_cast<DelayPreset>(preset)) {
    case DelayPreset::InputLatency:
      latency = input;
      break;
    case DelayPreset::OutputLatency:
      latency = output;
      break;
    case DelayPreset::InputOutputLatency:
      latency = input + output;
      break;
    case DelayPreset::Custom:
      break;
  }
  // With a rate that is not positive the latency has no value in msec or cm: length kept.
  if (const auto value = dsp::SamplesInUnit(unit_, double(latency), sampleRate_)) {
    SetDelayFromValue(*value);
  }
  change.Close();
  Refresh(ParameterId::ParamDelayValue);
  Refresh(ParameterId::ParamDelayPreset);
}

void PlugIn::LatencyChanged(int32_t, int32_t flag) {
  if (flag != 1) return;
  ApplyDelayPreset(preset_);
  Refresh(ParameterId::ParamPinType);
}
