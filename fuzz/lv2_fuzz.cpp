// libFuzzer target: the LV2 bridge driven the way a host drives a plug-in, through its
// descriptor and extension interfaces only: control port values (in range, out of range, not a
// number, unconnected), run() with blocks of any length, restore of stored values of any key,
// type and size, save and a restore of what was saved, activate and deactivate, and a worker
// whose requests and answers the input runs, delays, refuses or drops.
//
// Checked on every run(): the `length` output is a whole number of samples, at least 0, and
// every output sample is one the input carried or 0 (each input sample is the frame's number,
// so any sample made up, reordered into the future, or read from outside a buffer shows).
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Controls.h"

namespace {

using namespace tavlin::lv2;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lv2_fuzz: %s\n", what);
    std::abort();
  }
}

// The URID map of one run: every URI gets the next number.
struct UridMap {
  std::map<std::string, LV2_URID> ids;
  static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri) {
    auto& ids = static_cast<UridMap*>(handle)->ids;
    const auto [it, added] = ids.emplace(uri, LV2_URID(ids.size() + 1));
    return it->second;
  }
};

int Log(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }
int LogV(LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }

// The worker: schedule_work queues the request; the input decides when work() runs and when
// its answer is delivered, and whether the queue is full.
struct Worker {
  std::deque<std::vector<uint8_t>> requests;
  std::deque<std::vector<uint8_t>> answers;
  bool full = false;
  static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle handle, uint32_t size,
                                    const void* data) {
    auto* self = static_cast<Worker*>(handle);
    if (self->full || size > 4096) return LV2_WORKER_ERR_NO_SPACE;
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->requests.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
  }
  static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size,
                                   const void* data) {
    auto* self = static_cast<Worker*>(handle);
    if (self->full) return LV2_WORKER_ERR_NO_SPACE;
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->answers.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
  }
};

// Stored values by key, as a host keeps them between save and restore.
struct Stored {
  LV2_URID type = 0;
  std::vector<uint8_t> bytes;
};
using Store = std::map<LV2_URID, Stored>;

LV2_State_Status StoreValue(LV2_State_Handle handle, uint32_t key, const void* value, size_t size,
                            uint32_t type, uint32_t) {
  const auto* bytes = static_cast<const uint8_t*>(value);
  (*static_cast<Store*>(handle))[key] = {type, std::vector<uint8_t>(bytes, bytes + size)};
  return LV2_STATE_SUCCESS;
}

const void* RetrieveValue(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                          uint32_t* flags) {
  auto& store = *static_cast<Store*>(handle);
  const auto it = store.find(key);
  if (it == store.end()) return nullptr;
  *size = it->second.bytes.size();
  *type = it->second.type;
  *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
  return it->second.bytes.data();
}

constexpr double kRates[] = {48000, 44100, 1, 8000, 96000, 192000, 2147483647.0, 0.5, -1};
constexpr uint32_t kBlocks[] = {0, 1, 2, 7, 64, 256, 480, 1024, 4096};
constexpr uint32_t kMaxBlock = 4096;
const float kValues[] = {0.0f,
                         1.0f,
                         2.0f,
                         3.0f,
                         0.5f,
                         -1.0f,
                         150.0f,
                         100.0f,
                         1.23f,
                         480.0f,
                         4.4f,
                         10000.0f,
                         480000.0f,
                         343700.0f,
                         1e9f,
                         -1e9f,
                         0.999999f,
                         7.0f,
                         3.5f,
                         2.5f,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};

// Holds Tavlin.so loaded for the whole campaign, so that each instance's own load of it is not
// a fresh load and unload.
void* const kModule = dlopen(TAVLIN_FUZZ_MODULE_DIR "/Tavlin.so", RTLD_NOW | RTLD_LOCAL);

