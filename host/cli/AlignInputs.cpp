/*
 * Opens recordings and serves their frames both as passes from the start and as reads at any
 * position. Samples that can be sought are read in place, while compressed ones are decoded once,
 * into a spool file or a MediaSpool, and read from there afterwards. For a spooled file the first
 * pass must run to its end before any positioned read or second pass. On top of that,
 * MonoRecording picks or mixes channels and, if another rate is to be measured, resamples into a
 * second spool with the same rule: pass first, then ReadAt.
 */
#include "AlignInputs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "HostError.h"
#include "Resampler.h"

namespace tavlin::host {

using analysis::FrameSource;

namespace {

// Samples a seek reaches without decoding: integers, floats and the companded bytes, outside
// the containers that compress.
bool StoredUncompressed(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  // The container is tested before the sample type because a FLAC file can carry a PCM subtype
  // such as SF_FORMAT_PCM_16 and would otherwise pass as uncompressed.
  if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG) return false;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return true;
    default:
      return false;
  }
}

// `count` is in samples but `at` is a byte offset into the file. pwrite may take fewer bytes than
// asked, so the loop goes on from what was written.
void WriteAll(int fd, const float* data, int64_t count, int64_t at, const std::string& name) {
  const char* from = reinterpret_cast<const char*>(data);
  const int64_t bytes = count * int64_t(sizeof(float));
  int64_t done = 0;
  while (done < bytes) {
    const ssize_t n = pwrite(fd, from + done, size_t(bytes - done), at + done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk.
    if (n <= 0) {
      throw HostError(name + ": cannot keep its decoded samples in a spool file: " +
                      std::strerror(n < 0 ? errno : ENOSPC));
    }
    done += n;
  }
}

}  // namespace

// The first pass over a compressed file: its decoder read, what it gives kept in the spool.
class DecodingFrames : public Frames {
 public:
  explicit DecodingFrames(InputFrames& owner) : owner_(owner) {}
  // A count below `frames` is taken as the end of the file, so a pass must be read until it comes
  // up short. With 32768 frames read 16384 at a time, it is the third read, giving 0, that marks
  // the spool complete. No read may follow that one, as the decoder is gone.
  int64_t Read(float* dest, int64_t frames) override {
    const int64_t got = owner_.file_->ReadFloat(dest, frames);
    WriteAll(owner_.spool_, dest, got * owner_.channels_, at_, owner_.name_);
    at_ += got * owner_.channels_ * int64_t(sizeof(float));
    if (got < frames) {
      // Decoded to its end: from now on it is read from the spool, and the file is let go.
      owner_.spooled_ = true;
      // The decoder was opened on in_'s descriptor, so it goes first.
      owner_.file_.reset();
      owner_.in_.reset();
    }
    return got;
  }

 private:
  InputFrames& owner_;
  int64_t at_ = 0;
};

namespace {

// A pass over what is stored, through ReadAt.
class StoredFrames : public Frames {
 public:
  explicit StoredFrames(InputFrames& owner) : owner_(owner) {}
  int64_t Read(float* dest, int64_t frames) override {
    // The clamp shortens the last read and then gives 0: 40000 frames read by 16384 come as 16384,
    // 16384, 7232, 0.
    const int64_t got = std::clamp<int64_t>(owner_.Length() - at_, 0, frames);
    owner_.ReadAt(at_, got, dest);
    at_ += got;
    return got;
  }

 private:
  InputFrames& owner_;
  int64_t at_ = 0;
};

}  // namespace

// The name and sizes are taken from `file` in the initializers, before the body moves it away.
InputFrames::InputFrames(InputFile in, SoundFile file, bool inPlace)
    : name_(file.Name()),
      inPlace_(inPlace),
      channels_(file.Info().channels),
      frames_(file.Info().frames) {
  in_.emplace(std::move(in));
  file_.emplace(std::move(file));
  if (!inPlace_) spool_ = MakeSpoolFile(name_);
}

InputFrames::InputFrames(std::shared_ptr<MediaSpool> media, int64_t frames)
    : media_(std::move(media)), channels_(media_->Stream().channels), frames_(frames) {
  filePasses_ = 1;  // decoded whole as it was opened
}

