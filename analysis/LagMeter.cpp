#include "LagMeter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "FftwBuffers.h"

namespace tavlin::analysis {

namespace {

// Frames where REF frame n meets OTHER frame n + lag, both inside their recordings.
int64_t Overlap(int64_t lag, int64_t refFrames, int64_t otherFrames) {
  const int64_t from = std::max<int64_t>(0, -lag);
  const int64_t to = std::min(refFrames, otherFrames - lag);
  return std::max<int64_t>(0, to - from);
}

bool AnyNonZero(const float* data, int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    if (data[i] != 0.0f) return true;
  }
  return false;
}

}  // namespace

std::mutex& FftwPlanner() {
  static std::mutex planner;
  return planner;
}

// The forward transforms run in single precision (the recordings are float); the sums and the
// one inverse transform in double, so that hours of windows add up without loss.
struct LagMeter::Fft {
  explicit Fft(int64_t size)
      : n(size),
        input(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(size)))),
        ref(static_cast<fftwf_complex*>(
            fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(size / 2 + 1)))),
        other(static_cast<fftwf_complex*>(
            fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(size / 2 + 1)))) {
    if (!input || !ref || !other) throw std::bad_alloc();
    // FFTW_ESTIMATE: planning by measurement would take seconds at these lengths.
    const std::lock_guard<std::mutex> lock(FftwPlanner());
    forward = fftwf_plan_dft_r2c_1d(static_cast<int>(size), input.get(), ref.get(),
                                    FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (forward == nullptr) throw std::runtime_error("FFTW could not plan a transform");
  }
  ~Fft() {
    const std::lock_guard<std::mutex> lock(FftwPlanner());
    fftwf_destroy_plan(forward);
  }

  // Transforms `frames` frames of `data`, zero-padded to n, into `out`.
  void Forward(const float* data, int64_t frames, fftwf_complex* out) {
    std::memcpy(input.get(), data, sizeof(float) * static_cast<size_t>(frames));
    std::memset(input.get() + frames, 0, sizeof(float) * static_cast<size_t>(n - frames));
    fftwf_execute_dft_r2c(forward, input.get(), out);
  }

  int64_t n;
  std::unique_ptr<float, FftwFree<float>> input;
  std::unique_ptr<fftwf_complex, FftwFree<fftwf_complex>> ref;
  std::unique_ptr<fftwf_complex, FftwFree<fftwf_complex>> other;
  fftwf_plan forward = nullptr;
};

LagMeter::LagMeter(const LagOptions& options, int others)
    : maxLag_(options.maxLag), others_(others), options_(options) {
  if (options.maxLag < 0) throw std::invalid_argument("maximum lag is negative");
  if (others < 1) throw std::invalid_argument("no recording to measure against the reference");
  // Hops of at least six times the largest lag L (three times the 2L + 1 lags searched, and at
  // least 4096 frames) keep three quarters of every transform of H + 2L frames useful; a known
  // short REF needs no more than its own length.
  int64_t wanted = std::max<int64_t>(6 * maxLag_, 4096);
  if (options.expectedFrames > 0)
    wanted = std::min(wanted, std::max<int64_t>(options.expectedFrames, 1024));
  size_ = NextPowerOfTwo(wanted + 2 * maxLag_);
  hop_ = size_ - 2 * maxLag_;
  if (size_ > (int64_t{1} << 30)) throw std::invalid_argument("lag range too large to measure");
  fft_ = std::make_unique<Fft>(size_);
  const size_t bins = static_cast<size_t>(size_ / 2 + 1);
  sumRe_.assign(bins * static_cast<size_t>(others), 0.0);
  sumIm_.assign(bins * static_cast<size_t>(others), 0.0);
  otherSounds_.assign(static_cast<size_t>(others), 0);
}

LagMeter::~LagMeter() = default;

void LagMeter::Add(const float* refWindow, std::span<const float* const> otherWindows) {
  Add(refWindow, otherWindows, 0.0);
}

