// The bundle in a test host built on lilv: random block sizes, every control changed every few
// blocks, in-place and reconnected buffers, each output frame checked against a plain
// delay-line model; the allocations and host requests made inside run() counted; the stored
// state saved and restored across instances.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "Controls.h"
#include "Diagnostics.h"
#include "PublishedState.h"
#include "StateChunk.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/ParameterIds.h"

namespace {

using tavlin::lv2::Diagnostics;
using tavlin::lv2::DiagnosticsInterface;
namespace alloc = tavlin::test::alloc;
namespace port = tavlin::lv2;

constexpr uint32_t kMaxBlock = 8192;

// One lilv world with only one bundle loaded, by default the one of this build (no LV2_PATH,
// no ~/.lv2).
class World {
 public:
  explicit World(const std::string& folder = TAVLIN_LV2_BUNDLE) : world_(lilv_world_new()) {
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (folder + "/").c_str());
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
  }
  ~World() { lilv_world_free(world_); }
  const LilvPlugin* Plugin(const char* uri) {
    LilvNode* node = lilv_new_uri(world_, uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    lilv_node_free(node);
    return plugin;
  }
  LilvWorld* Get() { return world_; }

 private:
  LilvWorld* world_;
};

World& TheWorld() {
  static World world;
  return world;
}

enum class WorkerMode {
  kDeferred,    // work() after run(), answers delivered before the next run() (as jalv)
  kImmediate,   // work() inside schedule_work, its answer delivered at once (as when rendering)
  kWorkInside,  // work() inside schedule_work, its answer delivered after run() returns
  kNone,        // no worker feature (as lv2apply)
  kThreaded,    // work() in a thread of its own, beside run(); answers delivered before run()
  kLate,        // work() after run(), its answer delivered after the next run() (as Ardour, whose
                // worker thread is seldom done before the run() that asked returns)
  kHeld,        // work() and answers only when the test asks (DoWork, DeliverResponses)
};

const char* ModeName(WorkerMode mode) {
  switch (mode) {
    case WorkerMode::kDeferred:
      return "deferred";
    case WorkerMode::kImmediate:
      return "immediate";
    case WorkerMode::kWorkInside:
      return "inside";
    case WorkerMode::kNone:
      return "none";
    case WorkerMode::kThreaded:
      return "threaded";
    case WorkerMode::kLate:
      return "late";
    case WorkerMode::kHeld:
      return "held";
  }
  return "?";
}

// The host side: features, a worker queue of fixed size (nothing allocated in run()), counts.
class TestHost {
 public:
  explicit TestHost(WorkerMode mode) : mode_(mode) {
    map_ = {this, &TestHost::Map};
    unmap_ = {this, &TestHost::Unmap};
    log_ = {this, &TestHost::Printf, &TestHost::Vprintf};
    schedule_ = {this, &TestHost::Schedule};
    features_.push_back(new LV2_Feature{LV2_URID__map, &map_});
    features_.push_back(new LV2_Feature{LV2_URID__unmap, &unmap_});
    features_.push_back(new LV2_Feature{LV2_LOG__log, &log_});
    if (mode != WorkerMode::kNone)
      features_.push_back(new LV2_Feature{LV2_WORKER__schedule, &schedule_});
    features_.push_back(nullptr);
  }
  ~TestHost() {
    StopWorker();
    for (LV2_Feature* f : features_) delete f;
  }
  const LV2_Feature* const* Features() const { return features_.data(); }
  LV2_URID_Map* MapFeature() { return &map_; }
  LV2_URID_Unmap* UnmapFeature() { return &unmap_; }

  void Attach(LilvInstance* instance) {
    instance_ = instance;
    worker_ = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
  }

  // Threaded mode: the worker thread, started once the instance is attached and stopped before
  // it is freed.
  void StartWorker() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        Message job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        worker_->work(lilv_instance_get_handle(instance_), &TestHost::Respond, this, job.size,
                      job.bytes.data());
        lock.lock();
        --busy_;
      }
    });
  }
  void StopWorker() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Threaded mode: nothing asked is still with the worker or waiting to be delivered.
  bool Idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_ == 0 && replies_.empty();
  }

  // One run() of the plug-in, counted; then, in deferred mode, the worker and its answers.
  // Threaded mode: the answers first, then run(), uncounted (the worker thread allocates
  // meanwhile, and the counter counts the whole process).
  void Run(uint32_t frames) {
    if (mode_ == WorkerMode::kThreaded) {
      DeliverReplies();
      inRun_ = true;
      lilv_instance_run(instance_, frames);
      inRun_ = false;
      return;
    }
    inRun_ = true;
    alloc::Start();
    lilv_instance_run(instance_, frames);
    const alloc::Counts counts = alloc::Stop();
    inRun_ = false;
    runAllocations += counts.allocations + counts.frees;
    if (mode_ == WorkerMode::kDeferred) {
      DoWork();
      DeliverResponses();
    } else if (mode_ == WorkerMode::kWorkInside) {
      DeliverResponses();
    } else if (mode_ == WorkerMode::kLate) {
      DeliverResponses();  // to the work done after the run() before
      DoWork();
    }
  }

  // The work scheduled so far, done now; its answers wait for DeliverResponses.
  void DoWork() {
    for (size_t i = 0; i < queued_; ++i) {
      worker_->work(lilv_instance_get_handle(instance_), &TestHost::Respond, this, queue_[i].size,
                    queue_[i].bytes.data());
    }
    queued_ = 0;
  }
  // work_response() belongs to the audio thread: counted like run().
  void DeliverResponses() {
    const bool counting = !inRun_;
    if (counting) alloc::Start();
    for (size_t i = 0; i < answered_; ++i) {
      worker_->work_response(lilv_instance_get_handle(instance_), answers_[i].size,
                             answers_[i].bytes.data());
    }
    answered_ = 0;
    if (counting) {
      const alloc::Counts counts = alloc::Stop();
      runAllocations += counts.allocations + counts.frees;
    }
  }

  size_t runAllocations = 0;   // allocations and frees inside run() and work_response()
  size_t runFeatureCalls = 0;  // map, unmap and log calls inside run()
  size_t schedules = 0;        // schedule_work calls
  size_t logLines = 0;
  std::string logged;  // the text of every log line

 private:
  struct Message {
    uint32_t size = 0;
    std::array<uint8_t, 512> bytes{};
  };

  static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<TestHost*>(handle);
    if (self->inRun_) ++self->runFeatureCalls;
    ++alloc::hostCalls;
    auto [it, added] = self->ids_.emplace(uri, static_cast<LV2_URID>(self->ids_.size() + 1));
    if (added) self->uris_[it->second] = uri;
    --alloc::hostCalls;
    return it->second;
  }
  static const char* Unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    auto* self = static_cast<TestHost*>(handle);
    if (self->inRun_) ++self->runFeatureCalls;
    auto it = self->uris_.find(urid);
    return it == self->uris_.end() ? nullptr : it->second.c_str();
  }
  static int Printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = Vprintf(handle, type, format, args);
    va_end(args);
    return n;
  }
  static int Vprintf(LV2_Log_Handle handle, LV2_URID, const char* format, va_list args) {
    auto* self = static_cast<TestHost*>(handle);
    if (self->inRun_) ++self->runFeatureCalls;
    ++self->logLines;
    va_list copy;
    va_copy(copy, args);
    char line[1024];
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    self->logged += line;
    return std::vfprintf(stderr, format, args);
  }

  static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle handle, uint32_t size,
                                    const void* data) {
    auto* self = static_cast<TestHost*>(handle);
    ++self->schedules;
    if (size > sizeof(Message::bytes)) return LV2_WORKER_ERR_NO_SPACE;
    if (self->mode_ == WorkerMode::kThreaded) {
      Message m;
      m.size = size;
      std::memcpy(m.bytes.data(), data, size);
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->jobs_.push_back(m);
        ++self->busy_;
      }
      self->wake_.notify_one();
      return LV2_WORKER_SUCCESS;
    }
    if (self->mode_ == WorkerMode::kImmediate || self->mode_ == WorkerMode::kWorkInside) {
      // The worker's own allocations are the worker's, not run()'s.
      ++alloc::hostCalls;
      self->worker_->work(lilv_instance_get_handle(self->instance_), &TestHost::Respond, self, size,
                          data);
      --alloc::hostCalls;
      if (self->mode_ == WorkerMode::kImmediate) self->DeliverResponses();
      return LV2_WORKER_SUCCESS;
    }
    if (self->queued_ == self->queue_.size()) return LV2_WORKER_ERR_NO_SPACE;
    Message& m = self->queue_[self->queued_++];
    m.size = size;
    std::memcpy(m.bytes.data(), data, size);
    return LV2_WORKER_SUCCESS;
  }
  static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size,
                                   const void* data) {
    auto* self = static_cast<TestHost*>(handle);
    if (self->mode_ == WorkerMode::kThreaded) {
      if (size > sizeof(Message::bytes)) return LV2_WORKER_ERR_NO_SPACE;
      Message m;
      m.size = size;
      std::memcpy(m.bytes.data(), data, size);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->replies_.push_back(m);
      return LV2_WORKER_SUCCESS;
    }
    if (size > sizeof(Message::bytes) || self->answered_ == self->answers_.size()) {
      return LV2_WORKER_ERR_NO_SPACE;
    }
    Message& m = self->answers_[self->answered_++];
    m.size = size;
    std::memcpy(m.bytes.data(), data, size);
    return LV2_WORKER_SUCCESS;
  }
  void DeliverReplies() {
    std::deque<Message> replies;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies.swap(replies_);
    }
    for (const Message& m : replies) {
      worker_->work_response(lilv_instance_get_handle(instance_), m.size, m.bytes.data());
    }
  }

  WorkerMode mode_;
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};
  LV2_Log_Log log_{};
  LV2_Worker_Schedule schedule_{};
  std::vector<LV2_Feature*> features_;
  std::map<std::string, LV2_URID> ids_;
  std::map<LV2_URID, std::string> uris_;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  bool inRun_ = false;
  std::array<Message, 16> queue_;
  size_t queued_ = 0;
  std::array<Message, 16> answers_;
  size_t answered_ = 0;
  // Threaded mode.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> jobs_;
  std::deque<Message> replies_;
  int busy_ = 0;  // jobs scheduled and not yet done
  bool stop_ = false;
};

