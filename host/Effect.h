// One effect object as the host holds it, and the host side that serves its requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "FormatFlags.h"
#include "ParameterRegistry.h"
#include "PinFormat.h"
#include "PinTypeRecord.h"
#include "QVEffect.h"
#include "SampleBlock.h"
#include "SampleType.h"
#include "TavlinModule.h"

namespace tavlin::host {

class Module;

// Lookups in kSampleTraits (SampleType.h).
inline uint32_t PinFlagsFor(SampleType type) { return TraitsOf(type).pinFlags; }
inline int ElementBytes(SampleType type) { return TraitsOf(type).bytes; }
inline const char* SampleTypeName(SampleType type) { return TraitsOf(type).name; }

// What the host answers about its surroundings.
struct HostSettings {
  int32_t sampleRate = 48000;
  int32_t inputLatency = 0;   // samples
  int32_t outputLatency = 0;  // samples
  SampleType sampleType = SampleType::Float32;
};

// One request as the host saw it (kept only while EffectHost::recordRequests is set).
struct HostRequest {
  int32_t opcode;
  int32_t index;
  intptr_t data;
};

// The host side of one effect: everything the callback answers, and what it noticed.
// Found from the effect through its hostContext field, which holds this object's address, so
// one callback serves any number of effects at once without shared state. Lives at a fixed
// address (Effect owns it on the heap) from before LoadEffect until after Destroy.
class EffectHost {
 public:
  explicit EffectHost(const HostSettings& settings);

  // The callback handed to LoadEffect. Never throws; a request from an effect this host layer
  // did not make is answered with 0.
  static int32_t Callback(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data) noexcept;

  HostSettings settings;
  PinTypeRecord pinType{};  // what OpGetPinType fills in; OpSetPinTypeA/B replace it
  bool active = false;      // OpIsActive: true from Activate to Deactivate

  // The state stream: OpWriteState appends at the end, OpReadState reads from readPosition.
  std::vector<uint8_t> stateStream;
  size_t readPosition = 0;

  // Change brackets: OpBeginChange opens one, OpEndChange closes one.
  int32_t bracketDepth = 0;
  int32_t deepestBracket = 0;

  // Breaches of the interface by the module, one line each, naming the operation.
  std::vector<std::string> faults;
  ParameterRegistry registry;
  std::vector<int32_t> refreshes;  // ids of OpRefreshParameter, in order
  std::vector<int32_t> reports;    // ids of OpReportParameter, in order

  bool recordRequests = false;
  std::vector<HostRequest> requests;

  // The operation of the effect table running now (for fault messages), or "construction".
  const char* operation = "construction";
  bool inProcess = false;

  void SetSampleType(SampleType type);
  void Fault(const std::string& what);

 private:
  static constexpr uint32_t kMagic = 0x54766c48;  // "HlvT": marks an EffectHost
  uint32_t magic_ = kMagic;
  int32_t Serve(int32_t opcode, int32_t index, intptr_t data);
};

// Owns one effect from LoadEffect to Destroy (flags 1) and calls its table by slot. Every call
// is followed by a check of the change brackets: an operation that returns with one open is a
// fault of the module (recorded, and the count is reset so the next operation starts clean).
// Not copyable; the module must outlive it.
class Effect {
 public:
  // Creates the effect with `load` (LoadEffect of a module, or a test's own factory).
  // Throws HostError when it gives no object.
  Effect(LoadEffectFn load, const HostSettings& settings, uintptr_t hostTag = 0);
  Effect(const Module& module, const HostSettings& settings, uintptr_t hostTag = 0);
  // Deactivates an active effect, then Destroy with flags 1.
  ~Effect();
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  QVEffect* Raw() const { return effect_; }
  EffectHost& Host() { return *host_; }
  const EffectHost& Host() const { return *host_; }
  const std::vector<std::string>& Faults() const { return host_->faults; }
  const ParameterRegistry& Registry() const { return host_->registry; }

  // Slots 1, 5, 12.
  std::string Name();
  // GetPinName: its answer, with the name written into `name` (empty when none was written).
  bool PinName(int32_t pin, std::string& name);
  int32_t GetPinFormat(int32_t pin, PinFormat& format);

  void RegisterParameters();                                        // slot 25
  void SetParameter(int32_t id, const void* value, int32_t quiet);  // slot 10
  int32_t GetParameter(int32_t id, void* destination);              // slot 11

  // Parameters by name, through the registry (RegisterParameters first). Each throws HostError
  // when the parameter or choice is unknown or has another kind or value size.
  const ParameterInfo& Parameter(std::string_view name) const;
  void SetChoice(std::string_view parameter, std::string_view choice, int32_t quiet = 0);
  void SetNumber(std::string_view parameter, double value, int32_t quiet = 0);
  void SetSwitch(std::string_view parameter, bool on, int32_t quiet = 0);
  int32_t GetInt(std::string_view parameter);
  double GetNumber(std::string_view parameter);
  uint8_t GetByte(std::string_view parameter);

  void Activate();    // slot 2
  void Deactivate();  // slot 4
  bool IsActive() const { return host_->active; }

  // Slot 3: one block, one pin in and one out. [audio path: no allocation]
  int32_t Process(SampleBlock& input, SampleBlock& output) {
    SampleBlock* in[1] = {&input};
    SampleBlock* out[1] = {&output};
    host_->inProcess = true;
    const int32_t result = effect_->table->Process(effect_, in, out, nullptr);
    host_->inProcess = false;
    return result;
  }

  // Slot 17: the bytes the effect wrote in this call (the stream keeps them too).
  std::vector<uint8_t> SaveState();
  // Slot 18: puts `bytes` at the end of the stream for the effect to read; answers the number
  // of bytes the effect read.
  size_t LoadState(const std::vector<uint8_t>& bytes);
  // The delay length in samples as the effect stores it: bytes 4 to 7 of a SaveState.
  int64_t StoredLengthSamples();

  void SampleRateChanged(int32_t rate);  // slot 19, flag 1; also what the host answers after
  void LatencyChanged();                 // slot 20, flag 1

 private:
  // Calls one operation of the table, `call(table)`, named `operation` in fault messages, and
  // checks the change brackets when it returns. Answers what the operation answered.
  template <class Call>
  auto Run(const char* operation, Call&& call) {
    host_->operation = operation;
    if constexpr (std::is_void_v<decltype(call(*effect_->table))>) {
      call(*effect_->table);
      Finish();
    } else {
      auto result = call(*effect_->table);
      Finish();
      return result;
    }
  }
  void Finish();

  std::unique_ptr<EffectHost> host_;
  QVEffect* effect_ = nullptr;
};

}  // namespace tavlin::host
