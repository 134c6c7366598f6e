// The LV2 plug-ins: a mono and a stereo delay, each running Tavlin.so from its own bundle.
//
// Threads. instantiate, activate, deactivate, restore and cleanup run in the host's
// instantiation class and may allocate. run() and work_response() run in the audio thread and
// never allocate, free, lock or wait (except where the host gives no worker, see RequestChange).
// work() runs in the host's worker thread: it makes and destroys effects, never touching the
// effects that play. save() may run beside run(): it reads a copy of the stored state that the
// audio thread publishes under a sequence counter.
//
// A change of delay length rebuilds the module's delay line, an allocation. So the audio thread
// never sets a new length on the effects that play: it sends the new settings to the worker,
// which makes a fresh set of effects, applies them and activates it, and hands it back; the
// audio thread swaps it in between two blocks and hands the old set to the worker to destroy.
// When the fresh set shows the same length as the playing one (a change of unit, or a value
// that floors to the same samples), the worker drops it and the audio thread applies the
// settings to the playing set, where the module rebuilds nothing.
//
// When a change takes effect. The worker leaves each prepared set in a queue that the audio
// thread empties at the start of every run() while a change is with the worker, and in
// work_response(), whichever comes first, so a set is swapped in at the first run() after the
// worker finished it, however late the host delivers its answer. A change that run() k reads is
// heard from the first frame of run() k + 1 (with a worker that finishes within one block), and
// of run() k itself without a worker or with one that does the work and delivers its answer
// inside schedule_work; `length` shows it at the end of that run(). run() looks at the queue
// before it schedules, not after: a worker that finishes inside schedule_work but delivers
// its answer only after run() returns gives run() k + 1.
//
// The steady state. run() reads the input control ports as raw bits and compares them with
// what it last saw; while they are the same and nothing is with the worker or waiting to be
// destroyed (`settled_`), it calls the module's Process on the host's buffers and writes
// `length` only where the port does not already hold it. Anything else takes Settle().
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "Controls.h"
#include "Diagnostics.h"
#include "EffectSet.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "PublishedState.h"

namespace tavlin::lv2 {
namespace {

// What the audio thread shares with the worker and with save() is lock-free atomics only.
static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<EffectSet*>::is_always_lock_free);

constexpr int kLiveSets = 16;     // sets in existence at once: playing, prepared, retiring
constexpr int kRetiredSets = 16;  // sets waiting for the worker to destroy them

// What run() sends to work().
struct WorkMessage {
  enum Kind : uint32_t { kPrepare, kDestroy } kind;
  uint32_t generation;
  Controls controls;
  int64_t currentLength;  // [samples] of the playing set when the change was asked
  EffectSet* set;         // kDestroy: the set to destroy
};

// What work() hands back to the audio thread, through the queue of results (or, with the queue
// full, as the answer to work_response()).
struct WorkResult {
  enum Kind : uint32_t { kSwap, kInPlace, kFailed } kind;
  uint32_t generation;
  Controls controls;
  int64_t length;  // [samples] of the prepared set
  EffectSet* set;  // kSwap: the prepared, active set
};

static_assert(std::is_trivially_copyable_v<WorkResult>);

// Results on their way from the worker thread (the one writer) to the audio thread (the one
// reader), without a lock.
class ResultQueue {
 public:
  bool Push(const WorkResult& result) {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSlots) return false;
    slots_[head % kSlots] = result;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  bool Pop(WorkResult* result) {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    *result = slots_[tail % kSlots];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr uint32_t kSlots = 16;
  std::atomic<uint32_t> head_{0};  // results pushed
  std::atomic<uint32_t> tail_{0};  // results taken
  WorkResult slots_[kSlots] = {};
};

class Bridge {
 public:
  Bridge(int channels, int32_t rate) : channels_(channels), rate_(rate) {
    // An unconnected input control reads as a value that is not finite (kept as it was, see
    // Controls::Read) and never changes; an unconnected `length` writes where nobody reads.
    for (uint32_t k = 0; k < kInputControls; ++k) ports_[ControlBase(channels) + k] = &absent_;
    ports_[ControlBase(channels) + kLengthOut] = &lengthSink_;
  }
  ~Bridge();

  static LV2_Handle Instantiate(int channels, double rate, const char* bundle,
                                const LV2_Feature* const* features);

