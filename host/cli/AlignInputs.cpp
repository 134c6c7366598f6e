#include "AlignInputs.h"

#include <algorithm>

#include "HostError.h"
#include "Resampler.h"
#include "SoundFile.h"

namespace tavlin::host {

using analysis::FrameSource;

Input OpenInput(const std::string& path, const std::string& role, bool applying, int stream) {
  Input input;
  input.path = path;
  input.role = role;
  InputFile in = InputFile::Open(path, role);
  input.name = in.Name();
  input.seekable = in.Seekable();
  input.identity = in.Identity();
  if (applying && !input.seekable) {
    throw HostError(role + " " + in.Name() +
                    ": --apply reads the inputs twice, so they must be regular files, not streams");
  }
  if (in.Seekable() && MediaSpool::LooksLikeMedia(in.Descriptor())) {
    input.media = MediaSpool::Decode(in, stream);
    input.info = input.media->Open().Info();
    return input;
  }
  SoundFile file = SoundFile::OpenRead(in.Descriptor(), in.Seekable(), in.Name());
  input.info = file.Info();
  if (!input.seekable) {
    const int channels = input.info.channels;
    std::vector<float> chunk(size_t(65536) * size_t(channels));
    for (;;) {
      const int64_t got = file.ReadFloat(chunk.data(), 65536);
      input.memory.insert(input.memory.end(), chunk.begin(),
                          chunk.begin() + std::ptrdiff_t(got * channels));
      if (got < 65536) break;
    }
    input.info.frames = int64_t(input.memory.size()) / channels;
  }
  return input;
}

namespace {

// Interleaved float frames of an input from its first frame.
class Frames {
 public:
  virtual ~Frames() = default;
  virtual int64_t Read(float* dest, int64_t frames) = 0;
};

class FileFrames : public Frames {
 public:
  explicit FileFrames(const Input& input)
      : in_(InputFile::Open(input.path, input.role)),
        file_(SoundFile::OpenRead(in_.Descriptor(), in_.Seekable(), in_.Name())) {}
  int64_t Read(float* dest, int64_t frames) override { return file_.ReadFloat(dest, frames); }

 private:
  InputFile in_;
  SoundFile file_;
};

// The decoded frames of a camera or phone file.
class MediaFrames : public Frames {
 public:
  explicit MediaFrames(const Input& input) : spool_(input.media), file_(spool_->Open()) {}
  int64_t Read(float* dest, int64_t frames) override { return file_.ReadFloat(dest, frames); }

 private:
  std::shared_ptr<MediaSpool> spool_;
  SoundFile file_;
};

class MemoryFrames : public Frames {
 public:
  explicit MemoryFrames(const Input& input) : input_(input) {}
  int64_t Read(float* dest, int64_t frames) override {
    const int channels = input_.info.channels;
    const int64_t got = std::min(frames, input_.info.frames - at_);
    std::copy_n(input_.memory.begin() + std::ptrdiff_t(at_ * channels), got * channels, dest);
    at_ += got;
    return got;
  }

 private:
  const Input& input_;
  int64_t at_ = 0;
};

constexpr int64_t kChunkFrames = 16384;

// One channel of an input, or its channels mixed, as a mono stream; the channels' levels are
// measured on the way when asked.
class MonoSource : public FrameSource {
 public:
  MonoSource(std::unique_ptr<Frames> frames, int channels, int channel,
             analysis::ChannelLevels* levels)
      : frames_(std::move(frames)), channels_(channels), channel_(channel), levels_(levels) {
    buffer_.resize(size_t(kChunkFrames) * size_t(channels));
  }
  int64_t Read(float* dest, int64_t frames) override {
    int64_t done = 0;
    while (done < frames) {
      const int64_t want = std::min(kChunkFrames, frames - done);
      const int64_t got = frames_->Read(buffer_.data(), want);
      if (got <= 0) break;
      if (levels_ != nullptr) levels_->Add(buffer_.data(), got);
      analysis::MixDown(buffer_.data(), got, channels_, channel_, dest + done);
      done += got;
      if (got < want) break;
    }
    return done;
  }

 private:
  std::unique_ptr<Frames> frames_;
  int channels_;
  int channel_;
  analysis::ChannelLevels* levels_;
  std::vector<float> buffer_;
};

// A mono stream brought to another rate.
class ResampledSource : public FrameSource {
 public:
  ResampledSource(std::unique_ptr<FrameSource> source, double ratio, int64_t length)
      : source_(std::move(source)),
        resampler_(1, ratio, 0.0, length,
                   [this](float* into, int64_t frames) { return source_->Read(into, frames); }) {}
  int64_t Read(float* dest, int64_t frames) override { return resampler_.Read(dest, frames); }

 private:
  std::unique_ptr<FrameSource> source_;
  Resampler resampler_;
};

double RatioOf(const Input& input) {
  return input.measureRate > 0 && input.measureRate != input.info.samplerate
             ? double(input.info.samplerate) / input.measureRate
             : 1.0;
}

}  // namespace

int64_t MonoRecording::Frames() const {
  const double ratio = RatioOf(input_);
  return ratio == 1.0 ? input_.info.frames
                      : Resampler::OutputFrames(input_.info.frames, ratio, 0.0);
}

std::unique_ptr<FrameSource> MonoRecording::OpenWithLevels(analysis::ChannelLevels* levels) {
  std::unique_ptr<host::Frames> frames;
  if (input_.media) {
    frames = std::make_unique<MediaFrames>(input_);
  } else if (input_.seekable) {
    frames = std::make_unique<FileFrames>(input_);
  } else {
    frames = std::make_unique<MemoryFrames>(input_);
  }
  std::unique_ptr<FrameSource> mono =
      std::make_unique<MonoSource>(std::move(frames), input_.info.channels, channel_, levels);
  const double ratio = RatioOf(input_);
  if (ratio == 1.0) return mono;
  return std::make_unique<ResampledSource>(std::move(mono), ratio, Frames());
}

}  // namespace tavlin::host
