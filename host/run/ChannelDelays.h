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
#include "StateFile.h"

namespace tavlin::host {

enum class LatencyPreset { None, Input, Output, InputOutput };

// What one channel's effect is set up with, in this order: the stored state, the amount, the
// preset, bypass.
struct ChannelSetting {
  std::vector<uint8_t> state;         // a 13-byte stored state to restore, or none
  std::optional<DelayAmount> amount;  // "Delay Type" and "Delay Value", or none
};

// What each channel of a file is run with, decided before any effect is made.
struct ChannelPlan {
  std::vector<ChannelSetting> settings;
  std::vector<bool> bypassed;  // --bypass, or the channel's loaded state says so
  std::vector<bool> flip;      // its polarity inverted
};

// The plan of `channels` channels: `amounts` one for all or one each (channels after the list
// 0 samples), `invert` one for all or one each (channels after the list kept). Throws
// HostError naming `file` when a list has more items than the file has channels.
ChannelPlan PlanChannels(int channels, const std::vector<DelayAmount>& amounts,
                         const std::vector<bool>& invert, bool bypass, const std::string& file);
// Adds each channel's loaded state (one each, as decoded) with its bypass to `plan`.
void AddStates(ChannelPlan& plan, const std::vector<ChannelState>& states);

// How the channels' samples go through effects ("lanes"): one effect on whole frames, or one
// per channel on a plane of its samples.
struct LaneLayout {
  bool shared;       // one effect moves whole frames
  bool raw;          // the buffers hold each sample's stored bytes (else the sample type's)
  int sampleBytes;   // bytes of one sample in the buffers
  int elementBytes;  // bytes of the element each effect moves
  int elementsPer;   // elements a frame (shared) or a sample (an effect per channel)

  bool operator==(const LaneLayout&) const = default;
};

// The lanes to try: a shared one where the channels share every setting and their frames
// divide into elements of 8, 4 or 2 bytes, and the one per channel, taken when there is no
// shared one or its delay line of whole frames would be larger than the module makes.
struct LanePlan {
  std::optional<LaneLayout> shared;
  LaneLayout separate;
};

// Decides the lanes of `channels` channels whose sample type is `typeBytes` wide, offered as
// their stored bytes (`storedBytes` a sample) when that is not 0.
LanePlan PlanLanes(int channels, int typeBytes, int storedBytes, bool sameSettings);

class ChannelDelays {
 public:
  using Factory = std::function<std::unique_ptr<Effect>(const HostSettings&, uintptr_t tag)>;

  // Makes and activates the effects. `settings.sampleType` is the file's sample type.
  // `storedBytes`, when not 0, offers to carry the samples as the bytes they are stored in
  // (`storedBytes` per sample; an encoding whose silence is zero bytes), and Raw() says so:
  // channels that share every setting then go through one effect as a stream of 8-, 4- or
  // 2-byte elements, a frame being several of them (where the frame divides into such
  // elements); channels of their own each through an effect on a plane of their samples, a
  // sample of 1 or 3 bytes being as many elements of one byte. Otherwise the buffers hold
  // frames of `settings.sampleType`.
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

