// align's inputs: each file opened once to learn its format, then read from its first frame as
// often as the measurement asks, as one channel or its channels mixed.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LagMeter.h"
#include "MediaInput.h"
#include "MonoMix.h"
#include "OffsetSearch.h"
#include "SafeFiles.h"

namespace tavlin::host {

// One input as opened for the run: a regular file is read again for every pass; a stream is
// read once, whole, into memory.
struct Input {
  std::string path, role, name;
  bool seekable = false;
  SF_INFO info{};
  FileIdentity identity;
  std::vector<float> memory;          // a stream's frames, interleaved
  int measureRate = 0;                // measured at this rate (REF's), resampled; 0: its own
  std::shared_ptr<MediaSpool> media;  // a camera or phone file, decoded
};

// Opens `path` as REF, OTHER or FILE (`role`); with `applying`, a stream is refused (it would
// have to be read twice). A camera or phone file is decoded, its audio stream `stream` (1-based;
// 0: the first).
Input OpenInput(const std::string& path, const std::string& role, bool applying, int stream);

// One channel of an input (1-based), or its channels mixed (0), as a recording the search reads.
class MonoRecording : public analysis::Recording {
 public:
  MonoRecording(const Input& input, int channel) : input_(input), channel_(channel) {}
  int64_t Frames() const override;
  std::unique_ptr<analysis::FrameSource> Open() override { return OpenWithLevels(nullptr); }
  // The same, measuring the channels' levels on the way.
  std::unique_ptr<analysis::FrameSource> OpenWithLevels(analysis::ChannelLevels* levels);
  int Channel() const { return channel_; }

 private:
  const Input& input_;
  int channel_;
};

}  // namespace tavlin::host
