// The change points between segments, to the sample: the fine windows only say which windows lie
// on which line, so a change is known to a window's length. Around it REF is compared sample by
// sample with OTHER read at each of the two lines' lags, and the change is put where the evidence
// that each line holds, summed over its side, is greatest.
//
// The evidence a sample gives that a line holds is the log-likelihood ratio of a pair of samples
// correlated as the two recordings are on that line (ρ, measured well inside the line's side)
// against a pair unrelated: -½·log(1-ρ²) - (ρ²(x²+y²) - 2ρxy) / (2(1-ρ²)), with x and y
// normalised by their local level so that loud and quiet passages count alike. Near ρ = 1 (a copy
// of the same recording) it is dominated by the residual (x-y)², and a change lands on its sample;
// with little in common it is as sharp as the material allows.
//
// Where OTHER dropped frames (the lag drops by D), REF's D frames between the lines match neither:
// the change is then the end of the first line, and the second holds from D frames on.
#include <algorithm>
#include <cmath>
#include <vector>

#include "SearchStages.h"

namespace tavlin::analysis::search {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTaps = 16;  // each side of the interpolated point
// The correlation the evidence assumes at most: how closely the recordings follow each other
// changes with the sound (a pause holds more of each one's own noise than a word), and a line
// judged by the closeness of its loudest stretch would disown its quiet ones. At 0.95 a sample
// that matches at 0.9 still counts for its line, one unrelated counts 14 times as much against.
constexpr double kMostCorrelation = 0.95;

// Frames [from, to) of a recording, zeros where it has none.
std::vector<float> FramesOf(Recording& recording, int64_t from, int64_t to) {
  std::vector<float> out(size_t(std::max<int64_t>(0, to - from)), 0.0f);
  const int64_t first = std::max<int64_t>(0, from), last = std::min(recording.Frames(), to);
  if (last <= first) return out;
  const std::unique_ptr<FrameSource> source = recording.Open();
  std::vector<float> skip(size_t(std::min<int64_t>(first, 65536)));
  for (int64_t left = first; left > 0;) {
    const int64_t got = source->Read(skip.data(), std::min<int64_t>(left, int64_t(skip.size())));
    if (got <= 0) return out;
    left -= got;
  }
  for (int64_t at = first; at < last;) {
    const int64_t got = source->Read(out.data() + (at - from), last - at);
    if (got <= 0) break;
    at += got;
  }
  return out;
}

// x at position p (frames of x), between samples by a Hann-windowed sinc.
double At(const std::vector<float>& x, double p) {
  const double base = std::floor(p), frac = p - base;
  const int64_t i = int64_t(base);
  const auto sample = [&](int64_t k) {
    return k >= 0 && k < int64_t(x.size()) ? double(x[size_t(k)]) : 0.0;
  };
  if (frac < 1e-9) return sample(i);
  const double s = std::sin(kPi * frac) / kPi;
  double sum = 0.0;
  for (int k = -kTaps + 1; k <= kTaps; ++k) {
    const double d = frac - k;
    const double w = 0.5 * (1.0 + std::cos(kPi * d / kTaps));
    sum += sample(i + k) * ((k & 1) ? -s : s) / d * w;
  }
  return sum;
}

// Each sample's evidence that y follows x: local levels over `half` frames either side, the
// correlation measured over [estFrom, estTo).
std::vector<double> Evidence(const std::vector<double>& x, const std::vector<double>& y,
                             size_t estFrom, size_t estTo, size_t half) {
  const size_t n = x.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (size_t r = 0; r < n; ++r) prefix[r + 1] = prefix[r] + 0.5 * (x[r] * x[r] + y[r] * y[r]);
  std::vector<double> nx(n), ny(n);
  for (size_t r = 0; r < n; ++r) {
    const size_t a = r > half ? r - half : 0, b = std::min(n, r + half + 1);
    const double level = std::sqrt((prefix[b] - prefix[a]) / double(b - a));
    nx[r] = level > 0 ? x[r] / level : 0.0;
    ny[r] = level > 0 ? y[r] / level : 0.0;
  }
  double xy = 0, xx = 0, yy = 0;
  for (size_t r = estFrom; r < estTo; ++r) xy += nx[r] * ny[r], xx += nx[r] * nx[r], yy += ny[r] * ny[r];
  double rho = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  const double sign = rho < 0 ? -1.0 : 1.0;
  rho = sign * std::clamp(std::fabs(rho), 0.05, kMostCorrelation);
  const double k = 1.0 - rho * rho, bias = -0.5 * std::log(k);
  std::vector<double> e(n);
  for (size_t r = 0; r < n; ++r) {
    e[r] = bias -
           (rho * rho * (nx[r] * nx[r] + ny[r] * ny[r]) - 2.0 * rho * nx[r] * ny[r]) / (2.0 * k);
  }
  return e;
}

double LagOf(const LagSegment& s, double r) {
  return s.lagAtStart + s.driftPpm * 1e-6 * (r - double(s.refStart));
}

}  // namespace

