// The offset of the same sound in two recordings: a weighted cross-correlation computed by FFT
// over analysis windows, so that memory depends on the lag range and not on the recordings'
// length. Float buffers in, numbers out: no files, no module.
//
// How a measurement runs. REF is cut into hops of H frames; for the hop that starts at frame t,
// the meter is given REF's window [t - L, t + H + L) and the same window of each OTHER (L the
// largest lag asked for, zeros outside a recording). Each hop's REF part is correlated with the
// whole OTHER window, which gives the exact linear correlation for every lag in [-L, L] with no
// wrap-around; the cross-spectra of all hops are summed. At the end the sum is weighted, turned
// back into a correlation curve, and the curve's highest peak is the lag.
//
// The weighting. Plain cross-correlation lets the loudest frequencies decide: a room's low
// resonances, a microphone's colouring and a hum all put broad humps on the curve. The phase
// transform divides each frequency of the summed cross-spectrum by (a power of) its magnitude, so
// that every frequency votes with its phase alone and the direct sound gives one narrow peak.
// Frequencies far below the strongest (more than kFloor down) are not raised, so that bands with
// nothing in them (above a recording's bandwidth, or digital silence) add no noise.
//
// The verdict. The curve is scaled so that unrelated material gives the same spread at every lag
// (see LagMeter.cpp). Three numbers describe the chosen peak:
//   confidence   1 - second / peak, with `second` the highest other peak more than a millisecond
//                away: 0 for a tie (periodic material, where every period gives a peak as high
//                as the true one), near 1 when nothing else comes close;
//   peakToNoise  the peak over the curve's robust spread;
//   coherence    the peak as a share of the height it would have if every frequency's phase
//                agreed on that lag: how much of the spectrum supports it.
// `reliable` needs (thresholds in VerdictThresholds.h) confidence at least kMinConfidence,
// peakToNoise at least kMinPeakToNoise, coherence at least kMinCoherence unless confidence reaches
// kSureConfidence, and a peak inside the range searched (one on its last lag may be the flank of a
// higher one beyond it). Sparse, unrelated material (a few drum hits against a few other sounds)
// can line up one onset with another and give a clear-looking peak; the coherence of such a peak
// stays low, as only the few frequencies the two onsets share agree on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "VerdictThresholds.h"

namespace tavlin::analysis {

// FFTW's planner is one state for the whole process: whoever plans or destroys a plan holds this.
std::mutex& FftwPlanner();

enum class Weighting {
  Plain,  // the unweighted cross-correlation, kept for comparison
  Phase,  // phase transform (PHAT) with exponent and floor, the default
};

struct LagOptions {
  int64_t maxLag = 48000;      // L: lags from -L to +L samples are searched
  int sampleRate = 48000;      // frames per second: the millisecond around the peak
  int64_t expectedFrames = 0;  // REF's length if known (sizes the windows; 0 = unknown)
  Weighting weighting = Weighting::Phase;
  double exponent = 1.0;       // magnitude power divided out by the phase transform
  double floor = 1e-4;         // relative magnitude below which no frequency is raised
  double bandLow = 0.0;        // Hz: frequencies outside [bandLow, bandHigh] are left out
  double bandHigh = 0.0;       // 0: up to half the rate
  int threads = 1;             // FeedMeter*: windows transformed in this many threads, in turn
  double leastOverlap = 0.25;  // lags overlapping less than this share of the most are left out
};

struct LagResult {
  int64_t lag = 0;           // samples; positive: a sound comes later in OTHER than in REF
  double fraction = 0.0;     // the lag between samples, from the peak and its neighbours
  int polarity = 1;          // -1 when OTHER is inverted against REF
  double confidence = 0.0;   // 1 - second / peak, in [0, 1]
  double peakToNoise = 0.0;  // peak height over the curve's robust spread
  double coherence = 0.0;    // the peak as a share of its height were all phases in agreement
  int64_t secondLag = 0;     // where the highest other peak is (the peak itself if none)
  double peak = 0.0;         // |curve| at lag
  double second = 0.0;       // |curve| at secondLag (0 if none)
  bool silent = false;       // REF or OTHER had nothing to correlate
  bool atRangeEnd = false;   // the peak is on the largest lag searched, either way
  bool reliable = false;
};

// The correlation curve for lags firstLag .. firstLag + values.size() - 1, scaled as the verdict
// sees it (polarity kept); lags outside the searched range are 0.
struct LagCurve {
  int64_t firstLag = 0;
  std::vector<float> values;
};

// One REF against any number of OTHERs, all fed window by window. Not thread-safe; no real-time
// use (it allocates in its constructor and in Finish only, not in Add).
class LagMeter {
 public:
  LagMeter(const LagOptions& options, int others);
  ~LagMeter();
  LagMeter(const LagMeter&) = delete;
  LagMeter& operator=(const LagMeter&) = delete;

