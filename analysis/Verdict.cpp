// The verdict: the answer's numbers from the chosen line, and whether it is reliable, with the
// reason when it is not. Its thresholds are in VerdictThresholds.h.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "SearchStages.h"

namespace tavlin::analysis::search {

Repetition RepetitionOf(const std::vector<float>& x, int64_t from, int64_t to, double rate,
                        int factor) {
  Repetition rep;
  const int64_t n = std::min<int64_t>(to - from, int64_t(30 * rate));
  if (n < 16) return rep;
  const int64_t size = NextPowerOfTwo(2 * n);
  Transforms fft(size);
  FloatBuffer in = Floats(size), out = Floats(size);
  ComplexBuffer spectrum = Complexes(size / 2 + 1);
  std::fill(in.get(), in.get() + size, 0.0f);
  std::copy_n(x.data() + from, n, in.get());
  fft.Forward(in.get(), spectrum.get());
  for (int64_t b = 0; b <= size / 2; ++b) {
    auto& c = spectrum.get()[b];
    c[0] = c[0] * c[0] + c[1] * c[1];
    c[1] = 0.0f;
  }
  fft.Inverse(spectrum.get(), out.get());
  const double zero = out.get()[0];
  if (!(zero > 0)) return rep;
  const int64_t shortest = std::max<int64_t>(2, int64_t(0.002 * rate));
  const int64_t longest = std::min<int64_t>(n / 2, int64_t(10 * rate));
  for (int64_t k = shortest; k <= longest; ++k) {
    // Scaled by the frames that overlap at k, so that a distant repetition counts in full.
    const double v = out.get()[k] / zero * double(n) / double(n - k);
    if (v > rep.similarity) rep.similarity = v, rep.period = k * factor;
  }
  return rep;
}

namespace {

// What the verdict is decided from, beside the answer's own numbers.
struct Facts {
  Track track;
  int64_t rival = 0;  // the lag of the strongest rival
  bool coarseRival = false;
  Repetition repetition;
  int64_t splitLag = 0;          // another line that holds its own part of the windows, or lag
  bool segmented = false;        // the lines of several segments explain the whole overlap
  int onLine = 0, sounding = 0;  // windows on the answer's line, and windows with sound in both
  // The longer run of windows with sound in both at the start or the end of them that lie on no
  // segment's line, whether it is the start, and the REF frames of its first and last centres.
  int offLineRun = 0;
  bool offLineFirst = false;
  double offLineFrom = 0.0, offLineTo = 0.0;
  // Fewer such windows than refuse the answer, at an end; and the lag of a weak line they lie on.
  bool shortEnd = false;
  bool offLineHeld = false;
  double offLineLag = 0.0;
  int64_t maxLag = -1;
  int rate = 48000;
  int64_t overlap = 0;  // frames where REF and OTHER meet at the answer's lag
};

std::string Seconds(double frames, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", frames / rate);
  return text;
}

// The longer of the runs of windows with sound in both (REF frames of their centres, in order)
// at either end of them that lie on none of `lines`: where one jump of the lag leaves a part
// before or after it unmeasured. A quiet stretch amid the overlap is not one, nor quiet windows
// (below kLoudWindow of the median power), which neither count nor end a run. A window whose own
// peak lies elsewhere but whose curve stands out of its noise at the answer's lag too
// (kHeldAtLine: a sustained tone, a repeating bar) ends it: its material is there at that lag.
// A run too short to refuse the answer (kMostOffLineRun) still does when every window of it lies
// on one of `ends` (weak lines measured for it): a part at a lag of its own, one window long.
void OffLineRunOf(const std::vector<Measured>& measured, const std::vector<size_t>& lines,
                  size_t chosen, const std::vector<Measured>& ends, Facts& f) {
  std::vector<double> on;
  for (const size_t k : lines)
    on.insert(on.end(), measured[k].onLine.begin(), measured[k].onLine.end());
  std::sort(on.begin(), on.end());
  const std::vector<double>& at = measured[chosen].soundingAt;
  const std::vector<double>& power = measured[chosen].soundingPower;
  const std::vector<double>& atLine = measured[chosen].soundingAtLine;
  if (at.empty() || power.size() != at.size() || atLine.size() != at.size()) return;
  std::vector<double> sorted = power;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2),
                   sorted.end());
  const double loud = kLoudWindow * sorted[sorted.size() / 2];
  // The run from the first window on, or from the last one back.
  // The run's windows, and the weak line (index into `ends`) all of them lie on, or -1.
  const auto run = [&](bool first, int& count, double& from, double& to, int& held) {
    count = 0;
    held = -1;
    std::vector<double> windows;
    for (size_t j = 0; j < at.size(); ++j) {
      const size_t i = first ? j : at.size() - 1 - j;
      if (power[i] < loud) continue;
      if (std::binary_search(on.begin(), on.end(), at[i]) || atLine[i] >= kHeldAtLine) break;
      if (count++ == 0) from = at[i];
      to = at[i];
      windows.push_back(at[i]);
    }
    for (size_t k = 0; k < ends.size() && held < 0 && !windows.empty(); ++k) {
      bool all = !ends[k].silent && !ends[k].atEdge;
      for (const double x : windows) {
        all = all &&
              std::find(ends[k].onLine.begin(), ends[k].onLine.end(), x) != ends[k].onLine.end();
      }
      if (all) held = int(k);
    }
  };
  int head = 0, tail = 0, headHeld = -1, tailHeld = -1;
  double headFrom = 0, headTo = 0, tailFrom = 0, tailTo = 0;
  run(true, head, headFrom, headTo, headHeld);
  run(false, tail, tailTo, tailFrom, tailHeld);
  f.shortEnd = (head > 0 && head <= kMostOffLineRun) || (tail > 0 && tail <= kMostOffLineRun);
  if (head >= tail && head > 0) {
    f.offLineRun = head, f.offLineFirst = true, f.offLineFrom = headFrom, f.offLineTo = headTo;
  } else if (tail > head) {
    f.offLineRun = tail, f.offLineFirst = false, f.offLineFrom = tailFrom, f.offLineTo = tailTo;
  }
  if (f.offLineRun > kMostOffLineRun) return;
  const bool atHead = headHeld >= 0 && head <= kMostOffLineRun;
  const bool atTail = tailHeld >= 0 && tail <= kMostOffLineRun;
  if (!atHead && !atTail) return;
  const Measured& e = ends[size_t(atHead ? headHeld : tailHeld)];
  f.offLineHeld = true;
  f.offLineFirst = atHead;
  f.offLineRun = atHead ? head : tail;
  f.offLineFrom = atHead ? headFrom : tailFrom;
  f.offLineTo = atHead ? headTo : tailTo;
  f.offLineLag = e.atStart + e.slope * f.offLineFrom;
}

