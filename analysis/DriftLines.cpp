// The drift and rival lines: a robust line through the fine windows' lags (the drift), the
// windows' curves summed along it, and the other lines that rival it.
#include <algorithm>
#include <cmath>

#include "SearchStages.h"

namespace tavlin::analysis::search {

namespace {

// A robust line through (x, y): the median of pairwise slopes, the median intercept, then least
// squares through the points within `tolerance` of it. Answers the points on the line.
struct Fit {
  double intercept = 0.0, slope = 0.0;
  std::vector<char> on;
  int count = 0;
};
Fit RobustLine(const std::vector<double>& x, const std::vector<double>& y, double tolerance) {
  Fit fit;
  const size_t n = x.size();
  fit.on.assign(n, 0);
  if (n == 0) return fit;
  std::vector<double> slopes;
  const size_t stride = std::max<size_t>(1, n / 300);
  for (size_t i = 0; i < n; i += stride) {
    for (size_t j = i + 1; j < n; j += stride) {
      if (x[j] != x[i]) slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
  };
  fit.slope = median(slopes);
  std::vector<double> rest(n);
  for (size_t i = 0; i < n; ++i) rest[i] = y[i] - fit.slope * x[i];
  fit.intercept = median(rest);
  for (int round = 0; round < 2; ++round) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int m = 0;
    for (size_t i = 0; i < n; ++i) {
      fit.on[i] = std::fabs(y[i] - (fit.intercept + fit.slope * x[i])) <= tolerance;
      if (!fit.on[i]) continue;
      sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i], ++m;
    }
    fit.count = m;
    const double d = m * sxx - sx * sx;
    if (m >= 2 && std::fabs(d) > 0) {
      fit.slope = (m * sxy - sx * sy) / d;
      fit.intercept = (sy - fit.slope * sx) / m;
    } else if (m >= 1) {
      fit.intercept = sy / m - fit.slope * sx / m;
    }
  }
  return fit;
}

Track TrackOf(const std::vector<WindowResult>& windows, int rate, int64_t windowFrames) {
  Track t;
  std::vector<double> x, y;
  for (const WindowResult& w : windows) {
    if (w.lag.silent || !w.lag.reliable) continue;
    x.push_back(w.centre);
    y.push_back(double(w.shift) + w.lag.fraction);
  }
  t.windows = int(x.size());
  t.reliableAt = x;
  if (x.size() < 3 || x.back() - x.front() < 20.0 * rate) return t;
  t.fitted = true;
  t.first = x.front();
  t.last = x.back();
  // Within a window a drifting lag moves by slope × its length: the windows' lags scatter by
  // that much more about the line.
  const Fit rough = RobustLine(x, y, 2.0);
  const Fit fit = RobustLine(x, y, 2.0 + std::fabs(rough.slope) * double(windowFrames));
  t.intercept = fit.intercept;
  t.slope = fit.slope;
  t.agreeing = fit.count;
  t.drift = std::fabs(fit.slope * (t.last - t.first)) >= 1.0 && fit.count >= 2;
  std::vector<double> steps;
  for (size_t i = 1; i < y.size(); ++i) steps.push_back(std::fabs(y[i] - y[i - 1]));
  std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
  t.neighboursAgree = steps[steps.size() / 2] <= 2.0;
  return t;
}

// Window curves summed along a line (lags relative to it), so that a drifting lag adds up.
LagCurve AlignedSum(const std::vector<WindowResult>& windows, double intercept, double slope,
                    int64_t half) {
  LagCurve sum;
  sum.firstLag = -half;
  sum.values.assign(size_t(2 * half + 1), 0.0f);
  for (const WindowResult& w : windows) {
    if (w.lag.silent || w.curve.values.empty()) continue;
    const int64_t move = w.shift - std::llround(intercept + slope * w.centre);
    for (size_t i = 0; i < w.curve.values.size(); ++i) {
      const int64_t rel = w.curve.firstLag + int64_t(i) + move;
      if (rel >= -half && rel <= half) sum.values[size_t(rel + half)] += w.curve.values[i];
    }
  }
  return sum;
}

}  // namespace

double Interpolated(const std::vector<float>& z, size_t best) {
  if (best == 0 || best + 1 >= z.size()) return 0.0;
  const double a = std::fabs(z[best - 1]), b = std::fabs(z[best]), c = std::fabs(z[best + 1]);
  const double curvature = a - 2 * b + c;
  return curvature < 0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
}

