// The delay effect: one object per delay instance the host creates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "EffectDispatch.h"
#include "EffectInfo.h"
#include "FormatFlags.h"
#include "ParameterRecords.h"
#include "PinFormat.h"
#include "PinTypeRecord.h"
#include "QVEffect.h"
#include "SampleBlock.h"
#include "tavlin/dsp/DelayUnits.h"

enum class ParameterId : int32_t {
  ParamDelayType = 1,    // "Delay Type": int32 DelayUnit, 4 bytes
  ParamDelayValue = 2,   // "Delay Value": double, 8 bytes, the length in the current unit
  ParamPinType = 3,      // "Pin Type": PinTypeRecord, 60 bytes, held by the host
  ParamByPass = 4,       // "ByPass": 8-bit flag, 1 byte
  ParamDelayPreset = 5,  // "Delay Preset": int32 DelayPreset, 4 bytes
};

enum DelayUnit : int32_t { UnitMsec = 0, UnitSamples = 1, UnitCm = 2 };

enum DelayPreset : int32_t {
  PresetCustom = 0,
  PresetInputLatency = 1,
  PresetOutputLatency = 2,
  PresetInputOutputLatency = 3,
};

// Writes the effect's name into a 12-byte field: the letters, then zero bytes.
void WriteEffectName(char* name12);

// PlugIn replaces 18 of the 26 operations; the slots it does not declare keep the QVEffect
// defaults (6, 7, 13 to 16, 21, 23). Every member below that the table reaches is entered
// through EffectTableFor<PlugIn>, which keeps exceptions of the host callback inside.
class PlugIn : public QVEffect {
 public:
  // Construction asks the host exactly once: OpGetSampleRate, index 1, data 1. An exception of
  // the callback leaves the constructor (LoadEffect releases the memory and lets it through).
  PlugIn(HostCallback callback, uintptr_t context, uintptr_t tag);
  // Releases a ring that is still there; makes no host request.
  ~PlugIn();

  // Description (slots 1, 5, 12) and the replaced relays (slots 8, 9).
  void GetName(char* name12);
  uint8_t GetPinName(int32_t ignored, int32_t pin, char* name);
  int32_t GetPinFormat(int32_t ignored, int32_t pin, PinFormat* format);
  int32_t RelayRequest2(int32_t index, intptr_t data);
  int32_t RelayRequest3(int32_t index, intptr_t data);

  // Signal (slots 2, 3, 4).
  void Activate();
  // [audio path] No allocation, no host request, no lock; cost follows the block length.
  int32_t Process(SampleBlock** inputs, SampleBlock** outputs, uint8_t* runFlag);
  void Deactivate();

  // Parameters (slots 10, 11, 22, 25) and the step of "Delay Value" (slot 24).
  void RegisterParameters();
  void SetParameter(int32_t id, void* value, int32_t quiet);
  int32_t GetParameter(int32_t id, void* destination);
  int32_t PinTypeChanged(int32_t ignored1, int32_t ignored2, PinTypeRecord* record);
  int32_t StepParameter(int32_t id, int32_t s2, int32_t s3, double* value);

  // Host notifications (slots 19, 20) and stored state (slots 17, 18).
  void SampleRateChanged(int32_t newRate, int32_t flag);
  void LatencyChanged(int32_t ignored, int32_t flag);
  void SaveState();
  void LoadState();

  // Internal operations, not reachable by the host.
  // Width of the general pass: the first set bit of 0x04 (4), 0x08 (2), 0x40 (8), 0x20 (4),
  // 0x10 (1); 0 when none is set. Bit 1 is not looked at: whoever honours it tests it first.
  static constexpr int32_t ElementWidthOf(uint32_t flags) {
    using namespace FormatFlags;
    if ((flags & FormatWidth4) != 0) return 4;
    if ((flags & FormatWidth2) != 0) return 2;
    if ((flags & FormatWidth8) != 0) return 8;
    if ((flags & FormatWidth4Alt) != 0) return 4;
    if ((flags & FormatWidth1) != 0) return 1;
    return 0;
  }
  // Width of the elements of a block with these flags as Process steps it: 8 with bit 1 (the
  // 8-byte pass, once, whether or not bit 0 is set too), the general pass's width with bit 0
  // alone, 0 for a block that is not processed.
  static constexpr int32_t BlockWidthOf(uint32_t flags) {
    if ((flags & FormatFlags::Format8Byte) != 0) return 8;
    if ((flags & FormatFlags::FormatGeneral) != 0) return ElementWidthOf(flags);
    return 0;
  }
  void RebuildDelayBuffer();
  int32_t SetDelayFromValue(double value);
  double GetDelayAsValue() const;
  void ApplyDelayPreset(int32_t preset);

  // Fields, in this order after the QVEffect part.
  int32_t sampleRate;      // samples per second, as the host reported it
  int32_t delayUnit;       // a DelayUnit: how the length is shown and entered
  double delaySamples;     // the length: a whole number in [0, 2147483647]
  unsigned char* delayBuffer;  // the ring (owned, calloc), or null
  int32_t writeIndex;      // ring position in elements; 0 without a ring
  int32_t delayPreset;     // the latency preset in force (any value the host set)
  // Value cells of the enumeration choices: "msec", "samples", "cm", then "Custom",
  // "Use Input Latency", "Use Output Latency", "Use Input+Output Latency". Never change; the
  // descriptors hand their addresses to the host, valid until the effect is destroyed.
  int32_t unitCells[7];
  // The ring as built: its length in elements and element width. Process steps the ring only
  // while the current length still equals ringLength and the block is no wider than ringWidth.
  int32_t ringLength;
  int32_t ringWidth;

 private:
  tavlin::dsp::Unit UnitOf() const { return static_cast<tavlin::dsp::Unit>(delayUnit); }
  void ReleaseRing();
  void ApplyPinType(PinTypeRecord* record);
  int32_t Request(HostOpcode op, int32_t index = 0, intptr_t data = 0) {
    return Host(op, index, data);
  }
  int32_t Request(HostOpcode op, int32_t index, const void* data) {
    return Host(op, index, data);
  }
  void BeginChange() { Request(HostOpcode::OpBeginChange); }
  void EndChange() { Request(HostOpcode::OpEndChange); }
  void Refresh(ParameterId id) { Request(HostOpcode::OpRefreshParameter, int32_t(id)); }
  void Report(ParameterId id, const void* value) {
    Request(HostOpcode::OpReportParameter, int32_t(id), value);
  }

  static constexpr int kCustomCell = 3;  // index of the "Custom" cell in unitCells
};
