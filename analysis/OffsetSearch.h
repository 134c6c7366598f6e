// The offset of one recording against another at any lag at which they overlap, for recordings
// of hours, with memory that does not grow with the lag range.
//
// How it runs, coarse to fine:
//   1. Both recordings are read once and decimated to a low rate (about 2 kHz, a third-order
//      CIC filter), whitened by their long-term spectrum and kept in memory (4 bytes per
//      decimated frame, 29 MB for an hour); recordings up to kWideFrames at kWideRate (8 kHz)
//      are kept at that rate too.
//   2. Coarse search: segments of REF (up to kCoarseSegments of up to 30 s, spread along REF)
//      are each correlated with the whole of OTHER over every lag allowed; each segment keeps
//      its highest peaks. A line through the peaks of most segments (lag against REF time, slope
//      at most kMaxDriftPpm) is the coarse answer; with one segment, its highest peak. The best
//      lines at other lags more than a millisecond away are its rivals (repeating material, or
//      the parts of a lag that jumps). Beside them, the clearest peaks of one phase-transform
//      correlation of the whole overlap at 8 kHz, where both recordings have that track.
//   3. Fine measurement: both recordings are read at their own rate where the windows lie (not
//      passed over again from the start: Recording::ReadAt), REF in windows of
//      about kFineWindowSeconds (at most kMostWindows of them, spread along it), each against OTHER
//      shifted by a line's lag there, with a phase-transform LagMeter of a few milliseconds each
//      way, each hop advanced by the line's drift so that the lag holds still within a window.
//      Every window gives a lag; a robust line through the windows' lags gives the drift and the
//      lag at REF frame 0 (a line read along a slope its windows do not draw is read again along
//      theirs). The windows' cross-spectra, when the lag is the same in all, are summed into one
//      measurement of the whole overlap, which decides the exact sample.
//   4. The answer: the line whose peak stands highest over its noise times the share of the
//      windows with sound in both that lie on it; the lines that hold stretches of the overlap of
//      their own give the segments of a lag that jumps, each change then placed to the sample
//      by comparing REF with OTHER at both lags around it; the others are its rivals, and with
//      REF's self-similarity decide the verdict.
// Each stage is a file of its own (SearchStages.h declares them): CoarseTrack.cpp (1),
// CoarseSearch.cpp and WholeOverlap.cpp (2), FineWindows.cpp and DriftLines.cpp (3, and the
// segments and rivals of 4), ChangePoints.cpp (the changes of 4), Verdict.cpp (the answer and its
// verdict, every threshold of which is in VerdictThresholds.h); OffsetSearch.cpp runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LagMeter.h"
#include "VerdictThresholds.h"

