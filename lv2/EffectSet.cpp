/*
 * Drives one module effect per channel through its function table and gives each the same
 * settings. Each slot pairs an effect with the host context that answers its requests, so settings
 * and state travel two ways: directly through SetParameter, or through buffers in the context that
 * the callback fills and empties during SaveState and LoadState. Process needs only the pointer
 * and sample records prepared in Create.
 */
#include "EffectSet.h"

#include <cstring>
#include <new>

#include "FormatFlags.h"
#include "ParameterRecords.h"
#include "SampleBlock.h"
#include "tavlin/dsp/DelayRing.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/ParameterIds.h"

namespace tavlin::lv2 {

namespace {

using tavlin::dsp::ParameterId;
constexpr int32_t kParamDelayType = int32_t(ParameterId::ParamDelayType);
constexpr int32_t kParamDelayValue = int32_t(ParameterId::ParamDelayValue);
constexpr int32_t kParamByPass = int32_t(ParameterId::ParamByPass);
constexpr int32_t kParamDelayPreset = int32_t(ParameterId::ParamDelayPreset);
constexpr int32_t kPresetCustom = int32_t(tavlin::dsp::DelayPreset::Custom);
// The bridge's pins carry 32-bit floats: the module's ring holds 4 bytes an element.
constexpr int64_t kElementBytes = 4;

}  // namespace

EffectSet* EffectSet::Create(LoadEffectFn load, int channels, int32_t sampleRate) noexcept {
  if (channels < 1 || channels > kMaxChannels) return nullptr;
  auto* set = new (std::nothrow) EffectSet;
  if (set == nullptr) return nullptr;
  // Set before the loop because the destructor walks this many slots. If loading channel 1 yields
  // null, channel 0's effect is still destroyed and the empty slot is skipped.
  set->channels_ = channels;
  for (int c = 0; c < channels; ++c) {
    Slot& slot = set->slots_[c];
    slot.host.sampleRate = sampleRate;
    try {
      // The effect is handed the address of its slot's context, which must stay put until Destroy;
      // the slots are members of a set that cannot be copied.
      slot.effect = load(&HostCallbackFor, reinterpret_cast<uintptr_t>(&slot.host),
                         static_cast<uintptr_t>(c));
    } catch (...) {
      slot.effect = nullptr;  // our callback never throws; nothing else can
    }
    if (slot.effect == nullptr || slot.effect->table == nullptr) {
      delete set;
      return nullptr;
    }
    slot.process = slot.effect->table->Process;
    constexpr int32_t flags =
        static_cast<int32_t>(FormatFlags::FormatGeneral | FormatFlags::FormatWidth4Alt);
    slot.in.formatFlags = flags;
    slot.out.formatFlags = flags;
  }
  return set;
}

EffectSet::~EffectSet() {
  for (int c = 0; c < channels_; ++c) {
    Slot& slot = slots_[c];
    if (slot.effect == nullptr) continue;
    if (slot.host.active) {
      slot.effect->table->Deactivate(slot.effect);
      slot.host.active = false;
    }
    slot.effect->table->Destroy(slot.effect, 1);
    slot.effect = nullptr;
  }
}

void EffectSet::Apply(const Controls& controls) {
  for (int c = 0; c < channels_; ++c) {
    Slot& slot = slots_[c];
    QVEffect* e = slot.effect;
    // Stored before the SetParameter calls, so a latency request made during them gets the new
    // values.
    slot.host.inputLatency = controls.inputLatency;
    slot.host.outputLatency = controls.outputLatency;
    int32_t unit = controls.unit;
    e->table->SetParameter(e, kParamDelayType, &unit, 0);
    int32_t preset = controls.preset;
    e->table->SetParameter(e, kParamDelayPreset, &preset, 0);
    if (preset == kPresetCustom) {
      // The unit is used as an index unchecked and must lie in 0 to kUnitCount - 1, as
      // Controls::Read leaves it.
      double value = controls.delay[controls.unit];
      e->table->SetParameter(e, kParamDelayValue, &value, 0);
    }
  }
  SetBypass(controls.bypass);
}

void EffectSet::SetBypass(bool bypass) {
  for (int c = 0; c < channels_; ++c) {
    QVEffect* e = slots_[c].effect;
    // The value's type goes with the parameter: one byte here, an int32 for type and preset, a
    // double for the length.
    uint8_t byte = bypass ? 1 : 0;
    e->table->SetParameter(e, kParamByPass, &byte, 0);
  }
}

void EffectSet::Activate() {
  for (int c = 0; c < channels_; ++c) {
    // Raised before the call and, in Deactivate, lowered after it, so that the effect is told it
    // is active throughout both.
    slots_[c].host.active = true;
    slots_[c].effect->table->Activate(slots_[c].effect);
  }
}

void EffectSet::Deactivate() {
  for (int c = 0; c < channels_; ++c) {
    slots_[c].effect->table->Deactivate(slots_[c].effect);
    slots_[c].host.active = false;
  }
}

void EffectSet::ProcessInPieces(int channel, const float* input, float* output,
                                uint32_t count) noexcept {
  // Each piece is within the limit, so Process runs it directly and does not come back here. A
  // count of 2^31 + 5 becomes two pieces of 2^30 and one of 5.
  while (count > 0) {
    const uint32_t n = count < kLargestBlock ? count : kLargestBlock;
    Process(channel, input, output, n);
    input += n;
    output += n;
    count -= n;
  }
}

bool EffectSet::Save(int channel, uint8_t (&chunk)[kStateChunkBytes]) {
  Slot& slot = slots_[channel];
  // OpWriteState appends, so without this reset a second save would find only 3 of the 16 bytes
  // free.
  slot.host.writtenCount = 0;
  slot.effect->table->SaveState(slot.effect);
  if (slot.host.writtenCount != kStateChunkBytes) return false;
  std::memcpy(chunk, slot.host.written, kStateChunkBytes);
  return true;
}

void EffectSet::Restore(const uint8_t (&chunk)[kStateChunkBytes]) {
  const StateChunk stored = DecodeStateChunk(chunk);
  for (int c = 0; c < channels_; ++c) {
    Slot& slot = slots_[c];
    QVEffect* e = slot.effect;
    std::memcpy(slot.host.toRead, chunk, kStateChunkBytes);
    slot.host.toReadCount = kStateChunkBytes;
    slot.host.readPosition = 0;
    e->table->LoadState(e);
    slot.host.toReadCount = 0;

    uint8_t now[kStateChunkBytes];
    // A failed save also leads to the correction below. If 4801 was stored and 4800 came back, the
    // length is set again as 4801 samples.
    if (Save(c, now) && DecodeStateChunk(now).lengthSamples == stored.lengthSamples) continue;
    int32_t samples = int32_t(tavlin::dsp::Unit::Samples);
    e->table->SetParameter(e, kParamDelayType, &samples, 0);
    double length = stored.lengthSamples;
    e->table->SetParameter(e, kParamDelayValue, &length, 0);
    // The stored unit goes back last, because the length just given was meant in samples.
    int32_t unit = stored.unit;
    e->table->SetParameter(e, kParamDelayType, &unit, 0);
  }
}

int64_t EffectSet::LengthSamples() {
  uint8_t chunk[kStateChunkBytes];
  // This runs a real SaveState and overwrites channel 0's write buffer, so it belongs on the
  // thread that is using the set.
  if (!Save(0, chunk)) return -1;
  return DecodeStateChunk(chunk).lengthSamples;
}

int64_t EffectSet::InForce(int64_t lengthSamples) {
  const uint64_t bytes = tavlin::dsp::RingBytes(lengthSamples, kElementBytes);
  // A ring of exactly the cap still counts as a delay; only a larger one gives 0.
  return bytes == 0 || bytes > tavlin::dsp::kMaxRingBytes ? 0 : lengthSamples;
}

bool EffectSet::CouldBeStored(const uint8_t (&chunk)[kStateChunkBytes]) {
  const StateChunk c = DecodeStateChunk(chunk);
  // Restore passes the stored unit on to SetParameter unchecked, so an unknown one has to be
  // refused here.
  return c.reserved == 0 && c.lengthSamples >= 0 && tavlin::dsp::FindUnit(c.unit) != nullptr &&
         c.bypass <= 1;
}

uint32_t EffectSet::TakeRefreshed() {
  uint32_t bits = 0;
  for (int c = 0; c < channels_; ++c) {
    // Channels are merged and cleared: id 1 from one and id 3 from the other give 2 | 8 = 10, and
    // a second call gives 0.
    bits |= slots_[c].host.refreshed;
    slots_[c].host.refreshed = 0;
  }
  return bits;
}

void EffectSet::CountRequestsIn(RunCounters* counters) {
  // The channels share one set of counters, which must outlive the set's use of it or be replaced
  // by null first.
  for (int c = 0; c < channels_; ++c) slots_[c].host.run = counters;
}

}  // namespace tavlin::lv2
