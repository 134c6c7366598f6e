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
#include <memory>
#include <utility>
#include <vector>

#include "AudioFile.h"
#include "Effect.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "SafeFiles.h"
#include "StateChunk.h"

namespace tavlin::host {

namespace {

// A state file is never longer than the effect's stored state; more is not a state file.
std::vector<uint8_t> ReadStateFile(InputFile& file) {
  std::vector<uint8_t> bytes = ReadSmallFile(file, size_t(kStateChunkBytes));
  if (bytes.size() != size_t(kStateChunkBytes)) {
    throw HostError("--load-state " + file.Name() + ": " + std::to_string(bytes.size()) +
                    " bytes, expected the " + std::to_string(kStateChunkBytes) +
                    "-byte state of a Tavlin effect");
  }
  return bytes;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::string& where) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HostError(where + ": " + std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
}

// LoadEffect runs the module's code: whatever it throws ends the run with the module named.
std::unique_ptr<Effect> MakeEffect(const Module& module, const HostSettings& settings,
                                   uintptr_t tag, const std::string& modulePath) {
  try {
    return std::make_unique<Effect>(module, settings, tag);
  } catch (const HostError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw HostError("module " + modulePath + ": LoadEffect failed: " + e.what());
  } catch (...) {
    throw HostError("module " + modulePath +
                    ": LoadEffect threw an exception that is not a std::exception");
  }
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
  if (options.input == "-" && options.loadState == "-") {
    throw HostError("INPUT and --load-state cannot both be standard input");
  }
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
  // Every input, by identity: no output of the run may be one of them, by any name.
  std::vector<FileIdentity> inputs;
  std::vector<std::string> inputNames;
  InputFile inputFile = InputFile::Open(options.input, "INPUT");
  inputs.push_back(inputFile.Identity());
  inputNames.push_back("INPUT " + inputFile.Name());
  const std::string inputName = inputFile.Name();
  SoundFile input = SoundFile::OpenRead(inputFile.Release(), inputName);

  std::vector<uint8_t> state;
  if (!options.loadState.empty()) {
    InputFile stateFile = InputFile::Open(options.loadState, "--load-state");
    inputs.push_back(stateFile.Identity());
    inputNames.push_back("--load-state " + stateFile.Name());
    state = ReadStateFile(stateFile);
  }

  const SF_INFO& info = input.Info();
  Module module(options.modulePath);
  inputs.push_back(IdentityOfPath(options.modulePath));
  inputNames.push_back("the module " + options.modulePath);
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
    auto effect = MakeEffect(module, settings, static_cast<uintptr_t>(c), options.modulePath);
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
  if (result.delaySamples * width > (int64_t{1} << 30)) {
    throw HostError(lengthSource + ": a delay of " + std::to_string(result.delaySamples) +
                    " samples is longer than the module's delay line can hold (" +
                    std::to_string((int64_t{1} << 30) / width) + " samples of this format)");
  }

  // The outputs: temporaries (or streams) now, their final names only when all are complete.
  OutputSet outputs(inputs, inputNames);
  const size_t audioOut = outputs.Add(options.output, "OUTPUT");
  const size_t stateOut =
      options.saveState.empty() ? 0 : outputs.Add(options.saveState, "--save-state");
  SF_INFO outInfo = info;
  SoundFile output =
      SoundFile::OpenWrite(outputs.Descriptor(audioOut), outputs.Name(audioOut), outInfo);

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
  if (!options.saveState.empty()) {
    WriteAll(outputs.Descriptor(stateOut), saved, "--save-state " + outputs.Name(stateOut));
  }
  outputs.CommitAll();
  return result;
}

}  // namespace tavlin::host