void RefineChangePoints(Recording& ref, Recording& other, std::vector<LagSegment>& segments,
                        int64_t reach, int rate) {
  for (size_t j = 0; j + 1 < segments.size(); ++j) {
    LagSegment &a = segments[j], &b = segments[j + 1];
    const int64_t from = std::max(a.refStart, a.refEnd - reach);
    const int64_t to = std::min(b.refEnd, b.refStart + reach);
    const int64_t gap = std::max<int64_t>(0, std::llround(LagOf(a, double(a.refEnd)) -
                                                          LagOf(b, double(a.refEnd))));
    // Each side's correlation is measured over a stretch at its far end, well inside its line.
    const int64_t est = std::min<int64_t>(rate / 2, (to - from) / 8);
    if (est < 16 || to - from <= 2 * est + gap) continue;
    const std::vector<float> refPart = FramesOf(ref, from, to);
    const double lagLo = std::min({LagOf(a, double(from)), LagOf(a, double(to)),
                                   LagOf(b, double(from)), LagOf(b, double(to))});
    const double lagHi = std::max({LagOf(a, double(from)), LagOf(a, double(to)),
                                   LagOf(b, double(from)), LagOf(b, double(to))});
    const int64_t otherFrom = from + int64_t(std::floor(lagLo)) - kTaps - 1;
    const std::vector<float> otherPart =
        FramesOf(other, otherFrom, to + int64_t(std::ceil(lagHi)) + kTaps + 1);
    const size_t n = refPart.size();
    std::vector<double> x(n), ya(n), yb(n);
    for (size_t i = 0; i < n; ++i) {
      const double r = double(from) + double(i);
      x[i] = refPart[i];
      ya[i] = At(otherPart, r + LagOf(a, r) - double(otherFrom));
      yb[i] = At(otherPart, r + LagOf(b, r) - double(otherFrom));
    }
    const size_t half = size_t(std::max(8, rate / 200));
    const std::vector<double> ea = Evidence(x, ya, 0, size_t(est), half);
    const std::vector<double> eb = Evidence(x, yb, n - size_t(est), n, half);
    // F(c) = Σ_{r<c} ea + Σ_{r≥c+gap} eb, at its greatest over c.
    std::vector<double> tailB(n + 1, 0.0);
    for (size_t r = n; r-- > 0;) tailB[r] = tailB[r + 1] + eb[r];
    double headA = 0.0, best = -HUGE_VAL;
    size_t change = 0;
    for (size_t c = 0; c + size_t(gap) <= n; ++c) {
      const double f = headA + tailB[c + size_t(gap)];
      if (c >= size_t(est) && c + size_t(gap) <= n - size_t(est) && f > best) best = f, change = c;
      headA += ea[c];
    }
    if (best == -HUGE_VAL) continue;
    const int64_t at = from + int64_t(change);
    const double lagB = LagOf(b, double(at + gap));
    a.refEnd = at;
    b.refStart = at + gap;
    b.lagAtStart = lagB;
  }
}

}  // namespace tavlin::analysis::search