  // Sizes the buffers for `block` elements per Process call, with `inputs` input and `outputs`
  // output buffers (one being filled while another is run, one run into while another is
  // written). The buffers stay within a budget whatever the channel count: a block larger
  // than fits is made smaller, and the answer then says so (empty otherwise).
  std::string SizeBuffers(int32_t block, int inputs = 1, int outputs = 1);
  // With stored bytes, before the first Run: the input buffers start `inputSkew` and the
  // output `outputSkew` bytes past a 64-byte boundary (0 to 63). As far past one as the
  // samples are in their files, the system's copies between the files and them are fastest.
  void SkewBuffers(int inputSkew, int outputSkew);
  int32_t Block() const { return block_; }
  int64_t ChunkFrames() const { return chunk_; }
  // Interleaved frames of the file's sample type (or stored bytes), ChunkFrames() of them:
  // Input(i) is filled by the caller, Output(i) holds them delayed after Run (and may be
  // changed in place).
  void* Input(int i = 0) { return inputs_[static_cast<size_t>(i)].data; }
  void* Output(int i = 0) { return outputs_[static_cast<size_t>(i)].data; }
  int Inputs() const { return static_cast<int>(inputs_.size()); }
  int Outputs() const { return static_cast<int>(outputs_.size()); }
  // Zeros the first `frames` frames of Input(0).
  void ZeroFrames(int64_t frames);
  // Bytes of the frames all the buffers SizeBuffers made hold, and the most they may take
  // (each buffer, and each plane, has besides up to 128 bytes of room).
  int64_t BufferBytes() const { return bufferBytes_; }
  static int64_t BufferBudget();

  // Runs `frames` frames of Input(input) (left unchanged) through the effects into
  // Output(output),
  // and checks each channel: a working delay line gives only zero elements until the
  // channel's first non-zero element comes out, as itself, exactly its delay later. Throws
  // HostError naming the channel when one did not (a module that could not make its delay
  // line copies straight).
  void Run(int64_t frames, int input = 0, int output = 0);
  // Skips the check (bypass: the module copies on purpose).
  void SkipCheck() { checking_ = false; }

  // One 13-byte state when every channel's is the same, else EncodeChannelStates.
  std::vector<uint8_t> SaveState();
  void Deactivate();
  // Every effect made, also one that only holds the settings as given.
  std::vector<const Effect*> Effects() const {
    std::vector<const Effect*> all;
    for (const auto& e : effects_) all.push_back(e.get());
    for (const auto& e : settingsEffects_) all.push_back(e.get());
    return all;
  }

 private:
  struct Maker;
  // Builds the lanes of `layout`: false when a shared delay line would be too large.
  bool BuildShared(const Maker& maker, const HostSettings& settings, const LaneLayout& layout);
  void BuildSeparate(const Maker& maker, const HostSettings& settings, const LaneLayout& layout);
  void Adopt(const LaneLayout& layout);
  // Throws HostError when the delay lines need more memory than the process has.
  void CheckMemory() const;
  template <class Element>
  void RunShared(const void* from, unsigned char* to, int64_t frames);
  template <class Element, int B>
  void RunPlanes(const void* from, unsigned char* to, int64_t frames);
  template <class Element>
  void Check(size_t lane, const void* data, int64_t count, size_t stride, bool beforeRun);
  void ProcessPlane(Effect& effect, const void* in, void* out, int64_t count);
  int ChannelOfElement(int64_t element) const;

  int channels_;
  int width_;  // bytes of one sample in the buffers
  bool shared_ = false;
  bool raw_ = false;
  int elementWidth_ = 0;  // bytes of the element each effect moves
  int lanePerFrame_ = 1;  // elements a frame of the shared effect, or a sample of a channel's
  std::vector<std::unique_ptr<Effect>> effects_;
  // The effects as set up, where others do the work on single elements: for SaveState.
  std::vector<std::unique_ptr<Effect>> settingsEffects_;
  std::vector<int64_t> delays_;  // per channel, in frames
  int32_t block_ = 512;
  int64_t chunk_ = 0;
  // 8-byte storage, `data` within it at the skew asked for. The inputs and the planes are not
  // cleared, since every frame read from them was written first (a page never touched costs
  // nothing); the output is.
  struct Buffer {
    std::unique_ptr<uint64_t[]> storage;
    unsigned char* data = nullptr;
    void Skew(int bytes);  // data `bytes` past the first 64-byte boundary of storage
  };
  std::vector<Buffer> inputs_;
  std::vector<Buffer> outputs_;
  Buffer planes_;  // separate effects: a plane per channel, planeBytes_ apart
  int64_t planeBytes_ = 0;
  int64_t bufferBytes_ = 0;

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
