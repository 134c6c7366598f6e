// The fine windows: REF read in windows at the full rate, each against OTHER shifted by a line's
// lag there, through phase-transform meters in worker threads.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "SearchStages.h"

namespace tavlin::analysis::search {

namespace {

struct Window {
  int64_t index = 0;
  int64_t at = 0;      // REF frame of the window's first frame
  int64_t shift = 0;   // OTHER is read shifted by this (the coarse lag there)
  double slope = 0.0;  // the line's drift: each hop is advanced by it from the window's middle
  std::vector<float> ref, other;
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
          const double advance = w.slope * (double(t) + double(hop) / 2 - double(frames) / 2);
          meter.Add(w.ref.data() + t, std::span<const float* const>(&other, 1), advance);
        }
        WindowResult& r = results_[size_t(w.index)];
        r.centre = double(w.at) + double(frames) / 2;
        r.shift = w.shift;
        r.lag = meter.Finish(0, frames, frames, &r.curve);
        double refPower = 0, otherPower = 0;
        for (int64_t i = meter.MaxLag(); i < meter.MaxLag() + frames; ++i) {
          refPower += double(w.ref[size_t(i)]) * w.ref[size_t(i)];
          otherPower += double(w.other[size_t(i)]) * w.other[size_t(i)];
        }
        r.power = std::min(refPower, otherPower) / double(std::max<int64_t>(1, frames));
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

}  // namespace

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
    w.slope = slope;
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
  FinePool pool(plan.options, plan.threads, planned.size());
  for (Window& w : planned) {
    w.ref.resize(size_t(window + 2 * half));
    w.other.resize(size_t(window + 2 * half));
    // The two recordings are read side by side.
    std::exception_ptr failure;
    std::thread refThread([&] {
      try {
        ref.ReadAt(w.at - half, window + 2 * half, w.ref.data());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    other.ReadAt(w.at + w.shift - half, window + 2 * half, w.other.data());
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

}  // namespace tavlin::analysis::search
