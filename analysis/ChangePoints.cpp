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

// The frames [from, to) of each range of a recording (zeros where it has none).
std::vector<std::vector<float>> FramesOf(Recording& recording,
                                         const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::vector<std::vector<float>> out;
  for (const auto& [from, to] : ranges) {
    out.emplace_back(size_t(std::max<int64_t>(0, to - from)), 0.0f);
    if (to > from) recording.ReadAt(from, to - from, out.back().data());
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

// x and y divided frame by frame by their joint level, the RMS of both over `half` frames
// either side (0 where that is 0).
void Levelled(std::vector<double>& x, std::vector<double>& y, size_t half) {
  const size_t n = x.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (size_t r = 0; r < n; ++r) prefix[r + 1] = prefix[r] + 0.5 * (x[r] * x[r] + y[r] * y[r]);
  for (size_t r = 0; r < n; ++r) {
    const size_t a = r > half ? r - half : 0, b = std::min(n, r + half + 1);
    const double level = std::sqrt((prefix[b] - prefix[a]) / double(b - a));
    x[r] = level > 0 ? x[r] / level : 0.0;
    y[r] = level > 0 ? y[r] / level : 0.0;
  }
}

// The RMS of x over [from, to).
double Rms(const std::vector<double>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t r = from; r < to; ++r) sum += x[r] * x[r];
  return std::sqrt(sum / double(std::max<size_t>(1, to - from)));
}

// The correlation of x and y over [from, to).
double Correlation(const std::vector<double>& x, const std::vector<double>& y, size_t from,
                   size_t to) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t r = from; r < to; ++r) xy += x[r] * y[r], xx += x[r] * x[r], yy += y[r] * y[r];
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// Each sample's evidence that y follows x (both levelled) at correlation rho.
std::vector<double> Evidence(const std::vector<double>& x, const std::vector<double>& y,
                             double rho) {
  const double k = 1.0 - rho * rho, bias = -0.5 * std::log(k);
  std::vector<double> e(x.size());
  for (size_t r = 0; r < x.size(); ++r)
    e[r] = bias - (rho * rho * (x[r] * x[r] + y[r] * y[r]) - 2.0 * rho * x[r] * y[r]) / (2.0 * k);
  return e;
}

double LagOf(const LagSegment& s, double r) {
  return s.lagAtStart + s.driftPpm * 1e-6 * (r - double(s.refStart));
}

// Where one change is looked for: REF frames [from, to), OTHER's frames [otherFrom, otherTo)
// that the two lines read there, the frames of REF that OTHER dropped between them.
struct Span {
  int64_t from = 0, to = 0, otherFrom = 0, otherTo = 0, gap = 0, est = 0;
};

Span SpanOf(const LagSegment& a, const LagSegment& b, int64_t reach, int rate) {
  Span s;
  s.from = std::max(a.refStart, a.refEnd - reach);
  s.to = std::min(b.refEnd, b.refStart + reach);
  s.gap =
      std::max<int64_t>(0, std::llround(LagOf(a, double(a.refEnd)) - LagOf(b, double(a.refEnd))));
  // Each side's correlation is measured over a stretch at its far end, well inside its line.
  s.est = std::min<int64_t>(rate / 2, (s.to - s.from) / 8);
  const double ends[] = {LagOf(a, double(s.from)), LagOf(a, double(s.to)), LagOf(b, double(s.from)),
                         LagOf(b, double(s.to))};
  s.otherFrom = s.from + int64_t(std::floor(*std::min_element(ends, ends + 4))) - kTaps - 1;
  s.otherTo = s.to + int64_t(std::ceil(*std::max_element(ends, ends + 4))) + kTaps + 1;
  return s;
}