  void Connect(uint32_t port, void* data) {
    if (port >= PortCount(channels_)) return;
    auto* value = static_cast<float*>(data);
    if (value == nullptr && port >= ControlBase(channels_)) {
      value = port == ControlBase(channels_) + kLengthOut ? &lengthSink_ : &absent_;
    }
    ports_[port] = value;
  }
  void Activate();
  template <int Channels>
  void Run(uint32_t frames);
  void Deactivate();

  LV2_Worker_Status Work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                         uint32_t size, const void* data);
  LV2_Worker_Status WorkResponse(uint32_t size, const void* data);
  LV2_State_Status Save(LV2_State_Store_Function store, LV2_State_Handle handle);
  LV2_State_Status Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);
  void ReadDiagnostics(Diagnostics* out) const {
    *out = diagnostics_;
    out->runRequests = runCounters_.requests;
    out->runRebuilds = runCounters_.rebuilds;
    out->processRequests = runCounters_.processRequests;
    out->lengthInForce = lengthInForce_;
  }

 private:
  const float* const* ControlPorts() const { return ports_ + ControlBase(channels_); }
  void Log(const char* format, ...) const;

  // Everything run() does beyond Process when a port changed or a change is under way.
  __attribute__((noinline)) void Settle();
  void TakeAnswer(const WorkResult& result);
  EffectSet* MakeSet(const Controls& controls);
  void DestroySet(EffectSet* set);
  WorkResult Prepare(const WorkMessage& message);
  void RequestChange();
  void Take(const WorkResult& result);
  void TakeFinished();
  void Retire(EffectSet* set);
  void FlushRetired();
  void AfterChange();
  void Publish();

  const int channels_;
  const int32_t rate_;
  std::unique_ptr<host::Module> module_;
  float* ports_[PortCount(kMaxChannels)] = {};

  LV2_URID_Map* map_ = nullptr;
  LV2_Log_Log* log_ = nullptr;
  LV2_Worker_Schedule* schedule_ = nullptr;
  LV2_URID chunkType_ = 0;
  LV2_URID stateKeys_[kMaxChannels] = {};
  LV2_URID logError_ = 0;

  // Every set in existence, so that cleanup finds those the host never handed back.
  std::atomic<EffectSet*> live_[kLiveSets] = {};

  // The audio thread's own (and the instantiation functions', which never run beside it).
  EffectSet* playing_ = nullptr;
  Controls built_;           // the delay settings the playing set follows
  Controls wanted_;          // the settings asked for: the state restored, then port changes
  Controls lastReading_;     // the ports as run() last read them
  bool bypass_ = false;      // the bypass the playing set has
  bool pending_ = false;     // a change is with the worker
  bool adoptPorts_ = false;  // after restore: take the next reading as what the state set
  bool settled_ = false;     // nothing to do until a port changes: see Run
  uint32_t seen_[kInputControls] = {};  // the input control ports' bits as run() last saw them
  uint32_t outstanding_ = 0;  // changes scheduled whose result the audio thread has not taken
  float absent_ = std::numeric_limits<float>::quiet_NaN();  // an unconnected input control
  float lengthSink_ = 0;                                    // an unconnected `length`
  uint32_t generation_ = 0;  // counts restores: results asked for before one are dropped
  EffectSet* retired_[kRetiredSets] = {};
  int retiredCount_ = 0;
  int64_t playingLength_ = 0;  // [samples] the playing set stores
  int64_t lengthInForce_ = 0;  // [samples] the playing set delays by (0: it copies straight)
  RunCounters runCounters_;
  Diagnostics diagnostics_;

  ResultQueue results_;
  PublishedState published_;
};

void Bridge::Log(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  if (log_ != nullptr) {
    log_->vprintf(log_->handle, logError_, format, args);
  } else {
    std::fputs("tavlin.lv2: ", stderr);
    std::vfprintf(stderr, format, args);
  }
  va_end(args);
}

