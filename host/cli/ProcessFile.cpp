#include "ProcessFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "AudioFile.h"
#include "Effect.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "StateChunk.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

// --- the output file, complete or not at all ------------------------------------------------

// Path of the temporary file being written, so that an interrupt can remove it. One at a time.
char pendingPath[PATH_MAX];

extern "C" void RemovePendingAndStop(int signal) {
  if (pendingPath[0] != '\0') unlink(pendingPath);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// A temporary file in the folder of `finalPath`, renamed to it by Commit and removed otherwise.
class PendingFile {
 public:
  explicit PendingFile(const std::string& finalPath) : finalPath_(finalPath) {
    const size_t slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    std::string pattern = folder + "." + base + ".tavlin-XXXXXX";
    if (pattern.size() >= sizeof pendingPath) throw HostError(finalPath + ": path too long");
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw HostError("cannot write " + finalPath + ": " + std::strerror(errno));
    tempPath_ = pattern;
    std::memcpy(pendingPath, tempPath_.c_str(), tempPath_.size() + 1);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, RemovePendingAndStop);
    // mkstemp makes the file private; the result gets the mode any new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
  ~PendingFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(tempPath_.c_str());
    pendingPath[0] = '\0';
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The descriptor, now owned by the caller.
  int TakeDescriptor() { return std::exchange(fd_, -1); }
  void Commit() {
    if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
      throw HostError("cannot write " + finalPath_ + ": " + std::strerror(errno));
    }
    committed_ = true;
  }

 private:
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  PendingFile pending(path);
  const int fd = pending.TakeDescriptor();
  const ssize_t written = write(fd, bytes.data(), bytes.size());
  const bool ok = written == static_cast<ssize_t>(bytes.size()) && close(fd) == 0;
  if (!ok) throw HostError("cannot write " + path + ": " + std::strerror(errno));
  pending.Commit();
}

std::vector<uint8_t> ReadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError("--load-state " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != size_t(kStateChunkBytes)) {
    throw HostError("--load-state " + path + ": " + std::to_string(bytes.size()) +
                    " bytes, expected the " + std::to_string(kStateChunkBytes) +
                    "-byte state of a Tavlin effect");
  }
  return bytes;
}

void CheckFaults(const std::vector<std::unique_ptr<Effect>>& effects, const std::string& module) {
  for (const auto& e : effects) {
    if (e->Faults().empty()) continue;
    std::string text = "module " + module + " broke the interface: " + e->Faults().front();
    if (e->Faults().size() > 1) {
      text += " (and " + std::to_string(e->Faults().size() - 1) + " more)";
    }
    throw HostError(text);
  }
}

const char* PresetChoice(LatencyPreset preset) {
  switch (preset) {
    case LatencyPreset::Input:
      return "Use Input Latency";
    case LatencyPreset::Output:
      return "Use Output Latency";
    case LatencyPreset::InputOutput:
      return "Use Input+Output Latency";
    case LatencyPreset::None:
      break;
  }
  return "Custom";
}

// --- the streaming loop ---------------------------------------------------------------------

// Progress on standard error, for long files on a terminal only.
class Progress {
 public:
  Progress(bool enabled, int64_t total, const std::string& name)
      : enabled_(enabled && total > 0), total_(total), name_(name) {}
  void Update(int64_t done) {
    if (!enabled_) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    std::fprintf(stderr, "\rtavlin-host: %s %3d%%", name_.c_str(), percent > 100 ? 100 : percent);
    std::fflush(stderr);
  }
  void Done() {
    if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool enabled_;
  int64_t total_;
  std::string name_;
  int shown_ = -1;
};

// Elements are moved as unsigned integers of their width, so that no bit pattern (float NaNs
// included) can change on the way.
template <class Element>
class Streamer {
 public:
  Streamer(std::vector<std::unique_ptr<Effect>>& effects, int32_t block, uint32_t flags)
      : effects_(effects), channels_(effects.size()), block_(block), flags_(flags) {
    const int64_t perChunk = block >= 8192 ? 1 : 8192 / block;
    chunk_ = static_cast<int64_t>(block) * perChunk;
    interleaved_.resize(static_cast<size_t>(chunk_) * channels_);
    if (channels_ > 1) {
      in_.resize(static_cast<size_t>(chunk_) * channels_);
      out_.resize(static_cast<size_t>(chunk_) * channels_);
    } else {
      out_.resize(static_cast<size_t>(chunk_));
    }
  }