InputFrames::~InputFrames() {
  if (spool_ >= 0) close(spool_);
}

// passes_ counts the passes asked for, filePasses_ those that read the input file itself. Two
// passes count as two file passes in place, but as one when the second comes from the spool.
std::unique_ptr<Frames> InputFrames::Pass() {
  ++passes_;
  if (inPlace_) ++filePasses_;
  if (spool_ >= 0 && !spooled_) {
    if (passes_ > 1) throw std::logic_error("a compressed input's first pass was left unfinished");
    ++filePasses_;
    return std::make_unique<DecodingFrames>(*this);
  }
  return std::make_unique<StoredFrames>(*this);
}

// Fills all of `dest` whatever the range. With 200 frames held, from = -100 and frames = 400,
// first is 0 and end 200: 100 frames of zeros, the 200 held, then 100 more of zeros.
void InputFrames::ReadAt(int64_t from, int64_t frames, float* dest) {
  // The outer min serves a range wholly before the start: from = -500 with 400 frames gives first
  // = -100, so the lead below is all 400 frames.
  const int64_t first = std::min(std::max<int64_t>(from, 0), from + frames);
  const int64_t end = std::min(from + frames, frames_);
  int64_t got = 0;
  if (end > first) {
    float* into = dest + (first - from) * channels_;
    if (media_) {
      got = media_->ReadAt(first, end - first, into);
    } else if (inPlace_) {
      // Seek and reads share the file's one position, so the lock is held across both; another
      // thread's seek between them would give the wrong frames.
      const std::lock_guard<std::mutex> lock(mutex_);
      file_->Seek(first);
      for (int64_t done = 0; done < end - first;) {
        const int64_t n = file_->ReadFloat(into + done * channels_, end - first - done);
        if (n <= 0) break;
        done += n, got += n;
      }
    } else {
      if (!spooled_) throw std::logic_error("a compressed input read before its first pass");
      got = ReadSpoolAt(spool_, channels_, first, end - first, into, name_);
    }
  }
  // Zeros before the first frame and past what the input holds.
  const int64_t lead = std::clamp<int64_t>(first - from, 0, frames);
  std::fill(dest, dest + lead * channels_, 0.0f);
  std::fill(dest + (lead + std::max<int64_t>(got, 0)) * channels_, dest + frames * channels_, 0.0f);
}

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
  // Probing needs a seekable descriptor, so a stream skips both probes and goes to SoundFile.
  if (in.Seekable() && MediaSpool::LooksLikeMedia(in.Descriptor())) {
    input.media = MediaSpool::Decode(in, stream);
    input.info = input.media->Open().Info();
    input.frames = std::make_shared<InputFrames>(input.media, input.info.frames);
    return input;
  }
  if (in.Seekable() && MediaSpool::LooksLikeOpusOrFlac(in.Descriptor())) {
    // Decoded once through FFmpeg's libraries, read as any other input (its name and its
    // output under --apply stay its own). An Opus file's decoding is most of align's time: it
    // is decoded in parts side by side, on at most half the processors (the inputs are opened
    // side by side), four at most.
    const int pieces = std::clamp(int(std::thread::hardware_concurrency() / 2), 1, 4);
    // hardware_concurrency may return 0 when it cannot tell, which the clamp turns into 1 piece; 6
    // processors give 3, and 16 give 4.
    const std::shared_ptr<MediaSpool> decoded = MediaSpool::Decode(in, 0, pieces);
    input.info = decoded->Open().Info();
    input.frames = std::make_shared<InputFrames>(decoded, input.info.frames);
    return input;
  }
  SoundFile file = SoundFile::OpenRead(in.Descriptor(), in.Seekable(), in.Name());
  input.info = file.Info();
  // Settled from the copied info, before `file` is moved into the InputFrames.
  const bool inPlace = StoredUncompressed(input.info.format);
  input.frames = std::make_shared<InputFrames>(std::move(in), std::move(file), inPlace);
  return input;
}

