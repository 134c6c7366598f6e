// What the tests of align --apply share: files made by a shell command, a file's first channel as
// floats, and the lag between two outputs at a point, measured directly.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavlin::testing_lineup {

namespace fs = std::filesystem;

// Runs a shell command line; its exit status.
inline int Shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Reads every sample of channel 0 of a file as float.
inline std::vector<float> Floats(const fs::path& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::vector<float> all(size_t(info.frames * info.channels)), mono(size_t(info.frames));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  for (size_t n = 0; n < mono.size(); ++n) mono[n] = all[n * size_t(info.channels)];
  if (rate != nullptr) *rate = info.samplerate;
  return mono;
}

// The lag of `b` against `a` over a second from `at`, between samples: the direct correlation
// over a few lags each way, its peak refined by a parabola.
inline double LocalLag(const std::vector<float>& a, const std::vector<float>& b, size_t at,
                       int rate) {
  constexpr int kLags = 8;
  double best = -1e300;
  int bestLag = 0;
  std::vector<double> c(2 * kLags + 1);
  for (int lag = -kLags; lag <= kLags; ++lag) {
    double sum = 0;
    for (size_t n = at; n < at + size_t(rate); ++n) {
      const int64_t m = int64_t(n) + lag;
      if (m >= 0 && size_t(m) < b.size() && n < a.size()) sum += double(a[n]) * b[size_t(m)];
    }
    c[size_t(lag + kLags)] = sum;
    if (sum > best) best = sum, bestLag = lag;
  }
  if (bestLag == -kLags || bestLag == kLags) return bestLag;
  const double l = c[size_t(bestLag + kLags - 1)], m = c[size_t(bestLag + kLags)],
               r = c[size_t(bestLag + kLags + 1)];
  return bestLag + 0.5 * (l - r) / (l - 2 * m + r);
}

}  // namespace tavlin::testing_lineup