LV2_Handle Bridge::Instantiate(int channels, double rate, const char* bundle,
                               const LV2_Feature* const* features) {
  if (!(rate >= 1.0 && rate <= 2147483647.0)) {
    std::fprintf(stderr, "tavlin.lv2: sample rate %g is not one the module can use\n", rate);
    return nullptr;
  }
  auto* self = new (std::nothrow) Bridge(channels, static_cast<int32_t>(std::lround(rate)));
  if (self == nullptr) return nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    const char* uri = features[i]->URI;
    if (std::strcmp(uri, LV2_URID__map) == 0) {
      self->map_ = static_cast<LV2_URID_Map*>(features[i]->data);
    } else if (std::strcmp(uri, LV2_LOG__log) == 0) {
      self->log_ = static_cast<LV2_Log_Log*>(features[i]->data);
    } else if (std::strcmp(uri, LV2_WORKER__schedule) == 0) {
      self->schedule_ = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    }
  }
  if (self->map_ != nullptr) {
    LV2_URID_Map* map = self->map_;
    self->chunkType_ = map->map(map->handle, LV2_ATOM__Chunk);
    self->logError_ = map->map(map->handle, LV2_LOG__Error);
    for (int c = 0; c < channels; ++c) {
      const std::string key = TAVLIN_LV2_STATE_KEY_PREFIX + std::to_string(c);
      self->stateKeys_[c] = map->map(map->handle, key.c_str());
    }
  } else {
    self->log_ = nullptr;  // its messages need a mapped type
  }

  try {
    std::string folder = bundle != nullptr ? bundle : "";
    if (!folder.empty() && folder.back() != '/') folder += '/';
    self->module_ = std::make_unique<host::Module>(folder + "Tavlin.so");
  } catch (const std::exception& e) {
    self->Log("%s\n", e.what());
    delete self;
    return nullptr;
  }
  self->playing_ = self->MakeSet(self->built_);
  if (self->playing_ == nullptr) {
    self->Log("the module made no effect (out of memory)\n");
    delete self;
    return nullptr;
  }
  self->playing_->CountRequestsIn(&self->runCounters_);
  self->wanted_ = self->built_;
  self->lastReading_ = self->built_;
  self->bypass_ = self->built_.bypass;
  self->Publish();
  return self;
}

Bridge::~Bridge() {
  // Whatever still exists: the playing set, retired sets and prepared sets never handed back.
  for (auto& slot : live_) delete slot.exchange(nullptr);
}

EffectSet* Bridge::MakeSet(const Controls& controls) {
  EffectSet* set = EffectSet::Create(module_->loadEffect, channels_, rate_);
  if (set == nullptr) return nullptr;
  for (auto& slot : live_) {
    EffectSet* expected = nullptr;
    if (slot.compare_exchange_strong(expected, set)) {
      set->Apply(controls);
      return set;
    }
  }
  delete set;  // more sets than a working host can keep in flight
  return nullptr;
}

void Bridge::DestroySet(EffectSet* set) {
  for (auto& slot : live_) {
    EffectSet* expected = set;
    if (slot.compare_exchange_strong(expected, nullptr)) break;
  }
  delete set;
}

void Bridge::Activate() {
  if (!adoptPorts_) {
    // The ports' values as the host set them before activating, so that the first block is
    // already delayed by them.
    const Controls now = Controls::Read(ControlPorts(), built_);
    if (!now.SameDelay(built_) || now.bypass != bypass_) {
      playing_->Apply(now);  // inactive: the delay line is built once, just below
      built_ = now;
      bypass_ = now.bypass;
    }
    wanted_ = now;
    lastReading_ = now;
    // A change still with the worker was asked for with the settings before deactivation.
    ++generation_;
    pending_ = false;
  }
  playing_->Activate();
  playing_->TakeRefreshed();
  Publish();
  settled_ = false;
}

void Bridge::Deactivate() { playing_->Deactivate(); }

template <int Channels>
void Bridge::Run(uint32_t frames) {
  runCounters_.inRun = true;
  const float* const* controls = ports_ + ControlBase(Channels);
  uint32_t differ = 0;
  for (uint32_t k = 0; k < kInputControls; ++k) {
    uint32_t raw;
    std::memcpy(&raw, controls[k], sizeof raw);
    differ |= raw ^ seen_[k];
  }
  if (differ != 0 || !settled_) Settle();

  runCounters_.inProcess = true;
  for (int c = 0; c < Channels; ++c) {
    const float* in = ports_[c];
    float* out = ports_[Channels + c];
    if (in != nullptr && out != nullptr) playing_->Process(c, in, out, frames);
  }
  runCounters_.inProcess = false;
  // The bits, so that a host's -0 or NaN there is written over too.
  float* length = ports_[ControlBase(Channels) + kLengthOut];
  const float shown = static_cast<float>(lengthInForce_);
  if (std::memcmp(length, &shown, sizeof shown) != 0) *length = shown;
  runCounters_.inRun = false;
}

