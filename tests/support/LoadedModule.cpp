/*
 * Opens the built module once, looks up its two entry points and wraps each effect made from it so
 * that tests can drive it through the effect's table. The setters and readers go through Quietly,
 * which sets the host's log aside during the call; ProcessBlock does not, so its requests stay in
 * the log. A module or effect that cannot be had is reported and aborts the process.
 */
#include "LoadedModule.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "SampleBlock.h"

namespace tavlin::test {

const char* ModulePath() { return TAVLIN_MODULE_PATH; }

const Module& Module::Get() {
  static const Module module = [] {
    Module m;
    void* handle = dlopen(ModulePath(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << "dlopen " << ModulePath() << ": " << dlerror();
      std::abort();
    }
    m.getInfo = reinterpret_cast<GetInfoEffectFn>(dlsym(handle, kGetInfoEffectSymbol));
    m.load = reinterpret_cast<LoadEffectFn>(dlsym(handle, kLoadEffectSymbol));
    if (m.getInfo == nullptr || m.load == nullptr) {
      ADD_FAILURE() << "entry points missing in " << ModulePath();
      std::abort();
    }
    return m;
  }();
  return module;
}

Effect::Effect(int32_t sampleRate, uintptr_t tag) {
  // Set before the load, so that a request for the rate made during it gets this value.
  host.sampleRate = sampleRate;
  e = Module::Get().load(&RecordingHost::Callback, host.Context(), tag);
  if (e == nullptr) {
    ADD_FAILURE() << "LoadEffect returned null";
    std::abort();
  }
  host.Clear();
}

Effect::~Effect() {
  // The table is reached through e, so Destroy must come before free. The host member outlives
  // both and can still answer what Destroy asks.
  e->table->Destroy(e, 0);
  std::free(e);
}

template <class F>
void Effect::Quietly(F&& f) {
  // Take leaves an empty log for f to fill; putting the kept one back discards what f added.
  auto kept = host.Take();
  f();
  host.log = std::move(kept);
}

void Effect::SetUnit(int32_t unit) {
  Quietly([&] { T().SetParameter(e, kDelayType, &unit, 1); });
}
void Effect::SetValue(double value) {
  Quietly([&] { T().SetParameter(e, kDelayValue, &value, 1); });
}
void Effect::SetLength(double samples) {
  const int32_t unit = Unit();
  // The value is taken in the current unit, so the order matters: with unit 2, SetLength(100)
  // sends type 1, value 100, type 2.
  SetUnit(kSamples);
  SetValue(samples);
  SetUnit(unit);
}
void Effect::SetBypass(uint8_t on) {
  Quietly([&] { T().SetParameter(e, kByPass, &on, 1); });
}
void Effect::SetPreset(int32_t preset) {
  Quietly([&] { T().SetParameter(e, kDelayPreset, &preset, 1); });
}

int32_t Effect::Unit() {
  int32_t v = -1;
  Quietly([&] { T().GetParameter(e, kDelayType, &v); });
  return v;
}
double Effect::Value() {
  double v = -1;
  Quietly([&] { T().GetParameter(e, kDelayValue, &v); });
  return v;
}
double Effect::Length() {
  const int32_t unit = Unit();
  SetUnit(kSamples);
  const double v = Value();
  SetUnit(unit);
  return v;
}
uint8_t Effect::Bypass() {
  // 0xEE is neither 0 nor 1, so a GetParameter that writes nothing shows in the result.
  uint8_t v = 0xEE;
  Quietly([&] { T().GetParameter(e, kByPass, &v); });
  return v;
}
int32_t Effect::Preset() {
  int32_t v = -1;
  Quietly([&] { T().GetParameter(e, kDelayPreset, &v); });
  return v;
}

int32_t ProcessBlock(QVEffect* e, int32_t flags, const void* in, void* out, int32_t count,
                     uint8_t* runFlag) {
  SampleBlock input{const_cast<void*>(in), flags, 0, count};
  SampleBlock output{out, flags, 0, count};
  SampleBlock* inputs[1] = {&input};
  SampleBlock* outputs[1] = {&output};
  return e->table->Process(e, inputs, outputs, runFlag);
}

}  // namespace tavlin::test
