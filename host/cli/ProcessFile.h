// Running an audio file through the module, channel by channel: the work of `tavlin-host process`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AudioFormat.h"
#include "ChannelDelays.h"
#include "DelayAmount.h"
#include "Edits.h"
#include "SafeFiles.h"

namespace tavlin::host {

// What -t, -r, -c, -b and -e say of a file (empty or 0: nothing said).
struct FileFormat {
  FormatRequest request;  // type, bits, encoding
  int rate = 0;
  int channels = 0;
  int endian = 0;  // SF_ENDIAN_LITTLE or SF_ENDIAN_BIG; 0: the file's own
};

struct ProcessOptions {
  std::string input;
  std::string output;
  std::string modulePath;
  // One amount: every channel. Several: one per channel in channel order, channels after the
  // last not delayed. None: the length comes from the preset or the stored state.
  std::vector<DelayAmount> delays;
  LatencyPreset preset = LatencyPreset::None;
  int32_t inputLatency = 0;   // samples, answered to OpGetLatency 0
  int32_t outputLatency = 0;  // samples, answered to OpGetLatency 1
  bool bypass = false;
  int32_t block = 4096;     // elements per Process call
  std::string loadState;    // state file restored through LoadState before processing
  std::string saveState;    // state file written through SaveState after processing
  bool keepLength = false;  // output as long as the input (default: longer by the delay)
  bool noDither = false;    // samples reduced to fewer bits are rounded, not dithered
  // Polarity, after the effect: one value for every channel, or one per channel in channel
  // order (channels after the last kept). Floats flip their sign bit; integers are negated,
  // the most negative value becoming the most positive. Empty: nothing inverted.
  std::vector<bool> invert;
  bool quiet = false;  // no delay line, no progress line
  // The options before INPUT: a raw input's format (type raw, or the extension .raw), else
  // what INPUT's header must say.
  FileFormat inputFormat;
  FormatRequest format;               // OUTPUT's: --type, --bits, --encoding
  int outputRate = 0;                 // -r for OUTPUT: INPUT's rate, or an error
  int outputChannels = 0;             // -c for OUTPUT: INPUT's channel count, or an error
  int outputEndian = 0;               // -L, -B for OUTPUT: SF_ENDIAN_*; 0: the type's own
  std::optional<double> compression;  // -C, as sox means it for the output's encoding
  int stream = 0;  // a camera or phone file's audio stream (1-based); 0: the first
  // Given: INPUT is resampled before the effect (see Resampler.h), OUTPUT at `rate`. Without
  // it, -r for OUTPUT at another rate than INPUT's resamples from INPUT's first frame.
  struct Resampling {
    double ratio = 1.0;   // INPUT frames per OUTPUT frame
    double start = 0.0;   // INPUT's position at OUTPUT frame 0, in INPUT frames
    int rate = 0;         // OUTPUT's rate
    int64_t frames = -1;  // OUTPUT frames before the tail; -1: as many as INPUT gives
  };
  std::optional<Resampling> resample;
  // INPUT edited before the effect (and before resampling), in INPUT's frames: silence inserted,
  // frames cut. Samples then go through the effect as 32-bit float.
  std::vector<Edit> edits;
  // Not null: OUTPUT joins this set of a larger run (which was given every input of it) and
  // takes its final name only when the caller commits the set.
  OutputSet* outputs = nullptr;
};

struct ProcessResult {
  int64_t inputFrames = 0;
  int64_t outputFrames = 0;
  int64_t delaySamples = 0;            // the longest length an effect stored
  std::vector<int64_t> channelDelays;  // each channel's, in samples
  int channels = 0;
  int sampleRate = 0;
};

// Reads INPUT in blocks, runs every channel through an effect (channels with the same settings
// share one), and writes OUTPUT with the input's rate and channel count, in the format OUTPUT's
// name or options.format ask (the input's by default): first into a temporary file beside
// OUTPUT, renamed into place only when complete. A channel bypassed (by --bypass or by its
// loaded state) is copied as it is. Metadata is carried over, positions moved by the delay. Memory
// does not depend on the file's length. Notes and warnings go to standard error. Throws HostError
// with a message naming the file or option; OUTPUT is then left as it was.
ProcessResult ProcessFile(const ProcessOptions& options);

}  // namespace tavlin::host