void Bridge::Settle() {
  const float* const* controls = ControlPorts();
  for (uint32_t k = 0; k < kInputControls; ++k) {
    std::memcpy(&seen_[k], controls[k], sizeof seen_[k]);
  }
  if (outstanding_ > 0) TakeFinished();

  const Controls reading = Controls::Read(ControlPorts(), lastReading_);
  if (adoptPorts_) {
    // The state just restored stands for the ports as they read now, whatever the host set
    // on them before or after restoring: its bypass stays, and only a later change of a port
    // counts.
    built_ = reading;
    built_.bypass = bypass_;
    wanted_ = built_;
    adoptPorts_ = false;
  } else {
    wanted_ = Controls::Changed(wanted_, lastReading_, reading);
  }
  lastReading_ = reading;
  const Controls& now = wanted_;
  if (now.bypass != bypass_) {
    playing_->SetBypass(now.bypass);
    bypass_ = now.bypass;
  }
  if (!pending_ && !wanted_.SameDelay(built_)) RequestChange();
  FlushRetired();
  AfterChange();
  // A change the worker still prepares, a result not yet taken, a set not yet handed to the
  // worker, or a change that could not be scheduled: the next run() settles again.
  settled_ = !pending_ && outstanding_ == 0 && retiredCount_ == 0 && wanted_.SameDelay(built_);
}

void Bridge::RequestChange() {
  const WorkMessage message{WorkMessage::kPrepare, generation_, wanted_, playingLength_, nullptr};
  if (schedule_ != nullptr) {
    // A host may run the worker and deliver its answer inside schedule_work.
    pending_ = true;
    ++outstanding_;
    if (schedule_->schedule_work(schedule_->handle, sizeof message, &message) !=
        LV2_WORKER_SUCCESS) {
      pending_ = false;  // asked again in the next run()
      --outstanding_;
    }
    return;
  }
  // No worker: the change is prepared here, in the audio thread, with its allocations. The new
  // length takes effect at this block, as with a worker that answers at once.
  ++diagnostics_.inRunChanges;
  Take(Prepare(message));
}

WorkResult Bridge::Prepare(const WorkMessage& message) {
  WorkResult result{WorkResult::kFailed, message.generation, message.controls, -1, nullptr};
  EffectSet* set = MakeSet(message.controls);
  if (set == nullptr) return result;
  result.length = set->LengthSamples();
  if (result.length == message.currentLength) {
    DestroySet(set);
    result.kind = WorkResult::kInPlace;
    return result;
  }
  set->Activate();
  result.kind = WorkResult::kSwap;
  result.set = set;
  return result;
}

void Bridge::TakeFinished() {
  WorkResult result;
  while (results_.Pop(&result)) TakeAnswer(result);
}

void Bridge::TakeAnswer(const WorkResult& result) {
  if (outstanding_ > 0) --outstanding_;
  Take(result);
}

void Bridge::Take(const WorkResult& result) {
  settled_ = false;  // also for an answer a host hands back unasked  // mutate: skip
  if (result.generation != generation_) {
    if (result.set != nullptr) Retire(result.set);  // asked for before a restore
    return;
  }
  pending_ = false;
  switch (result.kind) {
    case WorkResult::kFailed:
      ++diagnostics_.failed;
      built_ = result.controls;  // not asked again until the ports change
      break;
    case WorkResult::kInPlace: {
      Controls controls = result.controls;
      controls.bypass = bypass_;
      playing_->Apply(controls);
      built_ = result.controls;
      AfterChange();
      ++diagnostics_.inPlace;
      break;
    }
    case WorkResult::kSwap: {
      EffectSet* old = playing_;
      playing_ = result.set;
      playing_->CountRequestsIn(&runCounters_);
      old->CountRequestsIn(nullptr);
      if (result.controls.bypass != bypass_) playing_->SetBypass(bypass_);
      built_ = result.controls;
      playing_->TakeRefreshed();
      Retire(old);
      Publish();
      ++diagnostics_.swaps;
      break;
    }
  }
}

