#include "OffsetSearch.h"

#include <algorithm>
#include <vector>

#include "SearchStages.h"

namespace tavlin::analysis {

using namespace search;

namespace {

// The REF frames measured and the lags at which they overlap OTHER by at least
// kLeastOverlapShare of the shorter of the two (fewer frames say too little), within the range
// asked for.
Range RangeOf(const SearchOptions& o, int64_t refFrames, int64_t otherFrames) {
  Range r;
  r.from = std::clamp<int64_t>(o.refStart, 0, refFrames);
  r.to = o.refFrames < 0 ? refFrames : std::min(refFrames, r.from + o.refFrames);
  const int64_t least = std::max<int64_t>(
      1, int64_t(kLeastOverlapShare * double(std::min(r.to - r.from, otherFrames))));
  r.lo = least - r.to;
  r.hi = otherFrames - r.from - least;
  if (o.maxLag >= 0) {
    r.lo = std::max(r.lo, -o.maxLag);
    r.hi = std::min(r.hi, o.maxLag);
  }
  return r;
}

// Short recordings: one measurement at the full rate over every lag allowed, the exact
// correlation of the whole overlap, with no coarse stage to lose the way (a loop's turns, a
// clip of a fraction of a second).
OffsetResult SearchShort(Recording& ref, Recording& other, const Range& range,
                         const SearchOptions& options, int64_t otherFrames,
                         const Repetition& repetition) {
  FinePlan plan;
  plan.range = range;
  plan.half = std::max<int64_t>({-range.lo, range.hi, 1});
  plan.options.maxLag = plan.half;
  plan.options.sampleRate = options.sampleRate;
  plan.options.bandLow = options.bandLow;
  plan.options.bandHigh = options.bandHigh;
  plan.options.expectedFrames = range.to - range.from;
  plan.options.leastOverlap = kLeastOverlapShare;
  plan.otherFrames = otherFrames;
  plan.threads = 1;  // one window, of meters too large to have several
  const int64_t hop = LagMeter(plan.options, 1).Hop();
  plan.window = (range.to - range.from + hop - 1) / hop * hop;
  plan.meterRef = range.to - range.from;
  plan.meterOther = otherFrames - range.from;
  std::vector<Measured> measured{
      Evaluate(RunFine(ref, other, plan, 0.0, 0.0), plan, options.sampleRate)};
  measured.front().atEdge = false;  // the lags looked at are all there are
  if (measured.front().silent) return Silent(options);
  return Conclude(measured, 0, {}, CoarseResult{}, plan, options, 1, 0.0, repetition);
}

}  // namespace

OffsetResult SearchOffset(Recording& ref, const CoarseTrack& refTrack, Recording& other,
                          const CoarseTrack& otherTrack, const SearchOptions& options) {
  const int rate = options.sampleRate;
  const Range range = RangeOf(options, refTrack.frames, otherTrack.frames);
  const int factor = refTrack.factor;
  if (range.to <= range.from || range.lo > range.hi || !(refTrack.energy > 0) ||
      !(otherTrack.energy > 0))
    return Silent(options);
  if (std::max(range.to - range.from, otherTrack.frames) <= kShortFrames) {
    const int64_t fromC = range.from / factor;
    const int64_t toC =
        std::min<int64_t>(int64_t(refTrack.samples.size()), (range.to + factor - 1) / factor);
    return SearchShort(ref, other, range, options, otherTrack.frames,
                       RepetitionOf(refTrack.samples, fromC, toC, double(rate) / factor, factor));
  }
  const FinePlan plan = PlanOf(range, options, factor, otherTrack.frames);

  // Coarse: every lag allowed, at the low rate.
  const int64_t fromC = range.from / factor;
  const int64_t toC =
      std::min<int64_t>(int64_t(refTrack.samples.size()), (range.to + factor - 1) / factor);
  const CoarseResult coarse =
      Coarse(refTrack.samples, otherTrack.samples, fromC, toC, FloorDiv(range.lo, factor),
             (range.hi + factor - 1) / factor, double(rate) / factor,
             (plan.half + factor - 1) / factor, options.threads);
  if (coarse.silent) return Silent(options);
  const double middleC = double(fromC + toC) / 2;
  // A coarse line in full-rate frames: lag = at + slope × REF frame.
  const auto lineAt = [&](const Line& l) { return factor * (l.lag - l.slope * middleC); };

  // Fine: the best line, and the rivals that come close enough to be in doubt.
  std::vector<const Line*> lines{&coarse.best};
  for (const Line& l : coarse.rivals) {
    // Short recordings can afford more of them (a loop gives a line at every period).
    const size_t most = range.to - range.from < int64_t(120) * rate ? 8 : 4;
    if (l.score >= kVerifiedRival * coarse.best.score && lines.size() < most) lines.push_back(&l);
  }
  // Beside them, the clearest peaks of one correlation of the whole overlap, where no line
  // measured lies near them.
  std::vector<Line> whole;
  const std::vector<double> peaks =
      WholeOverlapPeaks(refTrack, otherTrack, range, rate, options.bandLow, options.bandHigh);
  whole.reserve(peaks.size());
  const double middle = MiddleOf(range);
  for (const double lag : peaks) {
    bool near = false;
    for (const Line* l : lines)
      near = near || std::fabs(lineAt(*l) + l->slope * middle - lag) <= double(plan.half) / 2;
    if (!near) whole.push_back(Line{lag / factor, 0.0, 0.0, 1});
  }
  for (const Line& l : whole) lines.push_back(&l);
  std::vector<Measured> measured;
  for (const Line* l : lines) {
    // A peak at the edge of the lags looked at lies beyond them, or is the flank of one that
    // does: looked at again around it, twice at most.
    double at = lineAt(*l);
    Measured m = Evaluate(RunFine(ref, other, plan, at, l->slope), plan, rate);
    double slope = l->slope;
    for (int again = 0; again < 2 && !m.silent && m.atEdge; ++again) {
      at += double(int64_t(m.peak.best) - plan.half);
      m = Evaluate(RunFine(ref, other, plan, at, slope), plan, rate);
    }
    // Windows read along a slope the clocks do not have smear the lag within each: measured
    // again along the line their own lags draw, once.
    const double drawn = m.track.drift ? m.track.slope : 0.0;
    if (!m.silent && m.track.fitted && std::fabs(drawn - slope) * double(plan.window) > 1.0) {
      at = m.track.intercept, slope = drawn;
      m = Evaluate(RunFine(ref, other, plan, at, slope), plan, rate);
    }
    measured.push_back(std::move(m));
  }
  size_t chosen = 0;
  for (size_t i = 1; i < measured.size(); ++i) {
    if (!measured[i].silent && Weight(measured[i], plan) > Weight(measured[chosen], plan))
      chosen = i;
  }
  if (measured[chosen].silent) return Silent(options);
  const Repetition repetition =
      RepetitionOf(refTrack.samples, fromC, toC, double(rate) / factor, factor);
  bool shortEnd = false;
  OffsetResult result = Conclude(measured, chosen, lines, coarse, plan, options, factor, middleC,
                                 repetition, {}, &shortEnd);
  // A window or so at an end that lines up at no lag measured: the coarse lines too weak to be
  // measured, within a jump of the answer, measured there and asked whether they hold it. Only
  // near ones: a lag far away that holds one window is a repeat of the material (a drum pattern).
  if (result.reliable && shortEnd) {
    std::vector<Measured> ends;
    for (const Line& l : coarse.rivals) {
      const bool taken = std::find(lines.begin(), lines.end(), &l) != lines.end();
      const double jump = std::fabs(lineAt(l) + l.slope * middle - double(result.lag));
      if (taken || jump > kMostEndJumpSeconds * rate) continue;
      ends.push_back(Evaluate(RunFine(ref, other, plan, lineAt(l), l.slope), plan, rate));
    }
    if (!ends.empty()) {
      result = Conclude(measured, chosen, lines, coarse, plan, options, factor, middleC, repetition,
                        ends);
    }
  }
  // The windows place a change between the last window on one line and the first on the next:
  // within a spacing of windows and one window more of where the segments say.
  const int64_t count = (range.to - range.from + plan.window - 1) / plan.window;
  const int64_t every = std::max<int64_t>(1, (count + kMostWindows - 1) / kMostWindows);
  RefineChangePoints(ref, other, result.segments, plan.window * (every + 1), rate);
  return result;
}

}  // namespace tavlin::analysis
