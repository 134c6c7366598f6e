// The coarse track: a recording decimated to about 2 kHz and whitened by its long-term spectrum.
#include <algorithm>
#include <cmath>
#include <utility>

#include "SearchStages.h"

namespace tavlin::analysis {

namespace {

using search::CoarseBand;
using search::ComplexBuffer;
using search::Complexes;
using search::FloatBuffer;
using search::Floats;
using search::Transforms;

// A third-order CIC decimator in wrapping integer arithmetic, exact over any length: the
// integrators may overflow, the differences at the low rate come out right.
class Cic {
 public:
  explicit Cic(int factor) : factor_(factor), gain_(double(factor) * factor * factor * kScale) {}
  // Appends the decimated frames of `in` to `out`. The state is kept in locals in the loop, so
  // that writing `out` cannot make the compiler reload it.
  void Run(const float* in, int64_t frames, std::vector<float>& out) {
    uint64_t i1 = i1_, i2 = i2_, i3 = i3_;
    int phase = phase_;
    const size_t first = out.size();
    out.resize(first + size_t((phase + frames) / factor_));
    float* o = out.data() + first;
    for (int64_t i = 0; i < frames; ++i) {
      const float v = std::clamp(in[i], -8.0f, 8.0f);
      i1 += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v * kScale)));
      i2 += i1;
      i3 += i2;
      if (++phase < factor_) continue;
      phase = 0;
      const uint64_t d1 = i3 - c1_;
      c1_ = i3;
      const uint64_t d2 = d1 - c2_;
      c2_ = d1;
      const uint64_t d3 = d2 - c3_;
      c3_ = d2;
      *o++ = static_cast<float>(double(static_cast<int64_t>(d3)) / gain_);
    }
    i1_ = i1, i2_ = i2, i3_ = i3;
    phase_ = phase;
  }

 private:
  static constexpr float kScale = 1 << 20;
  int factor_;
  double gain_;
  int phase_ = 0;
  uint64_t i1_ = 0, i2_ = 0, i3_ = 0, c1_ = 0, c2_ = 0, c3_ = 0;
};

// Divides the track by its long-term spectrum (short-time transforms, overlap-add), so that a
// recording's colouring does not decide the coarse peak; frequencies outside the band go.
void Whiten(std::vector<float>& x, double rate, double low, double high) {
  constexpr int64_t kFrame = 1024, kStep = kFrame / 2;
  const int64_t bins = kFrame / 2 + 1;
  if (x.empty()) return;
  std::vector<float> window(kFrame);
  for (int64_t i = 0; i < kFrame; ++i)  // the root of a periodic Hann: squares add to one
    window[size_t(i)] = float(std::sin(M_PI * (double(i) + 0.5) / kFrame));
  Transforms fft(kFrame);
  FloatBuffer frame = Floats(kFrame);
  ComplexBuffer spectrum = Complexes(bins);
  const int64_t n = static_cast<int64_t>(x.size());
  auto load = [&](int64_t at) {
    for (int64_t i = 0; i < kFrame; ++i) {
      const int64_t k = at + i;
      frame.get()[i] = k >= 0 && k < n ? x[size_t(k)] * window[size_t(i)] : 0.0f;
    }
    fft.Forward(frame.get(), spectrum.get());
  };
  std::vector<double> power(size_t(bins), 0.0);
  for (int64_t at = -kStep; at < n; at += kStep) {
    load(at);
    for (int64_t b = 0; b < bins; ++b) {
      power[size_t(b)] += double(spectrum.get()[b][0]) * spectrum.get()[b][0] +
                          double(spectrum.get()[b][1]) * spectrum.get()[b][1];
    }
  }
  const auto [lo, hi] = CoarseBand(rate, low, high);
  const double binHz = rate / kFrame;
  double mean = 0;
  int64_t inBand = 0;
  for (int64_t b = 0; b < bins; ++b) {
    if (double(b) * binHz >= lo && double(b) * binHz <= hi) mean += power[size_t(b)], ++inBand;
  }
  mean = inBand > 0 ? mean / double(inBand) : 0.0;
  std::vector<float> gain(size_t(bins), 0.0f);
  if (mean > 0) {
    for (int64_t b = 0; b < bins; ++b) {
      if (double(b) * binHz >= lo && double(b) * binHz <= hi)
        gain[size_t(b)] = float(1.0 / std::sqrt(power[size_t(b)] + 1e-3 * mean) / double(kFrame));
    }
  }
  std::vector<float> out(x.size(), 0.0f);
  for (int64_t at = -kStep; at < n; at += kStep) {
    load(at);
    for (int64_t b = 0; b < bins; ++b) {
      spectrum.get()[b][0] *= gain[size_t(b)];
      spectrum.get()[b][1] *= gain[size_t(b)];
    }
    fft.Inverse(spectrum.get(), frame.get());
    for (int64_t i = 0; i < kFrame; ++i) {
      const int64_t k = at + i;
      if (k >= 0 && k < n) out[size_t(k)] += frame.get()[i] * window[size_t(i)];
    }
  }
  x.swap(out);
}

}  // namespace

int DecimationFactor(int sampleRate) { return std::max(1, sampleRate / 2000); }

struct CoarseTrackMaker::State {
  explicit State(int rate)
      : sampleRate(rate), cic(DecimationFactor(rate)), wide(std::max(1, rate / kWideRate)) {
    track.factor = DecimationFactor(rate);
    track.wideFactor = std::max(1, rate / kWideRate);
  }
  int sampleRate;
  CoarseTrack track;
  Cic cic, wide;
  bool wideKept = true;
};

CoarseTrackMaker::CoarseTrackMaker(int sampleRate) : state_(std::make_unique<State>(sampleRate)) {}
CoarseTrackMaker::~CoarseTrackMaker() = default;

void CoarseTrackMaker::Add(const float* frames, int64_t count) {
  State& s = *state_;
  s.cic.Run(frames, count, s.track.samples);
  if (s.wideKept) {
    s.wide.Run(frames, count, s.track.wide);
    if (int64_t(s.track.wide.size()) > kWideFrames) {
      s.wideKept = false;
      std::vector<float>().swap(s.track.wide);
    }
  }
  s.track.frames += count;
}

CoarseTrack CoarseTrackMaker::Finish(double bandLow, double bandHigh) {
  CoarseTrack track = std::move(state_->track);
  // The level of what the search listens to: the decimated frames before whitening.
  double energy = 0;
  for (float v : track.samples) energy += double(v) * v;
  track.energy = track.samples.empty() ? 0.0 : energy / double(track.samples.size());
  Whiten(track.samples, double(state_->sampleRate) / track.factor, bandLow, bandHigh);
  return track;
}

CoarseTrack MakeCoarseTrack(FrameSource& source, int sampleRate, double bandLow, double bandHigh) {
  CoarseTrackMaker maker(sampleRate);
  std::vector<float> chunk(65536);
  for (;;) {
    const int64_t got = source.Read(chunk.data(), int64_t(chunk.size()));
    if (got <= 0) break;
    maker.Add(chunk.data(), got);
    if (got < int64_t(chunk.size())) break;
  }
  return maker.Finish(bandLow, bandHigh);
}

}  // namespace tavlin::analysis