void Bridge::Retire(EffectSet* set) {
  // A full list leaves the set to cleanup, which destroys every set still in existence.
  if (retiredCount_ < kRetiredSets) retired_[retiredCount_++] = set;
}

void Bridge::FlushRetired() {
  while (retiredCount_ > 0) {
    EffectSet* set = retired_[retiredCount_ - 1];
    if (schedule_ != nullptr) {
      const WorkMessage message{WorkMessage::kDestroy, generation_, Controls{}, 0, set};
      if (schedule_->schedule_work(schedule_->handle, sizeof message, &message) !=
          LV2_WORKER_SUCCESS) {
        return;  // tried again in the next run()
      }
    } else {
      DestroySet(set);
    }
    --retiredCount_;
  }
}

void Bridge::AfterChange() {
  // Refreshes and reports of the module: its length or bypass may read differently now.
  if (playing_->TakeRefreshed() != 0) Publish();
}

void Bridge::Publish() {
  uint8_t chunks[kMaxChannels][kStateChunkBytes] = {};
  for (int c = 0; c < channels_; ++c) {
    if (!playing_->Save(c, chunks[c])) return;
  }
  published_.Write(channels_, chunks);
  playingLength_ = DecodeStateChunk(chunks[0]).lengthSamples;
  lengthInForce_ = EffectSet::InForce(playingLength_);
}