// The REF frame at which line `a` stops holding, from REF's and OTHER's frames of the span.
int64_t ChangeIn(const Span& span, const std::vector<float>& refPart,
                 const std::vector<float>& otherPart, const LagSegment& a, const LagSegment& b,
                 int rate) {
  const size_t n = refPart.size(), est = size_t(span.est), gap = size_t(span.gap);
  std::vector<double> x(n), ya(n), yb(n);
  for (size_t i = 0; i < n; ++i) {
    const double r = double(span.from) + double(i);
    x[i] = refPart[i];
    ya[i] = At(otherPart, r + LagOf(a, r) - double(span.otherFrom));
    yb[i] = At(otherPart, r + LagOf(b, r) - double(span.otherFrom));
  }
  // OTHER brought to REF's level where each line holds; then REF and OTHER at each line divided
  // by their joint level about each frame, so that quiet passages count as much as loud ones, a
  // frame that matches stays matched and none counts without bound where one recording is
  // quiet and the other holds its own noise. One correlation for both lines, so that a frame's
  // evidence for a line that holds exceeds that for one that does not whatever the two
  // recordings have in common there.
  const size_t half = size_t(std::max(8, rate / 200));
  const size_t e0 = n - est;
  const double gainA = Rms(ya, 0, est), gainB = Rms(yb, e0, n);
  for (double& v : ya) v *= gainA > 0 ? Rms(x, 0, est) / gainA : 0.0;
  for (double& v : yb) v *= gainB > 0 ? Rms(x, e0, n) / gainB : 0.0;
  std::vector<double> xa = x, xb = x;
  Levelled(xa, ya, half);
  Levelled(xb, yb, half);
  const double ra = Correlation(xa, ya, 0, est), rb = Correlation(xb, yb, e0, n);
  const double sign = ra + rb < 0 ? -1.0 : 1.0;
  const double rho = sign * std::clamp(std::fabs(ra + rb) / 2, 0.05, kMostCorrelation);
  const std::vector<double> ea = Evidence(xa, ya, rho), eb = Evidence(xb, yb, rho);
  // F(c) = Σ_{r<c} ea + Σ_{r≥c+gap} eb, at its greatest over c.
  std::vector<double> tailB(n + 1, 0.0);
  for (size_t r = n; r-- > 0;) tailB[r] = tailB[r + 1] + eb[r];
  double headA = 0.0, best = -HUGE_VAL;
  size_t change = est;
  for (size_t c = 0; c + gap <= n; ++c) {
    const double f = headA + tailB[c + gap];
    if (c >= est && c + gap <= e0 && f > best) best = f, change = c;
    if (c < n) headA += ea[c];  // with no gap, the last c is n: nothing after it to add
  }
  return span.from + int64_t(change);
}

}  // namespace

void RefineChangePoints(Recording& ref, Recording& other, std::vector<LagSegment>& segments,
                        int64_t reach, int rate) {
  std::vector<Span> spans;
  std::vector<size_t> jumps;
  std::vector<std::pair<int64_t, int64_t>> refRanges, otherRanges;
  for (size_t j = 0; j + 1 < segments.size(); ++j) {
    const Span s = SpanOf(segments[j], segments[j + 1], reach, rate);
    if (s.est < 16 || s.to - s.from <= 2 * s.est + s.gap) continue;
    spans.push_back(s), jumps.push_back(j);
    refRanges.emplace_back(s.from, s.to), otherRanges.emplace_back(s.otherFrom, s.otherTo);
  }
  if (spans.empty()) return;
  const std::vector<std::vector<float>> refParts = FramesOf(ref, refRanges),
                                        otherParts = FramesOf(other, otherRanges);
  for (size_t k = 0; k < spans.size(); ++k) {
    LagSegment &a = segments[jumps[k]], &b = segments[jumps[k] + 1];
    const int64_t at = ChangeIn(spans[k], refParts[k], otherParts[k], a, b, rate);
    if (at <= a.refStart || at + spans[k].gap >= b.refEnd) continue;
    b.lagAtStart = LagOf(b, double(at + spans[k].gap));
    a.refEnd = at;
    b.refStart = at + spans[k].gap;
  }
}

}  // namespace tavlin::analysis::search
