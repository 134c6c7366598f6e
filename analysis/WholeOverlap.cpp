// The whole-overlap correlation: one phase-transform correlation of the whole of REF's part
// against the whole of OTHER at a decimated rate, whose clearest peaks are measured at the full
// rate beside the coarse lines. Where one plain correlation of the two files has a clear peak,
// the search then never misses it.
#include <algorithm>
#include <cmath>

#include "SearchStages.h"

namespace tavlin::analysis::search {

std::vector<double> WholeOverlapPeaks(const CoarseTrack& refTrack, const CoarseTrack& otherTrack,
                                      const Range& range, int sampleRate, double bandLow,
                                      double bandHigh) {
  // Longer recordings than the wide tracks hold are left to the coarse search, whose segments
  // cover them in a fraction of a whole transform's time.
  const bool wide = !refTrack.wide.empty() && !otherTrack.wide.empty() &&
                    refTrack.wideFactor == otherTrack.wideFactor;
  if (!wide) return {};
  const std::vector<float>& a = refTrack.wide;
  const std::vector<float>& b = otherTrack.wide;
  const int f = refTrack.wideFactor;
  const int64_t from = range.from / f;
  const int64_t to = std::min<int64_t>(int64_t(a.size()), (range.to + f - 1) / f);
  const int64_t nr = to - from, no = int64_t(b.size());
  if (nr <= 0 || no <= 0) return {};
  const int64_t size = NextPowerOfTwo(nr + no);
  const int64_t bins = size / 2 + 1;
  Transforms fft(size);
  FloatBuffer in = Floats(size);
  ComplexBuffer r = Complexes(bins), o = Complexes(bins);
  std::fill(in.get(), in.get() + size, 0.0f);
  std::copy_n(a.data() + from, nr, in.get());
  fft.Forward(in.get(), r.get());
  std::fill(in.get(), in.get() + size, 0.0f);
  std::copy_n(b.data(), no, in.get());
  fft.Forward(in.get(), o.get());
  // conj(R) × O, each frequency divided by its magnitude within the band.
  const double rate = double(sampleRate) / f, binHz = rate / double(size);
  const auto [lo, hi] = CoarseBand(rate, bandLow, bandHigh);
  for (int64_t k = 0; k < bins; ++k) {
    const double re = double(r.get()[k][0]) * o.get()[k][0] + double(r.get()[k][1]) * o.get()[k][1];
    const double im = double(r.get()[k][0]) * o.get()[k][1] - double(r.get()[k][1]) * o.get()[k][0];
    const double m = std::hypot(re, im), hz = double(k) * binHz;
    const bool keep = hz >= lo && hz <= hi && m > 0;
    o.get()[k][0] = keep ? float(re / m) : 0.0f;
    o.get()[k][1] = keep ? float(im / m) : 0.0f;
  }
  fft.Inverse(o.get(), in.get());
  // The lag l (decimated frames) lies at index l + from, wrapped; each lag scaled by the root of
  // its overlap, as the lag meter scales its curve.
  const int64_t lagLo = FloorDiv(range.lo, f), lagHi = (range.hi + f - 1) / f;
  std::vector<float> z(size_t(lagHi - lagLo + 1), 0.0f);
  for (int64_t l = lagLo; l <= lagHi; ++l) {
    const int64_t overlap = std::min(nr, no - l - from) - std::max<int64_t>(0, -l - from);
    if (overlap <= 0) continue;
    int64_t at = (l + from) % size;
    if (at < 0) at += size;
    z[size_t(l - lagLo)] = in.get()[at] / float(std::sqrt(double(overlap)));
  }
  // The clearest peaks, none within 25 ms of a higher one (its side lobes: a voice's pitch
  // periods, a room's early reflections, which the fine measurement sees around it).
  const int64_t zone = std::max<int64_t>(1, int64_t(0.025 * rate));
  std::vector<double> peaks;
  std::vector<float> rest = z;
  double highest = 0;
  for (int k = 0; k < kWholeOverlapPeaks; ++k) {
    const CurvePeak p = PeakOf(rest, zone);
    if (!(p.peak > 0) || !(p.sigma > 0) || p.peak < kWholeOverlapClear * p.sigma) break;
    // The highest, and those that come near it (each costs a fine measurement).
    if (k == 0) highest = p.peak;
    if (p.peak < kWholeOverlapNear * highest) break;
    const double lag = double(int64_t(p.best) + lagLo) + Interpolated(rest, p.best);
    peaks.push_back(lag * f);
    for (int64_t i = -zone; i <= zone; ++i) {
      const int64_t j = int64_t(p.best) + i;
      if (j >= 0 && j < int64_t(rest.size())) rest[size_t(j)] = 0.0f;
    }
  }
  return peaks;
}

}  // namespace tavlin::analysis::search
