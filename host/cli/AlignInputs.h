// align's inputs: each file opened once, its frames read once from the first (the pass that
// makes the coarse tracks), then read again only where the search measures: in place when they
// are stored uncompressed, else from a spool of what that pass decoded. A compressed input is
// decoded once.
#pragma once

#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LagMeter.h"
#include "MediaInput.h"
#include "MonoMix.h"
#include "OffsetSearch.h"
#include "SafeFiles.h"
#include "SoundFile.h"

namespace tavlin::host {

// Interleaved float frames of an input from its first frame.
class Frames {
 public:
  virtual ~Frames() = default;
  virtual int64_t Read(float* dest, int64_t frames) = 0;
};

// The frames of one input, interleaved, as the measurement reads them.
class InputFrames {
 public:
  // A file libsndfile reads, kept open; `inPlace`: its samples are stored uncompressed, so that
  // it is read where asked, else the first pass keeps what it decodes in a spool.
  InputFrames(InputFile in, SoundFile file, bool inPlace);
  // A file FFmpeg's libraries decoded into a spool of `frames` frames.
  InputFrames(std::shared_ptr<MediaSpool> media, int64_t frames);
  ~InputFrames();
  InputFrames(const InputFrames&) = delete;
  InputFrames& operator=(const InputFrames&) = delete;

  // A pass from the first frame. The first pass over a compressed file decodes it (the only
  // time); every other reads what is stored.
  std::unique_ptr<Frames> Pass();
  // Frames [from, from + frames) into `dest`, zeros outside the input; after the first pass.
  // Safe on several threads at once.
  void ReadAt(int64_t from, int64_t frames, float* dest);

  int Channels() const { return channels_; }
  int64_t Length() const { return frames_; }
  // How often it was read: passes from the first frame, and of those, the ones that read the
  // file itself (a compressed file's is its decoding).
  int Passes() const { return passes_; }
  int FilePasses() const { return filePasses_; }

 private:
  friend class DecodingFrames;
  std::mutex mutex_;  // the file's reader, shared by the readers in place
  std::optional<InputFile> in_;
  std::optional<SoundFile> file_;
  std::shared_ptr<MediaSpool> media_;
  std::string name_;
  bool inPlace_ = false;
  int channels_ = 0;
  int64_t frames_ = 0;
  int spool_ = -1;  // what the first pass decoded
  bool spooled_ = false;
  std::atomic<int> passes_{0}, filePasses_{0};
};

// One input as opened for the run.
struct Input {
  std::string path, role, name;
  bool seekable = false;
  SF_INFO info{};
  FileIdentity identity;
  int measureRate = 0;                // measured at this rate (REF's), resampled; 0: its own
  std::shared_ptr<MediaSpool> media;  // a camera or phone file, decoded
  std::shared_ptr<InputFrames> frames;
};

// Opens `path` as REF, OTHER or FILE (`role`); with `applying`, a stream is refused (it would
// have to be read twice). A camera or phone file is decoded, its audio stream `stream` (1-based;
// 0: the first), and so are Ogg Opus and FLAC files (through the same decoder, with no note).
Input OpenInput(const std::string& path, const std::string& role, bool applying, int stream);

// One channel of an input (1-based), or its channels mixed (0), as a recording the search reads.
class MonoRecording : public analysis::Recording {
 public:
  MonoRecording(const Input& input, int channel) : input_(input), channel_(channel) {}
  ~MonoRecording() override;
  MonoRecording(const MonoRecording&) = delete;
  MonoRecording& operator=(const MonoRecording&) = delete;
  int64_t Frames() const override;
  // A pass from the first frame (the input's Pass).
  std::unique_ptr<analysis::FrameSource> Open() override { return OpenWithLevels(nullptr); }
  // The same, measuring the channels' levels on the way.
  std::unique_ptr<analysis::FrameSource> OpenWithLevels(analysis::ChannelLevels* levels);
  // Where the input is measured at another rate, the resampled frames of the last pass are kept
  // in a spool of their own, so that they are read here as that pass gave them.
  void ReadAt(int64_t from, int64_t frames, float* dest) override;
  int Channel() const { return channel_; }

 private:
  const Input& input_;
  int channel_;
  int resampled_ = -1;  // the spool of the resampled frames
};

}  // namespace tavlin::host