void LagMeter::Add(const float* refWindow, std::span<const float* const> otherWindows,
                   double advance) {
  if (otherWindows.size() != static_cast<size_t>(others_)) {
    throw std::invalid_argument("window count differs from the number of recordings");
  }
  const float* refHop = refWindow + maxLag_;
  if (!refSounds_) refSounds_ = AnyNonZero(refHop, hop_);
  fft_->Forward(refHop, hop_, fft_->ref.get());
  const size_t bins = static_cast<size_t>(size_ / 2 + 1);
  const fftwf_complex* r = fft_->ref.get();
  const fftwf_complex* o = fft_->other.get();
  for (int k = 0; k < others_; ++k) {
    const float* window = otherWindows[static_cast<size_t>(k)];
    if (!otherSounds_[static_cast<size_t>(k)]) {
      otherSounds_[static_cast<size_t>(k)] = AnyNonZero(window + maxLag_, hop_);
    }
    fft_->Forward(window, Window(), fft_->other.get());
    double* re = sumRe_.data() + bins * static_cast<size_t>(k);
    double* im = sumIm_.data() + bins * static_cast<size_t>(k);
    // conj(R) × O: the transform of sum over n of ref[n] × other[n + lag].
    if (advance == 0.0) {
      for (size_t b = 0; b < bins; ++b) {
        re[b] += double(r[b][0]) * o[b][0] + double(r[b][1]) * o[b][1];
        im[b] += double(r[b][0]) * o[b][1] - double(r[b][1]) * o[b][0];
      }
      continue;
    }
    // × e^(iωa): OTHER advanced by a, its correlation peak a samples earlier.
    const double theta = 2.0 * M_PI * advance / double(size_);
    const double stepRe = std::cos(theta), stepIm = std::sin(theta);
    double rotRe = 1.0, rotIm = 0.0;
    for (size_t b = 0; b < bins; ++b) {
      const double cRe = double(r[b][0]) * o[b][0] + double(r[b][1]) * o[b][1];
      const double cIm = double(r[b][0]) * o[b][1] - double(r[b][1]) * o[b][0];
      re[b] += cRe * rotRe - cIm * rotIm;
      im[b] += cRe * rotIm + cIm * rotRe;
      const double next = rotRe * stepRe - rotIm * stepIm;
      rotIm = rotRe * stepIm + rotIm * stepRe;
      rotRe = next;
    }
  }
}

void LagMeter::Clear() {
  std::fill(sumRe_.begin(), sumRe_.end(), 0.0);
  std::fill(sumIm_.begin(), sumIm_.end(), 0.0);
  std::fill(otherSounds_.begin(), otherSounds_.end(), 0);
  refSounds_ = false;
}

void LagMeter::Merge(const LagMeter& other) {
  if (other.size_ != size_ || other.others_ != others_) {
    throw std::invalid_argument("merging meters of different shapes");
  }
  for (size_t i = 0; i < sumRe_.size(); ++i) {
    sumRe_[i] += other.sumRe_[i];
    sumIm_[i] += other.sumIm_[i];
  }
  refSounds_ = refSounds_ || other.refSounds_;
  for (size_t k = 0; k < otherSounds_.size(); ++k) {
    otherSounds_[k] = static_cast<char>(otherSounds_[k] || other.otherSounds_[k]);
  }
}

