// Test material for the lag meter and align: speech from Debian's alsa-utils recordings
// (installed by tools/setup.sh) and the rooms, noise and shifts made of it.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace tavlin::testing_material {

using Signal = std::vector<float>;

inline constexpr int kRate = 48000;

// A mono 48 kHz recording as floats; a failure of the test when it is missing or not that.
inline Signal ReadMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr)
                  << " (tools/setup.sh installs the recordings: alsa-utils)";
    return {};
  }
  Signal s(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  EXPECT_EQ(info.channels, 1) << path;
  EXPECT_EQ(info.samplerate, kRate) << path;
  return s;
}

// Two words of speech, about three seconds.
inline const Signal& Speech() {
  static const Signal speech = [] {
    Signal a = ReadMono("/usr/share/sounds/alsa/Front_Center.wav");
    const Signal b = ReadMono("/usr/share/sounds/alsa/Rear_Right.wav");
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }();
  return speech;
}

// Frames [from, from + n) of `x`, zero outside it: Slice(x, -lag, x.size()) is x delayed by lag.
inline Signal Slice(const Signal& x, int64_t from, size_t n) {
  Signal y(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const int64_t at = from + static_cast<int64_t>(i);
    if (at >= 0 && at < static_cast<int64_t>(x.size())) y[i] = x[static_cast<size_t>(at)];
  }
  return y;
}

// A room: the direct sound, then `reflections` at random times over rt60 seconds, decaying by
// 60 dB, with random signs. Sparse, so that plain convolution stays quick.
inline Signal Room(const Signal& x, double rt60, uint32_t seed, int reflections) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Signal y = x;
  for (int k = 0; k < reflections; ++k) {
    const double t = 0.002 + u(rng) * rt60;
    const float gain =
        static_cast<float>(0.35 * std::pow(10.0, -3.0 * t / rt60) * (u(rng) < 0.5 ? -1 : 1));
    const size_t at = static_cast<size_t>(t * kRate);
    for (size_t n = at; n < x.size(); ++n) y[n] += gain * x[n - at];
  }
  return y;
}

// White noise added at `snrDb` below the signal's mean power.
inline void AddNoise(Signal& x, double snrDb, uint32_t seed) {
  double power = 0;
  for (float v : x) power += double(v) * v;
  power /= double(x.size());
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, std::sqrt(power / std::pow(10.0, snrDb / 10)));
  for (float& v : x) v += static_cast<float>(gauss(rng));
}

// Periodic material, `n` frames: a mains hum (50 Hz and its harmonics falling as 1/k) and a
// sustained note at f0 (harmonics falling as 1/k², each with its own phase).
struct Periodic {
  Signal hum, note;
};
inline Periodic MakePeriodic(size_t n, double f0, int partials) {
  Periodic p{Signal(n), Signal(n)};
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    double h = 0, s = 0;
    for (int k = 1; k <= partials; ++k) {
      h += std::sin(2 * std::numbers::pi * 50 * k * t) / k;
      s += std::sin(2 * std::numbers::pi * f0 * k * t + k) / (k * k);
    }
    p.hum[i] = static_cast<float>(0.3 * h);
    p.note[i] = static_cast<float>(0.3 * s);
  }
  return p;
}

}  // namespace tavlin::testing_material
