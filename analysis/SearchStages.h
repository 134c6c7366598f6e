// The stages of the offset search (OffsetSearch.h tells how they run), as the search calls them
// one after the other: the coarse search (CoarseSearch.cpp), the fine windows (FineWindows.cpp),
// the drift and rival lines (DriftLines.cpp), the change points between segments
// (ChangePoints.cpp) and the verdict (Verdict.cpp, its thresholds in
// VerdictThresholds.h). Internal to the library.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FftwBuffers.h"
#include "LagMeter.h"
#include "OffsetSearch.h"

namespace tavlin::analysis::search {

// --- transforms -------------------------------------------------------------------------------

using FloatBuffer = std::unique_ptr<float, FftwFree<float>>;
using ComplexBuffer = std::unique_ptr<fftwf_complex, FftwFree<fftwf_complex>>;

inline FloatBuffer Floats(int64_t n) {
  FloatBuffer b(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n))));
  if (!b) throw std::bad_alloc();
  return b;
}
inline ComplexBuffer Complexes(int64_t n) {
  ComplexBuffer b(
      static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n))));
  if (!b) throw std::bad_alloc();
  return b;
}

// A forward and an inverse real transform of one length, on buffers of the caller's.
class Transforms {
 public:
  explicit Transforms(int64_t n) : n_(n), in_(Floats(n)), out_(Complexes(n / 2 + 1)) {
    const std::lock_guard<std::mutex> lock(FftwPlanner());
    forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in_.get(), out_.get(),
                                     FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(n), out_.get(), in_.get(),
                                     FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (forward_ == nullptr || inverse_ == nullptr)
      throw std::runtime_error("FFTW could not plan a transform");
  }
  ~Transforms() {
    const std::lock_guard<std::mutex> lock(FftwPlanner());
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(inverse_);
  }
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;

  int64_t Size() const { return n_; }
  void Forward(float* in, fftwf_complex* out) { fftwf_execute_dft_r2c(forward_, in, out); }
  void Inverse(fftwf_complex* in, float* out) { fftwf_execute_dft_c2r(inverse_, in, out); }

 private:
  int64_t n_;
  FloatBuffer in_;
  ComplexBuffer out_;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

inline int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

inline std::string Samples(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(std::llround(v)));
  return text;
}

inline std::string Ms(double samples, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", samples * 1000.0 / rate);
  return text;
}

// The band the coarse search listens to: low enough that the decimator's images stay 25 dB
// down, narrowed to the band asked for where the two meet.
inline std::pair<double, double> CoarseBand(double rate, double low, double high) {
  double lo = 50.0, hi = 0.3 * rate;
  if (low > 0 || high > 0) {
    const double l = std::max(lo, low), h = high > 0 ? std::min(hi, high) : hi;
    if (h - l > 40.0) lo = l, hi = h;
  }
  return {lo, hi};
}

// --- the coarse search (CoarseSearch.cpp) -----------------------------------------------------

struct Line {
  double lag = 0.0;    // decimated frames, at REF's middle
  double slope = 0.0;  // lag per frame
  double score = 0.0;
  int polarity = 1;
};

struct CoarseResult {
  Line best;
  std::vector<Line> rivals;  // distinct from best and from each other, best first
  bool silent = false;
};

// REF's decimated frames [from, to) against OTHER at lags lo .. hi (decimated frames).
CoarseResult Coarse(const std::vector<float>& ref, const std::vector<float>& other, int64_t from,
                    int64_t to, int64_t lo, int64_t hi, double rate, int64_t rivalZone,
                    int threads);

// --- the fine windows (FineWindows.cpp) -------------------------------------------------------

struct Range {
  int64_t from = 0, to = 0;  // REF frames measured
  int64_t lo = 0, hi = 0;    // lags allowed
};

struct WindowResult {
  double centre = 0.0;  // REF frame
  int64_t shift = 0;
  LagResult lag;  // relative to shift
  LagCurve curve;
  double power = 0.0;  // the lower of REF's and OTHER's mean square over the frames measured
};