  int64_t ChunkFrames() const { return chunk_; }
  void* Interleaved() { return interleaved_.data(); }
  void ZeroFrames(int64_t from, int64_t to) {
    std::fill(interleaved_.begin() + from * channels_, interleaved_.begin() + to * channels_,
              Element{0});
  }

  // Runs `frames` frames of Interleaved() through the effects, in place.
  void Run(int64_t frames) {
    if (channels_ == 1) {
      RunChannel(0, interleaved_.data(), out_.data(), frames);
      std::copy(out_.begin(), out_.begin() + frames, interleaved_.begin());
      return;
    }
    const size_t c = channels_;
    for (size_t ch = 0; ch < c; ++ch) {
      Element* plane = in_.data() + ch * static_cast<size_t>(chunk_);
      const Element* source = interleaved_.data() + ch;
      for (int64_t i = 0; i < frames; ++i) plane[i] = source[i * c];
    }
    for (size_t ch = 0; ch < c; ++ch) {
      const size_t offset = ch * static_cast<size_t>(chunk_);
      RunChannel(ch, in_.data() + offset, out_.data() + offset, frames);
    }
    for (size_t ch = 0; ch < c; ++ch) {
      const Element* plane = out_.data() + ch * static_cast<size_t>(chunk_);
      Element* target = interleaved_.data() + ch;
      for (int64_t i = 0; i < frames; ++i) target[i * c] = plane[i];
    }
  }

 private:
  void RunChannel(size_t channel, Element* input, Element* output, int64_t frames) {
    Effect& effect = *effects_[channel];
    for (int64_t at = 0; at < frames; at += block_) {
      const int32_t count = static_cast<int32_t>(std::min<int64_t>(block_, frames - at));
      SampleBlock in{input + at, static_cast<int32_t>(flags_), 0, count};
      SampleBlock out{output + at, static_cast<int32_t>(flags_), 0, count};
      effect.Process(in, out);
    }
  }

  std::vector<std::unique_ptr<Effect>>& effects_;
  size_t channels_;
  int32_t block_;
  uint32_t flags_;
  int64_t chunk_ = 0;
  std::vector<Element> interleaved_;
  std::vector<Element> in_;
  std::vector<Element> out_;
};

// Polarity inversion of interleaved samples in place: floats by their sign bit (exact, NaNs and
// zeros included), integers by negation with the most negative value going to the most positive.
template <class Element>
void Invert(SampleType type, Element* samples, size_t count) {
  if (type == SampleType::Float32 || type == SampleType::Float64) {
    const Element sign = Element{1} << (sizeof(Element) * 8 - 1);
    for (size_t i = 0; i < count; ++i) samples[i] ^= sign;
    return;
  }
  using Signed = std::make_signed_t<Element>;
  for (size_t i = 0; i < count; ++i) {
    const auto v = static_cast<Signed>(samples[i]);
    const Signed negated = v == std::numeric_limits<Signed>::min()
                               ? std::numeric_limits<Signed>::max()
                               : static_cast<Signed>(-v);
    samples[i] = static_cast<Element>(negated);
  }
}

template <class Element>
void Stream(SoundFile& input, SoundFile& output, std::vector<std::unique_ptr<Effect>>& effects,
            const ProcessOptions& options, int64_t tailFrames, ProcessResult& result,
            Progress& progress) {
  Streamer<Element> streamer(effects, options.block, PinFlagsFor(input.Type()));
  const int64_t chunk = streamer.ChunkFrames();
  for (;;) {
    const int64_t got = input.Read(streamer.Interleaved(), chunk);
    if (got <= 0) break;
    streamer.Run(got);
    if (options.invert) {
      Invert(input.Type(), static_cast<Element*>(streamer.Interleaved()),
             static_cast<size_t>(got * input.Info().channels));
    }
    output.Write(streamer.Interleaved(), got);
    result.inputFrames += got;
    result.outputFrames += got;
    progress.Update(result.inputFrames);
    if (got < chunk) break;
  }
  // What is still in the delay line: the tail, pushed out with silence.
  while (tailFrames > 0) {
    const int64_t n = std::min(chunk, tailFrames);
    streamer.ZeroFrames(0, n);
    streamer.Run(n);
    if (options.invert) {
      Invert(input.Type(), static_cast<Element*>(streamer.Interleaved()),
             static_cast<size_t>(n * input.Info().channels));
    }
    output.Write(streamer.Interleaved(), n);
    result.outputFrames += n;
    tailFrames -= n;
  }
}

}  // namespace

std::string DefaultModulePath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "Tavlin.so";
  // <build>/host/tavlin-host -> <build>/Tavlin.so
  return (self.parent_path().parent_path() / "Tavlin.so").string();
}

