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
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "AudioFormat.h"
#include "ChannelDelays.h"
#include "Effect.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "SafeFiles.h"
#include "SoundFile.h"
#include "StateChunk.h"
#include "Stream.h"
#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::host {

namespace {

// A state file is never longer than the states of the most channels a file can have.
std::vector<uint8_t> ReadStateFile(InputFile& file) {
  return ReadSmallFile(file, MaxChannelStateBytes());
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

void CheckFaults(const std::vector<const Effect*>& effects, const std::string& module) {
  for (const Effect* e : effects) {
    if (e->Faults().empty()) continue;
    std::string text = "module " + module + " broke the interface: " + e->Faults().front();
    if (e->Faults().size() > 1) {
      text += " (and " + std::to_string(e->Faults().size() - 1) + " more)";
    }
    throw HostError(text);
  }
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

// "3.288", "10", "113.1": at most `decimals` places, no trailing zeros.
std::string Number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string t = text;
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

// "delay 3.3ms = 145 samples at 44100 Hz (3.288 ms; whole samples, rounded down)".
std::string DelayLine(const std::string& source, const std::optional<DelayAmount>& amount,
                      int64_t samples, int rate, bool withCm) {
  const double ms = rate > 0 ? dsp::conversion::SamplesToMsec(double(samples), rate) : 0.0;
  const double cm = rate > 0 ? dsp::conversion::SamplesToCm(double(samples), rate) : 0.0;
  std::string line = "delay " + source + " = " + std::to_string(samples) + " samples at " +
                     std::to_string(rate) + " Hz (" + Number(ms, 3) + " ms";
  if (withCm) line += ", " + Number(cm, 1) + " cm";
  if (amount) {
    const double asked = dsp::ValueToSamples(amount->unit, amount->value, rate);
    if (asked != static_cast<double>(samples)) line += "; whole samples, rounded down";
  }
  return line + ")";
}

// The stored bytes of one sample when the samples can move as the bytes they are stored in
// (see CarriedSampleBytes), and no PEAK chunk is computed from them. 0 otherwise.
int StoredBytesCarry(int inFormat, int outFormat, bool peak) {
  return peak ? 0 : CarriedSampleBytes(inFormat, outFormat);
}

}  // namespace

ProcessResult ProcessFile(const ProcessOptions& options) {
  if (options.block < 1) throw HostError("--block must be at least 1");
  if (options.input == "-" && options.loadState == "-") {
    throw HostError("INPUT and --load-state cannot both be standard input");
  }
  // Every input, by identity: no output of the run may be one of them, by any name.
  std::vector<FileIdentity> inputs;
  std::vector<std::string> inputNames;
  InputFile inputFile = InputFile::Open(options.input, "INPUT");
  inputs.push_back(inputFile.Identity());
  inputNames.push_back("INPUT " + inputFile.Name());
  const std::string inputName = inputFile.Name();
  SoundFile input = SoundFile::OpenRead(inputFile.Descriptor(), inputFile.Seekable(), inputName);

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

  // The output's format, and what changes on the way.
  SF_INFO outInfo = info;
  outInfo.format = ChooseOutputFormat(info.format, info.channels, info.samplerate, options.output,
                                      options.format);
  if (IsLossy(info.format)) {
    std::fprintf(stderr,
                 "tavlin-host: %s is lossy (%s): decoded to 32-bit float and encoded again\n",
                 inputName.c_str(), FormatName(info.format).c_str());
  } else if (IsLossy(outInfo.format)) {
    std::fprintf(stderr, "tavlin-host: %s is written lossy (%s)\n", options.output.c_str(),
                 FormatName(outInfo.format).c_str());
  }
  // Each channel's settings: its state (one for all, or one each), its amount.
  const int channels = info.channels;
  if (options.delays.size() > static_cast<size_t>(channels)) {
    throw HostError("--delay gives " + std::to_string(options.delays.size()) + " amounts, but " +
                    inputName + " has " + std::to_string(channels) + " channel(s)");
  }
  std::vector<ChannelSetting> perChannel(static_cast<size_t>(channels));
  if (!options.loadState.empty()) {
    const auto states = DecodeChannelStates(state, channels, "--load-state " + options.loadState);
    for (int c = 0; c < channels; ++c) perChannel[size_t(c)].state = states[size_t(c)];
  }
  if (options.invert.size() > static_cast<size_t>(channels)) {
    throw HostError("polarity given for " + std::to_string(options.invert.size()) +
                    " channels, but " + inputName + " has " + std::to_string(channels) +
                    " channel(s)");
  }
  // Each channel's polarity: one value for all, else its own (channels after the list kept).
  std::vector<bool> flip(static_cast<size_t>(channels), false);
  for (size_t c = 0; c < flip.size() && !options.invert.empty(); ++c) {
    flip[c] = options.invert.size() == 1  ? options.invert.front()
              : c < options.invert.size() ? options.invert[c]
                                          : false;
  }
  const bool inverting = std::find(flip.begin(), flip.end(), true) != flip.end();
  for (int c = 0; c < channels && !options.delays.empty(); ++c) {
    const size_t k = static_cast<size_t>(c);
    perChannel[k].amount = options.delays.size() == 1 ? options.delays.front()
                           : k < options.delays.size()
                               ? options.delays[k]
                               : DelayAmount{0.0, DelayAmount::Unit::Samples, "0"};
  }

  // Where the output keeps the input's encoding and byte order, and nothing is computed from
  // the samples (no PEAK chunk), the samples can move as the bytes they are stored in: no
  // conversion on either side. Only for encodings whose silence is zero bytes, and not when
  // inverting, which works on samples of the file's sample type.
  std::vector<std::string> metadataNotes;
  const Metadata meta = input.ReadMetadata(metadataNotes);
  for (const std::string& note : metadataNotes) {
    std::fprintf(stderr, "tavlin-host: note: %s: %s\n", inputName.c_str(), note.c_str());
  }
  const int storedBytes =
      inverting ? 0 : StoredBytesCarry(info.format, outInfo.format, meta.hadPeak);

  // Each effect set up the way a host would: parameters made known, the stored state
  // restored, then the delay set through "Delay Type" and "Delay Value" (or the latency
  // preset), bypass, and Activate, which builds the delay line for the pin type.
  ChannelDelays lanes([&](const HostSettings& s,
                          uintptr_t tag) { return MakeEffect(module, s, tag, options.modulePath); },
                      settings, channels, perChannel, options.preset, options.bypass, storedBytes);
  CheckFaults(lanes.Effects(), options.modulePath);
  if (options.bypass) lanes.SkipCheck();

  ProcessResult result;
  result.channels = channels;
  result.sampleRate = info.samplerate;
  for (int c = 0; c < channels; ++c) result.channelDelays.push_back(lanes.Delay(c));
  result.delaySamples = lanes.LongestDelay();

  const std::string blockNote = lanes.SizeBuffers(options.block, kStreamInputs, kStreamOutputs);
  if (!blockNote.empty()) std::fprintf(stderr, "tavlin-host: %s\n", blockNote.c_str());
  if (!options.quiet) {
    const std::string bypassed = options.bypass ? " (bypassed: nothing is delayed)" : "";
    auto source = [&](int c) {
      const auto& amount = perChannel[size_t(c)].amount;
      if (amount) return amount->text;
      if (options.preset != LatencyPreset::None) return std::string("--preset");
      return "--load-state " + options.loadState;
    };
    const bool one = options.delays.size() <= 1 &&
                     std::all_of(result.channelDelays.begin(), result.channelDelays.end(),
                                 [&](int64_t d) { return d == result.channelDelays.front(); });
    if (one) {
      std::fprintf(
          stderr, "tavlin-host: %s%s\n",
          DelayLine(source(0), perChannel[0].amount, lanes.Delay(0), info.samplerate, false)
              .c_str(),
          bypassed.c_str());
    } else {
      for (int c = 0; c < channels; ++c) {
        std::fprintf(stderr, "tavlin-host: channel %d: %s%s\n", c + 1,
                     DelayLine(source(c), perChannel[size_t(c)].amount, lanes.Delay(c),
                               info.samplerate, true)
                         .c_str(),
                     bypassed.c_str());
      }
    }
  }

  const int64_t tail = options.keepLength || options.bypass ? 0 : result.delaySamples;
  const int64_t shift = options.bypass ? 0 : lanes.ShortestDelay();

  // The outputs: temporaries (or streams) now, their final names only when all are complete.
  std::optional<OutputSet> own;
  if (options.outputs == nullptr) own.emplace(inputs, inputNames);
  OutputSet& outputs = options.outputs != nullptr ? *options.outputs : *own;
  const size_t audioOut = outputs.Add(options.output, "OUTPUT");
  const size_t stateOut =
      options.saveState.empty() ? 0 : outputs.Add(options.saveState, "--save-state");
  SoundFile::WriteOptions writeOptions;
  writeOptions.addPeak = meta.hadPeak;
  writeOptions.frames = std::max<int64_t>(info.frames, 0) + tail;
  writeOptions.clipFloatToInt =
      TraitsOf(input.Type()).floating && !TraitsOf(SampleTypeOf(outInfo.format)).floating;
  SoundFile output = SoundFile::Create(outputs.Descriptor(audioOut), outputs.Seekable(audioOut),
                                       outputs.Name(audioOut), outInfo, input.Type(), writeOptions);
  output.WriteMetadata(meta, shift, std::max<int64_t>(info.frames, 0) + tail);
  if (lanes.Raw()) {
    if (input.StoredBytesNeedSwap() != output.StoredBytesNeedSwap()) {
      throw HostError(options.output + ": the stored byte order differs from " + inputName +
                      "'s, which the format said it would keep");
    }
    input.UseStoredBytes(lanes.FrameBytes());
    output.UseStoredBytes(lanes.FrameBytes());
    lanes.SkewBuffers(input.StoredBytesSkew(), output.StoredBytesSkew());
  }

  Progress progress(
      !options.quiet && isatty(STDERR_FILENO) != 0 && info.frames > int64_t{10} * info.samplerate,
      info.frames, options.input);
  StreamSteps steps;
  steps.read = [&](void* into, int64_t frames) { return input.Read(into, frames); };
  steps.write = [&](const void* from, int64_t frames) { output.Write(from, frames); };
  steps.progress = [&](int64_t frames) { progress.Update(frames); };
  const StreamCounts counts = RunStream(lanes, steps, tail, flip, input.Type());
  result.inputFrames = counts.inputFrames;
  result.outputFrames = counts.outputFrames;
  progress.Done();

  const int64_t promised = input.PromisedFrames();
  if (promised > result.inputFrames) {
    std::fprintf(stderr,
                 "tavlin-host: warning: %s ends early: %lld frames read of the %lld its header "
                 "promised\n",
                 inputName.c_str(), static_cast<long long>(result.inputFrames),
                 static_cast<long long>(promised));
  }
  CheckFaults(lanes.Effects(), options.modulePath);

  std::vector<uint8_t> saved;
  if (!options.saveState.empty()) saved = lanes.SaveState();
  lanes.Deactivate();
  CheckFaults(lanes.Effects(), options.modulePath);

  output.Close();
  if (!output.MetadataLost().empty()) {
    std::fprintf(stderr, "tavlin-host: not kept in %s: %s\n", options.output.c_str(),
                 JoinLost(output.MetadataLost()).c_str());
  }
  if (!options.saveState.empty()) {
    WriteAll(outputs.Descriptor(stateOut), saved, "--save-state " + outputs.Name(stateOut));
  }
  if (own) own->CommitAll();
  return result;
}

}  // namespace tavlin::host