namespace tavlin::analysis {

inline constexpr int kCoarseSegments = 16;
inline constexpr double kCoarseSegmentSeconds = 30.0;
inline constexpr double kMaxDriftPpm = 350.0;  // a camera against a recorder: 100-300
// Lags at which the recordings share less than this share of the shorter are not searched.
inline constexpr double kLeastOverlapShare = 0.1;
inline constexpr double kFineWindowSeconds = 2.5;
inline constexpr int64_t kMostWindows = 128;  // fine windows measured along a long overlap
// The whole-overlap correlation: the rate of its wide track and the longest such track (2^21
// frames, 4.4 minutes at 8 kHz; longer recordings are left to the coarse search), the peaks it
// offers, how far over its curve's spread a peak must stand to be offered and how near the
// highest a further one.
inline constexpr int kWideRate = 8000;
inline constexpr int64_t kWideFrames = int64_t{1} << 21;
inline constexpr int kWholeOverlapPeaks = 3;
inline constexpr double kWholeOverlapClear = 8.0;
inline constexpr double kWholeOverlapNear = 0.2;  // of the highest, for a further peak
// Recordings up to this long are measured at the full rate over every lag at once (the coarse
// stage is for longer ones): 2^19 frames, 10.9 s at 48 kHz.
inline constexpr int64_t kShortFrames = int64_t{1} << 19;

// One mono recording: read once from its first frame for its coarse track (Open), then, by the
// search, only in the stretches its windows and change points need (ReadAt).
class Recording {
 public:
  virtual ~Recording() = default;
  virtual int64_t Frames() const = 0;
  virtual std::unique_ptr<FrameSource> Open() = 0;
  // Frames [from, from + frames) into `dest`, zeros where the recording has none (before its
  // first frame, after its last). May be called from several threads at once, also on two
  // recordings of one file (its channels).
  virtual void ReadAt(int64_t from, int64_t frames, float* dest) = 0;
};

struct SearchOptions {
  int sampleRate = 48000;
  int64_t maxLag = -1;     // lags searched each way; -1: every lag at which the two overlap
  int64_t refStart = 0;    // REF frames measured: [refStart, refStart + refFrames)
  int64_t refFrames = -1;  // -1: to the end of REF
  double bandLow = 0.0;    // Hz; 0 and 0: every frequency
  double bandHigh = 0.0;
  int threads = 4;
};

struct Candidate {
  int64_t lag = 0;        // whole samples (at the middle of the overlap)
  double fraction = 0.0;  // the same between samples
  double strength = 0.0;  // its peak against the chosen one's: 1 as high, 0 nothing
};

// A stretch of the overlap over which one lag line holds: REF frames [refStart, refEnd).
// Between two segments the lag jumps (a dropout, a pause of one recorder, a cut).
struct LagSegment {
  int64_t refStart = 0;
  int64_t refEnd = 0;
  double lagAtStart = 0.0;  // the lag at REF frame refStart, between samples
  double driftPpm = 0.0;    // the lag grows by driftPpm * 1e-6 samples per REF frame
};

struct OffsetResult {
  int64_t lag = 0;          // whole samples at the middle of the overlap (what a delay uses)
  double lagAtStart = 0.0;  // the lag at REF frame 0, between samples
  double driftPpm = 0.0;    // the lag grows by driftPpm * 1e-6 samples per REF frame
  double lagChange = 0.0;   // samples the lag moves over the overlap (drift)
  double offAtEnds = 0.0;   // samples the whole-sample lag is off at the overlap's ends
  int polarity = 1;
  double confidence = 0.0;  // 1 - rival / peak
  double peakToNoise = 0.0;
  double coherence = 0.0;
  int64_t period = 0;  // with low confidence: the distance to the rival (samples)
  int windows = 0;     // fine windows with sound in both
  int agreeing = 0;    // of those, how many lie on the line
  std::vector<Candidate> candidates;
  bool silent = false;
  bool atRangeEnd = false;
  bool unconfirmed = false;  // at the full rate the peak sits at the edge of the lags looked at
  bool reliable = false;
  std::string reason;                // empty when reliable
  LagCurve curve;                    // the fine curve around the answer, as the verdict saw it
  std::vector<LagSegment> segments;  // in REF order; empty until the segments are measured
};

// The decimated, whitened form of a recording for the coarse search.
struct CoarseTrack {
  int factor = 1;              // full-rate frames per decimated frame
  int64_t frames = 0;          // full-rate frames read
  std::vector<float> samples;  // whitened, at sampleRate / factor
  double energy = 0.0;         // mean square of the decimated frames (0: silent)
  // The same at about kWideRate, not whitened, for the whole-overlap correlation; empty when the
  // recording is longer than kWideFrames there.
  int wideFactor = 1;
  std::vector<float> wide;
};
int DecimationFactor(int sampleRate);
CoarseTrack MakeCoarseTrack(FrameSource& source, int sampleRate, double bandLow = 0.0,
                            double bandHigh = 0.0);
// The same from frames handed over in pieces (several channels of one pass over a file).
class CoarseTrackMaker {
 public:
  explicit CoarseTrackMaker(int sampleRate);
  ~CoarseTrackMaker();
  CoarseTrackMaker(const CoarseTrackMaker&) = delete;
  CoarseTrackMaker& operator=(const CoarseTrackMaker&) = delete;
  void Add(const float* frames, int64_t count);
  CoarseTrack Finish(double bandLow = 0.0, double bandHigh = 0.0);  // once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// REF's coarse track is shared by every OTHER measured against it.
OffsetResult SearchOffset(Recording& ref, const CoarseTrack& refTrack, Recording& other,
                          const CoarseTrack& otherTrack, const SearchOptions& options);

}  // namespace tavlin::analysis