// The control port values of one instance, in port order.
struct Settings {
  float unit = 0, ms = 0, samples = 0, cm = 0, preset = 0, inputLatency = 0, outputLatency = 0,
        enabled = 1;
  float* Port(uint32_t control) {
    float* ports[] = {&unit, &ms, &samples, &cm, &preset, &inputLatency, &outputLatency, &enabled};
    static_assert(sizeof ports / sizeof ports[0] == port::kInputControls);
    return ports[control];
  }
  float Value(uint32_t control) const { return const_cast<Settings*>(this)->Port(control)[0]; }
};

// The length the settings give, worked out as the delay effect documents it: a value in the
// unit turned into samples by floor, a latency turned into the unit first.
int64_t ExpectedLength(const Settings& s, int rate) {
  const long unit = std::lround(s.unit);
  const long preset = std::lround(s.preset);
  auto samplesOf = [&](double v) {
    if (v < 0) v = 0;
    if (unit == 0) return static_cast<int64_t>(std::floor((v * rate) / 1000));
    if (unit == 1) return static_cast<int64_t>(std::floor(v));
    return static_cast<int64_t>(std::floor((v * rate) / 34370));
  };
  if (preset == 0) return samplesOf(unit == 0 ? s.ms : unit == 1 ? s.samples : s.cm);
  const double latency = preset == 1   ? s.inputLatency
                         : preset == 2 ? s.outputLatency
                                       : double(s.inputLatency) + double(s.outputLatency);
  const double value = unit == 1   ? latency
                       : unit == 0 ? (latency / rate) * 1000
                                   : ((latency / rate) * 343.7) * 100;
  return samplesOf(value);
}

// A plain delay line: every new length starts from zeros; bypass passes the input and leaves
// the line as it is.
class ModelLine {
 public:
  void Reset(int64_t length) {
    ring_.assign(static_cast<size_t>(length), 0.0f);
    position_ = 0;
  }
  float Step(float x, bool bypass) {
    if (bypass || ring_.empty()) return x;
    const float y = ring_[position_];
    ring_[position_] = x;
    position_ = (position_ + 1) % ring_.size();
    return y;
  }

 private:
  std::vector<float> ring_;
  size_t position_ = 0;
};

// One plug-in instance with its buffers.
class Instance {
 public:
  Instance(TestHost& host, const char* uri, int channels, int rate)
      : channels_(channels), rate_(rate) {
    const LilvPlugin* plugin = TheWorld().Plugin(uri);
    EXPECT_NE(plugin, nullptr) << uri;
    plugin_ = plugin;
    instance_ = lilv_plugin_instantiate(plugin, rate, host.Features());
    EXPECT_NE(instance_, nullptr);
    host.Attach(instance_);
    for (auto& set : buffers_) {
      for (int c = 0; c < 2 * channels; ++c) set.emplace_back(kMaxBlock, 0.0f);
    }
    ConnectControls();
    ConnectAudio(0, false);
  }
  ~Instance() {
    if (active_) lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
  }

  void ConnectControls() {
    const uint32_t base = port::ControlBase(channels_);
    for (uint32_t k = 0; k < port::kLengthOut; ++k) {
      lilv_instance_connect_port(instance_, base + k, settings.Port(k));
    }
    lilv_instance_connect_port(instance_, base + port::kLengthOut, &lengthOut);
  }
  // Buffer set 0 or 1; in place: each output on its channel's input buffer.
  void ConnectAudio(int set, bool inPlace) {
    set_ = set;
    inPlace_ = inPlace;
    for (int c = 0; c < channels_; ++c) {
      lilv_instance_connect_port(instance_, uint32_t(c), Input(c));
      lilv_instance_connect_port(instance_, uint32_t(channels_ + c), Output(c));
    }
  }
  float* Input(int c) { return buffers_[set_][c].data(); }
  float* Output(int c) { return inPlace_ ? Input(c) : buffers_[set_][channels_ + c].data(); }

  void Activate() {
    lilv_instance_activate(instance_);
    active_ = true;
  }
  void Deactivate() {
    lilv_instance_deactivate(instance_);
    active_ = false;
  }
  Diagnostics Read() const {
    Diagnostics d;
    const auto* diagnostics = static_cast<const DiagnosticsInterface*>(
        lilv_instance_get_extension_data(instance_, TAVLIN_LV2_DIAGNOSTICS_URI));
    if (diagnostics != nullptr) diagnostics->read(lilv_instance_get_handle(instance_), &d);
    return d;
  }

  LilvInstance* Get() { return instance_; }
  const LilvPlugin* Plugin() { return plugin_; }
  int Channels() const { return channels_; }
  int Rate() const { return rate_; }

  Settings settings;
  float lengthOut = -1;

 private:
  int channels_;
  int rate_;
  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  std::vector<std::vector<float>> buffers_[2];
  int set_ = 0;
  bool inPlace_ = false;
  bool active_ = false;
};

// Input sample t of channel c: distinct and exact in float.
float Sample(int64_t t, int c) { return static_cast<float>(t + 1 + int64_t(c) * 3000000); }

void ChangeOneControl(Settings& s, std::mt19937& random) {
  auto pick = [&](int n) { return static_cast<int>(random() % uint32_t(n)); };
  switch (pick(8)) {
    case 0:
      s.unit = float(pick(3));
      break;
    case 1:
      s.ms = float(pick(6000)) / 100.0f;  // up to 60 ms, with fractions
      break;
    case 2:
      s.samples = float(pick(3000));
      break;
    case 3:
      s.cm = float(pick(200000)) / 10.0f;  // up to 200 m
      break;
    case 4:
      s.preset = float(pick(4));
      break;
    case 5:
      s.inputLatency = float(pick(2500));
      break;
    case 6:
      s.outputLatency = float(pick(2500));
      break;
    default:
      s.enabled = s.enabled > 0.5f ? 0.0f : 1.0f;
      break;
  }
}

struct RunCase {
  WorkerMode mode;
  const char* uri;
  int channels;
  int rate;
};

void PrintTo(const RunCase& c, std::ostream* out) {
  *out << c.uri << " at " << c.rate << " Hz, worker " << ModeName(c.mode);
}

class RandomRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(RandomRun, EveryFrameMatchesTheModelAndRunNeverAllocates) {
  const RunCase& param = GetParam();
  TestHost host(param.mode);
  Instance plugin(host, param.uri, param.channels, param.rate);
  std::mt19937 random(param.channels * 7 + int(param.mode));
  plugin.settings.unit = 1;
  plugin.settings.samples = 100;
  plugin.Activate();

  // Lengths asked for at each run(); a worker that answers after run() brings them one run late.
  const int lag = param.mode == WorkerMode::kImmediate || param.mode == WorkerMode::kNone ? 0 : 1;
  std::vector<int64_t> targets;
  std::vector<ModelLine> lines(size_t(param.channels));
  int64_t modelLength = ExpectedLength(plugin.settings, param.rate);
  for (auto& line : lines) line.Reset(modelLength);
  int64_t t = 0;
  int nextChange = 1;
  int lengthChanges = 0;

