// The coarse search: segments of REF's coarse track against the whole of OTHER's at every lag
// allowed, and the lines (lag against REF time) through the segments' peaks.
#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "SearchStages.h"

namespace tavlin::analysis::search {

namespace {

struct Peak {
  int64_t lag = 0;  // decimated frames
  // Keeps its sign, from which FitLines votes on polarity; peaks are ranked by magnitude alone.
  double value = 0.0;
};

// The highest local maxima of one segment's curve, none within `zone` of a higher one.
class PeakList {
 public:
  PeakList(size_t most, int64_t zone) : most_(most), zone_(zone) {}
  void Offer(int64_t lag, double value) {
    // The list is sorted, so its last entry is the one to beat once it is full; an equal value
    // does not displace it.
    if (peaks_.size() == most_ && std::fabs(value) <= std::fabs(peaks_.back().value)) return;
    for (size_t i = 0; i < peaks_.size(); ++i) {
      if (std::llabs(peaks_[i].lag - lag) > zone_) continue;
      if (std::fabs(peaks_[i].value) >= std::fabs(value)) return;
      peaks_.erase(peaks_.begin() + std::ptrdiff_t(i));
      break;
    }
    Peak p{lag, value};
    // Inserting before the first smaller peak keeps the order, with equal magnitudes in order of
    // arrival. The pop below then drops the smallest.
    auto at = std::find_if(peaks_.begin(), peaks_.end(),
                           [&](const Peak& q) { return std::fabs(q.value) < std::fabs(value); });
    peaks_.insert(at, p);
    if (peaks_.size() > most_) peaks_.pop_back();
  }
  const std::vector<Peak>& Peaks() const { return peaks_; }

