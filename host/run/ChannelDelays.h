// The channels of one file through the module: an effect per channel (or one for all channels
// when they share every setting, moving whole frames as one or several elements of 8, 4 or 2
// bytes), the host's buffers within a fixed budget, and the check that every channel came out
// delayed as its effect said.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Amount.h"
#include "Effect.h"

namespace tavlin::host {

enum class LatencyPreset { None, Input, Output, InputOutput };

// What one channel's effect is set up with, in this order: the stored state, the amount, the
// preset, bypass.
struct ChannelSetting {
  std::vector<uint8_t> state;         // a 13-byte stored state to restore, or none
  std::optional<DelayAmount> amount;  // "Delay Type" and "Delay Value", or none
};

class ChannelDelays {
 public:
  using Factory = std::function<std::unique_ptr<Effect>(const HostSettings&, uintptr_t tag)>;

  // Makes and activates the effects. `settings.sampleType` is the file's sample type.
  // `storedBytes`, when not 0, offers to carry the samples as the bytes they are stored in
  // (`storedBytes` per sample; an encoding whose silence is zero bytes): channels that share
  // every setting then go through one effect as a stream of 8-, 4- or 2-byte elements, a frame
  // being several of them, and Raw() says so. Otherwise, and when the frame does not divide
  // into such elements, the buffer holds frames of `settings.sampleType`.
  ChannelDelays(const Factory& make, const HostSettings& settings, int channels,
                const std::vector<ChannelSetting>& perChannel, LatencyPreset preset, bool bypass,
                int storedBytes = 0);

  int Channels() const { return channels_; }
  int64_t Delay(int channel) const { return delays_[static_cast<size_t>(channel)]; }
  int64_t LongestDelay() const;
  int64_t ShortestDelay() const;
  // The delay lines' bytes: each channel's delay times its element width, all channels.
  uint64_t RingBytes() const;
  bool Shared() const { return shared_; }
  // The buffers hold the stored bytes of each sample (see the constructor).
  bool Raw() const { return raw_; }
  // Bytes of one frame in the buffers.
  int FrameBytes() const { return channels_ * width_; }

  // Sizes the buffers for `block` elements per Process call. The buffers stay within a budget
  // whatever the channel count: a block larger than fits is made smaller, and the answer then
  // says so (empty otherwise).
  std::string SizeBuffers(int32_t block);
  int32_t Block() const { return block_; }
  int64_t ChunkFrames() const { return chunk_; }
  // Interleaved frames of the file's sample type (or stored bytes), ChunkFrames() of them:
  // Input() is filled by the caller, Output() holds them delayed after Run.
  void* Input() { return interleaved_.get(); }
  const void* Output() const { return output_.get(); }
  void ZeroFrames(int64_t frames);

  // Runs `frames` frames of Input() through the effects into Output(), and checks each channel:
  // a working delay line gives only zero elements until the channel's first non-zero element
  // comes out, as itself, exactly its delay later. Throws HostError naming the channel when
  // one did not (a module that could not make its delay line copies straight).
  void Run(int64_t frames) { Run(Input(), frames); }
  // The same from `frames` frames at `from` (aligned for the element type), left unchanged.
  void Run(const void* from, int64_t frames);
  // Skips the check (bypass: the module copies on purpose).
  void SkipCheck() { checking_ = false; }

  // One 13-byte state when every channel's is the same, else EncodeChannelStates.
  std::vector<uint8_t> SaveState();
  void Deactivate();
  // Every effect made, also one that only holds the settings as given.
  std::vector<const Effect*> Effects() const {
    std::vector<const Effect*> all;
    for (const auto& e : effects_) all.push_back(e.get());
    if (settingsEffect_) all.push_back(settingsEffect_.get());
    return all;
  }

 private:
  template <class Element>
  void RunAs(const void* from, int64_t frames);
  template <class Element>
  void Check(const void* data, int64_t count, bool beforeRun);
  void ProcessPlane(Effect& effect, const void* in, void* out, uint32_t flags, int64_t count);
  int ChannelOfElement(int64_t element) const;

  int channels_;
  int width_;  // bytes of one sample in the buffers
  bool shared_ = false;
  bool raw_ = false;
  int elementWidth_ = 0;      // shared: bytes of the element the one effect moves
  int elementsPerFrame_ = 1;  // shared: elements of one frame
  std::vector<std::unique_ptr<Effect>> effects_;
  std::unique_ptr<Effect> settingsEffect_;  // shared over several elements a frame: the
                                            // settings as given, for SaveState
  std::vector<int64_t> delays_;             // per channel, in frames
  int32_t block_ = 512;
  int64_t chunk_ = 0;
  // 8-byte storage, so every element type is aligned. The input and the planes are not
  // cleared, since every frame read from them was written first (a page never touched costs
  // nothing); the output is.
  std::unique_ptr<uint64_t[]> interleaved_;
  std::unique_ptr<uint64_t[]> output_;
  std::unique_ptr<uint64_t[]> planes_;

  // The check, per lane: each channel's effect, or the one shared effect's element stream.
  struct Watch {
    int64_t firstIn = -1;  // element of the first non-zero input element
    uint64_t value = 0;    // its bits
    bool done = false;
  };
  std::vector<Watch> watch_;
  std::vector<int64_t> laneDelays_;  // in elements of the lane
  int64_t elementsIn_ = 0;           // elements of each lane run so far
  bool checking_ = true;
};

}  // namespace tavlin::host
