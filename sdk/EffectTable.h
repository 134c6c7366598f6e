// The table of 26 operations through which the host drives an effect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PinFormat.h"
#include "PinTypeRecord.h"
#include "SampleBlock.h"

struct QVEffect;

// The first word of every effect object points at one of these. The host calls an operation by
// its slot: effect->table->Process(effect, ...) is slot 3. Every entry is a plain C function
// taking the effect first; the order is the contract, so each slot number is asserted below.
//
// Each slot ends in a tag: when the host may call it ("any state" is any time between LoadEffect
// and Destroy, active or not; "active" is between Activate and Deactivate) and what the effect
// may ask of the host meanwhile. The host never calls an operation while another one runs on
// the same effect, and every request the effect makes comes from inside the operation running.
extern "C" {
struct EffectTable {
  // Slot 0. Ends the object. Bit 0 of flags set: also releases its memory (free). With bit 0
  // clear the memory is the caller's to free. [any state; asks nothing]
  void (*Destroy)(QVEffect* e, int32_t flags);
  // Slot 1. Writes the effect's name into a 12-byte field owned by the caller.
  // [any state; asks nothing]
  void (*GetName)(QVEffect* e, char* name12);
  // Slot 2. Prepares the signal path; the effect is active from here to Deactivate.
  // [any state, active afterwards; may ask for what it needs, e.g. the pin type]
  void (*Activate)(QVEffect* e);
  // Slot 3. Runs one block. inputs and outputs are host-owned lists of SampleBlock pointers,
  // one per pin; runFlag points at a byte whose bit 0 clear means "do nothing", or is null.
  // [audio path: active; asks nothing, never allocates, locks or waits]
  int32_t (*Process)(QVEffect* e, SampleBlock** inputs, SampleBlock** outputs, uint8_t* runFlag);
  // Slot 4. Releases what Activate prepared. [any state, inactive afterwards; asks nothing]
  void (*Deactivate)(QVEffect* e);
  // Slot 5. Writes the name of pin `pin` into a caller buffer of at least six bytes.
  // [any state; asks nothing]
  uint8_t (*GetPinName)(QVEffect* e, int32_t ignored, int32_t pin, char* name);
  // Slots 6 to 9: relays to the host. [any state; ask one relayed request each]
  int32_t (*RelayRequest129)(QVEffect* e);
  int32_t (*RelayRequest130)(QVEffect* e);
  int32_t (*RelayRequest2)(QVEffect* e, int32_t index, intptr_t data);
  int32_t (*RelayRequest3)(QVEffect* e, int32_t index, intptr_t data);
  // Slot 10. value points at the new value in the parameter's layout, owned by the caller and
  // read during the call. quiet 0: the effect reports the value with OpReportParameter.
  // [any state; may ask change brackets, refreshes and what the change needs]
  void (*SetParameter)(QVEffect* e, int32_t id, void* value, int32_t quiet);
  // Slot 11. Writes the parameter's value into destination (valueSize bytes).
  // [any state; may ask for a value the host holds, e.g. the pin type]
  int32_t (*GetParameter)(QVEffect* e, int32_t id, void* destination);
  // Slot 12. Fills part of a caller-owned PinFormat for pin 0 or 1.
  // [any state; may ask OpGetSampleRate]
  int32_t (*GetPinFormat)(QVEffect* e, int32_t ignored, int32_t pin, PinFormat* format);
  // Slots 13 to 16: extensions, given by their argument count. [any state; ask nothing]
  int32_t (*Extension13)(QVEffect* e);
  int32_t (*Extension14)(QVEffect* e, intptr_t a);
  int32_t (*Extension15)(QVEffect* e, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t f,
                         intptr_t g, intptr_t h);
  int32_t (*Extension16)(QVEffect* e, intptr_t a, intptr_t b);
  // Slot 17. Writes the stored state. [any state; asks OpWriteState]
  void (*SaveState)(QVEffect* e);
  // Slot 18. Reads the stored state and applies it.
  // [any state; asks OpReadState, then what applying it needs]
  void (*LoadState)(QVEffect* e);
  // Slot 19. The host's sample rate is now newRate; the effect acts only when flag is 1.
  // [any state; may ask refreshes and what a rebuild needs]
  void (*SampleRateChanged)(QVEffect* e, int32_t newRate, int32_t flag);
  // Slot 20. The host's latencies changed; the effect acts only when flag is 1.
  // [any state; may ask OpGetLatency, change brackets and refreshes]
  void (*LatencyChanged)(QVEffect* e, int32_t ignored, int32_t flag);
  // Slot 21: extension. [any state; asks nothing]
  void (*Extension21)(QVEffect* e, intptr_t a, intptr_t b, intptr_t c);
  // Slot 22. The host announces a pin type; the record is the host's, valid during the call.
  // [any state; may hand the record back with OpSetPinTypeA and B, in a change bracket]
  int32_t (*PinTypeChanged)(QVEffect* e, int32_t ignored1, int32_t ignored2, PinTypeRecord* record);
  // Slot 23: extension. [any state; asks nothing]
  int32_t (*Extension23)(QVEffect* e, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t f,
                         intptr_t g, intptr_t h, intptr_t i, intptr_t j, intptr_t k, intptr_t l);
  // Slot 24. Steps a parameter; *value carries the direction in and the stepped value out.
  // [any state; asks nothing]
  int32_t (*StepParameter)(QVEffect* e, int32_t id, int32_t s2, int32_t s3, double* value);
  // Slot 25. Sends one OpRegisterParameter per parameter. [any state; asks only those]
  void (*RegisterParameters)(QVEffect* e);
};
}