  for (int run = 0; run < 400; ++run) {
    if (--nextChange == 0) {
      ChangeOneControl(plugin.settings, random);
      if (random() % 4 == 0) ChangeOneControl(plugin.settings, random);
      nextChange = 1 + int(random() % 5);
    }
    if (random() % 3 == 0) plugin.ConnectAudio(int(random() % 2), random() % 2 == 0);
    const uint32_t frames = random() % 8 == 0 ? 1 + random() % 16 : 1 + random() % kMaxBlock;

    targets.push_back(ExpectedLength(plugin.settings, param.rate));
    const int64_t target = run >= lag ? targets[size_t(run - lag)] : modelLength;
    if (target != modelLength) {
      modelLength = target;
      ++lengthChanges;
      for (auto& line : lines) line.Reset(modelLength);
    }
    const bool bypass = plugin.settings.enabled < 0.5f;

    for (int c = 0; c < param.channels; ++c) {
      float* in = plugin.Input(c);
      for (uint32_t i = 0; i < frames; ++i) in[i] = Sample(t + i, c);
    }
    host.Run(frames);
    for (int c = 0; c < param.channels; ++c) {
      const float* out = plugin.Output(c);
      for (uint32_t i = 0; i < frames; ++i) {
        const float expected = lines[size_t(c)].Step(Sample(t + i, c), bypass);
        ASSERT_EQ(out[i], expected)
            << "run " << run << " channel " << c << " frame " << i << " of " << frames
            << ", length " << modelLength << (bypass ? ", bypassed" : "");
      }
    }
    ASSERT_EQ(plugin.lengthOut, float(modelLength)) << "run " << run;
    t += frames;
  }

  const Diagnostics d = plugin.Read();
  std::printf(
      "%d length changes: %llu swapped in, %llu in place, %llu inside run(); %zu "
      "allocations in run(); module requests in run() %llu, from Process %llu\n",
      lengthChanges, (unsigned long long)d.swaps, (unsigned long long)d.inPlace,
      (unsigned long long)d.inRunChanges, host.runAllocations, (unsigned long long)d.runRequests,
      (unsigned long long)d.processRequests);
  EXPECT_GT(lengthChanges, 20);
  EXPECT_EQ(host.runFeatureCalls, 0u);
  // The module asks its host nothing while it processes; its requests in run() come from the
  // settings applied there (bypass, changes that keep the length), which shows they are seen.
  EXPECT_EQ(d.processRequests, 0u);
  EXPECT_GT(d.runRequests, 0u);
  EXPECT_EQ(host.logLines, 0u);
  if (param.mode == WorkerMode::kNone) {
    // Without a worker the new delay lines are made inside run(): the counter sees them.
    EXPECT_GT(host.runAllocations, 0u);
    EXPECT_GT(d.inRunChanges, 0u);
    EXPECT_EQ(host.schedules, 0u);
  } else {
    EXPECT_EQ(host.runAllocations, 0u);
    EXPECT_EQ(d.runRebuilds, 0u);
    EXPECT_EQ(d.inRunChanges, 0u);
    EXPECT_GE(d.swaps, uint64_t(lengthChanges));
    EXPECT_GT(d.inPlace, 0u);  // changes of unit or value that keep the length
    EXPECT_GT(host.schedules, 0u);
  }
  EXPECT_EQ(d.failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerModes, RandomRun,
    ::testing::Values(RunCase{WorkerMode::kDeferred, TAVLIN_LV2_URI_MONO, 1, 48000},
                      RunCase{WorkerMode::kImmediate, TAVLIN_LV2_URI_MONO, 1, 44100},
                      RunCase{WorkerMode::kNone, TAVLIN_LV2_URI_MONO, 1, 48000},
                      RunCase{WorkerMode::kDeferred, TAVLIN_LV2_URI_STEREO, 2, 44100},
                      RunCase{WorkerMode::kLate, TAVLIN_LV2_URI_MONO, 1, 44100},
                      RunCase{WorkerMode::kLate, TAVLIN_LV2_URI_STEREO, 2, 48000},
                      RunCase{WorkerMode::kImmediate, TAVLIN_LV2_URI_STEREO, 2, 96000},
                      RunCase{WorkerMode::kWorkInside, TAVLIN_LV2_URI_STEREO, 2, 48000}),
    [](const ::testing::TestParamInfo<RunCase>& p) {
      return std::string(ModeName(p.param.mode)) + (p.param.channels == 1 ? "_mono" : "_stereo");
    });

// A worker in a thread of its own, as live hosts have: work() makes and destroys effects while
// run() plays. A swap lands between two runs at a moment the test does not choose, so the length
// in force in each block is read from the `length` port after it; it must be one the settings
// asked for, and every frame must match a delay line of that length. How many changes the
// worker keeps up with depends on the machine, so the counts are judged against the run itself:
// every swap the bridge made shows on `length`, and at each pause (the settings resting until
// the worker is idle) the length is the settings' own. (Allocations are counted in the modes
// above: here the worker thread allocates at the same time.)
TEST(ThreadedWorker, EveryFrameMatchesWhileTheWorkerRunsBesideRun) {
  TestHost host(WorkerMode::kThreaded);
  Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
  struct StopWorkerFirst {
    TestHost& host;
    ~StopWorkerFirst() { host.StopWorker(); }
  } stopFirst{host};  // before the instance is freed
  plugin.settings.unit = 1;
  plugin.settings.samples = 100;
  plugin.Activate();
  host.StartWorker();

  std::mt19937 random(11);
  std::vector<int64_t> asked = {100};
  int64_t length = 100;
  std::vector<ModelLine> lines(2);
  for (auto& line : lines) line.Reset(length);
  int64_t t = 0;
  int lengthChanges = 0;
  auto runAndCheck = [&](uint32_t frames) {
    for (int c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < frames; ++i) plugin.Input(c)[i] = Sample(t + i, c);
    }
    asked.push_back(ExpectedLength(plugin.settings, 48000));
    host.Run(frames);
    const auto now = static_cast<int64_t>(plugin.lengthOut);
    if (now != length) {
      ASSERT_NE(std::find(asked.begin(), asked.end(), now), asked.end()) << now;
      length = now;
      ++lengthChanges;
      for (auto& line : lines) line.Reset(length);
    }
    const bool bypass = plugin.settings.enabled < 0.5f;
    for (int c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(plugin.Output(c)[i], lines[size_t(c)].Step(Sample(t + i, c), bypass))
            << "channel " << c << " frame " << t + i << ", length " << length;
      }
    }
    t += frames;
  };
  // The settings rest until the worker has caught up; the length becomes theirs. The deadline
  // only keeps a broken bridge from hanging the test.
  auto settle = [&] {
    const int64_t wanted = ExpectedLength(plugin.settings, 48000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(host.Idle() && length == wanted) && std::chrono::steady_clock::now() < deadline) {
      runAndCheck(64);
      if (::testing::Test::HasFatalFailure()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(length, wanted) << "after the settings rested";
  };

  int settledChanges = 0;  // pauses whose length differs from the pause before
  int64_t settled = length;
  for (int run = 0; run < 1500; ++run) {
    if (random() % 3 == 0) ChangeOneControl(plugin.settings, random);
    if (random() % 5 == 0) plugin.ConnectAudio(int(random() % 2), random() % 2 == 0);
    runAndCheck(1 + random() % 1024);
    if (::testing::Test::HasFatalFailure()) return;
    if (run % 100 == 99) {
      settle();
      if (::testing::Test::HasFatalFailure()) return;
      if (length != settled) ++settledChanges;
      settled = length;
    }
  }

  const Diagnostics d = plugin.Read();
  std::printf(
      "threaded worker: %d length changes seen (%d at pauses), %llu swapped in, %llu in "
      "place\n",
      lengthChanges, settledChanges, (unsigned long long)d.swaps, (unsigned long long)d.inPlace);
  EXPECT_GE(settledChanges, 5);  // the settings' doing, whatever the machine's speed
  EXPECT_GE(lengthChanges, settledChanges);
  EXPECT_EQ(uint64_t(lengthChanges), d.swaps);  // one swap at most between two runs, each seen
  EXPECT_EQ(d.runRebuilds, 0u);
  EXPECT_EQ(d.processRequests, 0u);
  EXPECT_EQ(d.inRunChanges, 0u);
  EXPECT_EQ(d.failed, 0u);
  EXPECT_EQ(host.runFeatureCalls, 0u);
}

// When a change made on the ports before run() k takes effect, by how the host runs the worker:
// with work() and its answer inside schedule_work, or no worker, at run() k; with work() inside
// schedule_work and its answer after run() k, or with work() after run() k and the answer before
// run() k + 1 (jalv) or only after it (Ardour), at run() k + 1. The new length is
// heard from the first frame of that run() and shows on `length` at its end; every run() before
// it plays and shows the old length.
TEST(Timing, ANewLengthTakesEffectAtTheRunAfterItWasAskedFor) {
  struct TimingCase {
    WorkerMode mode;
    int lateBy;  // runs after the one that read the change
  };
  const TimingCase cases[] = {{WorkerMode::kImmediate, 0},
                              {WorkerMode::kNone, 0},
                              {WorkerMode::kWorkInside, 1},
                              {WorkerMode::kDeferred, 1},
                              {WorkerMode::kLate, 1}};
  for (const TimingCase& tc : cases) {
    SCOPED_TRACE(ModeName(tc.mode));
    TestHost host(tc.mode);
    Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
    plugin.settings.unit = 1;
    plugin.settings.samples = 100;
    plugin.Activate();
    constexpr uint32_t kBlock = 256;
    int64_t t = 0;
    auto run = [&] {
      for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < kBlock; ++i) plugin.Input(c)[i] = Sample(t + i, c);
      }
      host.Run(kBlock);
      t += kBlock;
    };
    for (int k = 0; k < 4; ++k) run();
    plugin.settings.samples = 300;
    for (int k = 0; k <= tc.lateBy; ++k) {
      const int64_t start = t;
      run();
      const bool changed = k == tc.lateBy;
      EXPECT_EQ(plugin.lengthOut, changed ? 300.0f : 100.0f) << "run " << k;
      for (int c = 0; c < 2; ++c) {
        // A new length starts from silence; the old one goes on delaying the ramp.
        const float first = plugin.Output(c)[0];
        EXPECT_EQ(first, changed ? 0.0f : Sample(start - 100, c))
            << "run " << k << " channel " << c;
      }
    }
    run();
    EXPECT_EQ(plugin.Output(0)[300 - kBlock], Sample(t - kBlock - kBlock, 0))
        << "the new length delays by 300 samples";
  }
}