 private:
  size_t most_;
  int64_t zone_;
  std::vector<Peak> peaks_;  // highest first (by magnitude)
};

struct Segment {
  int64_t start = 0;  // decimated REF frame
  // Transform of the segment padded with zeros to shape.size, made once in Coarse and only read by
  // the threads.
  ComplexBuffer spectrum;
};

// One segment's curve as the blocks of OTHER give it: its peaks and its spread.
struct SegmentCurve {
  PeakList peaks;
  // Kept as a sum and a count, so that the parts of several threads can be added before FitLines
  // takes the RMS.
  double sumSquares = 0.0;
  int64_t values = 0;
};

// A block of `size` frames holds the whole segment at offsets 0 to size - length, so `step`
// offsets per block come out without wrapping round. With length 1000 and size 2048, step is 1048.
struct CoarseShape {
  int64_t length = 0;  // decimated frames per segment
  int64_t size = 0;    // transform length
  int64_t step = 0;    // lags each block of OTHER gives a segment
};

// Every segment against the blocks of OTHER g = first .. last (those taken by this thread).
void CoarseBlocks(const std::vector<Segment>& segments, const std::vector<float>& other,
                  const CoarseShape& shape, int64_t lo, int64_t hi, int64_t first, int64_t last,
                  int64_t stride, std::vector<SegmentCurve>& curves) {
  Transforms fft(shape.size);
  FloatBuffer in = Floats(shape.size), c = Floats(shape.size);
  const int64_t bins = shape.size / 2 + 1;
  ComplexBuffer o = Complexes(bins), product = Complexes(bins);
  const int64_t n = static_cast<int64_t>(other.size());
  // Threads interleave their blocks: with first = 5 and a stride of 3, the thread starting at 6
  // takes 6, 9, 12 and so on.
  for (int64_t g = first; g <= last; g += stride) {
    const int64_t base = g * shape.step;
    // A block wholly outside OTHER is all zeros. Skipping it also keeps its lags out of `values`,
    // so they do not lower the RMS.
    if (base + shape.size <= 0 || base >= n) continue;
    for (int64_t i = 0; i < shape.size; ++i) {
      const int64_t k = base + i;
      in.get()[i] = k >= 0 && k < n ? other[size_t(k)] : 0.0f;
    }
    fft.Forward(in.get(), o.get());
    for (size_t s = 0; s < segments.size(); ++s) {
      const Segment& seg = segments[s];
      // Lags lo to hi put the segment's start at OTHER frames start + lo to start + hi, and only
      // blocks containing those matter. For start 5000, lags ±2000 and step 1048 these are blocks
      // 2 to 6.
      if (g < FloorDiv(seg.start + lo, shape.step) || g > FloorDiv(seg.start + hi, shape.step))
        continue;
      const fftwf_complex* r = seg.spectrum.get();
      // Multiplying by the conjugate gives correlation instead of convolution. The result goes to
      // its own buffer because `o` is needed again for the next segment.
      for (int64_t b = 0; b < bins; ++b) {  // conj(R) × O
        product.get()[b][0] = r[b][0] * o.get()[b][0] + r[b][1] * o.get()[b][1];
        product.get()[b][1] = r[b][0] * o.get()[b][1] - r[b][1] * o.get()[b][0];
      }
      fft.Inverse(product.get(), c.get());
      const float* v = c.get();
      SegmentCurve& curve = curves[s];
      for (int64_t t = 0; t < shape.step; ++t) {
        // Offset t sets the segment's first frame against OTHER's frame base + t: base 2096, t 100
        // and start 2000 give lag 196. A positive lag means the match lies later in OTHER.
        const int64_t lag = base + t - seg.start;
        if (lag < lo || lag > hi) continue;
        const double a = std::fabs(v[t]);
        curve.sumSquares += a * a;
        ++curve.values;
        // At t = 0 the left neighbour belongs to the previous block, so only the right one is
        // tested. At the last t, v[step] is still an unwrapped value and can serve as neighbour.
        if ((t == 0 || std::fabs(v[t - 1]) <= a) && std::fabs(v[t + 1]) <= a)
          curve.peaks.Offer(lag, v[t]);
      }
    }
  }
}

// Lines through the segments' peaks: through each peak level, and through each pair of peaks
// of two segments when the slope is one a clock could have.
CoarseResult FitLines(const std::vector<Segment>& segments, const std::vector<SegmentCurve>& curves,
                      int64_t length, double middle, int64_t rivalZone) {
  // One peak as a point for the line fit: t is the segment's middle relative to the searched
  // part's middle, and z is the peak's height over its own curve's RMS, which makes loud and quiet
  // segments comparable and cancels any constant scale of the transforms.
  struct Point {
    double t, lag, z;
    int sign;
    size_t segment;
  };
  std::vector<Point> points;
  for (size_t s = 0; s < segments.size(); ++s) {
    if (curves[s].values == 0) continue;
    const double sigma = std::sqrt(curves[s].sumSquares / double(curves[s].values));
    // A curve of zeros has no spread to divide by; written this way the test rejects NaN too.
    if (!(sigma > 0)) continue;
    const double t = double(segments[s].start) + double(length) / 2 - middle;
    for (const Peak& p : curves[s].peaks.Peaks())
      points.push_back({t, double(p.lag), std::fabs(p.value) / sigma, p.value < 0 ? -1 : 1, s});
  }
  CoarseResult result;
  if (points.empty()) {
    result.silent = true;
    return result;
  }
  const double tolerance = 2.5;
  // Sums, over the segments, the strongest peak within the tolerance of the line, so several close
  // peaks of one segment count once. Polarity is the sign of the same sum with signs applied:
  // heights 6 and 5 positive and 4 negative score 15, with polarity 1.
  auto score = [&](double lag, double slope, int& polarity) {
    std::vector<double> best(segments.size(), 0.0);
    std::vector<int> sign(segments.size(), 1);
    for (const Point& p : points) {
      if (std::fabs(p.lag - (lag + slope * p.t)) > tolerance) continue;
      if (p.z > best[p.segment]) best[p.segment] = p.z, sign[p.segment] = p.sign;
    }
    double total = 0, signed_ = 0;
    for (size_t s = 0; s < best.size(); ++s) total += best[s], signed_ += best[s] * sign[s];
    polarity = signed_ < 0 ? -1 : 1;
    return total;
  };
  std::vector<Line> lines;
  for (size_t i = 0; i < points.size(); ++i) {
    Line l{points[i].lag - 0.0 * points[i].t, 0.0, 0.0, 1};
    l.lag = points[i].lag;
    l.score = score(l.lag, 0.0, l.polarity);
    lines.push_back(l);
    for (size_t j = i + 1; j < points.size(); ++j) {
      // Peaks of one segment share the same t, so a slope between them would divide by zero.
      if (points[j].segment == points[i].segment) continue;
      const double slope = (points[j].lag - points[i].lag) / (points[j].t - points[i].t);
      if (std::fabs(slope) > kMaxDriftPpm * 1e-6) continue;
      // The lag is carried back to t = 0. Peaks at lag 100, t -15000 and lag 103, t 15000 give a
      // slope of 1e-4 (100 ppm) and a lag of 101.5.
      Line m{points[i].lag - slope * points[i].t, slope, 0.0, 1};
      m.score = score(m.lag, m.slope, m.polarity);
      lines.push_back(m);
    }
  }
  // Best first; of equal scores the one with less slope.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::fabs(a.slope) < std::fabs(b.slope);
  });
  result.best = lines.front();
  for (const Line& l : lines) {
    if (result.rivals.size() >= 7) break;
    // Lines are told apart by their lag at t = 0 alone, so lines of different slope through nearly
    // the same middle are not rivals. As the list is sorted, each rival is the best-scoring line
    // of its neighbourhood.
    bool distinct = std::fabs(l.lag - result.best.lag) > double(rivalZone);
    for (const Line& r : result.rivals)
      distinct = distinct && std::fabs(l.lag - r.lag) > double(rivalZone);
    if (distinct) result.rivals.push_back(l);
  }
  return result;
}

}  // namespace

