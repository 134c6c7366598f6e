#include "OffsetSearch.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "FftwBuffers.h"

namespace tavlin::analysis {

namespace {

using FloatBuffer = std::unique_ptr<float, FftwFree<float>>;
using ComplexBuffer = std::unique_ptr<fftwf_complex, FftwFree<fftwf_complex>>;

FloatBuffer Floats(int64_t n) {
  FloatBuffer b(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n))));
  if (!b) throw std::bad_alloc();
  return b;
}
ComplexBuffer Complexes(int64_t n) {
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

// --- the coarse track -----------------------------------------------------------------------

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

// The band the coarse search listens to: low enough that the decimator's images stay 25 dB
// down, narrowed to the band asked for where the two meet.
std::pair<double, double> CoarseBand(double rate, double low, double high) {
  double lo = 50.0, hi = 0.3 * rate;
  if (low > 0 || high > 0) {
    const double l = std::max(lo, low), h = high > 0 ? std::min(hi, high) : hi;
    if (h - l > 40.0) lo = l, hi = h;
  }
  return {lo, hi};
}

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

// --- the coarse search ----------------------------------------------------------------------

struct Peak {
  int64_t lag = 0;  // decimated frames
  double value = 0.0;
};

// The highest local maxima of one segment's curve, none within `zone` of a higher one.
class PeakList {
 public:
  PeakList(size_t most, int64_t zone) : most_(most), zone_(zone) {}
  void Offer(int64_t lag, double value) {
    if (peaks_.size() == most_ && std::fabs(value) <= std::fabs(peaks_.back().value)) return;
    for (size_t i = 0; i < peaks_.size(); ++i) {
      if (std::llabs(peaks_[i].lag - lag) > zone_) continue;
      if (std::fabs(peaks_[i].value) >= std::fabs(value)) return;
      peaks_.erase(peaks_.begin() + std::ptrdiff_t(i));
      break;
    }
    Peak p{lag, value};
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
  ComplexBuffer spectrum;
};

// One segment's curve as the blocks of OTHER give it: its peaks and its spread.
struct SegmentCurve {
  PeakList peaks;
  double sumSquares = 0.0;
  int64_t values = 0;
};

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

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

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
  for (int64_t g = first; g <= last; g += stride) {
    const int64_t base = g * shape.step;
    if (base + shape.size <= 0 || base >= n) continue;
    for (int64_t i = 0; i < shape.size; ++i) {
      const int64_t k = base + i;
      in.get()[i] = k >= 0 && k < n ? other[size_t(k)] : 0.0f;
    }
    fft.Forward(in.get(), o.get());
    for (size_t s = 0; s < segments.size(); ++s) {
      const Segment& seg = segments[s];
      if (g < FloorDiv(seg.start + lo, shape.step) || g > FloorDiv(seg.start + hi, shape.step))
        continue;
      const fftwf_complex* r = seg.spectrum.get();
      for (int64_t b = 0; b < bins; ++b) {  // conj(R) × O
        product.get()[b][0] = r[b][0] * o.get()[b][0] + r[b][1] * o.get()[b][1];
        product.get()[b][1] = r[b][0] * o.get()[b][1] - r[b][1] * o.get()[b][0];
      }
      fft.Inverse(product.get(), c.get());
      const float* v = c.get();
      SegmentCurve& curve = curves[s];
      for (int64_t t = 0; t < shape.step; ++t) {
        const int64_t lag = base + t - seg.start;
        if (lag < lo || lag > hi) continue;
        const double a = std::fabs(v[t]);
        curve.sumSquares += a * a;
        ++curve.values;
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
  struct Point {
    double t, lag, z;
    int sign;
    size_t segment;
  };
  std::vector<Point> points;
  for (size_t s = 0; s < segments.size(); ++s) {
    if (curves[s].values == 0) continue;
    const double sigma = std::sqrt(curves[s].sumSquares / double(curves[s].values));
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
      if (points[j].segment == points[i].segment) continue;
      const double slope = (points[j].lag - points[i].lag) / (points[j].t - points[i].t);
      if (std::fabs(slope) > kMaxDriftPpm * 1e-6) continue;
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
    bool distinct = std::fabs(l.lag - result.best.lag) > double(rivalZone);
    for (const Line& r : result.rivals)
      distinct = distinct && std::fabs(l.lag - r.lag) > double(rivalZone);
    if (distinct) result.rivals.push_back(l);
  }
  return result;
}

// REF's decimated frames [from, to) against OTHER at lags lo .. hi (decimated frames).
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
  const int64_t count =
      std::min<int64_t>((part + shape.length - 1) / shape.length, kCoarseSegments);
  std::vector<Segment> segments;
  {
    Transforms fft(shape.size);
    FloatBuffer in = Floats(shape.size);
    for (int64_t k = 0; k < count; ++k) {
      Segment s;
      s.start = count == 1 ? from : from + (part - shape.length) * k / (count - 1);
      const float* x = ref.data() + s.start;
      if (std::all_of(x, x + shape.length, [](float v) { return v == 0.0f; })) continue;
      std::fill(in.get(), in.get() + shape.size, 0.0f);
      std::copy_n(x, shape.length, in.get());
      s.spectrum = Complexes(shape.size / 2 + 1);
      fft.Forward(in.get(), s.spectrum.get());
      segments.push_back(std::move(s));
    }
  }
  if (segments.empty()) return none;
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (const Segment& s : segments) {
    first = std::min(first, FloorDiv(s.start + lo, shape.step));
    last = std::max(last, FloorDiv(s.start + hi, shape.step));
  }
  // Peaks closer than the fine measurement's reach are one for it: side lobes of one peak do
  // not crowd out the others.
  const int64_t zone = std::max<int64_t>(2, rivalZone);
  const int workers = int(std::clamp<int64_t>(last - first + 1, 1, std::max(1, threads)));
  std::vector<std::vector<SegmentCurve>> parts(
      size_t(workers),
      std::vector<SegmentCurve>(segments.size(), SegmentCurve{PeakList(8, zone), 0.0, 0}));
  std::vector<std::exception_ptr> failures(static_cast<size_t>(workers));
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      try {
        CoarseBlocks(segments, other, shape, lo, hi, first + w, last, workers, parts[size_t(w)]);
      } catch (...) {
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
      for (const Peak& p : parts[w][s].peaks.Peaks()) curves[s].peaks.Offer(p.lag, p.value);
    }
  }
  return FitLines(segments, curves, shape.length, double(from + to) / 2, rivalZone);
}

// --- the fine measurement -------------------------------------------------------------------

// Frames of a recording read in order, handed out as windows whose starts never go back;
// zeros before its first frame and after its last.
class WindowReader {
 public:
  explicit WindowReader(FrameSource& source) : source_(source) {}
  void Get(int64_t from, int64_t frames, float* dest) {
    const int64_t first = std::max<int64_t>(from, 0);  // frames before 0 are zeros
    if (first < start_) throw std::logic_error("a window reader cannot go back");
    Drop(first);
    while (!ended_ && start_ + int64_t(buffer_.size()) < from + frames) {
      const int64_t want =
          std::max<int64_t>(from + frames - start_ - int64_t(buffer_.size()), 65536);
      const size_t at = buffer_.size();
      buffer_.resize(at + size_t(want));
      const int64_t got = source_.Read(buffer_.data() + at, want);
      buffer_.resize(at + size_t(std::max<int64_t>(got, 0)));
      if (got < want) ended_ = true;
      Drop(first);  // a start far ahead: frames before it go as they come
    }
    // Zeros before frame 0 and past the end; the frames held, copied whole.
    const int64_t lead = std::clamp<int64_t>(start_ - from, 0, frames);
    const int64_t held =
        std::clamp<int64_t>(start_ + int64_t(buffer_.size()) - from - lead, 0, frames - lead);
    std::fill(dest, dest + lead, 0.0f);
    std::copy_n(buffer_.data() + (from + lead - start_), held, dest + lead);
    std::fill(dest + lead + held, dest + frames, 0.0f);
  }

 private:
  void Drop(int64_t first) {
    const int64_t drop = std::min<int64_t>(first - start_, int64_t(buffer_.size()));
    if (drop <= 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(drop));
    start_ += drop;
  }
  FrameSource& source_;
  std::vector<float> buffer_;  // frames [start_, start_ + size)
  int64_t start_ = 0;
  bool ended_ = false;
};

struct Window {
  int64_t index = 0;
  int64_t at = 0;     // REF frame of the window's first frame
  int64_t shift = 0;  // OTHER is read shifted by this (the coarse lag there)
  std::vector<float> ref, other;
};

struct WindowResult {
  double centre = 0.0;  // REF frame
  int64_t shift = 0;
  LagResult lag;  // relative to shift
  LagCurve curve;
};

// Runs the windows through meters in `threads` threads; the reader fills them in order.
class FinePool {
 public:
  FinePool(const LagOptions& options, int threads, size_t count)
      : options_(options), results_(count) {
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  ~FinePool() { Stop(); }
  FinePool(const FinePool&) = delete;
  FinePool& operator=(const FinePool&) = delete;

  void Add(Window w) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < 2 * workers_.size() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back(std::move(w));
    changed_.notify_all();
  }
  // Waits for every window; answers the results and each worker's sum of the windows' spectra.
  std::vector<WindowResult>& Finish(std::vector<std::unique_ptr<LagMeter>>& sums) {
    Stop();
    if (failure_) std::rethrow_exception(failure_);
    sums = std::move(sums_);
    return results_;
  }

 private:
  void Work() {
    try {
      LagMeter meter(options_, 1);
      auto sum = std::make_unique<LagMeter>(options_, 1);
      for (;;) {
        Window w;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return !queue_.empty() || stop_ || failure_; });
          if (failure_ || queue_.empty()) break;
          w = std::move(queue_.front());
          queue_.pop_front();
          changed_.notify_all();
        }
        meter.Clear();
        const int64_t hop = meter.Hop();
        const int64_t frames = int64_t(w.ref.size()) - 2 * meter.MaxLag();
        for (int64_t t = 0; t < frames; t += hop) {
          const float* other = w.other.data() + t;
          meter.Add(w.ref.data() + t, std::span<const float* const>(&other, 1));
        }
        WindowResult& r = results_[size_t(w.index)];
        r.centre = double(w.at) + double(frames) / 2;
        r.shift = w.shift;
        r.lag = meter.Finish(0, frames, frames, &r.curve);
        sum->Merge(meter);
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      sums_.push_back(std::move(sum));
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      changed_.notify_all();
    }
  }
  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  LagOptions options_;
  std::vector<WindowResult> results_;
  std::vector<std::unique_ptr<LagMeter>> sums_;
  std::deque<Window> queue_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::exception_ptr failure_;
};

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

