// Conversions between the delay length in samples and the values shown in each unit.
// 64-bit IEEE arithmetic, each operation rounded, strictly in the order written.
#pragma once

#include <cstdint>
#include <optional>

namespace tavlin::dsp {

inline constexpr double kMsecPerSecond = 1000.0;
inline constexpr double kSpeedOfSound = 343.7;      // metres per second
inline constexpr double kCmPerMetre = 100.0;
inline constexpr double kCmPerSecondOfSound = 34370.0;  // 343.7 × 100, as one divisor
inline constexpr double kMaxLength = 2147483647.0;  // longest delay, in samples

enum class Unit : int32_t { Msec = 0, Samples = 1, Cm = 2 };

// A length in samples shown in msec: (samples / rate) × 1000. No test of the rate.
double SamplesToMsec(double samples, int32_t rate);
// A length in samples shown in cm: ((samples / rate) × 343.7) × 100. No test of the rate.
double SamplesToCm(double samples, int32_t rate);
// A value in a unit before flooring: msec (v × rate) / 1000, cm (v × rate) / 34370, samples v.
double ValueToSamples(Unit unit, double value, int32_t rate);
// The shown value of a length: msec and cm answer 0 for a rate of 0.
double ShownValue(Unit unit, double samples, int32_t rate);
// A sample count expressed in a unit for entering it again (no zero-rate test);
// nullopt where that would divide by a rate of 0 or less (msec, cm).
std::optional<double> SamplesInUnit(Unit unit, double samples, int32_t rate);
// The length kept across a rate change, before flooring: msec (((s / old) × 1000) / 1000) × new,
// cm ((((s / old) × 343.7) × 100) × new) / 34370, samples s. nullopt for an old rate of 0 or
// less in msec and cm. The result goes through WholeLength.
std::optional<double> RescaledLength(Unit unit, double samples, int32_t oldRate, int32_t newRate);
// Turns a conversion result into a length: floor, negative to 0, saturated at kMaxLength (so an
// infinity saturates too); nullopt for a value that is not a number.
std::optional<double> WholeLength(double x);

}  // namespace tavlin::dsp
