/*
 * Plain arithmetic between a delay length in samples and milliseconds or centimetres of sound
 * travel, with no state kept. ValueToSamples and RescaledLength give fractional results that
 * become a length through WholeLength. ShownValue and SamplesInUnit go the other way and differ
 * only in how they treat a rate of zero or less.
 */
#include "dsp/DelayUnits.h"

#include <cmath>

namespace tavlin::dsp {

// Every line below is one expression evaluated left to right in doubles; the builds turn off
// contraction into fused operations and x87 extended precision, so each step is rounded.

double SamplesToMsec(double samples, int32_t rate) {
  return (samples / double(rate)) * kMsecPerSecond;
}

double SamplesToCm(double samples, int32_t rate) {
  return ((samples / double(rate)) * kSpeedOfSound) * kCmPerMetre;
}

double ValueToSamples(Unit unit, double value, int32_t rate) {
  switch (unit) {
    case Unit::Msec:
      // Still fractional here: 1 msec at 44100 gives 44.1, which WholeLength floors to 44.
      return (value * double(rate)) / kMsecPerSecond;
    case Unit::Cm:
      return (value * double(rate)) / kCmPerSecondOfSound;
    case Unit::Samples:
      break;
  }
  return value;
}

double ShownValue(Unit unit, double samples, int32_t rate) {
  switch (unit) {
    case Unit::Msec:
      // Without the test a zero rate would give an infinity, or NaN for zero samples.
      return rate == 0 ? 0.0 : SamplesToMsec(samples, rate);
    case Unit::Cm:
      return rate == 0 ? 0.0 : SamplesToCm(samples, rate);
    case Unit::Samples:
      break;
  }
  return samples;
}

std::optional<double> SamplesInUnit(Unit unit, double samples, int32_t rate) {
  switch (unit) {
    case Unit::Msec:
      if (rate <= 0) return std::nullopt;
      return SamplesToMsec(samples, rate);
    case Unit::Cm:
      if (rate <= 0) return std::nullopt;
      return SamplesToCm(samples, rate);
    case Unit::Samples:
      break;
  }
  return samples;
}

std::optional<double> RescaledLength(Unit unit, double samples, int32_t oldRate,
                                     int32_t newRate) {
  switch (unit) {
    case Unit::Msec:
      if (oldRate <= 0) return std::nullopt;
      // The detour through msec is kept because WholeLength floors afterwards, so a difference in
      // the last bit could cost a whole sample. 4410 at 44100 is 100 msec, hence 4800 at 48000.
      return (((samples / double(oldRate)) * kMsecPerSecond) / kMsecPerSecond) * double(newRate);
    case Unit::Cm:
      if (oldRate <= 0) return std::nullopt;
      return ((((samples / double(oldRate)) * kSpeedOfSound) * kCmPerMetre) * double(newRate)) /
             kCmPerSecondOfSound;
    case Unit::Samples:
      break;
  }
  return samples;
}

std::optional<double> WholeLength(double x) {
  // Tested first, since NaN fails both comparisons below and would be returned as a length.
  if (std::isnan(x)) return std::nullopt;
  const double n = std::floor(x);
  if (n < 0.0) return 0.0;
  if (n > kMaxLength) return kMaxLength;
  return n;
}

}  // namespace tavlin::dsp