// Cuts [from, to) of REF into segments, correlates them with OTHER on several threads, merges the
// curves and fits lines. Both lo and hi are included. The caller must keep [from, to) inside
// `ref`, which is read without a bounds check. An empty range or nothing but zeros in the segments
// returns a silent result.
CoarseResult Coarse(const std::vector<float>& ref, const std::vector<float>& other, int64_t from,
                    int64_t to, int64_t lo, int64_t hi, double rate, int64_t rivalZone,
                    int threads) {
  CoarseResult none;
  none.silent = true;
  if (to <= from || hi < lo || other.empty()) return none;
  CoarseShape shape;
  const int64_t part = to - from;
  shape.length = std::min<int64_t>(part, int64_t(kCoarseSegmentSeconds * rate));
  shape.size = NextPowerOfTwo(2 * shape.length);
  shape.step = shape.size - shape.length;
  // Enough segments to cover the part, rounded up, unless the cap is lower.
  const int64_t count =
      std::min<int64_t>((part + shape.length - 1) / shape.length, kCoarseSegments);
  std::vector<Segment> segments;
  {
    Transforms fft(shape.size);
    FloatBuffer in = Floats(shape.size);
    for (int64_t k = 0; k < count; ++k) {
      Segment s;
      // Spreads the starts so that the first segment begins at `from` and the last ends at `to`. A
      // part of 10000 with length 3000 and four segments starts at 0, 2333, 4666 and 7000,
      // overlapping slightly. A single segment is handled apart because count - 1 would be zero.
      s.start = count == 1 ? from : from + (part - shape.length) * k / (count - 1);
      const float* x = ref.data() + s.start;
      // A silent segment would match nothing at any lag, so it is spared the transforms.
      if (std::all_of(x, x + shape.length, [](float v) { return v == 0.0f; })) continue;
      std::fill(in.get(), in.get() + shape.size, 0.0f);
      std::copy_n(x, shape.length, in.get());
      s.spectrum = Complexes(shape.size / 2 + 1);
      fft.Forward(in.get(), s.spectrum.get());
      segments.push_back(std::move(s));
    }
  }
  if (segments.empty()) return none;
  // The range covers the blocks of all segments together; CoarseBlocks narrows it for each one.
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (const Segment& s : segments) {
    first = std::min(first, FloorDiv(s.start + lo, shape.step));
    last = std::max(last, FloorDiv(s.start + hi, shape.step));
  }
  // Peaks closer than the fine measurement's reach are one for it: side lobes of one peak do
  // not crowd out the others.
  const int64_t zone = std::max<int64_t>(2, rivalZone);
  // No more threads than blocks, and at least one even when `threads` is zero or negative.
  const int workers = int(std::clamp<int64_t>(last - first + 1, 1, std::max(1, threads)));
  // Each thread fills its own set of curves, so no locking is needed until they are merged after
  // the joins.
  std::vector<std::vector<SegmentCurve>> parts(
      size_t(workers),
      std::vector<SegmentCurve>(segments.size(), SegmentCurve{PeakList(8, zone), 0.0, 0}));
  std::vector<std::exception_ptr> failures(static_cast<size_t>(workers));
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    // `w` is copied because the loop changes it; the rest is referenced and outlives the threads,
    // which are joined below.
    pool.emplace_back([&, w] {
      try {
        CoarseBlocks(segments, other, shape, lo, hi, first + w, last, workers, parts[size_t(w)]);
      } catch (...) {
        // An exception leaving a thread's function would end the program, so it is stored and
        // rethrown once all threads have been joined.
        failures[size_t(w)] = std::current_exception();
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  std::vector<SegmentCurve>& curves = parts.front();
  for (size_t w = 1; w < parts.size(); ++w) {
    for (size_t s = 0; s < segments.size(); ++s) {
      curves[s].sumSquares += parts[w][s].sumSquares;
      curves[s].values += parts[w][s].values;
      // Peaks from different threads compete again here, under the same zone and limit as within
      // one thread.
      for (const Peak& p : parts[w][s].peaks.Peaks()) curves[s].peaks.Offer(p.lag, p.value);
    }
  }
  return FitLines(segments, curves, shape.length, double(from + to) / 2, rivalZone);
}

}  // namespace tavlin::analysis::search