inline constexpr int kEffectTableSlots = 26;

#define TAVLIN_ASSERT_SLOT(member, slot) \
  static_assert(offsetof(EffectTable, member) == (slot) * sizeof(void*), #member)
TAVLIN_ASSERT_SLOT(Destroy, 0);
TAVLIN_ASSERT_SLOT(GetName, 1);
TAVLIN_ASSERT_SLOT(Activate, 2);
TAVLIN_ASSERT_SLOT(Process, 3);
TAVLIN_ASSERT_SLOT(Deactivate, 4);
TAVLIN_ASSERT_SLOT(GetPinName, 5);
TAVLIN_ASSERT_SLOT(RelayRequest129, 6);
TAVLIN_ASSERT_SLOT(RelayRequest130, 7);
TAVLIN_ASSERT_SLOT(RelayRequest2, 8);
TAVLIN_ASSERT_SLOT(RelayRequest3, 9);
TAVLIN_ASSERT_SLOT(SetParameter, 10);
TAVLIN_ASSERT_SLOT(GetParameter, 11);
TAVLIN_ASSERT_SLOT(GetPinFormat, 12);
TAVLIN_ASSERT_SLOT(Extension13, 13);
TAVLIN_ASSERT_SLOT(Extension14, 14);
TAVLIN_ASSERT_SLOT(Extension15, 15);
TAVLIN_ASSERT_SLOT(Extension16, 16);
TAVLIN_ASSERT_SLOT(SaveState, 17);
TAVLIN_ASSERT_SLOT(LoadState, 18);
TAVLIN_ASSERT_SLOT(SampleRateChanged, 19);
TAVLIN_ASSERT_SLOT(LatencyChanged, 20);
TAVLIN_ASSERT_SLOT(Extension21, 21);
TAVLIN_ASSERT_SLOT(PinTypeChanged, 22);
TAVLIN_ASSERT_SLOT(Extension23, 23);
TAVLIN_ASSERT_SLOT(StepParameter, 24);
TAVLIN_ASSERT_SLOT(RegisterParameters, 25);
#undef TAVLIN_ASSERT_SLOT
static_assert(sizeof(EffectTable) == kEffectTableSlots * sizeof(void*));
