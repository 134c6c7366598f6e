// A recording as another clock hears it, shared by the align tests and the align benchmark:
// standard library only.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tavlin::testing_material {

// OTHER frame m holds REF at r = (m - offset) / (1 + drift): the lag at REF frame r is
// offset + drift × r. Linear interpolation; `frames` frames, zeros where REF does not reach.
inline std::vector<float> Drifted(const std::vector<float>& ref, double offset, double drift,
                                  size_t frames) {
  std::vector<float> y(frames, 0.0f);
  for (size_t m = 0; m < frames; ++m) {
    const double r = (double(m) - offset) / (1 + drift);
    const auto i = static_cast<int64_t>(std::floor(r));
    if (i < 0 || i + 1 >= int64_t(ref.size())) continue;
    const double f = r - double(i);
    y[m] = float((1 - f) * ref[size_t(i)] + f * ref[size_t(i + 1)]);
  }
  return y;
}

}  // namespace tavlin::testing_material