// Everything one line of lags needs: where REF is measured, the fine meters' options, the
// windows' length.
struct FinePlan {
  Range range;
  LagOptions options;
  int64_t half = 0;    // lags each way around the line
  int64_t window = 0;  // REF frames per window
  int64_t otherFrames = 0;
  int threads = 1;
  // The recordings' lengths as the whole measurement's meter sees them (REF from the first frame
  // measured), which give each lag its overlap; 0: the windows' frames.
  int64_t meterRef = 0, meterOther = 0;
};

FinePlan PlanOf(const Range& range, const SearchOptions& o, int factor, int64_t otherFrames);

// One fine measurement along a line of lags (full-rate frames: lag = at + slope × REF frame).
struct Fine {
  std::vector<WindowResult> windows;
  std::vector<std::unique_ptr<LagMeter>> sums;
  bool sameShift = true;
  int64_t firstShift = 0;
  int64_t frames = 0;  // REF frames in the windows
};

Fine RunFine(Recording& ref, Recording& other, const FinePlan& plan, double at, double slope);

// --- the drift and rival lines (DriftLines.cpp) -----------------------------------------------

// The fine windows' lags: a line through them when they span enough of the overlap.
struct Track {
  bool fitted = false;  // enough windows far enough apart for a line
  bool drift = false;   // the line moves a sample or more over the overlap
  double intercept = 0.0, slope = 0.0;
  int windows = 0, agreeing = 0;
  bool neighboursAgree = true;     // consecutive windows agree even where the line does not
  double first = 0.0, last = 0.0;  // REF frames of the first and last window's centre
  std::vector<double> reliableAt;  // REF frames of the reliable windows' centres
};

// The peak, its rival more than `zone` away and the spread of a curve (values by lag).
struct CurvePeak {
  size_t best = 0, second = 0;
  double peak = 0, rival = 0, sigma = 0;
};
CurvePeak PeakOf(const std::vector<float>& z, int64_t zone);

// The lag between samples from the parabola through z[best] and its neighbours.
double Interpolated(const std::vector<float>& z, size_t best);

// What a fine measurement says: the lag along its line, the curve, the numbers of the verdict.
struct Measured {
  bool silent = true;
  double atStart = 0.0, slope = 0.0;  // the lag at REF frame r: atStart + slope × r
  LagCurve curve;                     // relative lags, -half .. half
  CurvePeak peak;
  double confidence = 0.0, peakToNoise = 0.0, coherence = 0.0;
  int polarity = 1;
  bool atEdge = false;      // the peak is within a millisecond of the window's edge
  bool wholeCurve = false;  // one curve of the whole overlap (no drift): peakLag holds
  int64_t peakLag = 0;      // then the sample of the peak itself
  int summed = 1;           // window curves summed into `curve` (1: one curve of the whole)
  // REF frames of the centres of the reliable windows whose lag is the line's, and the number of
  // windows with sound in both.
  std::vector<double> onLine;
  int sounding = 0;
  // REF frames of the centres of the windows with sound in both, and their powers (WindowResult).
  std::vector<double> soundingAt, soundingPower;
  // And each one's curve at the line's lag there over the curve's spread (its peak-to-noise there).
  std::vector<double> soundingAtLine;
  Track track;
};

Measured Evaluate(const Fine& fine, const FinePlan& plan, int rate);

// A fine peak's weight against other lines': its height times the share of REF's part that
// overlaps OTHER at its lag. A short overlap that matches well (a loop against a later turn of
// itself) has fewer frames behind it than the whole.
double Weight(const Measured& m, const FinePlan& plan);

// REF's middle frame as the answer's numbers are taken there.
inline double MiddleOf(const Range& range) {
  return (double(range.from) + double(range.to - 1)) / 2;
}