  int64_t MaxLag() const { return maxLag_; }
  int64_t Hop() const { return hop_; }                   // H: REF frames taken per window
  int64_t Window() const { return hop_ + 2 * maxLag_; }  // frames in every window given to Add
  int Others() const { return others_; }
  const LagOptions& Options() const { return options_; }

  // One window of Window() frames for REF and for each OTHER (Others() pointers), for the hop
  // that starts at frame t = (windows added so far) × Hop(): frames [t - L, t + H + L).
  void Add(const float* refWindow, std::span<const float* const> otherWindows);
  // The same with every OTHER read `advance` samples later than its window (a shift between
  // samples, applied to its spectrum): a lag that drifts along a measurement is held still by
  // advancing each hop by the drift there.
  void Add(const float* refWindow, std::span<const float* const> otherWindows, double advance);

  // Forgets every window added: the meter starts again.
  void Clear();

  // Adds the windows `other` was given, as if they had been given to this meter (which must have
  // the same options and number of OTHERs).
  void Merge(const LagMeter& other);

  // The measurement for OTHER number `other`, from the windows added so far. `refFrames` and
  // `otherFrames` are the recordings' lengths (at least as far as the windows reached), which
  // give each lag its overlap. `curve`, if given, receives the scaled curve over [-L, L].
  LagResult Finish(int other, int64_t refFrames, int64_t otherFrames,
                   LagCurve* curve = nullptr) const;

 private:
  struct Fft;
  int64_t maxLag_;
  int64_t hop_;
  int64_t size_;  // FFT length, a power of two >= hop + 2 L
  int others_;
  LagOptions options_;
  std::unique_ptr<Fft> fft_;
  std::vector<double> sumRe_;  // per OTHER: summed cross-spectrum, (size/2 + 1) bins each
  std::vector<double> sumIm_;
  std::vector<char> otherSounds_;  // per OTHER: a sample that is not zero was seen
  bool refSounds_ = false;
};

// Reads mono frames sequentially into `dest`; answers how many (fewer only at the end).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual int64_t Read(float* dest, int64_t frames) = 0;
};

// Drives `meter` over whole recordings: slides a window along REF and each OTHER (the sources,
// Others() of them), adding one window per hop until REF is used up. With Options().threads > 1
// the windows go in turn to that many threads, each with a meter of its own, merged into `meter`
// in a fixed order at the end: the answer depends on the thread count in the last bits of the
// sums at most. Answers the frames read from
// each recording, REF first (reading stops one lag range past REF's end).
std::vector<int64_t> FeedMeter(LagMeter& meter, FrameSource& ref,
                               std::span<FrameSource* const> others);

// The same for several streams that arrive together (the channels of one file): `source` fills
// `streams` planar buffers at once. Used where REF and OTHERs are read from one place.
class PlanarSource {
 public:
  virtual ~PlanarSource() = default;
  virtual int64_t Read(std::span<float* const> dest, int64_t frames) = 0;
};
// Stream 0 is REF, streams 1.. are the OTHERs in order. Answers the frames read.
int64_t FeedMeterPlanar(LagMeter& meter, PlanarSource& source);

}  // namespace tavlin::analysis
