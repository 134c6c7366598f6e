// The second test set of align's offset search, made differently from the benchmark's first
// (bench/align_bench.cpp): other material (synthetic speech, plucked-string melodies, a drum
// machine's hits, babble), a dense room of feedback delay lines instead of sparse reflections,
// recordings of unequal lengths, overlaps down to 20%, dropouts, clocks up to ±300 ppm,
// telephone bands and clipping. The verdict is tuned on the first set; this one reports.
// Shared by the benchmark (bench/align_set2.cpp) and a fixed-seed test.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "DriftedSignal.h"
#include "OffsetSearch.h"

namespace tavlin::testing_material::settwo {

using Signal = std::vector<float>;

// Recordings to make scenes of, at the set's rate: `kind` "speech", "music" or "drums" (single
// hits, played into patterns).
struct Material {
  std::string kind;
  std::vector<Signal> pieces;
};

struct Case {
  std::string condition, material;
  Signal ref, other;
  bool hasTruth = true;
  double lagAtStart = 0.0;  // OTHER frame of REF frame 0 (before a dropout)
  double ppm = 0.0;
  int64_t dropAt = -1;  // REF frame from which OTHER is `dropped` frames earlier
  int64_t dropped = 0;
  // The lag at REF frame r.
  double LagAt(double r) const {
    return lagAtStart + ppm * 1e-6 * r -
           (dropAt >= 0 && r >= double(dropAt) ? double(dropped) : 0.0);
  }
};

inline const std::array<const char*, 7> kConditions = {"room",   "overlap20", "drift",    "dropout",
                                                       "babble", "phone",     "unrelated"};

inline double Power(const Signal& x) {
  double p = 0;
  for (float v : x) p += double(v) * v;
  return x.empty() ? 0.0 : p / double(x.size());
}

// Noise `snrDb` below `power`, white or (a leaky integrator's) pink-ish.
inline void AddNoise(std::mt19937& rng, Signal& x, double snrDb, double power, bool pink) {
  std::normal_distribution<double> g(0, 1);
  std::vector<double> n(x.size());
  double y = 0;
  for (double& v : n) {
    y = pink ? 0.98 * y + g(rng) : g(rng);
    v = y;
  }
  double p = 0;
  for (double v : n) p += v * v;
  p /= double(std::max<size_t>(1, n.size()));
  const double scale = std::sqrt(power / std::pow(10.0, snrDb / 10) / std::max(p, 1e-30));
  for (size_t i = 0; i < x.size(); ++i) x[i] += float(n[i] * scale);
}

// A scene of `seconds`: pieces of the material at random places and levels (drum hits in a
// pattern of their own tempo), over a faint room tone both recordings hear. `part` 1 or 2 takes
// only the even or the odd fours of pieces (two scenes that share no recording and, where the
// pieces come in fours of one voice, no voice), 0 all of them.
inline Signal Scene(std::mt19937& rng, const Material& full, double seconds, int rate,
                    int part = 0) {
  Material m{full.kind, {}};
  for (size_t i = 0; i < full.pieces.size(); ++i) {
    if (part == 0 || int((i / 4) % 2) == part - 1 || full.pieces.size() < 8)
      m.pieces.push_back(full.pieces[i]);
  }
  std::uniform_real_distribution<double> u(0, 1);
  Signal x(size_t(seconds * rate), 0.0f);
  if (m.kind == "drums") {
    const double beat = 60.0 / (80 + 80 * u(rng)) / 2;  // eighth notes
    std::vector<size_t> pattern(16);
    for (size_t& p : pattern) p = size_t(u(rng) * double(m.pieces.size() + 3));  // some rests
    size_t step = 0;
    for (double t = 0.05; t < seconds; t += beat, ++step) {
      const size_t which = u(rng) < 0.15 ? size_t(u(rng) * double(m.pieces.size() + 3))
                                         : pattern[step % pattern.size()];
      if (which >= m.pieces.size()) continue;
      const Signal& hit = m.pieces[which];
      const size_t at = size_t((t + 0.004 * (u(rng) - 0.5)) * rate);
      const float g = float(0.3 + 0.7 * u(rng));
      for (size_t i = 0; i < hit.size() && at + i < x.size(); ++i) x[at + i] += g * hit[i];
    }
  } else {
    for (size_t at = size_t(0.2 * u(rng) * rate); at < x.size();) {
      const Signal& p = m.pieces[size_t(u(rng) * double(m.pieces.size())) % m.pieces.size()];
      const size_t n = std::min(p.size(), size_t((1.0 + 3.0 * u(rng)) * rate));
      const size_t from = p.size() > n ? size_t(u(rng) * double(p.size() - n)) : 0;
      const float g = float(0.25 + 0.75 * u(rng));
      for (size_t i = 0; i < n && at + i < x.size(); ++i) x[at + i] += g * p[from + i];
      at += n + size_t(u(rng) * 0.6 * rate);
    }
  }
  AddNoise(rng, x, 25 + 15 * u(rng), Power(x), true);
  return x;
}

// A dense room: four feedback delay lines (a Householder matrix, damped towards the highs)
// decaying by 60 dB in rt60 seconds, after a pre-delay, mixed with the direct sound (kept in
// place) at a direct-to-reverberant ratio of drrDb.
inline Signal Room(std::mt19937& rng, const Signal& x, double rt60, double drrDb, int rate) {
  std::uniform_real_distribution<double> u(0, 1);
  std::array<size_t, 4> length{};
  std::array<double, 4> gain{};
  const std::array<double, 4> ms = {29.7, 37.1, 41.1, 43.7};
  for (size_t k = 0; k < 4; ++k) {
    length[k] = size_t((ms[k] * (0.8 + 0.5 * u(rng))) * rate / 1000);
    gain[k] = std::pow(10.0, -3.0 * double(length[k]) / (rt60 * rate));
  }
  const size_t pre = size_t((0.004 + 0.016 * u(rng)) * rate);
  std::array<std::vector<double>, 4> line;
  for (size_t k = 0; k < 4; ++k) line[k].assign(length[k], 0.0);
  std::array<size_t, 4> pos{};
  std::array<double, 4> damp{};
  Signal wet(x.size(), 0.0f);
  for (size_t n = 0; n < x.size(); ++n) {
    const double in = n >= pre ? x[n - pre] : 0.0;
    std::array<double, 4> out{};
    double sum = 0;
    for (size_t k = 0; k < 4; ++k) {
      out[k] = line[k][pos[k]];
      damp[k] = 0.6 * out[k] + 0.4 * damp[k];
      sum += damp[k];
    }
    for (size_t k = 0; k < 4; ++k) {
      line[k][pos[k]] = gain[k] * (damp[k] - 0.5 * sum) + in;
      pos[k] = (pos[k] + 1) % length[k];
    }
    wet[n] = float(out[0] + out[1] + out[2] + out[3]);
  }
  const double pd = Power(x), pw = Power(wet);
  const double scale = pw > 0 ? std::sqrt(pd / pw / std::pow(10.0, drrDb / 10)) : 0.0;
  Signal y = x;
  for (size_t n = 0; n < y.size(); ++n) y[n] += float(scale * wet[n]);
  return y;
}

// A telephone: second-order band-pass 300-3400 Hz (two biquads) and a soft clip.
inline void Phone(Signal& x, int rate, double drive) {
  const auto biquad = [&](double f, bool high) {
    const double w = 2 * std::numbers::pi * f / rate, c = std::cos(w),
                 a = std::sin(w) / std::sqrt(2.0);
    const double b0 = high ? (1 + c) / 2 : (1 - c) / 2, b1 = high ? -(1 + c) : 1 - c;
    const double a0 = 1 + a, a1 = -2 * c, a2 = 1 - a;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : x) {
      const double y = (b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = float(y);
    }
  };
  biquad(300, true);
  biquad(3400, false);
  const double level = std::sqrt(Power(x)) + 1e-12;
  for (float& v : x) v = float(std::tanh(drive * v / level) * level / drive);
}

// Frames [from, from + n) of x, zeros outside it.
inline Signal Cut(const Signal& x, int64_t from, size_t n) {
  Signal y(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const int64_t at = from + int64_t(i);
    if (at >= 0 && at < int64_t(x.size())) y[i] = x[size_t(at)];
  }
  return y;
}

// Case `index` of the set (its condition kConditions[index % 7], its material in turn).
inline Case Make(std::mt19937& rng, const std::vector<Material>& materials, int index, int rate) {
  std::uniform_real_distribution<double> u(0, 1);
  Case c;
  c.condition = kConditions[size_t(index) % kConditions.size()];
  const Material& m = materials[size_t(index / int(kConditions.size())) % materials.size()];
  c.material = m.kind;
  const auto seconds = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
  if (c.condition == "room" || c.condition == "babble" || c.condition == "phone") {
    // Unequal lengths, OTHER anywhere that leaves at least 40% of the shorter in common.
    const double refS = seconds(15, 40), otherS = seconds(15, 40);
    const double shortest = std::min(refS, otherS);
    const double lo = -(refS - 0.4 * shortest), hi = otherS - 0.4 * shortest;
    const double lagS = lo + (hi - lo) * u(rng);
    const Signal scene = Scene(rng, m, refS + otherS + 2, rate);
    const int64_t origin = int64_t((otherS + 1) * rate);  // REF's frame 0 in the scene
    c.lagAtStart = std::round(lagS * rate);
    c.ref = Cut(scene, origin, size_t(refS * rate));
    c.other = Cut(scene, origin - int64_t(c.lagAtStart), size_t(otherS * rate));
    if (c.condition == "room")
      c.other = Room(rng, c.other, seconds(0.3, 1.8), seconds(-12, 6), rate);
    if (c.condition == "phone") Phone(c.other, rate, seconds(1, 4));
    const double p = Power(c.other);
    if (c.condition == "babble") {
      Signal babble(c.other.size(), 0.0f);
      for (int k = 0; k < 5; ++k) {
        const Signal voice = Scene(rng, materials.front(), double(babble.size()) / rate + 1, rate);
        for (size_t i = 0; i < babble.size(); ++i) babble[i] += voice[i];
      }
      const double scale = std::sqrt(p / Power(babble) / std::pow(10.0, seconds(-5, 5) / 10));
      for (size_t i = 0; i < babble.size(); ++i) c.other[i] += float(scale * babble[i]);
    } else {
      AddNoise(rng, c.other, c.condition == "phone" ? seconds(10, 25) : seconds(0, 30), p,
               u(rng) < 0.5);
    }
    AddNoise(rng, c.ref, seconds(20, 40), Power(c.ref), false);
  } else if (c.condition == "overlap20") {
    // One length, sharing the last and first 20-30%.
    const double s = seconds(20, 40), share = seconds(0.2, 0.3);
    const Signal scene = Scene(rng, m, s * (2 - share) + 1, rate);
    const size_t n = size_t(s * rate), skip = size_t((1 - share) * double(n));
    const bool refFirst = u(rng) < 0.5;
    c.ref = Cut(scene, refFirst ? 0 : int64_t(skip), n);
    c.other = Cut(scene, refFirst ? int64_t(skip) : 0, n);
    c.lagAtStart = refFirst ? -double(skip) : double(skip);
    AddNoise(rng, c.other, seconds(5, 30), Power(c.other), true);
    AddNoise(rng, c.ref, seconds(20, 40), Power(c.ref), false);
  } else if (c.condition == "drift" || c.condition == "dropout") {
    const bool drift = c.condition == "drift";
    const double s = drift ? seconds(60, 120) : seconds(40, 90);
    const double lagS =
        drift ? (u(rng) < 0.5 ? seconds(-1, 1) : seconds(-30, 30)) : seconds(-20, 20);
    c.ppm = drift ? (u(rng) < 0.5 ? -1 : 1) * seconds(5, 300) : 0.0;
    const Signal scene = Scene(rng, m, s + std::fabs(lagS) + 2, rate);
    const int64_t origin = lagS < 0 ? int64_t((-lagS + 1) * rate) : int64_t(rate);
    c.ref = Cut(scene, origin, size_t(s * rate));
    c.lagAtStart = std::round(lagS * rate);
    const Signal from = Cut(scene, origin, size_t((s + 1) * rate));
    Signal other = Drifted(from, c.lagAtStart, c.ppm * 1e-6, size_t((s + lagS) * rate));
    if (!drift) {
      // Within the overlap, 30-70% of the way along it.
      const double first = std::max(0.0, -lagS), last = std::min(s, s + lagS - 0.5);
      c.dropAt = int64_t((first + seconds(0.3, 0.7) * (last - first)) * rate);
      c.dropped = int64_t(seconds(0.05, 0.5) * rate);
      const int64_t at = c.dropAt + int64_t(c.lagAtStart);
      if (at > 0 && at + c.dropped < int64_t(other.size()))
        other.erase(other.begin() + at, other.begin() + at + c.dropped);
    }
    if (drift) other = Room(rng, other, seconds(0.2, 0.8), seconds(0, 10), rate);
    c.other = std::move(other);
    AddNoise(rng, c.other, seconds(10, 30), Power(c.other), u(rng) < 0.5);
    AddNoise(rng, c.ref, seconds(20, 40), Power(c.ref), false);
  } else {  // unrelated: two scenes of the same material
    c.hasTruth = false;
    c.ref = Scene(rng, m, seconds(15, 40), rate, 1);
    c.other = Scene(rng, m, seconds(15, 40), rate, 2);
    AddNoise(rng, c.other, seconds(0, 30), Power(c.other), true);
  }
  return c;
}

// A loop with fills: one bar of the material (0.5-2 s) repeated exactly, every 6-12 s one bar
// replaced by a fill of its own (other material), the only thing that tells one turn of the loop
// from another. REF and OTHER are cut from it `lag` apart (OTHER in a room, over noise).
inline Case LoopWithFills(std::mt19937& rng, const Material& m, int rate) {
  std::uniform_real_distribution<double> u(0, 1);
  const auto seconds = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
  const double total = seconds(40, 70);
  const Signal source = Scene(rng, m, total + 4, rate);
  const size_t bar = size_t(seconds(0.5, 2.0) * rate);
  const Signal loop = Cut(source, int64_t(u(rng) * 2 * rate), bar);
  Signal x;
  double nextFill = seconds(6, 12);
  for (size_t at = 0; at < size_t(total * rate); at += bar) {
    if (double(at) / rate >= nextFill) {
      const Signal fill = Cut(source, int64_t(seconds(3, total) * rate), bar);
      x.insert(x.end(), fill.begin(), fill.end());
      nextFill += seconds(6, 12);
    } else {
      x.insert(x.end(), loop.begin(), loop.end());
    }
  }
  Case c;
  c.condition = "loop+fills";
  c.material = m.kind;
  const double refS = seconds(20, 30), otherS = seconds(20, 30);
  const double lagS = seconds(-8, 8);
  const int64_t origin = int64_t((std::max(0.0, lagS) + 0.5) * rate);
  c.lagAtStart = std::round(lagS * rate);
  c.ref = Cut(x, origin, size_t(refS * rate));
  c.other = Cut(x, origin - int64_t(c.lagAtStart), size_t(otherS * rate));
  c.other = Room(rng, c.other, seconds(0.3, 1.2), seconds(0, 6), rate);
  AddNoise(rng, c.other, seconds(10, 25), Power(c.other), true);
  AddNoise(rng, c.ref, seconds(20, 40), Power(c.ref), false);
  return c;
}

// A melody of plucked strings (Karplus-Strong), `seconds` long: the set's music.
inline Signal Plucks(std::mt19937& rng, double seconds, int rate) {
  std::uniform_real_distribution<double> u(0, 1);
  Signal x(size_t(seconds * rate), 0.0f);
  const std::array<int, 7> scale = {0, 2, 4, 5, 7, 9, 11};
  for (double t = 0; t < seconds - 1;) {
    const int note = 45 + scale[size_t(u(rng) * 7) % 7] + 12 * int(u(rng) * 2.5);
    const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
    const size_t period = size_t(rate / f);
    std::vector<double> line(period);
    for (double& v : line) v = u(rng) - 0.5;
    const size_t at = size_t(t * rate), n = size_t((0.5 + 1.5 * u(rng)) * rate);
    const double g = 0.2 + 0.5 * u(rng);
    for (size_t i = 0, p = 0; i < n && at + i < x.size(); ++i) {
      const double v = line[p];
      const size_t q = (p + 1) % period;
      line[p] = 0.498 * (line[p] + line[q]);
      p = q;
      x[at + i] += float(g * v);
    }
    t += 0.12 + 0.4 * u(rng);
  }
  return x;
}

// Whether an answer is right: its whole-sample lag within a millisecond of the truth at the
// middle of the overlap; for a dropout, two segments whose lags are each within a millisecond
// and whose change lies within a fine window (2.5 s) of the dropout.
inline bool Right(const Case& c, int64_t lag, const std::vector<analysis::LagSegment>& segments,
                  int rate) {
  if (!c.hasTruth) return false;
  const double zone = rate / 1000.0;
  if (c.dropAt >= 0) {
    if (segments.size() != 2) return false;
    for (const analysis::LagSegment& s : segments) {
      const double middle = double(s.refStart + s.refEnd) / 2;
      const double at = s.lagAtStart + s.driftPpm * 1e-6 * (middle - double(s.refStart));
      if (std::fabs(at - c.LagAt(middle)) > zone) return false;
    }
    return std::fabs(double(segments[1].refStart - c.dropAt)) <= 2.5 * rate;
  }
  const double l0 = c.LagAt(0);
  const double from = std::max(0.0, -l0);
  const double to = std::min(double(c.ref.size()), double(c.other.size()) - l0);
  return std::fabs(double(lag) - c.LagAt((from + to - 1) / 2)) <= zone;
}

}  // namespace tavlin::testing_material::settwo