LV2_Worker_Status Bridge::Work(LV2_Worker_Respond_Function respond,
                               LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  if (size != sizeof(WorkMessage) || data == nullptr) return LV2_WORKER_ERR_UNKNOWN;
  WorkMessage message;
  std::memcpy(&message, data, sizeof message);
  if (message.kind == WorkMessage::kDestroy) {
    DestroySet(message.set);
    return LV2_WORKER_SUCCESS;
  }
  const WorkResult result = Prepare(message);
  // The queue, which the next run() empties, whenever the host delivers the answer; the answer
  // only wakes the audio thread. With the queue full, the result goes as the answer itself.
  if (results_.Push(result)) {
    const uint32_t wake = 0;
    respond(handle, sizeof wake, &wake);
    return LV2_WORKER_SUCCESS;
  }
  if (respond(handle, sizeof result, &result) != LV2_WORKER_SUCCESS) {
    if (result.set != nullptr) DestroySet(result.set);
    return LV2_WORKER_ERR_NO_SPACE;
  }
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Bridge::WorkResponse(uint32_t size, const void* data) {
  if (data == nullptr || (size != sizeof(WorkResult) && size != sizeof(uint32_t))) {
    return LV2_WORKER_ERR_UNKNOWN;
  }
  // The audio thread, as in run(): the module's requests count the same.
  // A host may call this inside run(), from schedule_work.
  const bool insideRun = runCounters_.inRun;
  runCounters_.inRun = true;
  if (size == sizeof(WorkResult)) {
    WorkResult result;
    std::memcpy(&result, data, sizeof result);
    TakeAnswer(result);
  }
  TakeFinished();
  runCounters_.inRun = insideRun;
  return LV2_WORKER_SUCCESS;
}

LV2_State_Status Bridge::Save(LV2_State_Store_Function store, LV2_State_Handle handle) {
  if (map_ == nullptr) return LV2_STATE_ERR_NO_FEATURE;
  uint8_t chunks[kMaxChannels][kStateChunkBytes];
  const int channels = published_.Read(chunks);
  for (int c = 0; c < channels; ++c) {
    const LV2_State_Status status = store(handle, stateKeys_[c], chunks[c], kStateChunkBytes,
                                          chunkType_, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (status != LV2_STATE_SUCCESS) return status;
  }
  return LV2_STATE_SUCCESS;
}

LV2_State_Status Bridge::Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) {
  if (map_ == nullptr) return LV2_STATE_ERR_NO_FEATURE;
  // Every channel's value is checked before anything changes. The channels are set alike: a
  // channel the state leaves out (a mono state in the stereo plug-in) follows channel 0, and
  // channels that differ are no state this bridge saved.
  uint8_t chunk[kStateChunkBytes] = {};
  int found = 0;
  for (int c = 0; c < channels_; ++c) {
    size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* value = retrieve(handle, stateKeys_[c], &size, &type, &flags);
    if (value == nullptr) continue;
    if (size != size_t(kStateChunkBytes) || type != chunkType_) return LV2_STATE_ERR_UNKNOWN;
    uint8_t stored[kStateChunkBytes];
    std::memcpy(stored, value, sizeof stored);
    if (!EffectSet::CouldBeStored(stored)) return LV2_STATE_ERR_UNKNOWN;
    if (c == 0) {
      std::memcpy(chunk, stored, sizeof chunk);
    } else if (found == 0 || std::memcmp(chunk, stored, sizeof chunk) != 0) {
      return LV2_STATE_ERR_UNKNOWN;
    }
    ++found;
  }
  if (found == 0) return LV2_STATE_SUCCESS;  // nothing of the module's: as it was
  playing_->Restore(chunk);
  playing_->TakeRefreshed();
  bypass_ = DecodeStateChunk(chunk).bypass != 0;
  ++generation_;
  pending_ = false;
  adoptPorts_ = true;
  settled_ = false;
  Publish();
  return LV2_STATE_SUCCESS;
}

// --- the C entry points -----------------------------------------------------------------------

Bridge* Self(LV2_Handle instance) { return static_cast<Bridge*>(instance); }

template <int Channels>
LV2_Handle InstantiateFor(const LV2_Descriptor*, double rate, const char* bundle,
                          const LV2_Feature* const* features) {
  return Bridge::Instantiate(Channels, rate, bundle, features);
}

void ConnectPort(LV2_Handle instance, uint32_t port, void* data) {
  Self(instance)->Connect(port, data);
}
void ActivateInstance(LV2_Handle instance) { Self(instance)->Activate(); }
template <int Channels>
void RunInstance(LV2_Handle instance, uint32_t frames) {
  Self(instance)->Run<Channels>(frames);
}
void DeactivateInstance(LV2_Handle instance) { Self(instance)->Deactivate(); }
void Cleanup(LV2_Handle instance) { delete Self(instance); }

LV2_Worker_Status WorkEntry(LV2_Handle instance, LV2_Worker_Respond_Function respond,
                            LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  return Self(instance)->Work(respond, handle, size, data);
}
LV2_Worker_Status WorkResponseEntry(LV2_Handle instance, uint32_t size, const void* data) {
  return Self(instance)->WorkResponse(size, data);
}
LV2_State_Status SaveEntry(LV2_Handle instance, LV2_State_Store_Function store,
                           LV2_State_Handle handle, uint32_t, const LV2_Feature* const*) {
  return Self(instance)->Save(store, handle);
}
LV2_State_Status RestoreEntry(LV2_Handle instance, LV2_State_Retrieve_Function retrieve,
                              LV2_State_Handle handle, uint32_t, const LV2_Feature* const*) {
  return Self(instance)->Restore(retrieve, handle);
}
void ReadDiagnosticsEntry(LV2_Handle instance, Diagnostics* out) {
  Self(instance)->ReadDiagnostics(out);
}

const LV2_Worker_Interface kWorker = {&WorkEntry, &WorkResponseEntry, nullptr};
const LV2_State_Interface kState = {&SaveEntry, &RestoreEntry};
const DiagnosticsInterface kDiagnostics = {&ReadDiagnosticsEntry};

const void* ExtensionData(const char* uri) {
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &kWorker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &kState;
  if (std::strcmp(uri, TAVLIN_LV2_DIAGNOSTICS_URI) == 0) return &kDiagnostics;
  return nullptr;
}

const LV2_Descriptor kDescriptors[] = {
    {TAVLIN_LV2_URI_MONO, &InstantiateFor<1>, &ConnectPort, &ActivateInstance, &RunInstance<1>,
     &DeactivateInstance, &Cleanup, &ExtensionData},
    {TAVLIN_LV2_URI_STEREO, &InstantiateFor<2>, &ConnectPort, &ActivateInstance, &RunInstance<2>,
     &DeactivateInstance, &Cleanup, &ExtensionData},
};

}  // namespace
}  // namespace tavlin::lv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  using tavlin::lv2::kDescriptors;
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