namespace {

// The summed cross-spectrum weighted and transformed back: the correlation (lag j at index
// j + L, as the windows are laid out) and the height its peak would have if every frequency's
// phase agreed at one lag. False when nothing in the band has any energy.
struct Correlation {
  double* values = nullptr;  // fftw_alloc_real, size frames
  double aligned = 0.0;
  Correlation() = default;
  Correlation(const Correlation&) = delete;
  Correlation& operator=(const Correlation&) = delete;
  ~Correlation() { fftw_free(values); }
};
bool Weighted(const double* re, const double* im, size_t bins, int64_t size,
              const LagOptions& options, Correlation& out) {
  double* spectrum = reinterpret_cast<double*>(fftw_alloc_complex(bins));
  struct Release {
    double* a;
    ~Release() { fftw_free(a); }
  } release{spectrum};
  out.values = fftw_alloc_real(static_cast<size_t>(size));
  if (spectrum == nullptr || out.values == nullptr) throw std::bad_alloc();
  const double binHz = double(options.sampleRate) / double(size);
  const size_t firstBin = static_cast<size_t>(std::ceil(options.bandLow / binHz));
  const size_t lastBin = options.bandHigh > 0
                             ? std::min(bins - 1, static_cast<size_t>(options.bandHigh / binHz))
                             : bins - 1;
  double largest = 0.0;
  for (size_t b = firstBin; b <= lastBin && b < bins; ++b)
    largest = std::max(largest, std::hypot(re[b], im[b]));
  if (!(largest > 0.0)) return false;
  double aligned = 0.0;
  for (size_t b = 0; b < bins; ++b) {
    if (b < firstBin || b > lastBin) {
      spectrum[2 * b] = spectrum[2 * b + 1] = 0.0;
      continue;
    }
    double weight = 1.0 / largest;
    if (options.weighting == Weighting::Phase) {
      const double magnitude = std::max(std::hypot(re[b], im[b]), options.floor * largest);
      weight = 1.0 / std::pow(magnitude, options.exponent);
    }
    spectrum[2 * b] = re[b] * weight;
    spectrum[2 * b + 1] = im[b] * weight;
    // The inverse transform sums every bin twice (its mirror image) but the first and last.
    const double m = std::hypot(re[b], im[b]) * weight;
    aligned += (b == 0 || b + 1 == bins) ? m : 2 * m;
  }
  out.aligned = aligned;
  const std::lock_guard<std::mutex> lock(FftwPlanner());
  fftw_plan inverse =
      fftw_plan_dft_c2r_1d(static_cast<int>(size), reinterpret_cast<fftw_complex*>(spectrum),
                           out.values, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  if (inverse == nullptr) throw std::runtime_error("FFTW could not plan a transform");
  fftw_execute(inverse);
  fftw_destroy_plan(inverse);
  return true;
}

// Scaling: a correlation sums one product per overlapping frame, so for unrelated material its
// spread grows as the square root of the overlap. Dividing by that root gives every lag the
// same spread, and lags with less than a quarter of the largest overlap are left out (too few
// frames to say anything): they stay 0 and are not in `spread`.
struct Scaled {
  std::vector<double> z;       // lags -maxLag .. maxLag
  std::vector<double> spread;  // |z| of the lags kept
};
Scaled ScaledCurve(const double* correlation, int64_t maxLag, int64_t refFrames,
                   int64_t otherFrames, double leastShare) {
  const int64_t lags = 2 * maxLag + 1;
  Scaled s;
  s.z.assign(static_cast<size_t>(lags), 0.0);
  int64_t most = 0;
  for (int64_t j = -maxLag; j <= maxLag; ++j)
    most = std::max(most, Overlap(j, refFrames, otherFrames));
  const int64_t least = leastShare == 0.25
                            ? std::max<int64_t>(1, most / 4)
                            : std::max<int64_t>(1, int64_t(leastShare * double(most)));
  s.spread.reserve(static_cast<size_t>(lags));
  for (int64_t j = -maxLag; j <= maxLag; ++j) {
    const int64_t overlap = Overlap(j, refFrames, otherFrames);
    if (overlap < least) continue;
    const double v = correlation[j + maxLag] / std::sqrt(double(overlap));
    s.z[static_cast<size_t>(j + maxLag)] = v;
    s.spread.push_back(std::fabs(v));
  }
  return s;
}

// The highest peak of z, the highest other local maximum more than `zone` away (an answer there
// would be an error of more than a millisecond) and the curve's robust spread.
struct Peaks {
  size_t best = 0, second = 0;
  double peak = 0.0, secondValue = 0.0, sigma = 0.0;
};
Peaks PeaksOf(const std::vector<double>& z, std::vector<double>& spread, int64_t zone) {
  Peaks p;
  for (size_t i = 0; i < z.size(); ++i) {
    if (std::fabs(z[i]) > std::fabs(z[p.best])) p.best = i;
  }
  p.peak = std::fabs(z[p.best]);
  p.second = p.best;
  for (size_t i = 0; i < z.size(); ++i) {
    const int64_t distance = std::llabs(static_cast<int64_t>(i) - static_cast<int64_t>(p.best));
    if (distance <= zone) continue;
    const double v = std::fabs(z[i]);
    if (v <= p.secondValue) continue;
    const bool leftOk = i == 0 || std::fabs(z[i - 1]) <= v;
    const bool rightOk = i + 1 == z.size() || std::fabs(z[i + 1]) <= v;
    if (leftOk && rightOk) {
      p.secondValue = v;
      p.second = i;
    }
  }
  // Robust spread: the median of |z| is 0.6745 standard deviations for Gaussian noise.
  const auto middle = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
  std::nth_element(spread.begin(), middle, spread.end());
  p.sigma = *middle / 0.6745;
  return p;
}

}  // namespace

LagResult LagMeter::Finish(int other, int64_t refFrames, int64_t otherFrames,
                           LagCurve* curve) const {
  if (other < 0 || other >= others_) throw std::out_of_range("no such recording");
  LagResult result;
  if (curve != nullptr) {
    curve->firstLag = -maxLag_;
    curve->values.assign(static_cast<size_t>(2 * maxLag_ + 1), 0.0f);
  }
  result.silent = true;
  if (!refSounds_ || !otherSounds_[static_cast<size_t>(other)]) return result;
  const size_t bins = static_cast<size_t>(size_ / 2 + 1);
  Correlation correlation;
  if (!Weighted(sumRe_.data() + bins * static_cast<size_t>(other),
                sumIm_.data() + bins * static_cast<size_t>(other), bins, size_, options_,
                correlation))
    return result;
  Scaled scaled =
      ScaledCurve(correlation.values, maxLag_, refFrames, otherFrames, options_.leastOverlap);
  if (scaled.spread.empty()) return result;
  result.silent = false;
  const std::vector<double>& z = scaled.z;
  const int64_t zone = std::max<int64_t>(1, (options_.sampleRate + 999) / 1000);
  const Peaks p = PeaksOf(z, scaled.spread, zone);

  result.lag = static_cast<int64_t>(p.best) - maxLag_;
  result.fraction = double(result.lag);
  if (p.best > 0 && p.best + 1 < z.size()) {
    // The parabola through the peak and its neighbours puts the lag between samples.
    const double a = std::fabs(z[p.best - 1]), b = p.peak, c = std::fabs(z[p.best + 1]);
    const double curvature = a - 2 * b + c;
    if (curvature < 0) result.fraction += std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
  }
  result.polarity = z[p.best] < 0 ? -1 : 1;
  result.peak = p.peak;
  result.second = p.secondValue;
  result.secondLag = static_cast<int64_t>(p.second) - maxLag_;
  result.confidence = p.peak > 0 ? 1.0 - p.secondValue / p.peak : 0.0;
  result.peakToNoise = p.sigma > 0 ? p.peak / p.sigma : 0.0;
  result.coherence =
      correlation.aligned > 0 ? std::fabs(correlation.values[p.best]) / correlation.aligned : 0.0;
  // A peak on the last lag searched may be the slope of a higher one beyond the range.
  result.atRangeEnd = maxLag_ > 0 && std::llabs(result.lag) == maxLag_;
  result.reliable = p.peak > 0 && result.confidence >= kMinConfidence &&
                    result.peakToNoise >= kMinPeakToNoise &&
                    (result.coherence >= kMinCoherence || result.confidence >= kSureConfidence) &&
                    !result.atRangeEnd;
  if (curve != nullptr) {
    for (size_t i = 0; i < z.size(); ++i) curve->values[i] = static_cast<float>(z[i]);
  }
  return result;
}

// --- feeding ---------------------------------------------------------------------------------

namespace {

// Fills each stream's `dest` with up to `frames` frames and says how many each got; a stream
// that has ended gets 0 from then on.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual void Read(std::span<float* const> dest, int64_t frames, std::span<int64_t> got) = 0;
};

class SeparateReader : public ChunkReader {
 public:
  explicit SeparateReader(std::vector<FrameSource*> sources)
      : sources_(std::move(sources)), ended_(sources_.size(), 0) {}
  // Large chunks of the recordings are read side by side, one thread each beside this one:
  // decoding is as much of the work as the transforms. (Small ones, of a short lag range, are
  // not worth a thread.)
  void Read(std::span<float* const> dest, int64_t frames, std::span<int64_t> got) override {
    std::vector<std::exception_ptr> failures(sources_.size());
    auto one = [&](size_t s) {
      try {
        got[s] = 0;
        while (!ended_[s] && got[s] < frames) {
          const int64_t n = sources_[s]->Read(dest[s] + got[s], frames - got[s]);
          if (n <= 0) ended_[s] = 1;
          got[s] += std::max<int64_t>(n, 0);
        }
      } catch (...) {
        failures[s] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    const bool apart = frames >= 32768;
    for (size_t s = 1; s < sources_.size(); ++s) {
      if (apart) {
        threads.emplace_back(one, s);
      } else {
        one(s);
      }
    }
    one(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& f : failures) {
      if (f) std::rethrow_exception(f);
    }
  }

 private:
  std::vector<FrameSource*> sources_;
  std::vector<char> ended_;
};

class PlanarReader : public ChunkReader {
 public:
  explicit PlanarReader(PlanarSource& source) : source_(source) {}
  void Read(std::span<float* const> dest, int64_t frames, std::span<int64_t> got) override {
    int64_t done = 0;
    std::vector<float*> at(dest.size());
    while (!ended_ && done < frames) {
      for (size_t s = 0; s < dest.size(); ++s) at[s] = dest[s] + done;
      const int64_t n = source_.Read(at, frames - done);
      if (n <= 0) ended_ = true;
      done += std::max<int64_t>(n, 0);
    }
    std::fill(got.begin(), got.end(), done);
  }

 private:
  PlanarSource& source_;
  bool ended_ = false;
};

// Reading runs one chunk ahead in a thread of its own, so that decoding the files and the
// transforms overlap. The chunks come in a fixed order of sizes: the first fills a window past
// its lead, every later one is a hop.
class ReadAhead {
 public:
  ReadAhead(ChunkReader& reader, size_t streams, int64_t first, int64_t hop)
      : reader_(reader), streams_(streams), first_(first), hop_(hop) {
    for (Chunk& c : chunks_) {
      c.data.assign(streams, std::vector<float>(static_cast<size_t>(std::max(first, hop))));
      c.got.assign(streams, 0);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~ReadAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk's streams and counts, valid until the next call. Rethrows a read error.
  const std::vector<std::vector<float>>& Next(std::vector<int64_t>& got) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_) {  // the chunk handed out last time is free again
      taken_ = false;
      ++consumed_;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return produced_ > consumed_ || failure_; });
    if (produced_ == consumed_ && failure_) std::rethrow_exception(failure_);
    Chunk& c = chunks_[consumed_ % kDepth];
    taken_ = true;
    got = c.got;
    return c.data;
  }

 private:
  static constexpr size_t kDepth = 2;
  struct Chunk {
    std::vector<std::vector<float>> data;
    std::vector<int64_t> got;
  };

  void Run() {
    try {
      std::vector<float*> dest(streams_);
      for (uint64_t n = 0;; ++n) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          // Chunks filled and not yet given back include the one the consumer holds.
          changed_.wait(lock, [&] { return stop_ || produced_ - consumed_ < kDepth; });
          if (stop_) return;
        }
        Chunk& c = chunks_[n % kDepth];
        for (size_t s = 0; s < streams_; ++s) dest[s] = c.data[s].data();
        reader_.Read(dest, n == 0 ? first_ : hop_, c.got);
        bool all = true;
        for (int64_t g : c.got) all = all && g == 0;
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          ++produced_;
        }
        changed_.notify_all();
        if (all) return;  // every stream has ended: the consumer sees empty chunks from here
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      changed_.notify_all();
    }
  }

