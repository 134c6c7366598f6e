// A file's frames through the channel delays in three threads: one reads ahead, one runs the
// lanes, one writes what they gave, each on buffers of its own; then the delay lines' tail is
// pushed out with silence.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ChannelDelays.h"
#include "SampleType.h"

namespace tavlin::host {

struct StreamCounts {
  int64_t inputFrames = 0;
  int64_t outputFrames = 0;
};

struct StreamSteps {
  // Reads up to `frames` frames into `into`; fewer only at the end. May throw. Runs on a
  // thread of its own, as does `write`.
  std::function<int64_t(void* into, int64_t frames)> read;
  // Writes `frames` frames from `from`. May throw.
  std::function<void(const void* from, int64_t frames)> write;
  // Told the input frames done so far after each piece (may be empty).
  std::function<void(int64_t frames)> progress;
};

// The buffers the stream needs: lanes.SizeBuffers(block, kStreamInputs, kStreamOutputs).
inline constexpr int kStreamInputs = 2;
inline constexpr int kStreamOutputs = 2;

// Runs every frame `steps.read` gives through `lanes` (sized as above) into `steps.write`, in
// order, then `tail` frames of silence. The channels whose `flip` is set come out
// inverted (samples of `type`; `flip` empty or all false: none). Whatever a step or the lanes
// throw ends the run, the reading thread stopped, and is thrown again here.
StreamCounts RunStream(ChannelDelays& lanes, const StreamSteps& steps, int64_t tail,
                       const std::vector<bool>& flip, SampleType type);

}  // namespace tavlin::host