CurvePeak PeakOf(const std::vector<float>& z, int64_t zone) {
  CurvePeak p;
  for (size_t i = 0; i < z.size(); ++i) {
    if (std::fabs(z[i]) > std::fabs(z[p.best])) p.best = i;
  }
  p.peak = z.empty() ? 0.0 : std::fabs(z[p.best]);
  p.second = p.best;
  for (size_t i = 0; i < z.size(); ++i) {
    if (std::llabs(int64_t(i) - int64_t(p.best)) <= zone) continue;
    const double v = std::fabs(z[i]);
    if (v <= p.rival) continue;
    if ((i == 0 || std::fabs(z[i - 1]) <= v) && (i + 1 == z.size() || std::fabs(z[i + 1]) <= v))
      p.rival = v, p.second = i;
  }
  std::vector<double> spread;
  for (float v : z) {
    if (v != 0.0f) spread.push_back(std::fabs(v));
  }
  if (!spread.empty()) {
    auto mid = spread.begin() + std::ptrdiff_t(spread.size() / 2);
    std::nth_element(spread.begin(), mid, spread.end());
    p.sigma = *mid / 0.6745;
  }
  return p;
}

namespace {

Measured EvaluateCurve(const Fine& fine, const FinePlan& plan, int rate) {
  Measured m;
  if (fine.windows.empty()) return m;
  m.track = TrackOf(fine.windows, rate, plan.window);
  const int64_t zone = std::max<int64_t>(1, (rate + 999) / 1000);
  const int64_t half = plan.half;
  if (fine.sameShift && !m.track.drift) {
    LagMeter total(plan.options, 1);
    for (const auto& s : fine.sums) total.Merge(*s);
    const int64_t refFrames = plan.meterRef > 0 ? plan.meterRef : fine.frames;
    const int64_t otherFrames = plan.meterOther > 0 ? plan.meterOther : fine.frames;
    const LagResult r = total.Finish(0, refFrames, otherFrames, &m.curve);
    if (r.silent) return m;
    m.peak = PeakOf(m.curve.values, zone);
    m.atStart = double(fine.firstShift) + r.fraction;
    m.peakLag = fine.firstShift + r.lag;
    m.wholeCurve = true;
    m.confidence = r.confidence;
    m.peakToNoise = r.peakToNoise;
    m.coherence = r.coherence;
    m.polarity = r.polarity;
    m.silent = false;
    return m;
  }
  // Along the windows' line; without one (too few windows), their shifts as they were.
  const double intercept = m.track.fitted ? m.track.intercept : double(fine.firstShift);
  m.slope = m.track.drift ? m.track.slope : 0.0;
  m.curve = AlignedSum(fine.windows, intercept, m.slope, half);
  m.summed = 0;
  for (const WindowResult& w : fine.windows) m.summed += !w.lag.silent && !w.curve.values.empty();
  m.peak = PeakOf(m.curve.values, zone);
  if (!(m.peak.peak > 0)) return m;
  m.atStart =
      intercept + double(int64_t(m.peak.best) - half) + Interpolated(m.curve.values, m.peak.best);
  m.confidence = 1.0 - m.peak.rival / m.peak.peak;
  m.peakToNoise = m.peak.sigma > 0 ? m.peak.peak / m.peak.sigma : 0.0;
  double coherence = 0;
  int n = 0;
  for (const WindowResult& w : fine.windows) {
    if (!w.lag.silent) coherence += w.lag.coherence, ++n;
  }
  m.coherence = n > 0 ? coherence / n : 0.0;
  m.polarity = m.curve.values[m.peak.best] < 0 ? -1 : 1;
  m.silent = false;
  return m;
}

// The window's curve within a sample of `lag` (in OTHER's frames against REF's) as a share of its
// highest: near 1 where its material is there at that lag, even if as strongly at others
// (repeating material); anything on a curve of noise, where its material lies at a lag of its own.
double ShareAt(const WindowResult& w, double lag) {
  const std::vector<float>& z = w.curve.values;
  const int64_t at = std::llround(lag - double(w.shift)) - w.curve.firstLag;
  float top = 0, there = 0;
  for (size_t i = 0; i < z.size(); ++i) {
    top = std::max(top, std::fabs(z[i]));
    if (int64_t(i) >= at - 1 && int64_t(i) <= at + 1) there = std::max(there, std::fabs(z[i]));
  }
  return top > 0 ? double(there) / double(top) : 0.0;
}

}  // namespace