// --- stored state ------------------------------------------------------------------------------

const char* const kControlSymbols[] = {"unit",   "delay_ms",      "delay_samples",  "delay_cm",
                                       "preset", "input_latency", "output_latency", "enabled"};

// The control port of an instance named `symbol`, or null.
float* ControlBySymbol(Instance& instance, const char* symbol) {
  for (uint32_t k = 0; k < port::kLengthOut; ++k) {
    if (std::strcmp(symbol, kControlSymbols[k]) == 0) return instance.settings.Port(k);
  }
  return nullptr;
}

LilvState* SaveState(TestHost& host, Instance& instance) {
  const LV2_URID floatType =
      host.MapFeature()->map(host.MapFeature()->handle, "http://lv2plug.in/ns/ext/atom#Float");
  struct User {
    Instance* instance;
    LV2_URID floatType;
  } user{&instance, floatType};
  auto getValue = [](const char* symbol, void* data, uint32_t* size,
                     uint32_t* type) -> const void* {
    auto* u = static_cast<User*>(data);
    const float* value = ControlBySymbol(*u->instance, symbol);
    *size = value != nullptr ? sizeof(float) : 0;
    *type = value != nullptr ? u->floatType : 0;
    return value;
  };
  return lilv_state_new_from_instance(instance.Plugin(), instance.Get(), host.MapFeature(), nullptr,
                                      nullptr, nullptr, nullptr, getValue, &user,
                                      LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
}

// Runs `frames` frames of a ramp through an instance and returns channel 0's output.
std::vector<float> RunRamp(TestHost& host, Instance& instance, uint32_t frames) {
  std::vector<float> output;
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min<uint32_t>(1000, frames - done);
    for (int c = 0; c < instance.Channels(); ++c) {
      for (uint32_t i = 0; i < n; ++i) instance.Input(c)[i] = Sample(done + i, c);
    }
    host.Run(n);
    output.insert(output.end(), instance.Output(0), instance.Output(0) + n);
    done += n;
  }
  return output;
}

// Between changes run() only compares the ports with what it last saw. What the host does to
// the ports then still counts: `length` written over or connected elsewhere is written again at
// the next run(), a control disconnected keeps its value and one connected to a new value is a
// change, and a value written again unchanged changes nothing.
TEST(Timing, PortsTouchedBetweenChangesAreSeenAtTheNextRun) {
  TestHost host(WorkerMode::kDeferred);
  Instance plugin(host, TAVLIN_LV2_URI_MONO, 1, 48000);
  plugin.settings.unit = 1;
  plugin.settings.samples = 100;
  plugin.Activate();
  RunRamp(host, plugin, 2000);
  ASSERT_EQ(plugin.lengthOut, 100.0f);
  const uint32_t base = port::ControlBase(1);
  const uint64_t swaps = plugin.Read().swaps;

  for (const float over : {std::nanf(""), -0.0f, 7.0f}) {
    plugin.lengthOut = over;
    host.Run(16);
    uint32_t bits;
    std::memcpy(&bits, &plugin.lengthOut, sizeof bits);
    EXPECT_EQ(bits, 0x42c80000u) << "100.0f again after " << over;
  }
  float elsewhere = -1;
  lilv_instance_connect_port(plugin.Get(), base + port::kLengthOut, &elsewhere);
  host.Run(16);
  EXPECT_EQ(elsewhere, 100.0f);
  lilv_instance_connect_port(plugin.Get(), base + port::kLengthOut, nullptr);
  host.Run(16);
  lilv_instance_connect_port(plugin.Get(), base + port::kLengthOut, &plugin.lengthOut);

  plugin.settings.samples = 100;  // written again, the same value
  RunRamp(host, plugin, 1000);
  EXPECT_EQ(plugin.Read().swaps, swaps);

  lilv_instance_connect_port(
      plugin.Get(), base + port::kFirstDelay + uint32_t(tavlin::dsp::Unit::Samples), nullptr);
  RunRamp(host, plugin, 1000);
  EXPECT_EQ(plugin.lengthOut, 100.0f) << "a disconnected port keeps its value";
  float samples = 300;
  lilv_instance_connect_port(
      plugin.Get(), base + port::kFirstDelay + uint32_t(tavlin::dsp::Unit::Samples), &samples);
  RunRamp(host, plugin, 2000);
  EXPECT_EQ(plugin.lengthOut, 300.0f);
  EXPECT_EQ(plugin.Read().swaps, swaps + 1);
  EXPECT_EQ(host.runAllocations, 0u);

  // The answer of a change delivered last, then activate, which builds a line outside run():
  // nothing of it counts as done inside run().
  samples = 400;
  host.Run(16);
  ASSERT_EQ(plugin.Read().swaps, swaps + 2);
  plugin.Deactivate();
  plugin.Activate();
  EXPECT_EQ(plugin.Read().runRebuilds, 0u);
}

// Settings the host changes while the plug-in is inactive hold from the first block after
// activate, which builds the new line outside run().
TEST(Activation, SettingsChangedWhileInactiveHoldFromTheFirstBlock) {
  for (WorkerMode mode : {WorkerMode::kDeferred, WorkerMode::kNone}) {
    SCOPED_TRACE(ModeName(mode));
    TestHost host(mode);
    Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
    plugin.settings.unit = 1;
    plugin.settings.samples = 100;
    plugin.Activate();
    RunRamp(host, plugin, 3000);
    ASSERT_EQ(plugin.lengthOut, 100.0f);

    plugin.Deactivate();
    plugin.settings.unit = 0;
    plugin.settings.ms = 14.6f;  // 700.8 samples: 700
    plugin.Activate();
    const std::vector<float> out = RunRamp(host, plugin, 3000);
    EXPECT_EQ(plugin.lengthOut, 700.0f);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], i < 700 ? 0.0f : Sample(int64_t(i) - 700, 0)) << "frame " << i;
    }
    EXPECT_EQ(host.runAllocations, 0u);
  }
}

