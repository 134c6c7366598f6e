/*
 * Converts delay lengths between samples and each unit. The unit picks a row of kUnits, whose
 * function pointers lead to the formulas here; the rate tests sit in the callers, not in the
 * formulas. Results stay fractional until WholeLength floors them.
 */
#include "tavlin/dsp/DelayUnits.h"

#include <cmath>

namespace tavlin::dsp {

// Every line below is one expression evaluated left to right in doubles; the builds turn off
// contraction into fused operations and x87 extended precision, so each step is rounded.
namespace conversion {

double MsecToSamples(double value, int32_t rate) { return (value * double(rate)) / kMsecPerSecond; }

double SamplesToMsec(double samples, int32_t rate) {
  return (samples / double(rate)) * kMsecPerSecond;
}

// Multiplying and then dividing by 1000 is not a no-op: both steps round, and a changed last bit
// can move the later floor by one sample.
double RescaledMsec(double samples, int32_t oldRate, int32_t newRate) {
  return (((samples / double(oldRate)) * kMsecPerSecond) / kMsecPerSecond) * double(newRate);
}

double CmToSamples(double value, int32_t rate) {
  return (value * double(rate)) / kCmPerSecondOfSound;
}

double SamplesToCm(double samples, int32_t rate) {
  return ((samples / double(rate)) * kSpeedOfSound) * kCmPerMetre;
}

double RescaledCm(double samples, int32_t oldRate, int32_t newRate) {
  return ((((samples / double(oldRate)) * kSpeedOfSound) * kCmPerMetre) * double(newRate)) /
         kCmPerSecondOfSound;
}

double SamplesToSamples(double samples, int32_t) { return samples; }

double RescaledSamples(double samples, int32_t, int32_t) { return samples; }

}  // namespace conversion

double ValueToSamples(Unit unit, double value, int32_t rate) {
  return InfoOf(unit).toSamples(value, rate);
}

double ShownValue(Unit unit, double samples, int32_t rate) {
  const UnitInfo& info = InfoOf(unit);
  // Without this test 0 samples would give 0 / 0, a NaN, and other lengths an infinity.
  if (info.throughRate && rate == 0) return 0.0;
  return info.fromSamples(samples, rate);
}

std::optional<double> SamplesInUnit(Unit unit, double samples, int32_t rate) {
  const UnitInfo& info = InfoOf(unit);
  if (info.throughRate && rate <= 0) return std::nullopt;
  return info.fromSamples(samples, rate);
}

std::optional<double> RescaledLength(Unit unit, double samples, int32_t oldRate, int32_t newRate) {
  const UnitInfo& info = InfoOf(unit);
  // Only oldRate divides; a negative newRate gives a negative length, which WholeLength turns into
  // 0.
  if (info.throughRate && oldRate <= 0) return std::nullopt;
  return info.rescaled(samples, oldRate, newRate);
}

std::optional<double> WholeLength(double x) {
  // Tested first because NaN fails both comparisons below and would be returned as a length.
  if (std::isnan(x)) return std::nullopt;
  const double n = std::floor(x);
  if (n < 0.0) return 0.0;
  if (n > kMaxLength) return kMaxLength;
  return n;
}

}  // namespace tavlin::dsp
