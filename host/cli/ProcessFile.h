// Running an audio file through one effect per channel: the work of `tavlin-host process`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DelayAmount.h"

namespace tavlin::host {

enum class LatencyPreset { None, Input, Output, InputOutput };

struct ProcessOptions {
  std::string input;
  std::string output;
  std::string modulePath;
  std::optional<DelayAmount> delay;
  LatencyPreset preset = LatencyPreset::None;
  int32_t inputLatency = 0;   // samples, answered to OpGetLatency 0
  int32_t outputLatency = 0;  // samples, answered to OpGetLatency 1
  bool bypass = false;
  int32_t block = 512;        // elements per Process call
  std::string loadState;      // state file restored through LoadState before processing
  std::string saveState;      // state file written through SaveState after processing
  bool keepLength = false;    // output as long as the input (default: longer by the delay)
  bool invert = false;        // every sample negated after the effect (integers saturate)
  bool quiet = false;         // no progress line
};

struct ProcessResult {
  int64_t inputFrames = 0;
  int64_t outputFrames = 0;
  int64_t delaySamples = 0;  // the length the effect stored
  int channels = 0;
  int sampleRate = 0;
};

// Reads INPUT in blocks, runs every channel through its own effect, and writes OUTPUT in the
// input's format, rate and channel count: first into a temporary file beside OUTPUT, renamed
// into place only when complete. Memory does not depend on the file's length.
// Throws HostError with a message naming the file or option; OUTPUT is then left as it was.
ProcessResult ProcessFile(const ProcessOptions& options);

// Tavlin.so beside the running program's build folder: <dir of /proc/self/exe>/../Tavlin.so.
std::string DefaultModulePath();

}  // namespace tavlin::host