Measured Evaluate(const Fine& fine, const FinePlan& plan, int rate) {
  Measured m = EvaluateCurve(fine, plan, rate);
  const int64_t zone = std::max<int64_t>(1, (rate + 999) / 1000);
  m.atEdge = !m.silent && (int64_t(m.peak.best) <= zone ||
                           int64_t(m.peak.best) >= int64_t(m.curve.values.size()) - 1 - zone);
  if (m.silent) return m;
  const double tolerance = 2.0 + std::fabs(m.slope) * double(plan.window);
  for (const WindowResult& w : fine.windows) {
    m.sounding += !w.lag.silent;
    if (!w.lag.silent) {
      m.soundingAt.push_back(w.centre), m.soundingPower.push_back(w.power);
      // Over the curve's spread, as the window's own peak-to-noise is.
      m.soundingAtLine.push_back(ShareAt(w, m.atStart + m.slope * w.centre) * w.lag.peakToNoise);
    }
    if (w.lag.silent || !w.lag.reliable) continue;
    const double lag = double(w.shift) + w.lag.fraction;
    if (std::fabs(lag - (m.atStart + m.slope * w.centre)) <= tolerance)
      m.onLine.push_back(w.centre);
  }
  return m;
}

double Weight(const Measured& m, const FinePlan&) {
  // The peak over its curve's spread (one curve of the whole overlap and a sum of windows'
  // curves, each weighted on its own, are on different scales; their peaks' heights over the
  // noise are not), times the share of the windows with sound in both that lie on the line: a
  // lag that lines the recordings up holds along their overlap, however short, and a repeat of
  // some of the material elsewhere only where it repeats.
  const double share =
      m.sounding > 0 ? std::min(1.0, double(m.onLine.size()) / double(m.sounding)) : 1.0;
  return m.peakToNoise * std::max(share, 0.05);
}

std::vector<Candidate> CandidatesOf(const Measured& m, int64_t lag, int64_t half, int64_t zone,
                                    const std::vector<Candidate>& far) {
  std::vector<Candidate> all = far;
  std::vector<float> z = m.curve.values;
  for (int k = 0; k < 3; ++k) {
    const CurvePeak p = PeakOf(z, zone);
    if (!(p.rival > 0)) break;
    const double shift = double(lag - (int64_t(m.peak.best) - half));
    const double at = shift + double(int64_t(p.second) - half) + Interpolated(z, p.second);
    all.push_back({std::llround(at), at, p.rival / m.peak.peak});
    for (int64_t i = -zone; i <= zone; ++i) {
      const int64_t j = int64_t(p.second) + i;
      if (j >= 0 && j < int64_t(z.size())) z[size_t(j)] = 0.0f;
    }
  }
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.strength > b.strength; });
  std::vector<Candidate> chosen;
  for (const Candidate& c : all) {
    if (chosen.size() >= 3) break;
    bool distinct = std::llabs(c.lag - lag) > zone;
    for (const Candidate& d : chosen) distinct = distinct && std::llabs(c.lag - d.lag) > zone;
    if (distinct) chosen.push_back(c);
  }
  return chosen;
}