// The cause of an unreliable answer, or "" for a reliable one.
std::string Verdict(const OffsetResult& r, const Facts& f) {
  const int rate = f.rate;
  if (r.silent) return "silent, nothing to correlate";
  if (r.atRangeEnd) {
    return "the peak is at the edge of the lags searched (" + Samples(double(f.maxLag)) +
           " samples each way): a larger --max-lag may find a higher one";
  }
  if (f.overlap < int64_t(kMinOverlapSeconds * rate)) {
    return "too little in common: REF and OTHER meet for " + Ms(double(f.overlap), rate) +
           " at that lag";
  }
  const bool repeating = f.repetition.similarity >= kRepeating;
  const std::string period = repeating ? Samples(double(f.repetition.period)) + " samples (" +
                                             Ms(double(f.repetition.period), rate) + ")"
                                       : "";
  const bool noSound = r.unconfirmed || r.peakToNoise < kMinPeakToNoise;
  if (r.confidence < kMinConfidence) {
    if (f.splitLag != r.lag && !f.segmented) {
      return "the lag does not follow one line along the overlap: part of it lines up at " +
             Samples(double(r.lag)) + " samples, part at " + Samples(double(f.splitLag)) +
             " (an edit, or a clock that jumps)";
    }
    if (repeating) return "repeating material: REF repeats itself every " + period;
    if (noSound) return "no common sound: no peak stands out of the noise";
    const int64_t away = std::llabs(f.rival - r.lag);
    return "another peak, " + Samples(double(away)) + " samples (" + Ms(double(away), rate) +
           ") away, comes close: a second path, or repeating material";
  }
  if (noSound && repeating) return "repeating material: REF repeats itself every " + period;
  // Material that repeats itself can match a later turn almost as well: more margin is asked.
  if (repeating && r.confidence < kRepeatingConfidence) {
    return "repeating material: REF repeats itself every " + period +
           ", and no lag stands out of the others enough";
  }
  if (r.unconfirmed) {
    return "no common sound: measured at the full rate, the peak lies at the edge of the "
           "lags looked at around the coarse answer";
  }
  if (r.peakToNoise < kMinPeakToNoise)
    return "no common sound: the peak hardly stands out of the noise";
  if (r.coherence < kMinCoherence && r.confidence < kSureConfidence)
    return "no common sound: few frequencies agree on the peak (unrelated or sparse material?)";
  // One window that lines up where another with sound in both does not is chance, not a lag.
  if (!f.segmented && f.sounding >= 2 &&
      (f.onLine < 2 || double(f.onLine) < kMinOnLineShare * double(f.sounding))) {
    return "no common sound: " + std::to_string(f.onLine) + " of the " +
           std::to_string(f.sounding) + " windows with sound in both line up at that lag";
  }
  if (f.offLineRun > kMostOffLineRun) {
    return std::string("the lag does not hold along the whole overlap: the ") +
           (f.offLineFirst ? "first " : "last ") + std::to_string(f.offLineRun) +
           " windows with sound in both (centred from REF " + Seconds(f.offLineFrom, rate) +
           " to " + Seconds(f.offLineTo, rate) +
           ") line up at no lag measured: a part at another lag too short to measure (an edit, "
           "a dropout)";
  }
  if (f.offLineHeld) {
    return std::string("the lag does not hold along the whole overlap: the ") +
           (f.offLineFirst ? "first " : "last ") + std::to_string(f.offLineRun) +
           " windows with sound in both (centred from REF " + Seconds(f.offLineFrom, rate) +
           " to " + Seconds(f.offLineTo, rate) + ") line up at " +
           Samples(double(std::llround(f.offLineLag))) +
           " samples: a part at another lag too short for a segment of its own (an edit, a "
           "dropout)";
  }
  const Track& track = f.track;
  if (track.fitted && track.windows > 0 && !f.segmented &&
      double(track.agreeing) < kMinAgreeing * double(track.windows)) {
    const std::string count =
        std::to_string(track.agreeing) + " of " + std::to_string(track.windows) + " windows";
    return track.neighboursAgree
               ? "the lag does not follow one line along the overlap (" + count +
                     " on the best one): drift that fits no line, or an edit"
               : "the windows along the overlap disagree on the lag (" + count + " agree)";
  }
  return "";
}

