// The delay effect: one object per delay instance the host creates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "EffectDispatch.h"
#include "EffectInfo.h"
#include "ParameterRecords.h"
#include "PinFormat.h"
#include "PinTypeRecord.h"
#include "QVEffect.h"
#include "SampleBlock.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/ParameterIds.h"

using tavlin::dsp::DelayPreset;
using tavlin::dsp::kPresetCount;
using tavlin::dsp::kPresets;
using tavlin::dsp::ParameterId;
using tavlin::dsp::PresetInfo;

// Writes the effect's name into a 12-byte field: the letters, then zero bytes.
void WriteEffectName(char* name12);

// PlugIn replaces 18 of the 26 operations; the slots it does not declare keep the QVEffect
// defaults (6, 7, 13 to 16, 21, 23). Every member below that the table reaches is entered
// through EffectTableFor<PlugIn>, which keeps exceptions of the host callback inside. The tags
// say when the host may call each one and what it asks of the host; "any state" is active or
// not, and no operation is ever called while another runs on the same effect.
//
// The object's own fields are private and follow the QVEffect part at offsets that are not
// part of the binary interface; the enumeration value cells lie inside the object.
class PlugIn : public QVEffect {
 public:
  // Construction asks the host exactly once: OpGetSampleRate, index 1, data 1. An exception of
  // the callback leaves the constructor (LoadEffect releases the memory and lets it through).
  PlugIn(HostCallback callback, uintptr_t context, uintptr_t tag);
  // Releases a ring that is still there; makes no host request.
  ~PlugIn();

  // [any state; asks nothing]
  void GetName(char* name12);
  // [any state; asks nothing]
  uint8_t GetPinName(int32_t ignored, int32_t pin, char* name);
  // [any state; asks OpGetSampleRate, for pins 0 and 1 with a record only]
  int32_t GetPinFormat(int32_t ignored, int32_t pin, PinFormat* format);
  // [any state; asks OpRequest129 (slot 8) or OpRequest130 (slot 9) once, through slot 6 or 7]
  int32_t RelayRequest2(int32_t index, intptr_t data);
  int32_t RelayRequest3(int32_t index, intptr_t data);

  // [any state, active afterwards; asks OpGetPinType] Builds a fresh ring, zero-filled, for the
  // current length and pin type (again when already active).
  void Activate();
  // [audio path: between Activate and Deactivate; asks nothing, never allocates, locks or
  // waits] Cost follows the block length.
  int32_t Process(SampleBlock** inputs, SampleBlock** outputs, uint8_t* runFlag);
  // [any state, inactive afterwards; asks nothing] Releases the ring.
  void Deactivate();

  // [any state; asks OpRegisterParameter five times]
  void RegisterParameters();
  // [any state; asks change brackets, OpIsActive, OpGetPinType, OpGetLatency, OpSetPinTypeA and
  // B, refreshes, and with quiet 0 OpReportParameter, as the parameter's change needs]
  void SetParameter(int32_t id, void* value, int32_t quiet);
  // [any state; asks OpGetPinType for "Pin Type" only]
  int32_t GetParameter(int32_t id, void* destination);
  // [any state; asks a bracket, OpSetPinTypeA and B and a refresh for an accepted record]
  int32_t PinTypeChanged(int32_t ignored1, int32_t ignored2, PinTypeRecord* record);
  // [any state; asks nothing]
  int32_t StepParameter(int32_t id, int32_t s2, int32_t s3, double* value);

  // [any state; asks OpGetPinType (a rebuild, in msec and cm) and a refresh]
  void SampleRateChanged(int32_t newRate, int32_t flag);
  // [any state; asks what a preset asks, then a refresh of "Pin Type"]
  void LatencyChanged(int32_t ignored, int32_t flag);
  // [any state; asks OpWriteState four times]
  void SaveState();
  // [any state; asks OpReadState four times, then what the restored settings need]
  void LoadState();

  // The ring as it is now, read-only: for the benchmark and the fuzz target, which look at the
  // delay line without going through the host interface.
  struct RingView {
    const unsigned char* data;  // null without a ring
    int32_t length;             // elements; 0 without a ring
    int32_t width;              // bytes per element; 0 without a ring
    int32_t writeIndex;         // 0 <= writeIndex < length; 0 without a ring
  };
  RingView Ring() const noexcept { return {ring_, ringLength_, ringWidth_, writeIndex_}; }

 private:
  class Change;

  void RebuildDelayBuffer();
  void ReleaseRing() noexcept;
  // Sets the length from a value in the current unit: 1 when it changed (bracketed, the ring
  // rebuilt while active, then refreshed), 0 when it stayed (no request at all).
  int32_t SetDelayFromValue(double value);
  double GetDelayAsValue() const;
  void ApplyDelayPreset(int32_t preset);
  void ApplyPinType(PinTypeRecord* record);
  void SetUnit(tavlin::dsp::Unit unit);

  int32_t Request(HostOpcode op, int32_t index = 0, intptr_t data = 0) {
    return Host(op, index, data);
  }
  int32_t Request(HostOpcode op, int32_t index, const void* data) { return Host(op, index, data); }
  void Refresh(ParameterId id) { Request(HostOpcode::OpRefreshParameter, int32_t(id)); }
  void Report(ParameterId id, const void* value) {
    Request(HostOpcode::OpReportParameter, int32_t(id), value);
  }

  int32_t sampleRate_;      // samples per second, as the host reported it
  tavlin::dsp::Unit unit_;  // how the length is shown and entered
  int32_t lengthSamples_;   // the length: a whole number of samples in [0, kMaxLengthSamples]
  int32_t preset_;          // the latency preset in force (any value the host set)

  // The ring (owned, exactly ringLength_ × ringWidth_ bytes), or null. The ring as built: its
  // length in elements and element width. Process steps it only while it is usable: the
  // current length still equals ringLength_ and the block is no wider than ringWidth_.
  unsigned char* ring_;
  int32_t ringLength_;
  int32_t ringWidth_;
  int32_t writeIndex_;  // ring position in elements; 0 without a ring

  // Change brackets open in the running operation, and whether the host threw at a closing
  // OpEndChange sent after an exception (then nothing more is asked).
  int32_t openChanges_;
  bool hostGaveUp_;

  // Value cells of the enumeration choices, each holding its choice's wire value. Never
  // change; the descriptors hand their addresses to the host, valid until the effect is
  // destroyed.
  int32_t unitCells_[tavlin::dsp::kUnitCount];
  int32_t presetCells_[kPresetCount];
};