ProcessResult ProcessFile(const ProcessOptions& options) {
  if (options.block < 1) throw HostError("--block must be at least 1");
  SoundFile input = SoundFile::OpenRead(options.input);

  // Never write over the input, whatever the name it goes by.
  struct stat inputStat {};
  struct stat outputStat {};
  fstat(input.Descriptor(), &inputStat);
  if (stat(options.output.c_str(), &outputStat) == 0) {
    if (outputStat.st_dev == inputStat.st_dev && outputStat.st_ino == inputStat.st_ino) {
      throw HostError("OUTPUT " + options.output + " is the same file as INPUT " + options.input);
    }
    if (S_ISDIR(outputStat.st_mode)) {
      throw HostError("cannot write " + options.output + ": it is a folder");
    }
  }

  const std::vector<uint8_t> state =
      options.loadState.empty() ? std::vector<uint8_t>{} : ReadStateFile(options.loadState);

  const SF_INFO& info = input.Info();
  Module module(options.modulePath);
  HostSettings settings;
  settings.sampleRate = info.samplerate;
  settings.inputLatency = options.inputLatency;
  settings.outputLatency = options.outputLatency;
  settings.sampleType = input.Type();

  // One effect per channel, each set up the way a host would: parameters made known, the
  // stored state restored, then the delay set through "Delay Type" and "Delay Value" (or the
  // latency preset), bypass, and Activate, which builds the delay line for the pin type.
  std::vector<std::unique_ptr<Effect>> effects;
  for (int c = 0; c < info.channels; ++c) {
    auto effect = std::make_unique<Effect>(module, settings, static_cast<uintptr_t>(c));
    effect->RegisterParameters();
    if (!state.empty() && effect->LoadState(state) != state.size()) {
      throw HostError("--load-state " + options.loadState + ": the effect did not read it whole");
    }
    if (options.delay) {
      effect->SetChoice("Delay Type", options.delay->ChoiceName());
      effect->SetNumber("Delay Value", options.delay->value);
    }
    if (options.preset != LatencyPreset::None) {
      effect->SetChoice("Delay Preset", PresetChoice(options.preset));
    }
    if (options.bypass) effect->SetSwitch("ByPass", true);
    effect->Activate();
    effects.push_back(std::move(effect));
  }
  CheckFaults(effects, options.modulePath);

  ProcessResult result;
  result.channels = info.channels;
  result.sampleRate = info.samplerate;
  result.delaySamples = effects.front()->StoredLengthSamples();
  const std::string lengthSource = options.delay ? "--delay " + options.delay->text
                                   : options.preset != LatencyPreset::None ? "--preset"
                                                                           : "--load-state " +
                                                                                 options.loadState;
  // The module makes no delay line of more than 1 GiB (it would copy straight through).
  const int64_t width = ElementBytes(input.Type());
  const auto ringCap = static_cast<int64_t>(tavlin::dsp::kMaxRingBytes);
  if (result.delaySamples * width > ringCap) {
    throw HostError(lengthSource + ": a delay of " + std::to_string(result.delaySamples) +
                    " samples is longer than the module's delay line can hold (" +
                    std::to_string(ringCap / width) + " samples of this format)");
  }

  PendingFile pending(options.output);
  SF_INFO outInfo = info;
  SoundFile output = SoundFile::OpenWrite(pending.TakeDescriptor(), options.output, outInfo);

  Progress progress(!options.quiet && isatty(STDERR_FILENO) != 0 &&
                        info.frames > int64_t{10} * info.samplerate,
                    info.frames, options.input);
  const int64_t tail = options.keepLength ? 0 : result.delaySamples;
  switch (input.Type()) {
    case SampleType::Int16:
      Stream<uint16_t>(input, output, effects, options, tail, result, progress);
      break;
    case SampleType::Int32:
    case SampleType::Float32:
      Stream<uint32_t>(input, output, effects, options, tail, result, progress);
      break;
    case SampleType::Float64:
      Stream<uint64_t>(input, output, effects, options, tail, result, progress);
      break;
  }
  progress.Done();
  CheckFaults(effects, options.modulePath);

  std::vector<uint8_t> saved;
  if (!options.saveState.empty()) saved = effects.front()->SaveState();
  for (auto& e : effects) e->Deactivate();
  CheckFaults(effects, options.modulePath);

  output.Close();
  pending.Commit();
  if (!options.saveState.empty()) WriteWholeFile(options.saveState, saved);
  return result;
}

}  // namespace tavlin::host
