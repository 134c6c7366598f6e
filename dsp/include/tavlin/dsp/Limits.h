// The delay line's limits and physical constants: the one place each is written. The effect,
// the host layer and the tests read them from here.
#pragma once

#include <cstdint>

namespace tavlin::dsp {

// Longest delay, in samples: the largest int32. Every length is a whole number in [0, this].
inline constexpr int32_t kMaxLengthSamples = INT32_MAX;
inline constexpr double kMaxLength = double(kMaxLengthSamples);

// Largest ring the delay line makes, in bytes (1 GiB); a bigger one counts as a failed
// allocation and the effect copies straight.
inline constexpr uint64_t kMaxRingBytes = uint64_t{1} << 30;

// The unit conversions' constants. Each conversion uses them in its own written order
// (DelayUnits.h), so the divisor of entering a value in cm is one constant of its own rather
// than the product of the two before it.
inline constexpr double kMsecPerSecond = 1000.0;
inline constexpr double kSpeedOfSound = 343.7;  // [m/s]
inline constexpr double kCmPerMetre = 100.0;
inline constexpr double kCmPerSecondOfSound = 34370.0;  // [cm/s], 343.7 × 100

}  // namespace tavlin::dsp
