/*
 * Writes three decaying cosine bursts into a zeroed buffer of rate / 2 samples; from 320 Hz up,
 * all 48 samples of each fit.
 */
#include "Clicks.h"

#include <cmath>
#include <cstddef>

namespace tavlin::host {

std::vector<float> ClickSignal(int rate) {
  std::vector<float> signal(static_cast<size_t>(rate / 2), 0.0f);
  for (int start : {rate / 20, rate / 5, rate * 7 / 20}) {
    for (int k = 0; k < 48; ++k) {
      signal[static_cast<size_t>(start + k)] =
          static_cast<float>(0.9 * std::exp(-k / 8.0) * std::cos(k * 0.9));
    }
  }
  return signal;
}

}  // namespace tavlin::host