  ChunkReader& reader_;
  size_t streams_;
  int64_t first_;
  int64_t hop_;
  Chunk chunks_[kDepth];
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  bool taken_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Windows handed to worker threads in turn (window n to worker n mod count), each adding into a
// meter of its own; Finish merges them into the caller's meter in worker order.
class Workers {
 public:
  Workers(const LagMeter& main, int count, size_t streams) {
    workers_.resize(static_cast<size_t>(count));
    for (Worker& w : workers_) {
      w.meter = std::make_unique<LagMeter>(main.Options(), main.Others());
      w.windows.assign(streams, std::vector<float>(static_cast<size_t>(main.Window())));
    }
    for (Worker& w : workers_) w.thread = std::thread([this, &w] { Run(w); });
  }
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Add(const std::vector<std::vector<float>>& frames) {
    Worker& w = workers_[next_++ % workers_.size()];
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !w.full || w.failure; });
    if (w.failure) std::rethrow_exception(w.failure);
    lock.unlock();
    for (size_t s = 0; s < frames.size(); ++s) {
      std::copy(frames[s].begin(), frames[s].end(), w.windows[s].begin());
    }
    lock.lock();
    w.full = true;
    changed_.notify_all();
  }

  void Finish(LagMeter& main) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (Worker& w : workers_) {
        changed_.wait(lock, [&] { return !w.full || w.failure; });
        if (w.failure) std::rethrow_exception(w.failure);
      }
    }
    Stop();
    for (Worker& w : workers_) main.Merge(*w.meter);
  }

 private:
  struct Worker {
    std::unique_ptr<LagMeter> meter;
    std::vector<std::vector<float>> windows;
    bool full = false;
    std::exception_ptr failure;
    std::thread thread;
  };

  void Run(Worker& w) {
    std::vector<const float*> others;
    for (size_t s = 1; s < w.windows.size(); ++s) others.push_back(w.windows[s].data());
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return w.full || stop_; });
        if (!w.full) return;  // stopped with nothing left to do
      }
      std::exception_ptr failure;
      try {
        w.meter->Add(w.windows[0].data(), others);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      if (failure) {
        w.failure = failure;
      } else {
        w.full = false;
      }
      changed_.notify_all();
      if (failure) return;
    }
  }

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      stop_ = true;  // a worker still busy finishes its window first
    }
    changed_.notify_all();
    for (Worker& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  std::vector<Worker> workers_;
  size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

// Worker threads worth starting: no more than there are windows, and no more than fit in a
// budget of memory (each holds its own sums and windows).
int WorkerCount(const LagMeter& meter, int64_t expectedFrames) {
  const int wanted = meter.Options().threads;
  if (wanted <= 1) return 1;
  const int64_t windows = expectedFrames > 0 ? expectedFrames / meter.Hop() + 1 : wanted;
  const double bins = double(meter.Window()) / 2 + 1;  // the transform is a window long
  const double bytes = 16.0 * bins * meter.Others() +
                       4.0 * double(meter.Window()) * (meter.Others() + 1) + 24.0 * bins;
  const int64_t fit = std::max<int64_t>(1, static_cast<int64_t>((256.0 * 1024 * 1024 / 2) / bytes));
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(windows, fit), 1, wanted));
}