// The answer's numbers along the chosen line: the lag at REF frame 0 and its drift, the
// whole-sample lag and how far it is off at the ends, and the curve as the verdict sees it.
OffsetResult AnswerOf(const Measured& m, const FinePlan& plan) {
  OffsetResult result;
  result.unconfirmed = m.atEdge;
  // The overlap: REF's frames measured that meet OTHER along the line (its ends taken at REF's
  // middle, which the drift moves by less than a frame in a thousand).
  const double lagThere = m.atStart + m.slope * MiddleOf(plan.range);
  const double first = std::max(double(plan.range.from), std::ceil(-lagThere));
  const double last = std::max(
      first,
      std::min(double(plan.range.to - 1), std::floor(double(plan.otherFrames) - 1 - lagThere)));
  const double middle = (first + last) / 2;
  result.lagAtStart = m.atStart;
  result.driftPpm = m.slope * 1e6;
  result.lagChange = m.slope * (last - first);
  // Without drift the peak's own sample (a colouring can put the interpolated lag past half a
  // sample from it); with drift the nearest to the line at the middle.
  result.lag = m.wholeCurve ? m.peakLag : std::llround(m.atStart + m.slope * middle);
  result.offAtEnds = std::max(std::fabs(m.atStart + m.slope * first - double(result.lag)),
                              std::fabs(m.atStart + m.slope * last - double(result.lag)));
  result.polarity = m.polarity;
  result.peakToNoise = m.peakToNoise;
  result.coherence = m.coherence;
  result.windows = m.track.windows;
  result.agreeing = m.track.fitted ? m.track.agreeing : m.track.windows;
  result.curve = m.curve;
  result.curve.firstLag = result.lag - int64_t(m.peak.best);
  return result;
}

