// The effects of one plug-in instance, one per channel, all set alike.
#pragma once

#include <cstdint>

#include "Controls.h"
#include "HostContext.h"
#include "QVEffect.h"
#include "SampleBlock.h"
#include "StateChunk.h"
#include "TavlinModule.h"

namespace tavlin::lv2 {

inline constexpr int kMaxChannels = 2;

// Made and destroyed outside the audio thread (instantiate, the worker, cleanup); played, and
// changed without a new delay line, in the audio thread. Nothing here allocates after Create,
// except what the module does in Activate and in a change of length while active.
class EffectSet {
 public:
  // One effect per channel from `load`, answering `sampleRate`; null when the module makes
  // none (no memory) or the allocation of the set fails.
  static EffectSet* Create(LoadEffectFn load, int channels, int32_t sampleRate) noexcept;
  // Deactivates what is active and destroys every effect.
  ~EffectSet();
  EffectSet(const EffectSet&) = delete;
  EffectSet& operator=(const EffectSet&) = delete;

  // Sets unit, length or latency preset, and bypass, through SetParameter as a host would:
  // "Delay Type", then "Delay Preset" and, for Custom, "Delay Value" from the unit's port;
  // the latencies are what OpGetLatency answers. On an active set a change of length rebuilds
  // the delay lines (an allocation); a caller in the audio thread first makes sure it does not.
  void Apply(const Controls& controls);
  // "ByPass" alone; never allocates.
  void SetBypass(bool bypass);

  void Activate();    // OpIsActive answers 1 from here
  void Deactivate();  // and 0 again from here
  bool Active() const { return slots_[0].host.active; }

  // Runs `count` frames of channel `channel` through its effect: one call of the module's
  // Process on the two blocks, records the set keeps for the channel. [audio thread]
  void Process(int channel, const float* input, float* output, uint32_t count) noexcept {
    if (count > kLargestBlock) {
      ProcessInPieces(channel, input, output, count);
      return;
    }
    Slot& slot = slots_[channel];
    slot.in.data = const_cast<float*>(input);
    slot.in.count = static_cast<int32_t>(count);
    slot.out.data = output;
    slot.process(slot.effect, slot.inputs, slot.outputs, nullptr);
  }
  // Channel `channel`'s effect, for a benchmark that calls the module directly.
  QVEffect* Effect(int channel) const { return slots_[channel].effect; }

  // The 13 bytes that SaveState writes for channel `channel`; false when it wrote others.
  bool Save(int channel, uint8_t (&chunk)[kStateChunkBytes]);
  // Restores every channel from `chunk` through LoadState, then makes the length exactly the
  // stored one where LoadState came back shorter (its way through msec or cm can lose a
  // sample): "Delay Type" samples, "Delay Value" the length, "Delay Type" the stored unit.
  // The chunk is one CouldBeStored accepts.
  void Restore(const uint8_t (&chunk)[kStateChunkBytes]);
  // The delay length as channel 0 stores it [samples]; -1 if it cannot be read.
  int64_t LengthSamples();

  // The length the delay line gives for a stored length [samples]: 0 where the module copies
  // straight (no length, or a ring of 32-bit elements above the module's cap).
  static int64_t InForce(int64_t lengthSamples);
  // Whether the module could have written `chunk`: reserved word 0, a length of at least 0, a
  // unit it knows and a bypass byte of 0 or 1 (what tavlin-host --load-state accepts too).
  static bool CouldBeStored(const uint8_t (&chunk)[kStateChunkBytes]);

  int Channels() const { return channels_; }
  // The parameter ids the effects refreshed or reported since the last call, as bits.
  uint32_t TakeRefreshed();
  // Where the effects count their requests made inside run(): set while the set plays, null
  // otherwise.
  void CountRequestsIn(RunCounters* counters);

 private:
  EffectSet() = default;
  // The blocks of one call: the record counts in int32, LV2 in uint32.
  static constexpr uint32_t kLargestBlock = uint32_t{1} << 30;
  void ProcessInPieces(int channel, const float* input, float* output, uint32_t count) noexcept;

  using ProcessFn = int32_t (*)(QVEffect*, SampleBlock**, SampleBlock**, uint8_t*);
  struct Slot {
    HostContext host;
    QVEffect* effect = nullptr;
    ProcessFn process = nullptr;  // the effect's table entry, read once
    // The records Process reads, kept from call to call: only data and count change.
    SampleBlock in{};
    SampleBlock out{};
    SampleBlock* inputs[1] = {&in};
    SampleBlock* outputs[1] = {&out};
  };
  Slot slots_[kMaxChannels];
  int channels_ = 0;
};

}  // namespace tavlin::lv2