// The peak, its rival more than `zone` away and the spread of a curve (values by lag).
struct CurvePeak {
  size_t best = 0, second = 0;
  double peak = 0, rival = 0, sigma = 0;
};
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

std::string Samples(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(std::llround(v)));
  return text;
}

}  // namespace

int DecimationFactor(int sampleRate) { return std::max(1, sampleRate / 2000); }

CoarseTrack MakeCoarseTrack(FrameSource& source, int sampleRate, double bandLow, double bandHigh) {
  CoarseTrack track;
  track.factor = DecimationFactor(sampleRate);
  Cic cic(track.factor);
  std::vector<float> chunk(65536);
  for (;;) {
    const int64_t got = source.Read(chunk.data(), int64_t(chunk.size()));
    if (got <= 0) break;
    cic.Run(chunk.data(), got, track.samples);
    track.frames += got;
    if (got < int64_t(chunk.size())) break;
  }
  // The level of what the search listens to: the decimated frames before whitening.
  double energy = 0;
  for (float v : track.samples) energy += double(v) * v;
  track.energy = track.samples.empty() ? 0.0 : energy / double(track.samples.size());
  Whiten(track.samples, double(sampleRate) / track.factor, bandLow, bandHigh);
  return track;
}

namespace {

struct Range {
  int64_t from = 0, to = 0;  // REF frames measured
  int64_t lo = 0, hi = 0;    // lags allowed
};

// The REF frames measured and the lags at which they overlap OTHER by at least a quarter of
// the shorter of the two (fewer frames say too little), within the range asked for.
Range RangeOf(const SearchOptions& o, int64_t refFrames, int64_t otherFrames) {
  Range r;
  r.from = std::clamp<int64_t>(o.refStart, 0, refFrames);
  r.to = o.refFrames < 0 ? refFrames : std::min(refFrames, r.from + o.refFrames);
  const int64_t least = std::max<int64_t>(1, std::min(r.to - r.from, otherFrames) / 4);
  r.lo = least - r.to;
  r.hi = otherFrames - r.from - least;
  if (o.maxLag >= 0) {
    r.lo = std::max(r.lo, -o.maxLag);
    r.hi = std::min(r.hi, o.maxLag);
  }
  return r;
}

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

double Interpolated(const std::vector<float>& z, size_t best) {
  if (best == 0 || best + 1 >= z.size()) return 0.0;
  const double a = std::fabs(z[best - 1]), b = std::fabs(z[best]), c = std::fabs(z[best + 1]);
  const double curvature = a - 2 * b + c;
  return curvature < 0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
}

std::string Ms(double samples, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", samples * 1000.0 / rate);
  return text;
}

// How REF repeats itself: the highest normalised self-correlation of its coarse track at a
// distance of 2 ms to 10 s (in its first 30 s measured), and that distance in full-rate frames.
struct Repetition {
  double similarity = 0.0;
  int64_t period = 0;
};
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

// What the verdict is decided from, beside the answer's own numbers.
struct Facts {
  Track track;
  int64_t rival = 0;  // the lag of the strongest rival
  bool coarseRival = false;
  Repetition repetition;
  int64_t splitLag = 0;  // another line that holds its own part of the windows, or lag
  int64_t maxLag = -1;
  int rate = 48000;
  int64_t overlap = 0;  // frames where REF and OTHER meet at the answer's lag
};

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
    if (f.splitLag != r.lag) {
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
  const Track& track = f.track;
  if (track.fitted && track.windows > 0 &&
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

}  // namespace

namespace {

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

FinePlan PlanOf(const Range& range, const SearchOptions& o, int factor, int64_t otherFrames) {
  FinePlan plan;
  plan.range = range;
  plan.half = std::max<int64_t>(o.sampleRate / 100, 4 * factor + 16);
  plan.options.maxLag = plan.half;
  plan.options.sampleRate = o.sampleRate;
  plan.options.bandLow = o.bandLow;
  plan.options.bandHigh = o.bandHigh;
  plan.otherFrames = otherFrames;
  plan.threads = std::max(1, o.threads);
  const int64_t hop = LagMeter(plan.options, 1).Hop();
  const int64_t part = range.to - range.from;
  const int64_t count =
      std::max<int64_t>(1, std::llround(double(part) / (kFineWindowSeconds * o.sampleRate)));
  plan.window = ((part + count - 1) / count + hop - 1) / hop * hop;
  return plan;
}

// One fine measurement along a line of lags (full-rate frames: lag = at + slope × REF frame).
struct Fine {
  std::vector<WindowResult> windows;
  std::vector<std::unique_ptr<LagMeter>> sums;
  bool sameShift = true;
  int64_t firstShift = 0;
  int64_t frames = 0;  // REF frames in the windows
};

Fine RunFine(Recording& ref, Recording& other, const FinePlan& plan, double at, double slope) {
  const int64_t window = plan.window, half = plan.half;
  std::vector<Window> planned;
  // Long recordings are measured in kMostWindows windows spread evenly along them: as many as a
  // line needs, and far more frames than a lag does.
  const int64_t count = (plan.range.to - plan.range.from + window - 1) / window;
  const int64_t every = std::max<int64_t>(1, (count + kMostWindows - 1) / kMostWindows);
  for (int64_t start = plan.range.from; start < plan.range.to; start += window * every) {
    Window w;
    w.at = start;
    w.shift = std::llround(at + slope * (double(start) + double(window) / 2));
    const int64_t inOther = std::min(start + w.shift + window, plan.otherFrames) -
                            std::max(start + w.shift, int64_t{0});
    // A window that OTHER hardly reaches says little (a quarter of what it could hold at most).
    const int64_t most = std::min({window, plan.otherFrames, plan.range.to - start});
    if (inOther < std::max<int64_t>(1, most / 4)) continue;
    w.index = int64_t(planned.size());
    planned.push_back(std::move(w));
  }
  Fine fine;
  if (planned.empty()) return fine;
  fine.firstShift = planned.front().shift;
  fine.frames = window * int64_t(planned.size());
  for (const Window& w : planned) fine.sameShift = fine.sameShift && w.shift == fine.firstShift;
  std::unique_ptr<FrameSource> refSource = ref.Open(), otherSource = other.Open();
  WindowReader refReader(*refSource), otherReader(*otherSource);
  FinePool pool(plan.options, plan.threads, planned.size());
  for (Window& w : planned) {
    w.ref.resize(size_t(window + 2 * half));
    w.other.resize(size_t(window + 2 * half));
    // The two recordings are decoded side by side.
    std::exception_ptr failure;
    std::thread refThread([&] {
      try {
        refReader.Get(w.at - half, window + 2 * half, w.ref.data());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    otherReader.Get(w.at + w.shift - half, window + 2 * half, w.other.data());
    refThread.join();
    if (failure) std::rethrow_exception(failure);
    for (int64_t i = 0; i < window + 2 * half; ++i) {  // only the frames measured
      const int64_t frame = w.at - half + i;
      if (frame < plan.range.from || frame >= plan.range.to) w.ref[size_t(i)] = 0.0f;
    }
    pool.Add(std::move(w));
  }
  fine.windows = std::move(pool.Finish(fine.sums));
  return fine;
}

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
  Track track;
};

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

Measured Evaluate(const Fine& fine, const FinePlan& plan, int rate) {
  Measured m = EvaluateCurve(fine, plan, rate);
  const int64_t zone = std::max<int64_t>(1, (rate + 999) / 1000);
  m.atEdge = !m.silent && (int64_t(m.peak.best) <= zone ||
                           int64_t(m.peak.best) >= int64_t(m.curve.values.size()) - 1 - zone);
  return m;
}

// A fine peak's weight against other lines': its height times the share of REF's part that
// overlaps OTHER at its lag. A short overlap that matches well (a loop against a later turn of
// itself) has fewer frames behind it than the whole.
double Weight(const Measured& m, const FinePlan& plan) {
  const double lag = m.atStart;
  const double from = std::max(double(plan.range.from), -lag);
  const double to = std::min(double(plan.range.to), double(plan.otherFrames) - lag);
  const double part = double(plan.range.to - plan.range.from);
  return m.peak.peak * std::sqrt(std::clamp((to - from) / part, 0.0, 1.0));
}

OffsetResult Silent(const SearchOptions& options) {
  OffsetResult result;
  result.silent = true;
  Facts facts;
  facts.maxLag = options.maxLag;
  facts.rate = options.sampleRate;
  result.reason = Verdict(result, facts);
  return result;
}

// The rivals' candidates: near ones from the chosen curve, far ones from the other lines.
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

// The answer from the chosen fine measurement and its rivals (the other lines measured, and
// the coarse lines not measured).
OffsetResult Conclude(const std::vector<Measured>& measured, size_t chosen,
                      const std::vector<const Line*>& lines, const CoarseResult& coarse,
                      const FinePlan& plan, const SearchOptions& options, int factor,
                      double middleC, const Repetition& repetition) {
  const Measured& m = measured[chosen];
  const int rate = options.sampleRate;
  OffsetResult result;
  result.unconfirmed = m.atEdge;
  const double first = double(plan.range.from), last = double(plan.range.to - 1);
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

  // Rivals: the other lines measured at full rate, then the coarse lines that were not.
  std::vector<Candidate> far;
  double confidence = m.confidence;
  int64_t rival = m.peak.second != m.peak.best
                      ? result.lag + int64_t(m.peak.second) - int64_t(m.peak.best)
                      : result.lag;
  bool coarseRival = false;
  for (size_t i = 0; i < measured.size(); ++i) {
    if (i == chosen || measured[i].silent) continue;
    const double lag = measured[i].atStart + measured[i].slope * middle;
    // Another line that led to the same lag found it twice: no rival.
    if (std::fabs(lag - (m.atStart + m.slope * middle)) <= double(rate) / 1000) continue;
    const double strength = Weight(measured[i], plan) / Weight(m, plan);
    far.push_back({std::llround(lag), lag, strength});
    if (1.0 - strength < confidence) {
      confidence = 1.0 - strength, rival = std::llround(lag), coarseRival = true;
    }
  }
  for (const Line& l : coarse.rivals) {
    if (std::find(lines.begin(), lines.end(), &l) != lines.end()) continue;
    const double lag = factor * (l.lag + l.slope * (middle / factor - middleC));
    const double strength = std::min(1.0, l.score / coarse.best.score);
    far.push_back({std::llround(lag), lag, strength});
    if (1.0 - strength < confidence)
      confidence = 1.0 - strength, rival = std::llround(lag), coarseRival = true;
  }
  const int64_t zone = std::max<int64_t>(1, (rate + 999) / 1000);
  result.candidates = CandidatesOf(m, result.lag, plan.half, zone, far);
  result.confidence = std::max(0.0, confidence);
  result.period = std::llabs(rival - result.lag);
  if (options.maxLag >= 0 && std::llabs(result.lag) >= options.maxLag) {
    result.lag = std::clamp(result.lag, -options.maxLag, options.maxLag);
    result.atRangeEnd = true;
  }
  Facts facts;
  facts.track = m.track;
  facts.rival = rival;
  facts.coarseRival = coarseRival;
  facts.repetition = repetition;
  facts.maxLag = options.maxLag;
  facts.rate = rate;
  facts.splitLag = result.lag;
  facts.overlap = std::max<int64_t>(0, std::min(plan.range.to, plan.otherFrames - result.lag) -
                                           std::max(plan.range.from, -result.lag));
  // A rival line that holds a good part of the windows on its own: the lag jumps.
  for (size_t i = 0; i < measured.size(); ++i) {
    if (i == chosen || measured[i].silent || m.track.windows < 4) continue;
    const std::vector<double>& a = m.track.reliableAt;
    const std::vector<double>& b = measured[i].track.reliableAt;
    size_t shared = 0;
    for (double t : b) shared += std::binary_search(a.begin(), a.end(), t) ? 1 : 0;
    if (b.size() * 4 >= a.size() && shared * 4 < std::min(a.size(), b.size())) {
      facts.splitLag = std::llround(measured[i].atStart + measured[i].slope * middle);
    }
  }
  result.reason = Verdict(result, facts);
  result.reliable = result.reason.empty();
  if (!result.reliable && !result.atRangeEnd && options.maxLag >= 0) {
    result.reason += "; or the offset lies beyond the lags searched (" +
                     Samples(double(options.maxLag)) +
                     " samples each way): try a larger --max-lag, or none";
  }
  return result;
}

}  // namespace

namespace {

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
  std::vector<Measured> measured;
  for (const Line* l : lines) {
    // A peak at the edge of the lags looked at lies beyond them, or is the flank of one that
    // does: looked at again around it, twice at most.
    double at = lineAt(*l);
    Measured m = Evaluate(RunFine(ref, other, plan, at, l->slope), plan, rate);
    for (int again = 0; again < 2 && !m.silent && m.atEdge; ++again) {
      at += double(int64_t(m.peak.best) - plan.half);
      m = Evaluate(RunFine(ref, other, plan, at, l->slope), plan, rate);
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
  return Conclude(measured, chosen, lines, coarse, plan, options, factor, middleC, repetition);
}

}  // namespace tavlin::analysis