// A bundle whose module is missing or is not a module: instantiate fails, the log names the
// file and says what is wrong, and nothing crashes.
TEST(Instantiation, ABrokenModuleInTheBundleFailsWithAMessageNamingIt) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/tavlin-lv2-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path scratch = pattern;
  struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() { fs::remove_all(path); }
  } removed{scratch};
  struct BrokenCase {
    const char* name;
    const char* contents;  // of Tavlin.so; null: no such file
    const char* says;
  };
  const BrokenCase cases[] = {
      {"missing", nullptr, "No such file"},
      {"not a module", "not a shared object\n", "not a loadable module"},
  };
  for (const BrokenCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    const fs::path bundle = scratch / bc.name / "tavlin.lv2";
    fs::create_directories(bundle.parent_path());
    fs::copy(TAVLIN_LV2_BUNDLE, bundle, fs::copy_options::recursive);
    const fs::path module = bundle / "Tavlin.so";
    fs::remove(module);
    if (bc.contents != nullptr) {
      std::FILE* f = std::fopen(module.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(bc.contents, f);
      std::fclose(f);
    }
    World world(bundle.string());
    const LilvPlugin* plugin = world.Plugin(TAVLIN_LV2_URI_MONO);
    ASSERT_NE(plugin, nullptr);
    TestHost host(WorkerMode::kDeferred);
    LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000, host.Features());
    EXPECT_EQ(instance, nullptr);
    if (instance != nullptr) lilv_instance_free(instance);
    EXPECT_NE(host.logged.find(module.string()), std::string::npos) << host.logged;
    EXPECT_NE(host.logged.find(bc.says), std::string::npos) << host.logged;
  }
}

// save() may run beside run(), in a thread of the host's: every state it stores is one whole
// snapshot, both channels alike, with a length the settings asked for, however the lengths and
// bypass change meanwhile.
TEST(State, SaveBesideRunStoresWholeSnapshots) {
  TestHost host(WorkerMode::kDeferred);
  Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
  plugin.settings.unit = 1;
  plugin.settings.samples = 0;
  plugin.Activate();
  const auto* state = static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(plugin.Get(), LV2_STATE__interface));
  ASSERT_NE(state, nullptr);

  // Lengths 0, 100, ..., 1900 samples: a stored length outside them, or two channels that differ,
  // is a torn read.
  struct Saved {
    uint8_t chunks[2][13] = {};
    int stored = 0;
    bool odd = false;  // a value not stored as the module's chunk
  };
  auto store = [](LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t,
                  uint32_t) -> LV2_State_Status {
    auto* saved = static_cast<Saved*>(handle);
    const int channel = saved->stored;
    if (size != 13 || channel > 1 || key == 0) {
      saved->odd = true;
      return LV2_STATE_SUCCESS;
    }
    std::memcpy(saved->chunks[channel], value, 13);
    ++saved->stored;
    return LV2_STATE_SUCCESS;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::atomic<int> torn{0};
  std::thread saver([&] {
    while (!stop.load()) {
      Saved saved;
      state->save(lilv_instance_get_handle(plugin.Get()), store, &saved,
                  LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
      const StateChunk chunk = DecodeStateChunk(saved.chunks[0]);
      const int32_t length = chunk.lengthSamples;
      const bool alike = std::memcmp(saved.chunks[0], saved.chunks[1], 13) == 0;
      if (saved.odd || saved.stored != 2 || !alike || length < 0 || length % 100 != 0 ||
          length >= 2000 || chunk.bypass > 1) {
        ++torn;
      }
      ++saves;
    }
  });
  std::mt19937 random(5);
  // At least 20000 runs, each publishing a new snapshot, and on until the saver has saved a good
  // number of times beside them, however slowly it gets to run. The deadline only keeps a saver
  // that never returns from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto moreToDo = [&](int run) {
    return run < 20000 || (saves.load() < 20000 && std::chrono::steady_clock::now() < deadline);
  };
  for (int run = 0; moreToDo(run); ++run) {
    plugin.settings.samples = float(100 * (random() % 20));
    if (run % 2 == 0) plugin.settings.enabled = plugin.settings.enabled > 0.5f ? 0.0f : 1.0f;
    host.Run(1 + random() % 64);
  }
  stop = true;
  saver.join();
  std::printf("%d saves beside run(), %d torn\n", saves.load(), torn.load());
  EXPECT_GE(saves.load(), 20000);
  EXPECT_EQ(torn.load(), 0);
}

// --- ranges ------------------------------------------------------------------------------------

// The declared maximum of a control port, read from the bundle as a host reads it.
float DeclaredMaximum(const LilvPlugin* plugin, const char* symbol) {
  LilvNode* name = lilv_new_string(TheWorld().Get(), symbol);
  const LilvPort* p = lilv_plugin_get_port_by_symbol(plugin, name);
  lilv_node_free(name);
  EXPECT_NE(p, nullptr) << symbol;
  if (p == nullptr) return -1;
  LilvNode* maximum = nullptr;
  lilv_port_get_range(plugin, p, nullptr, nullptr, &maximum);
  const float value = maximum != nullptr ? lilv_node_as_float(maximum) : -1;
  lilv_node_free(maximum);
  return value;
}

// The ports of tavlin.ttl as the bridge reads them: a length port per unit of the delay's unit
// table with the bridge's range, the unit and preset choices labelled as the module names them,
// every control at the index the bridge reads it from.
TEST(Ranges, TheTurtleFileFollowsTheUnitAndPresetTables) {
  for (const auto& [uri, channels] :
       {std::pair{TAVLIN_LV2_URI_MONO, 1}, {TAVLIN_LV2_URI_STEREO, 2}}) {
    SCOPED_TRACE(uri);
    const LilvPlugin* plugin = TheWorld().Plugin(uri);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), port::PortCount(channels));
    const uint32_t base = port::ControlBase(channels);
    struct Declared {
      std::string symbol;
      float minimum = -1, maximum = -1;
      std::map<float, std::string> choices;
    };
    auto declared = [&](uint32_t control) {
      Declared d;
      const LilvPort* p = lilv_plugin_get_port_by_index(plugin, base + control);
      if (p == nullptr) return d;
      d.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, p));
      LilvNode* minimum = nullptr;
      LilvNode* maximum = nullptr;
      lilv_port_get_range(plugin, p, nullptr, &minimum, &maximum);
      if (minimum != nullptr) d.minimum = lilv_node_as_float(minimum);
      if (maximum != nullptr) d.maximum = lilv_node_as_float(maximum);
      lilv_node_free(minimum);
      lilv_node_free(maximum);
      LilvScalePoints* points = lilv_port_get_scale_points(plugin, p);
      LILV_FOREACH(scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        d.choices[lilv_node_as_float(lilv_scale_point_get_value(point))] =
            lilv_node_as_string(lilv_scale_point_get_label(point));
      }
      lilv_scale_points_free(points);
      return d;
    };

    const Declared unit = declared(port::kUnit);
    EXPECT_EQ(unit.symbol, "unit");
    EXPECT_EQ(unit.minimum, 0.0f);
    EXPECT_EQ(unit.maximum, float(tavlin::dsp::kUnitCount - 1));
    std::map<float, std::string> units;
    for (const auto& u : tavlin::dsp::kUnits) units[float(u.unit)] = u.name;
    EXPECT_EQ(unit.choices, units);
    for (int u = 0; u < tavlin::dsp::kUnitCount; ++u) {
      const Declared length = declared(port::kFirstDelay + uint32_t(u));
      EXPECT_EQ(length.symbol, port::kDelayPorts[u].symbol) << tavlin::dsp::kUnits[u].name;
      EXPECT_EQ(length.minimum, 0.0f) << length.symbol;
      EXPECT_EQ(length.maximum, float(port::kDelayPorts[u].maximum)) << length.symbol;
    }

    const Declared preset = declared(port::kPreset);
    EXPECT_EQ(preset.symbol, "preset");
    EXPECT_EQ(preset.maximum, float(tavlin::dsp::kPresetCount - 1));
    std::map<float, std::string> presets;
    for (const auto& p : tavlin::dsp::kPresets) presets[float(p.preset)] = p.name;
    EXPECT_EQ(preset.choices, presets);
    EXPECT_EQ(declared(port::kInputLatency).symbol, "input_latency");
    EXPECT_EQ(declared(port::kInputLatency).maximum, float(port::kMaxLatency));
    EXPECT_EQ(declared(port::kOutputLatency).symbol, "output_latency");
    EXPECT_EQ(declared(port::kOutputLatency).maximum, float(port::kMaxLatency));
    EXPECT_EQ(declared(port::kEnabled).symbol, "enabled");
    EXPECT_EQ(declared(port::kLengthOut).symbol, "length");
  }
}

