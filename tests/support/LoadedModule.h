// The built module, loaded by path with dlopen, and effects made from it with a recording host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EffectTable.h"
#include "QVEffect.h"
#include "RecordingHost.h"
#include "SameDouble.h"
#include "TavlinModule.h"

namespace tavlin::test {

// The module's file, as the build made it (TAVLIN_MODULE_PATH).
const char* ModulePath();

// The two entry points, found by name in the loaded module. The module stays loaded for the
// life of the test process.
struct Module {
  GetInfoEffectFn getInfo = nullptr;
  LoadEffectFn load = nullptr;
  static const Module& Get();
};

// Parameter ids, units and presets as numbers: the tests speak the wire values.
inline constexpr int32_t kDelayType = 1;
inline constexpr int32_t kDelayValue = 2;
inline constexpr int32_t kPinType = 3;
inline constexpr int32_t kByPass = 4;
inline constexpr int32_t kDelayPreset = 5;
inline constexpr int32_t kMsec = 0;
inline constexpr int32_t kSamples = 1;
inline constexpr int32_t kCm = 2;

// One effect made by LoadEffect with a recording host of its own. The construction request is
// left out of the log. Ended with Destroy flags 0 and then free, as the caller's memory.
class Effect {
 public:
  explicit Effect(int32_t sampleRate = 44100, uintptr_t tag = 0x7a9);
  ~Effect();
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  RecordingHost host;
  QVEffect* e = nullptr;

  const EffectTable& T() const { return *e->table; }

  // Settings changed through the table with quiet 1; what they ask of the host is not kept in
  // the log (so a test sees only the requests of the call it examines).
  void SetUnit(int32_t unit);
  void SetValue(double value);
  void SetLength(double samples);  // "Delay Value" in samples, the unit restored afterwards
  void SetBypass(uint8_t on);
  void SetPreset(int32_t preset);

  // Readings through GetParameter, also left out of the log.
  int32_t Unit();
  double Value();
  double Length();  // "Delay Value" read in samples, the unit restored afterwards
  uint8_t Bypass();
  int32_t Preset();

 private:
  template <class F>
  void Quietly(F&& f);
};

// Runs one block through Process: `count` elements from `in` to `out` with the given format
// flags (the input and output records are built here; both lists have one entry).
int32_t ProcessBlock(QVEffect* e, int32_t flags, const void* in, void* out, int32_t count,
                     uint8_t* runFlag = nullptr);

}  // namespace tavlin::test