void Run(FuzzedDataProvider& in) {
  Check(kModule != nullptr, "Tavlin.so not found beside the fuzz target's build");
  const LV2_Descriptor* descriptor = lv2_descriptor(in.ConsumeIntegralInRange<uint32_t>(0, 1));
  Check(descriptor != nullptr, "no descriptor");
  const int channels = std::strstr(descriptor->URI, "stereo") != nullptr ? 2 : 1;

  UridMap urids;
  LV2_URID_Map map{&urids, &UridMap::Map};
  LV2_Log_Log log{nullptr, &Log, &LogV};
  Worker worker;
  LV2_Worker_Schedule schedule{&worker, &Worker::Schedule};
  const LV2_Feature mapFeature{LV2_URID__map, &map};
  const LV2_Feature logFeature{LV2_LOG__log, &log};
  const LV2_Feature workerFeature{LV2_WORKER__schedule, &schedule};
  // Hosts without a worker, or without a map, are run too.
  const uint8_t given = in.ConsumeIntegral<uint8_t>();
  std::vector<const LV2_Feature*> features;
  if ((given & 1) == 0) features.push_back(&mapFeature);
  if ((given & 2) == 0) features.push_back(&workerFeature);
  if ((given & 4) == 0) features.push_back(&logFeature);
  features.push_back(nullptr);

  const double rate = in.PickValueInArray(kRates);
  LV2_Handle instance =
      descriptor->instantiate(descriptor, rate, TAVLIN_FUZZ_MODULE_DIR, features.data());
  if (instance == nullptr) return;
  const auto* work =
      static_cast<const LV2_Worker_Interface*>(descriptor->extension_data(LV2_WORKER__interface));
  const auto* state =
      static_cast<const LV2_State_Interface*>(descriptor->extension_data(LV2_STATE__interface));
  Check(work != nullptr && state != nullptr, "no worker or state interface");

  const uint32_t base = ControlBase(channels);
  std::vector<float> audio[4];
  for (auto& buffer : audio) buffer.assign(kMaxBlock, 0.0f);
  // 480 ms and 480 samples in the length ports, enabled, `length` not yet written.
  float controls[kControlPorts] = {};
  controls[kFirstDelay + uint32_t(tavlin::dsp::Unit::Msec)] = 480;
  controls[kFirstDelay + uint32_t(tavlin::dsp::Unit::Samples)] = 480;
  controls[kEnabled] = 1;
  controls[kLengthOut] = -0.5f;
  for (int c = 0; c < channels; ++c) {
    descriptor->connect_port(instance, uint32_t(c), audio[c].data());
    descriptor->connect_port(instance, uint32_t(channels + c), audio[2 + c].data());
  }
  for (uint32_t p = 0; p < kControlPorts; ++p) {
    descriptor->connect_port(instance, base + p, &controls[p]);
  }
  descriptor->activate(instance);
  bool active = true;
  bool lengthConnected = true;
  float frame = 1;  // the number of the next input frame: exact in a float up to 2^24
  Store saved;

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {  // a control value (of an input port)
        const uint32_t port = in.ConsumeIntegralInRange<uint32_t>(0, kLengthOut - 1);
        controls[port] = in.ConsumeBool() ? in.PickValueInArray(kValues)
                                          : float(in.ConsumeIntegralInRange<int>(-2, 500000));
        break;
      }
      case 1:
      case 2: {  // run
        if (!active) break;
        const uint32_t frames = in.PickValueInArray(kBlocks);
        for (int c = 0; c < channels; ++c) {
          for (uint32_t i = 0; i < frames; ++i) audio[c][i] = frame + float(i);
        }
        descriptor->run(instance, frames);
        for (int c = 0; c < channels; ++c) {
          for (uint32_t i = 0; i < frames; ++i) {
            const float v = audio[2 + c][i];
            Check(v == 0.0f || (v >= 1.0f && v < frame + float(frames) && v == std::floor(v)),
                  "an output sample that no input carried");
          }
        }
        frame += float(frames);  // at most 64 blocks of 4096: exact
        const float length = controls[kLengthOut];
        if (lengthConnected) {
          Check(std::isfinite(length) && length >= 0.0f && length == std::floor(length),
                "the length output is not a whole number of samples");
        }
        controls[kLengthOut] = -0.5f;  // to be written again by the next run()
        break;
      }
      case 3:  // the worker runs the oldest request
        if (!worker.requests.empty()) {
          const std::vector<uint8_t> request = worker.requests.front();
          worker.requests.pop_front();
          work->work(instance, &Worker::Respond, &worker, uint32_t(request.size()), request.data());
        }
        break;
      case 4:  // the oldest answer is delivered, or dropped
        if (!worker.answers.empty()) {
          const std::vector<uint8_t> answer = worker.answers.front();
          worker.answers.pop_front();
          if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
            work->work_response(instance, uint32_t(answer.size()), answer.data());
          }
        }
        break;
      case 5: {  // restore of values the input makes up
        Store store;
        const int values = in.ConsumeIntegralInRange<int>(0, 3);
        for (int v = 0; v < values; ++v) {
          const int channel = in.ConsumeIntegralInRange<int>(0, 2);
          const std::string key = in.ConsumeBool()
                                      ? "urn:tavlin:lv2:state#channel" + std::to_string(channel)
                                      : in.ConsumeRandomLengthString(40);
          const LV2_URID type =
              in.ConsumeBool() ? map.map(&urids, LV2_ATOM__Chunk) : map.map(&urids, LV2_ATOM__Int);
          const size_t size = in.ConsumeBool() ? 13 : in.ConsumeIntegralInRange<size_t>(0, 32);
          store[map.map(&urids, key.c_str())] = {type, in.ConsumeBytes<uint8_t>(size)};
        }
        state->restore(instance, &RetrieveValue, &store, 0, nullptr);
        break;
      }
      case 6:  // save
        saved.clear();
        state->save(instance, &StoreValue, &saved, 0, nullptr);
        break;
      case 7:  // restore what was saved
        state->restore(instance, &RetrieveValue, &saved, 0, nullptr);
        break;
      case 8:  // deactivate or activate
        if (active) {
          descriptor->deactivate(instance);
        } else {
          descriptor->activate(instance);
        }
        active = !active;
        break;
      case 9:  // a full worker queue, or an unconnected control port
        if (in.ConsumeBool()) {
          worker.full = !worker.full;
        } else {
          const uint32_t port = in.ConsumeIntegralInRange<uint32_t>(0, kControlPorts - 1);
          const bool connected = in.ConsumeBool();
          descriptor->connect_port(instance, base + port, connected ? &controls[port] : nullptr);
          if (port == kLengthOut) lengthConnected = connected;
        }
        break;
    }
  }
  // What the worker still holds is done before the instance goes, as a host does (an answer
  // may ask for more work: the set it replaced, to be destroyed).
  worker.full = false;
  for (int round = 0; round < 16 && !(worker.requests.empty() && worker.answers.empty()); ++round) {
    while (!worker.requests.empty()) {
      const std::vector<uint8_t> request = worker.requests.front();
      worker.requests.pop_front();
      work->work(instance, &Worker::Respond, &worker, uint32_t(request.size()), request.data());
    }
    while (!worker.answers.empty()) {
      const std::vector<uint8_t> answer = worker.answers.front();
      worker.answers.pop_front();
      work->work_response(instance, uint32_t(answer.size()), answer.data());
    }
  }
  if (active) descriptor->deactivate(instance);
  descriptor->cleanup(instance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run(in);
  return 0;
}