// Each unit's slider reaches at least 10 s (480000 samples at 48 kHz, 3437 m), the latency
// presets twice that; a value beyond the range is held to it. The change to the maximum is made
// while playing, through the worker, so run() allocates nothing for the longest line either.
TEST(Ranges, TheLargestValuesGiveTheirLengthAndValuesBeyondAreHeld) {
  struct RangeCase {
    const char* name;
    float unit, preset;
    const char* symbols[2];
    float atLeast;
    int64_t length;  // at 48000 Hz
  };
  const RangeCase cases[] = {
      {"msec", 0, 0, {"delay_ms", nullptr}, 10000, 480000},
      {"samples", 1, 0, {"delay_samples", nullptr}, 480000, 480000},
      {"cm", 2, 0, {"delay_cm", nullptr}, 343700, 480000},
      {"input+output latency", 1, 3, {"input_latency", "output_latency"}, 480000, 960000},
  };
  for (const RangeCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    TestHost host(WorkerMode::kDeferred);
    Instance plugin(host, TAVLIN_LV2_URI_MONO, 1, 48000);
    plugin.settings.unit = rc.unit;
    plugin.settings.preset = rc.preset;
    plugin.Activate();
    RunRamp(host, plugin, 256);
    ASSERT_EQ(plugin.lengthOut, 0.0f);

    for (const char* symbol : rc.symbols) {
      if (symbol == nullptr) continue;
      const float maximum = DeclaredMaximum(plugin.Plugin(), symbol);
      EXPECT_GE(maximum, rc.atLeast) << symbol;
      *ControlBySymbol(plugin, symbol) = maximum;
    }
    const std::vector<float> out = RunRamp(host, plugin, uint32_t(rc.length) + 3000);
    EXPECT_EQ(plugin.lengthOut, float(rc.length));
    EXPECT_EQ(host.runAllocations, 0u);
    // The worker answers after the run that asked: the first block still has the old length.
    const int64_t from = 1000 + rc.length;
    for (int64_t i = from; i < int64_t(out.size()); ++i) {
      ASSERT_EQ(out[size_t(i)], Sample(i - rc.length, 0)) << "frame " << i;
    }

    // Twice the maximum: held to it, so the length stays and nothing is rebuilt.
    for (const char* symbol : rc.symbols) {
      if (symbol != nullptr) *ControlBySymbol(plugin, symbol) *= 2;
    }
    const uint64_t swaps = plugin.Read().swaps;
    RunRamp(host, plugin, 3000);
    EXPECT_EQ(plugin.lengthOut, float(rc.length));
    EXPECT_EQ(plugin.Read().swaps, swaps);
  }
}

void SetValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t) {
  float* control = ControlBySymbol(*static_cast<Instance*>(user), symbol);
  if (control != nullptr && size == sizeof(float)) std::memcpy(control, value, sizeof(float));
}

struct StateCase {
  const char* name;
  Settings settings;
  int64_t length;  // at 48000 Hz
};

TEST(State, RestoredIntoANewInstanceGivesTheSameOutput) {
  const StateCase cases[] = {
      {"msec", {0, 10.5f, 0, 0, 0, 0, 0, 1}, 504},
      {"cm", {2, 0, 0, 250, 0, 0, 0, 1}, 349},
      {"samples bypassed", {1, 0, 777, 0, 0, 0, 0, 0}, 777},
      {"input latency", {1, 0, 0, 0, 1, 300, 0, 1}, 300},
  };
  for (const StateCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    for (const char* uri : {TAVLIN_LV2_URI_MONO, TAVLIN_LV2_URI_STEREO}) {
      SCOPED_TRACE(uri);
      const int channels = std::strcmp(uri, TAVLIN_LV2_URI_MONO) == 0 ? 1 : 2;
      TestHost host(WorkerMode::kDeferred);

      // The original, set through its ports, run for a while, then saved.
      Instance original(host, uri, channels, 48000);
      original.settings = sc.settings;
      original.Activate();
      RunRamp(host, original, 3000);
      ASSERT_EQ(original.lengthOut, float(sc.length));
      LilvState* state = SaveState(host, original);
      ASSERT_NE(state, nullptr);

      // A reference set up through its ports only.
      Instance reference(host, uri, channels, 48000);
      reference.settings = sc.settings;
      reference.Activate();
      const std::vector<float> expected = RunRamp(host, reference, 5000);

      // The module's state alone, into an instance whose ports keep their defaults: the stored
      // length, unit and bypass stand (the latency preset is a port value, not stored state).
      if (sc.settings.preset == 0) {
        Instance restored(host, uri, channels, 48000);
        lilv_state_restore(state, restored.Get(), nullptr, nullptr, 0, nullptr);
        restored.Activate();
        EXPECT_EQ(RunRamp(host, restored, 5000), expected) << "state without port values";
        EXPECT_EQ(restored.lengthOut, float(sc.length));
      }

      // State and port values, as a host reopening a session does; restored after activation.
      Instance reopened(host, uri, channels, 48000);
      reopened.Activate();
      lilv_state_restore(state, reopened.Get(), &SetValue, &reopened, 0, nullptr);
      EXPECT_EQ(RunRamp(host, reopened, 5000), expected) << "state with port values";
      EXPECT_EQ(reopened.lengthOut, float(sc.length));
      for (uint32_t k = 0; k < port::kLengthOut; ++k) {
        EXPECT_EQ(reopened.settings.Value(k), sc.settings.Value(k)) << k;
      }

      // Saved again, the state is the same (the port values and the module's chunks).
      LilvState* again = SaveState(host, reopened);
      ASSERT_NE(again, nullptr);
      EXPECT_TRUE(lilv_state_equals(state, again));
      lilv_state_free(again);
      lilv_state_free(state);
    }
  }
}

// --- save and reopen --------------------------------------------------------------------------

// How a host reopens a session. Ardour sets the port values it stored and restores the state;
// lilv's own restore hands the state over first and the port values after; `jalv -l` and hosts
// that keep no port values restore the state alone, the ports keeping their defaults.
enum class Reopen { kPortsThenState, kStateThenPorts, kStateAlone, kIntoARunningInstance };

const char* ReopenName(Reopen how) {
  switch (how) {
    case Reopen::kPortsThenState:
      return "ports, then state";
    case Reopen::kStateThenPorts:
      return "state, then ports";
    case Reopen::kStateAlone:
      return "state alone";
    case Reopen::kIntoARunningInstance:
      return "into a running instance";
  }
  return "?";
}

void ReopenSession(Reopen how, LilvState* state, TestHost& host, Instance& instance) {
  switch (how) {
    case Reopen::kPortsThenState:
      lilv_state_emit_port_values(state, &SetValue, &instance);
      lilv_state_restore(state, instance.Get(), nullptr, nullptr, 0, nullptr);
      instance.Activate();
      break;
    case Reopen::kStateThenPorts:
      lilv_state_restore(state, instance.Get(), &SetValue, &instance, 0, nullptr);
      instance.Activate();
      break;
    case Reopen::kStateAlone:
      lilv_state_restore(state, instance.Get(), nullptr, nullptr, 0, nullptr);
      instance.Activate();
      break;
    case Reopen::kIntoARunningInstance:
      instance.Activate();
      RunRamp(host, instance, 1000);
      lilv_state_restore(state, instance.Get(), &SetValue, &instance, 0, nullptr);
      break;
  }
}