// What the verdict is decided from besides the answer's own numbers.
Facts FactsOf(const OffsetResult& result, const Measured& m, const Rivals& rivals,
              const FinePlan& plan, const SearchOptions& options, const Repetition& repetition) {
  Facts facts;
  facts.track = m.track;
  facts.rival = rivals.rival;
  facts.coarseRival = rivals.coarseRival;
  facts.repetition = repetition;
  facts.maxLag = options.maxLag;
  facts.rate = options.sampleRate;
  facts.splitLag = result.lag;
  facts.overlap = std::max<int64_t>(0, std::min(plan.range.to, plan.otherFrames - result.lag) -
                                           std::max(plan.range.from, -result.lag));
  return facts;
}

}  // namespace

OffsetResult Silent(const SearchOptions& options) {
  OffsetResult result;
  result.silent = true;
  Facts facts;
  facts.maxLag = options.maxLag;
  facts.rate = options.sampleRate;
  result.reason = Verdict(result, facts);
  return result;
}

OffsetResult Conclude(const std::vector<Measured>& measured, size_t chosen,
                      const std::vector<const Line*>& lines, const CoarseResult& coarse,
                      const FinePlan& plan, const SearchOptions& options, int factor,
                      double middleC, const Repetition& repetition,
                      const std::vector<Measured>& ends, bool* shortEnd) {
  const Measured& m = measured[chosen];
  const int rate = options.sampleRate;
  OffsetResult result = AnswerOf(m, plan);
  const Segments segments = SegmentsOf(measured, chosen, plan);
  result.segments = segments.segments;
  const bool segmented = segments.lines.size() > 1 && segments.explained;
  const Rivals rivals = RivalsOf(measured, chosen, lines, coarse, plan, factor, middleC, result.lag,
                                 rate, segmented ? segments.members : std::vector<size_t>{});
  const int64_t zone = std::max<int64_t>(1, (rate + 999) / 1000);
  result.candidates = CandidatesOf(m, result.lag, plan.half, zone, rivals.far);
  result.confidence = std::max(0.0, rivals.confidence);
  result.period = std::llabs(rivals.rival - result.lag);
  if (options.maxLag >= 0 && std::llabs(result.lag) >= options.maxLag) {
    result.lag = std::clamp(result.lag, -options.maxLag, options.maxLag);
    result.atRangeEnd = true;
  }
  Facts facts = FactsOf(result, m, rivals, plan, options, repetition);
  facts.splitLag = SplitLagOf(measured, chosen, MiddleOf(plan.range), result.lag);
  facts.segmented = segmented;
  facts.onLine = int(m.onLine.size());
  facts.sounding = m.sounding;
  std::vector<size_t> held{chosen};
  if (segmented) {
    held.insert(held.end(), segments.lines.begin(), segments.lines.end());
    held.insert(held.end(), segments.members.begin(), segments.members.end());
  }
  OffLineRunOf(measured, held, chosen, ends, facts);
  if (shortEnd) *shortEnd = facts.shortEnd;
  result.reason = Verdict(result, facts);
  result.reliable = result.reason.empty();
  if (!result.reliable && !result.atRangeEnd && options.maxLag >= 0) {
    result.reason += "; or the offset lies beyond the lags searched (" +
                     Samples(double(options.maxLag)) +
                     " samples each way): try a larger --max-lag, or none";
  }
  return result;
}

}  // namespace tavlin::analysis::search
