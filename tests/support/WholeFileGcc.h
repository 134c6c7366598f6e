// One phase-transform correlation (GCC-PHAT) of the whole of two recordings: the baseline the
// align benchmarks set beside the search (no drift model, no verdict, its highest peak).
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "LagMeter.h"

namespace tavlin::testing_material {

// A positive lag means b runs late: a click at sample 100 of a and 130 of b gives 30. Polarity is
// -1 when b matches a inverted.
struct GccAnswer {
  int64_t lag = 0;
  int polarity = 1;
};

inline GccAnswer WholeFileGcc(const std::vector<float>& a, const std::vector<float>& b) {
  // Padding to at least both lengths together keeps positive and negative lags from wrapping onto
  // each other.
  int64_t n = 1;
  while (n < int64_t(a.size() + b.size())) n *= 2;
  const size_t bins = size_t(n / 2 + 1);
  float* x = fftwf_alloc_real(size_t(n));
  fftwf_complex* fa = fftwf_alloc_complex(bins);
  fftwf_complex* fb = fftwf_alloc_complex(bins);
  fftwf_plan forward, inverse;
  {
    // FFTW's planner is not thread-safe, so planning and destroying share this lock; executing
    // needs none.
    const std::lock_guard<std::mutex> lock(tavlin::analysis::FftwPlanner());
    forward = fftwf_plan_dft_r2c_1d(int(n), x, fa, FFTW_ESTIMATE);
    inverse = fftwf_plan_dft_c2r_1d(int(n), fa, x, FFTW_ESTIMATE);
  }
  std::fill(x, x + n, 0.0f);
  std::copy(a.begin(), a.end(), x);
  fftwf_execute_dft_r2c(forward, x, fa);
  std::fill(x, x + n, 0.0f);
  std::copy(b.begin(), b.end(), x);
  // Reusing the plan on fb requires the same alignment as fa, which FFTW's allocator gives.
  fftwf_execute_dft_r2c(forward, x, fb);
  for (size_t k = 0; k < bins; ++k) {
    const double re = double(fa[k][0]) * fb[k][0] + double(fa[k][1]) * fb[k][1];
    const double im = double(fa[k][0]) * fb[k][1] - double(fa[k][1]) * fb[k][0];
    const double m = std::hypot(re, im);
    // Dividing by the magnitude leaves only phase; empty bins stay zero instead of becoming NaN.
    fa[k][0] = m > 0 ? float(re / m) : 0.0f;
    fa[k][1] = m > 0 ? float(im / m) : 0.0f;
  }
  fftwf_execute_dft_c2r(inverse, fa, x);
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  }
  {
    const std::lock_guard<std::mutex> lock(tavlin::analysis::FftwPlanner());
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
  }
  // Indices from b.size() up stand for negative lags: with lengths 3 and 4, n is 8 and index 7
  // means -1.
  const GccAnswer answer{best < int64_t(b.size()) ? best : best - n, x[best] < 0 ? -1 : 1};
  fftwf_free(x);
  fftwf_free(fa);
  fftwf_free(fb);
  return answer;
}

}  // namespace tavlin::testing_material