// A session saved and reopened three times, in each kind of host: every time it reopens with
// exactly the length it was saved with (on `length` and in the audio), the same unit and
// bypass in the module's state, and, where the host restores ports, the same port values. The
// module's own restore can come back a sample short in msec and cm (150 cm at 48000 Hz: 208
// instead of 209), which would shorten the delay at every reopening.
TEST(State, ASessionReopensWithTheSameLengthEveryTime) {
  struct SessionCase {
    const char* name;
    int rate;
    Settings settings;
    int64_t length;
  };
  const SessionCase cases[] = {
      {"150 cm", 48000, {2, 0, 0, 150, 0, 0, 0, 1}, 209},
      {"100 cm", 48000, {2, 0, 0, 100, 0, 0, 0, 1}, 139},
      {"1.23 ms", 48000, {0, 1.23f, 0, 0, 0, 0, 0, 1}, 59},
      {"0.07 ms at 44100", 44100, {0, 0.07f, 0, 0, 0, 0, 0, 1}, 3},
      {"1.1 ms at 44100", 44100, {0, 1.1f, 0, 0, 0, 0, 0, 1}, 48},
      {"10.5 ms at 44100", 44100, {0, 10.5f, 0, 0, 0, 0, 0, 1}, 463},
      {"150 cm at 44100, bypassed", 44100, {2, 0, 0, 150, 0, 0, 0, 0}, 192},
      {"777 samples", 48000, {1, 0, 777, 0, 0, 0, 0, 1}, 777},
  };
  for (const SessionCase& sc : cases) {
    for (Reopen how : {Reopen::kPortsThenState, Reopen::kStateThenPorts, Reopen::kStateAlone,
                       Reopen::kIntoARunningInstance}) {
      SCOPED_TRACE(std::string(sc.name) + ", " + ReopenName(how));
      TestHost host(WorkerMode::kDeferred);
      auto session = std::make_unique<Instance>(host, TAVLIN_LV2_URI_STEREO, 2, sc.rate);
      session->settings = sc.settings;
      session->Activate();
      RunRamp(host, *session, 1000);
      ASSERT_EQ(session->lengthOut, float(sc.length));
      LilvState* saved = SaveState(host, *session);
      ASSERT_NE(saved, nullptr);
      LilvState* first = saved;
      const bool bypassed = sc.settings.enabled < 0.5f;
      for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE("reopened " + std::to_string(cycle) + " times");
        session = std::make_unique<Instance>(host, TAVLIN_LV2_URI_STEREO, 2, sc.rate);
        ReopenSession(how, saved, host, *session);
        const std::vector<float> out = RunRamp(host, *session, 3000);
        EXPECT_EQ(session->lengthOut, float(sc.length));
        const int64_t delay = bypassed ? 0 : sc.length;
        for (int64_t i = delay; i < int64_t(out.size()); i += 97) {
          ASSERT_EQ(out[size_t(i)], Sample(i - delay, 0)) << "frame " << i;
        }
        if (how != Reopen::kStateAlone) {
          for (uint32_t k = 0; k < port::kLengthOut; ++k) {
            EXPECT_EQ(session->settings.Value(k), sc.settings.Value(k)) << kControlSymbols[k];
          }
        }
        if (saved != first) lilv_state_free(saved);
        saved = SaveState(host, *session);
        ASSERT_NE(saved, nullptr);
        if (how != Reopen::kStateAlone) {
          // The port values and the module's chunks, length, unit and bypass, as first saved.
          EXPECT_TRUE(lilv_state_equals(first, saved));
        }
      }
      if (how == Reopen::kStateAlone) {
        // The ports kept their defaults, so only the module's chunks can match: restored into
        // an instance with the first session's ports, the last save gives the first state.
        Instance check(host, TAVLIN_LV2_URI_STEREO, 2, sc.rate);
        check.settings = sc.settings;
        lilv_state_restore(saved, check.Get(), nullptr, nullptr, 0, nullptr);
        check.Activate();
        RunRamp(host, check, 500);
        LilvState* again = SaveState(host, check);
        EXPECT_TRUE(lilv_state_equals(first, again));
        lilv_state_free(again);
      }
      if (saved != first) lilv_state_free(saved);
      lilv_state_free(first);
    }
  }
}

// A state handed to restore() value by value, as a host's retrieve function gives it.
struct Property {
  const char* key;
  std::vector<uint8_t> bytes;
  const char* type;
};

LV2_State_Status RestoreProperties(TestHost& host, Instance& instance,
                                   const std::vector<Property>& properties) {
  struct Lookup {
    TestHost* host;
    const std::vector<Property>* properties;
  } lookup{&host, &properties};
  auto retrieve = [](LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                     uint32_t* flags) -> const void* {
    auto* l = static_cast<Lookup*>(handle);
    LV2_URID_Map* map = l->host->MapFeature();
    for (const Property& p : *l->properties) {
      if (map->map(map->handle, p.key) != key) continue;
      *size = p.bytes.size();
      *type = map->map(map->handle, p.type);
      *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
      return p.bytes.data();
    }
    return nullptr;
  };
  const auto* state = static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(instance.Get(), LV2_STATE__interface));
  return state->restore(lilv_instance_get_handle(instance.Get()), retrieve, &lookup,
                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
}

// The module's 13 bytes: reserved, length, unit, bypass.
std::vector<uint8_t> Chunk(int32_t reserved, int32_t length, int32_t unit, uint8_t bypass) {
  std::vector<uint8_t> bytes;
  for (int32_t word : {reserved, length, unit}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(uint32_t(word) >> (8 * i)));
  }
  bytes.push_back(bypass);
  return bytes;
}

constexpr const char* kChannel0 = TAVLIN_LV2_STATE_KEY_PREFIX "0";
constexpr const char* kChannel1 = TAVLIN_LV2_STATE_KEY_PREFIX "1";
constexpr const char* kChunkType = "http://lv2plug.in/ns/ext/atom#Chunk";

// A value no module could have written is refused whole: restore() answers
// LV2_STATE_ERR_UNKNOWN, and the delay plays on as before, its line not even emptied, and saves
// as before. A state that holds nothing of the plug-in's changes nothing and is no error.
TEST(State, ARestoreOfValuesNoModuleWroteChangesNothing) {
  struct BadCase {
    const char* name;
    std::vector<Property> properties;
    LV2_State_Status status;
  };
  const std::vector<uint8_t> good = Chunk(0, 300, 1, 0);
  const BadCase cases[] = {
      {"13 bytes of garbage",
       {{kChannel0, {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kChunkType}},
       LV2_STATE_ERR_UNKNOWN},
      {"another type",
       {{kChannel0, good, "http://lv2plug.in/ns/ext/atom#Int"}},
       LV2_STATE_ERR_UNKNOWN},
      {"12 bytes",
       {{kChannel0, std::vector<uint8_t>(good.begin(), good.end() - 1), kChunkType}},
       LV2_STATE_ERR_UNKNOWN},
      {"a negative length", {{kChannel0, Chunk(0, -7, 1, 0), kChunkType}}, LV2_STATE_ERR_UNKNOWN},
      {"unit 5", {{kChannel0, Chunk(0, 300, 5, 0), kChunkType}}, LV2_STATE_ERR_UNKNOWN},
      {"reserved word 7", {{kChannel0, Chunk(7, 300, 1, 0), kChunkType}}, LV2_STATE_ERR_UNKNOWN},
      {"bypass byte 2", {{kChannel0, Chunk(0, 300, 1, 2), kChunkType}}, LV2_STATE_ERR_UNKNOWN},
      {"bypass byte 255", {{kChannel0, Chunk(0, 300, 1, 255), kChunkType}}, LV2_STATE_ERR_UNKNOWN},
      {"channels that differ",
       {{kChannel0, good, kChunkType}, {kChannel1, Chunk(0, 301, 1, 0), kChunkType}},
       LV2_STATE_ERR_UNKNOWN},
      {"a good channel 0 and garbage in channel 1",
       {{kChannel0, good, kChunkType}, {kChannel1, Chunk(0, 300, 9, 0), kChunkType}},
       LV2_STATE_ERR_UNKNOWN},
      {"channel 1 alone", {{kChannel1, good, kChunkType}}, LV2_STATE_ERR_UNKNOWN},
      {"nothing of the plug-in's", {{"urn:other#key", good, kChunkType}}, LV2_STATE_SUCCESS},
  };
  for (const BadCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    TestHost host(WorkerMode::kDeferred);
    Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
    plugin.settings.unit = 2;
    plugin.settings.cm = 150;
    plugin.Activate();
    RunRamp(host, plugin, 1000);
    LilvState* before = SaveState(host, plugin);
    EXPECT_EQ(RestoreProperties(host, plugin, bc.properties), bc.status);
    // The ramp goes on where it was: 1000 frames in, delayed by 209, no silence in between.
    for (int c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < 500; ++i) plugin.Input(c)[i] = Sample(1000 + i, c);
    }
    host.Run(500);
    EXPECT_EQ(plugin.lengthOut, 209.0f);
    for (uint32_t i = 0; i < 500; i += 50) {
      ASSERT_EQ(plugin.Output(1)[i], Sample(1000 + i - 209, 1)) << "frame " << i;
    }
    LilvState* after = SaveState(host, plugin);
    EXPECT_TRUE(lilv_state_equals(before, after));
    lilv_state_free(before);
    lilv_state_free(after);
  }
}