// The sliding windows of every stream: [t - L, t + H + L), refilled by a hop per step. Stream 0
// is REF; steps go on while the hop starting at t still holds REF frames.
std::vector<int64_t> Feed(LagMeter& meter, ChunkReader& reader, size_t streams) {
  const int64_t lead = meter.MaxLag();
  const int64_t hop = meter.Hop();
  const int64_t window = meter.Window();
  std::vector<std::vector<float>> frames(streams,
                                         std::vector<float>(static_cast<size_t>(window), 0.0f));
  std::vector<int64_t> read(streams, 0);
  std::vector<int64_t> got(streams, 0);
  bool ended = false;  // the reader has nothing more for any stream
  ReadAhead ahead(reader, streams, window - lead, hop);
  auto fill = [&](int64_t from) {
    if (ended) {
      for (auto& f : frames) std::fill(f.begin() + from, f.end(), 0.0f);
      return;
    }
    const auto& chunk = ahead.Next(got);
    bool any = false;
    for (size_t s = 0; s < streams; ++s) {
      float* at = frames[s].data() + from;
      std::copy_n(chunk[s].data(), got[s], at);
      std::fill(at + got[s], frames[s].data() + window, 0.0f);
      read[s] += got[s];
      any = any || got[s] > 0;
    }
    ended = !any;
  };
  fill(lead);
  std::vector<const float*> otherWindows(streams - 1);
  const int count = WorkerCount(meter, meter.Options().expectedFrames);
  std::unique_ptr<Workers> workers;
  if (count > 1) workers = std::make_unique<Workers>(meter, count, streams);
  for (int64_t t = 0; t < read[0]; t += hop) {
    if (workers) {
      workers->Add(frames);
    } else {
      for (size_t k = 1; k < streams; ++k) otherWindows[k - 1] = frames[k].data();
      meter.Add(frames[0].data(), otherWindows);
    }
    for (auto& f : frames) {
      std::memmove(f.data(), f.data() + hop, sizeof(float) * static_cast<size_t>(window - hop));
    }
    fill(window - hop);
  }
  if (workers) workers->Finish(meter);
  return read;
}

}  // namespace

std::vector<int64_t> FeedMeter(LagMeter& meter, FrameSource& ref,
                               std::span<FrameSource* const> others) {
  if (others.size() != static_cast<size_t>(meter.Others())) {
    throw std::invalid_argument("source count differs from the number of recordings");
  }
  std::vector<FrameSource*> sources{&ref};
  sources.insert(sources.end(), others.begin(), others.end());
  SeparateReader reader(sources);
  return Feed(meter, reader, sources.size());
}

int64_t FeedMeterPlanar(LagMeter& meter, PlanarSource& source) {
  PlanarReader reader(source);
  return Feed(meter, reader, static_cast<size_t>(meter.Others()) + 1).front();
}

}  // namespace tavlin::analysis