Rivals RivalsOf(const std::vector<Measured>& measured, size_t chosen,
                const std::vector<const Line*>& lines, const CoarseResult& coarse,
                const FinePlan& plan, int factor, double middleC, int64_t lag, int rate,
                const std::vector<size_t>& segments) {
  const Measured& m = measured[chosen];
  const double middle = MiddleOf(plan.range);
  Rivals r;
  r.confidence = m.confidence;
  r.rival =
      m.peak.second != m.peak.best ? lag + int64_t(m.peak.second) - int64_t(m.peak.best) : lag;
  // On the chosen curve itself: the highest other peak but the second paths near the answer.
  if (m.peak.second != m.peak.best && m.peak.peak > 0) {
    const std::vector<float>& z = m.curve.values;
    const int64_t zone = std::max<int64_t>(1, (rate + 999) / 1000);
    double second = 0;
    size_t at = m.peak.best;
    for (size_t i = 0; i < z.size(); ++i) {
      const int64_t away = std::llabs(int64_t(i) - int64_t(m.peak.best));
      const double v = std::fabs(z[i]);
      if (away <= zone || v <= second) continue;
      if ((i > 0 && std::fabs(z[i - 1]) > v) || (i + 1 < z.size() && std::fabs(z[i + 1]) > v))
        continue;
      if (double(away) <= kPathZone * rate && v < kPathStrength * m.peak.peak) continue;
      second = v, at = i;
    }
    r.confidence = 1.0 - second / m.peak.peak;
    r.rival = lag + int64_t(at) - int64_t(m.peak.best);
  }
  for (size_t i = 0; i < measured.size(); ++i) {
    // A peak at the edge of its lags is the flank of one beyond them, not a peak of its own.
    if (i == chosen || measured[i].silent || measured[i].atEdge) continue;
    if (std::find(segments.begin(), segments.end(), i) != segments.end()) continue;
    const double at = measured[i].atStart + measured[i].slope * middle;
    // Another line that led to the same lag found it twice: no rival.
    if (std::fabs(at - (m.atStart + m.slope * middle)) <= double(rate) / 1000) continue;
    const double strength = Weight(measured[i], plan) / Weight(m, plan);
    r.far.push_back({std::llround(at), at, strength});
    // A weaker lag within kPathZone of the answer is a second path of the same sound (a room's
    // reflection, a second microphone's bleed): listed, not a doubt about the answer.
    const double away = std::fabs(at - (m.atStart + m.slope * middle));
    if (away <= kPathZone * rate && strength < kPathStrength) continue;
    if (1.0 - strength < r.confidence) {
      r.confidence = 1.0 - strength, r.rival = std::llround(at), r.coarseRival = true;
    }
  }
  for (const Line& l : coarse.rivals) {
    if (std::find(lines.begin(), lines.end(), &l) != lines.end()) continue;
    const double at = factor * (l.lag + l.slope * (middle / factor - middleC));
    const double strength = std::min(1.0, l.score / coarse.best.score);
    r.far.push_back({std::llround(at), at, strength});
    const double away = std::fabs(at - (m.atStart + m.slope * middle));
    if (away <= kPathZone * rate && strength < kPathStrength) continue;
    if (1.0 - strength < r.confidence)
      r.confidence = 1.0 - strength, r.rival = std::llround(at), r.coarseRival = true;
  }
  return r;
}

bool SplitsFrom(const Measured& m, const Measured& other) {
  if (other.silent || m.track.windows < 4) return false;
  const std::vector<double>& a = m.onLine;
  const std::vector<double>& b = other.onLine;
  size_t shared = 0;
  for (double t : b) shared += std::binary_search(a.begin(), a.end(), t) ? 1 : 0;
  return b.size() * 4 >= a.size() && shared * 4 < std::min(a.size(), b.size());
}