// A state whose values the module accepts, restored value by value: what `length` then shows
// and what the audio does. A mono state (channel 0 only) sets both channels of the stereo
// plug-in. A length the module cannot make a line for (above its 1 GiB cap) copies straight,
// and `length` says 0, as it does for a state of length 0 restored over one of 480.
TEST(State, LengthShowsOnlyALengthInForce) {
  struct InForceCase {
    const char* name;
    std::vector<Property> properties;
    float length;
    int64_t delay;  // of the audio; -1: bypassed, the input as it is
  };
  const InForceCase cases[] = {
      {"length 0", {{kChannel0, Chunk(0, 0, 1, 0), kChunkType}}, 0, 0},
      {"2^31 - 1 samples", {{kChannel0, Chunk(0, INT32_MAX, 1, 0), kChunkType}}, 0, 0},
      {"mono state, 700 samples in cm, bypassed",
       {{kChannel0, Chunk(0, 700, 2, 1), kChunkType}},
       700,
       -1},
      {"1234 samples in msec", {{kChannel0, Chunk(0, 1234, 0, 0), kChunkType}}, 1234, 1234},
  };
  for (const InForceCase& ic : cases) {
    SCOPED_TRACE(ic.name);
    TestHost host(WorkerMode::kDeferred);
    Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
    plugin.settings.unit = 1;
    plugin.settings.samples = 480;
    plugin.Activate();
    RunRamp(host, plugin, 1000);
    ASSERT_EQ(plugin.lengthOut, 480.0f);
    ASSERT_EQ(RestoreProperties(host, plugin, ic.properties), LV2_STATE_SUCCESS);
    const std::vector<float> out = RunRamp(host, plugin, 3000);
    EXPECT_EQ(plugin.lengthOut, ic.length);
    const int64_t delay = ic.delay < 0 ? 0 : ic.delay;
    for (int64_t i = 0; i < 3000; i += 37) {
      ASSERT_EQ(out[size_t(i)], i < delay ? 0.0f : Sample(i - delay, 0)) << "frame " << i;
    }
    EXPECT_EQ(plugin.Output(1)[999], Sample(2999 - delay, 1)) << "channel 1";
  }

  // 10000 ms at 10^9 Hz: 2^31 - 1 samples (the longest), a line the module does not make.
  TestHost host(WorkerMode::kDeferred);
  Instance plugin(host, TAVLIN_LV2_URI_MONO, 1, 1000000000);
  plugin.settings.unit = 0;
  plugin.settings.ms = 10000;
  plugin.Activate();
  const std::vector<float> out = RunRamp(host, plugin, 2000);
  EXPECT_EQ(plugin.lengthOut, 0.0f);
  EXPECT_EQ(out[1999], Sample(1999, 0));
}

// The restored state wins over the port values the host set before restoring, and over ports
// left as they were: the length and the bypass stay the state's until a port changes again.
TEST(State, PortValuesSetBeforeARestoreDoNotOverrideIt) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "restored while active" : "restored before activation");
    TestHost host(WorkerMode::kDeferred);
    Instance plugin(host, TAVLIN_LV2_URI_STEREO, 2, 48000);
    plugin.settings.unit = 1;
    plugin.settings.samples = 100;
    if (active) {
      plugin.Activate();
      RunRamp(host, plugin, 1000);
    }
    plugin.settings.samples = 300;  // set, never run
    ASSERT_EQ(RestoreProperties(host, plugin, {{kChannel0, Chunk(0, 777, 1, 1), kChunkType}}),
              LV2_STATE_SUCCESS);
    if (!active) plugin.Activate();
    const std::vector<float> out = RunRamp(host, plugin, 2000);
    EXPECT_EQ(plugin.lengthOut, 777.0f);
    EXPECT_EQ(out[1500], Sample(1500, 0)) << "bypassed, as the state says";
    EXPECT_EQ(plugin.Read().swaps, 0u) << "nothing rebuilt for the ports";

    // A port changed afterwards counts, and only that port: the length stays the state's.
    plugin.settings.enabled = 0;
    RunRamp(host, plugin, 10);
    plugin.settings.enabled = 1;
    const std::vector<float> played = RunRamp(host, plugin, 2000);
    EXPECT_EQ(plugin.lengthOut, 777.0f);
    EXPECT_EQ(played[1500], Sample(1500 - 777, 0)) << "no longer bypassed";
    plugin.settings.samples = 500;
    RunRamp(host, plugin, 2000);
    EXPECT_EQ(plugin.lengthOut, 500.0f);
  }
}

// A set the worker prepared for the ports before a restore is not swapped in after it, whether
// the worker finished before the restore or after.
TEST(State, AChangePreparedBeforeARestoreIsDropped) {
  for (bool workBeforeRestore : {true, false}) {
    SCOPED_TRACE(workBeforeRestore ? "worker done before the restore" : "worker done after it");
    TestHost host(WorkerMode::kHeld);
    Instance plugin(host, TAVLIN_LV2_URI_MONO, 1, 48000);
    plugin.settings.unit = 1;
    plugin.settings.samples = 100;
    plugin.Activate();
    RunRamp(host, plugin, 500);
    plugin.settings.samples = 300;
    RunRamp(host, plugin, 100);  // asks the worker for 300
    ASSERT_EQ(plugin.lengthOut, 100.0f);
    if (workBeforeRestore) host.DoWork();
    ASSERT_EQ(RestoreProperties(host, plugin, {{kChannel0, Chunk(0, 777, 1, 0), kChunkType}}),
              LV2_STATE_SUCCESS);
    if (!workBeforeRestore) host.DoWork();
    host.DeliverResponses();
    RunRamp(host, plugin, 2000);
    host.DoWork();  // destroys what was dropped
    EXPECT_EQ(plugin.lengthOut, 777.0f);
    EXPECT_EQ(plugin.Read().swaps, 0u);
  }
}

// The unit and preset ports index the bridge's tables: a value beyond the choices is held to
// the nearest one (3 and more to cm, negative to msec), never read past a table's end.
TEST(Ranges, UnitAndPresetValuesBeyondTheChoicesAreHeldToThem) {
  struct ChoiceCase {
    float unit, preset;
    float length;  // at 48000 Hz: 10 ms is 480 samples, 20 samples, 250 cm is 349 samples
  };
  const ChoiceCase cases[] = {{3, 0, 349},    {1e9f, 0, 349}, {2.6f, 0, 349}, {-1, 0, 480},
                              {0.4f, 0, 480}, {1, 4, 64},     {1, 1e9f, 64},  {1, -5, 20}};
  for (const ChoiceCase& cc : cases) {
    SCOPED_TRACE("unit " + std::to_string(cc.unit) + ", preset " + std::to_string(cc.preset));
    TestHost host(WorkerMode::kDeferred);
    Instance plugin(host, TAVLIN_LV2_URI_MONO, 1, 48000);
    plugin.settings = {cc.unit, 10, 20, 250, cc.preset, 24, 40, 1};
    plugin.Activate();
    RunRamp(host, plugin, 100);
    EXPECT_EQ(plugin.lengthOut, cc.length);
    plugin.settings.samples = 21;  // and a change played through the worker
    plugin.settings.ms = 11;
    plugin.settings.cm = 260;
    RunRamp(host, plugin, 100);
    RunRamp(host, plugin, 100);
    const float changed = cc.length == 349   ? 363
                          : cc.length == 480 ? 528
                          : cc.length == 20  ? 21
                                             : 64;
    EXPECT_EQ(plugin.lengthOut, changed);
  }
}

// save() beside run(): a reading that a write overlaps does not count, whichever starts first,
// and the reading after it is the whole new snapshot.
TEST(State, ASnapshotReadDuringAWriteIsNotTaken) {
  using tavlin::lv2::PublishedState;
  PublishedState published;
  PublishedState::Chunks first = {}, second = {}, read = {};
  for (int c = 0; c < 2; ++c) {
    first[c][4] = 1;
    second[c][4] = 2;
  }
  published.Write(2, first);

  struct Inside {
    PublishedState* published;
    PublishedState::Chunks* chunks;
    bool write;  // a write inside a reading; else a reading inside a write
    int calls = 0;
    int innerResult = 0;
  };
  auto hook = [](void* data) {
    auto* in = static_cast<Inside*>(data);
    if (in->calls++ != 0) return;  // once, between channels 0 and 1
    if (in->write) {
      in->published->Write(2, *in->chunks);
    } else {
      PublishedState::Chunks seen;
      in->innerResult = in->published->TryRead(seen);
    }
  };
  Inside writeInRead{&published, &second, true};
  published.SetHookForTests(hook, &writeInRead);
  EXPECT_EQ(published.TryRead(read), -1) << "a write happened between its channels";
  published.SetHookForTests(nullptr, nullptr);
  EXPECT_EQ(published.Read(read), 2);
  EXPECT_EQ(read[0][4], 2);
  EXPECT_EQ(read[1][4], 2);

  Inside readInWrite{&published, &first, false};
  published.SetHookForTests(hook, &readInWrite);
  published.Write(2, first);
  EXPECT_EQ(readInWrite.innerResult, -1) << "the write was half done";
  published.SetHookForTests(nullptr, nullptr);
  EXPECT_EQ(published.Read(read), 2);
  EXPECT_EQ(read[0][4], 1);
  EXPECT_EQ(read[1][4], 1);
}

}  // namespace