// The lines that rival the chosen one: the other lines measured at the full rate (but those
// that hold segments of the answer, `segments`), then the coarse lines that were not measured.
struct Rivals {
  std::vector<Candidate> far;  // one per rival line
  double confidence = 0.0;     // 1 - the strongest rival's weight against the chosen one's
  int64_t rival = 0;           // the lag of the strongest rival
  bool coarseRival = false;    // that rival is another line, not a peak of the chosen curve
};
Rivals RivalsOf(const std::vector<Measured>& measured, size_t chosen,
                const std::vector<const Line*>& lines, const CoarseResult& coarse,
                const FinePlan& plan, int factor, double middleC, int64_t lag, int rate,
                const std::vector<size_t>& segments);

// The candidates listed with an answer: near ones from the chosen curve, far ones the rivals'.
std::vector<Candidate> CandidatesOf(const Measured& m, int64_t lag, int64_t half, int64_t zone,
                                    const std::vector<Candidate>& far);

// Whether line `i` holds a good part of the windows on its own, apart from the chosen one's.
bool SplitsFrom(const Measured& m, const Measured& other);

// The lag of another line that holds a good part of the windows on its own (the lag jumps), or
// `lag` when there is none.
int64_t SplitLagOf(const std::vector<Measured>& measured, size_t chosen, double middle,
                   int64_t lag);

// The stretches of the overlap over which one line holds, in REF order: the chosen line and the
// lines that split from it, each window given to the line it is reliable on. `explained` says
// whether they account for the windows of the whole overlap (each stretch with two windows or
// more, at most one window in kMinSegmentShare of all left over). `lines` are the measurements
// (indices into `measured`) the stretches follow, `members` every measurement of the other
// stretches' lags.
struct Segments {
  std::vector<LagSegment> segments;
  std::vector<size_t> lines, members;
  bool explained = false;
};
Segments SegmentsOf(const std::vector<Measured>& measured, size_t chosen, const FinePlan& plan);

// --- the change points (ChangePoints.cpp) ----------------------------------------------------

// Each change between consecutive segments placed to the sample (as near as the material allows)
// within `reach` REF frames of where the windows put it: REF against OTHER at each segment's lag,
// sample by sample. Where OTHER dropped frames the second segment starts that many frames after
// the first ends.
void RefineChangePoints(Recording& ref, Recording& other, std::vector<LagSegment>& segments,
                        int64_t reach, int rate);

// --- the whole-overlap correlation (WholeOverlap.cpp) -----------------------------------------

// The lags (full-rate frames) of the clearest peaks of one phase-transform correlation of REF's
// part against the whole of OTHER at the wide tracks' rate; none unless both have one.
std::vector<double> WholeOverlapPeaks(const CoarseTrack& refTrack, const CoarseTrack& otherTrack,
                                      const Range& range, int sampleRate, double bandLow,
                                      double bandHigh);

// --- the verdict (Verdict.cpp) ----------------------------------------------------------------

// How REF repeats itself: the highest normalised self-correlation of its coarse track at a
// distance of 2 ms to 10 s (in its first 30 s measured), and that distance in full-rate frames.
struct Repetition {
  double similarity = 0.0;
  int64_t period = 0;
};
Repetition RepetitionOf(const std::vector<float>& x, int64_t from, int64_t to, double rate,
                        int factor);

// The answer of silent recordings (or of no overlap).
OffsetResult Silent(const SearchOptions& options);

// The answer from the chosen fine measurement and its rivals (the other lines measured, and
// the coarse lines not measured): its numbers, its candidates and its verdict. `ends` are coarse
// lines too weak to be rivals, measured at the full rate when `shortEnd` came back set: the
// answer's windows at an end of the overlap that line up at no lag measured are too few to
// refuse it by themselves, but one of those lines may hold them (a part before or after a jump).
OffsetResult Conclude(const std::vector<Measured>& measured, size_t chosen,
                      const std::vector<const Line*>& lines, const CoarseResult& coarse,
                      const FinePlan& plan, const SearchOptions& options, int factor,
                      double middleC, const Repetition& repetition,
                      const std::vector<Measured>& ends = {}, bool* shortEnd = nullptr);

}  // namespace tavlin::analysis::search