namespace {

// Bounds the interleaved buffers below: a stereo chunk takes 16384 * 2 floats, 128 KiB, however
// long the recording.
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
      // Levels are taken from the interleaved samples, before the mix merges the channels.
      if (levels_ != nullptr) levels_->Add(buffer_.data(), got);
      analysis::MixDown(buffer_.data(), got, channels_, channel_, dest + done);
      done += got;
      // A short chunk is the end. Asking again would reach a DecodingFrames that has already let
      // its file go.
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

// A mono stream brought to another rate, its frames kept in `spool` as they go.
class ResampledSource : public FrameSource {
 public:
  // The resampler's callback captures `this`, so the object must stay where it was built. The
  // spool descriptor is borrowed: MonoRecording closes it.
  ResampledSource(std::unique_ptr<FrameSource> source, double ratio, int64_t length, int spool,
                  std::string name)
      : source_(std::move(source)),
        resampler_(1, ratio, 0.0, length,
                   [this](float* into, int64_t frames) { return source_->Read(into, frames); }),
        spool_(spool),
        name_(std::move(name)) {}
  int64_t Read(float* dest, int64_t frames) override {
    const int64_t got = resampler_.Read(dest, frames);
    WriteAll(spool_, dest, got, at_, name_);
    at_ += got * int64_t(sizeof(float));
    return got;
  }

 private:
  std::unique_ptr<FrameSource> source_;
  Resampler resampler_;
  int spool_;
  std::string name_;
  int64_t at_ = 0;
};

// Input frames per measured frame: 96000 Hz measured at 48000 gives 2.0. Without a measureRate, or
// with one equal to the file's, it is exactly 1.0, so callers can compare with ==.
double RatioOf(const Input& input) {
  return input.measureRate > 0 && input.measureRate != input.info.samplerate
             ? double(input.info.samplerate) / input.measureRate
             : 1.0;
}

}  // namespace

MonoRecording::~MonoRecording() {
  if (resampled_ >= 0) close(resampled_);
}

int64_t MonoRecording::Frames() const {
  const double ratio = RatioOf(input_);
  return ratio == 1.0 ? input_.info.frames
                      : Resampler::OutputFrames(input_.info.frames, ratio, 0.0);
}

// Levels are measured at the file's own rate, ahead of any resampling.
std::unique_ptr<FrameSource> MonoRecording::OpenWithLevels(analysis::ChannelLevels* levels) {
  std::unique_ptr<FrameSource> mono =
      std::make_unique<MonoSource>(input_.frames->Pass(), input_.info.channels, channel_, levels);
  const double ratio = RatioOf(input_);
  if (ratio == 1.0) return mono;
  // A new pass replaces the earlier spool, so a source from an earlier call must no longer be in
  // use.
  if (resampled_ >= 0) close(resampled_);
  // Cleared first, so that if making the new spool throws, the destructor does not close the old
  // descriptor a second time.
  resampled_ = -1;
  resampled_ = MakeSpoolFile(input_.name);
  return std::make_unique<ResampledSource>(std::move(mono), ratio, Frames(), resampled_,
                                           input_.name);
}

// Fills `dest` completely, positions counted at the measured rate. Resampled recordings come from
// their spool, which needs an earlier pass; others are read from the input and mixed here.
void MonoRecording::ReadAt(int64_t from, int64_t frames, float* dest) {
  if (RatioOf(input_) != 1.0) {
    if (resampled_ < 0) throw std::logic_error("a resampled recording read before its pass");
    const int64_t first = std::min(std::max<int64_t>(from, 0), from + frames);
    const int64_t end = std::min(from + frames, Frames());
    const int64_t got = end > first ? ReadSpoolAt(resampled_, 1, first, end - first,
                                                  dest + (first - from), input_.name)
                                    : 0;
    std::fill(dest, dest + (first - from), 0.0f);
    std::fill(dest + (first - from) + got, dest + frames, 0.0f);
    return;
  }
  const int channels = input_.info.channels;
  std::vector<float> buffer(size_t(std::min(frames, kChunkFrames)) * size_t(channels));
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(kChunkFrames, frames - done);
    // InputFrames::ReadAt pads with zeros outside the recording, so each chunk is full and no
    // short read needs handling.
    input_.frames->ReadAt(from + done, n, buffer.data());
    analysis::MixDown(buffer.data(), n, channels, channel_, dest + done);
    done += n;
  }
}

}  // namespace tavlin::host