Segments SegmentsOf(const std::vector<Measured>& measured, size_t chosen, const FinePlan& plan) {
  Segments result;
  const auto lagOf = [&](size_t k, double r) {
    return measured[k].atStart + measured[k].slope * r;
  };
  // REF frames [from, to) where OTHER reaches at line k's lag.
  const auto reach = [&](size_t k, double& from, double& to) {
    from = std::max(double(plan.range.from), -lagOf(k, double(plan.range.from)));
    to =
        std::min(double(plan.range.to), double(plan.otherFrames) - lagOf(k, double(plan.range.to)));
  };
  const auto one = [&](size_t k) {
    double from = 0, to = 0;
    reach(k, from, to);
    LagSegment s;
    s.refStart = int64_t(std::ceil(from));
    s.refEnd = std::max(s.refStart, int64_t(std::floor(to)));
    s.lagAtStart = lagOf(k, double(s.refStart));
    s.driftPpm = measured[k].slope * 1e6;
    return s;
  };
  // The lines measured, in groups of one lag (at REF's middle, within a millisecond): the
  // chosen one's first. A window belongs to a group when it lies on one of its lines.
  const double middle = MiddleOf(plan.range), zone = double(plan.options.sampleRate) / 1000;
  std::vector<std::vector<size_t>> groups{{chosen}};
  for (size_t i = 0; i < measured.size(); ++i) {
    // Lines of their own only: reliable, not the flank of a peak beyond their lags.
    if (i == chosen || measured[i].silent || measured[i].atEdge || measured[i].onLine.size() < 2 ||
        measured[i].peakToNoise < kMinPeakToNoise)
      continue;
    bool placed = false;
    for (auto& g : groups) {
      if (std::fabs(lagOf(g.front(), middle) - lagOf(i, middle)) > zone) continue;
      g.push_back(i), placed = true;
      break;
    }
    if (!placed) groups.push_back({i});
  }
  const auto windowsOf = [&](const std::vector<size_t>& g) {
    std::vector<double> x;
    for (const size_t k : g)
      x.insert(x.end(), measured[k].onLine.begin(), measured[k].onLine.end());
    std::sort(x.begin(), x.end());
    x.erase(std::unique(x.begin(), x.end()), x.end());
    return x;
  };
  const std::vector<double> mine = windowsOf(groups.front());
  std::vector<size_t> lines{chosen};
  std::vector<std::pair<double, size_t>> windows;
  for (const double x : mine) windows.emplace_back(x, chosen);
  for (size_t g = 1; g < groups.size(); ++g) {
    // Another lag that holds a good part of the windows on its own: the lag jumps, by less than
    // kMostJump of REF's part (a dropout, a pause; farther away, a repeat of the material).
    const double jump = std::fabs(lagOf(groups[g].front(), middle) - lagOf(chosen, middle));
    if (jump > kMostJump * double(plan.range.to - plan.range.from)) continue;
    const std::vector<double> theirs = windowsOf(groups[g]);
    size_t shared = 0;
    for (double t : theirs) shared += std::binary_search(mine.begin(), mine.end(), t) ? 1 : 0;
    if (mine.size() < 4 || theirs.size() < 2 || shared * 4 >= std::min(mine.size(), theirs.size()))
      continue;
    // Fewer than a quarter as many: a lag of its own only as one stretch of the overlap (a
    // part before or after a jump), not scattered among the chosen line's windows (a repeat);
    // two windows at either end of the overlap, three within it.
    if (theirs.size() * 4 < mine.size()) {
      const auto inside = std::upper_bound(mine.begin(), mine.end(), theirs.front());
      const bool atEnd = theirs.back() < mine.front() || theirs.front() > mine.back();
      if (theirs.size() < (atEnd ? 2u : 3u) || (inside != mine.end() && *inside < theirs.back()))
        continue;
    }
    size_t line = groups[g].front();
    for (const size_t k : groups[g]) {
      if (measured[k].onLine.size() > measured[line].onLine.size()) line = k;
    }
    lines.push_back(line);
    result.members.insert(result.members.end(), groups[g].begin(), groups[g].end());
    for (const double x : theirs) {
      bool taken = false;
      for (const auto& w : windows) taken = taken || w.first == x;
      if (!taken) windows.emplace_back(x, line);
    }
  }
  std::sort(windows.begin(), windows.end());
  struct Run {
    size_t line;
    double first, last;
    int count;
  };
  std::vector<Run> runs;
  for (const auto& [x, k] : windows) {
    if (runs.empty() || runs.back().line != k)
      runs.push_back({k, x, x, 1});
    else
      runs.back().last = x, ++runs.back().count;
  }
  // A lone window amid another line's is noise: dropped, and the runs either side joined.
  int dropped = 0;
  for (size_t j = 0; j < runs.size();) {
    if (runs.size() > 1 && runs[j].count == 1) {
      dropped += 1;
      runs.erase(runs.begin() + std::ptrdiff_t(j));
      if (j > 0 && j < runs.size() && runs[j - 1].line == runs[j].line) {
        runs[j - 1].last = runs[j].last, runs[j - 1].count += runs[j].count;
        runs.erase(runs.begin() + std::ptrdiff_t(j));
      }
      j = 0;
      continue;
    }
    ++j;
  }
  if (runs.size() <= 1) {
    result.segments.push_back(one(runs.empty() ? chosen : runs.front().line));
    result.lines.push_back(runs.empty() ? chosen : runs.front().line);
    result.explained = true;
    return result;
  }
  result.explained = double(dropped) <= kMinSegmentShare * double(windows.size());
  for (size_t j = 0; j < runs.size(); ++j) {
    LagSegment s = one(runs[j].line);
    // The change lies between the last window of one stretch and the first of the next.
    if (j > 0) s.refStart = std::llround((runs[j - 1].last + runs[j].first) / 2);
    if (j + 1 < runs.size()) s.refEnd = std::llround((runs[j].last + runs[j + 1].first) / 2);
    s.lagAtStart = lagOf(runs[j].line, double(s.refStart));
    result.explained = result.explained && runs[j].count >= 2;
    result.segments.push_back(s);
    result.lines.push_back(runs[j].line);
  }
  return result;
}

int64_t SplitLagOf(const std::vector<Measured>& measured, size_t chosen, double middle,
                   int64_t lag) {
  int64_t split = lag;
  for (size_t i = 0; i < measured.size(); ++i) {
    if (i != chosen && SplitsFrom(measured[chosen], measured[i]))
      split = std::llround(measured[i].atStart + measured[i].slope * middle);
  }
  return split;
}

}  // namespace tavlin::analysis::search
