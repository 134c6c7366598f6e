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
#include <optional>
#include <utility>
#include <vector>

#include "AudioFormat.h"
#include "ChannelDelays.h"
#include "CommandLine.h"
#include "Compression.h"
#include "Effect.h"
#include "ErrorLines.h"
#include "HostError.h"
#include "MediaInput.h"
#include "ModuleLoader.h"
#include "Resampler.h"
#include "SafeFiles.h"
#include "SoundFile.h"
#include "StateFile.h"
#include "Stream.h"
#include "Text.h"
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
    char shown[16];
    std::snprintf(shown, sizeof shown, "%3d%%", percent > 100 ? 100 : percent);
    error_lines::WriteInPlace("\rtavlin-host: " + name_ + " " + shown);
  }
  void Done() {
    if (enabled_ && shown_ >= 0) error_lines::WriteInPlace("\r\033[K");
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

namespace {

// --- one run, step by step --------------------------------------------------------------------

bool IsRaw(const FileFormat& format, const std::string& path) {
  const std::string type = LowerCase(format.request.type);
  return type == "raw" || (type.empty() && path != "-" && LowerCase(ExtensionOf(path)) == "raw");
}

// A raw input's format, as the options before INPUT describe it.
SF_INFO RawInfo(const FileFormat& format, const std::string& name) {
  if (format.rate <= 0) throw HostError(name + ": a raw input needs its rate (-r)");
  if (format.request.bits == 0 && format.request.encoding.empty()) {
    throw HostError(name + ": a raw input needs its encoding (-e) or bits (-b)");
  }
  SF_INFO info{};
  info.samplerate = format.rate;
  info.channels = format.channels > 0 ? format.channels : 1;
  FormatRequest request = format.request;
  request.type = "raw";
  info.format = ChooseOutputFormat(SF_FORMAT_RAW | SF_FORMAT_PCM_16, info.channels, info.samplerate,
                                   "-", request) |
                format.endian;
  return info;
}

// Options before a file with a header describe the file: they are checked against it.
void CheckInputHeader(const SF_INFO& info, const FileFormat& format, const std::string& name) {
  const std::string where = name + ": ";
  const auto named = ContainerForName(format.request.type);
  if (!format.request.type.empty() && named &&
      (*named & SF_FORMAT_TYPEMASK) != (info.format & SF_FORMAT_TYPEMASK)) {
    throw HostError(where + "-t " + format.request.type + " before INPUT, but the file is " +
                    ContainerName(info.format));
  }
  if (format.endian != 0) {
    throw HostError(where +
                    "-L/-B before INPUT describe a raw input; the file's header says its "
                    "byte order");
  }
  if (format.rate > 0 && format.rate != info.samplerate) {
    throw HostError(where + "-r " + std::to_string(format.rate) +
                    " before INPUT, but the file is at " + std::to_string(info.samplerate) + " Hz");
  }
  if (format.channels > 0 && format.channels != info.channels) {
    throw HostError(where + "-c " + std::to_string(format.channels) +
                    " before INPUT, but the file has " + std::to_string(info.channels) +
                    " channel(s)");
  }
  if (format.request.bits != 0 || !format.request.encoding.empty()) {
    FormatRequest request = format.request;
    request.type.clear();
    request.keepContainer = true;
    const int said = ChooseOutputFormat(info.format, info.channels, info.samplerate, "-", request);
    if ((said & SF_FORMAT_SUBMASK) != (info.format & SF_FORMAT_SUBMASK)) {
      throw HostError(where + "-b/-e before INPUT describe a raw input, but the file holds " +
                      FormatName(info.format) + " (give them after INPUT for OUTPUT)");
    }
  }
}

// The output's format and encoder setting. Says on standard error when the samples go through
// a lossy encoding.
struct OutputChoice {
  SF_INFO info;
  std::optional<EncoderSetting> encoder;
};

OutputChoice ChooseOutputOf(const ProcessOptions& options, const SF_INFO& info, int rate,
                            const std::string& inputName) {
  if (options.outputChannels > 0 && options.outputChannels != info.channels) {
    throw HostError("-c " + std::to_string(options.outputChannels) + ": " + inputName + " has " +
                    std::to_string(info.channels) +
                    " channel(s), and OUTPUT keeps INPUT's channels (no mixing)");
  }
  OutputChoice choice{info, std::nullopt};
  SF_INFO& out = choice.info;
  out.samplerate = rate;
  out.format = ChooseOutputFormat(info.format, info.channels, rate, options.output, options.format);
  if (options.outputEndian != 0) {
    out.format = (out.format & ~SF_FORMAT_ENDMASK) | options.outputEndian;
    SF_INFO check = out;
    check.frames = 0;
    if (sf_format_check(&check) == 0) {
      throw HostError(options.output + ": " + ContainerName(out.format) + " is not written " +
                      (options.outputEndian == SF_ENDIAN_BIG ? "big" : "little") +
                      "-endian (-L/-B)");
    }
  }
  if (options.compression) {
    choice.encoder = EncoderSettingFor(out.format, rate, info.channels, *options.compression);
  }
  if (IsLossy(info.format)) {
    std::fprintf(stderr,
                 "tavlin-host: %s is lossy (%s): decoded to 32-bit float and encoded again\n",
                 inputName.c_str(), FormatName(info.format).c_str());
  } else if (IsLossy(out.format)) {
    std::fprintf(stderr, "tavlin-host: %s is written lossy (%s)\n", options.output.c_str(),
                 FormatName(out.format).c_str());
  }
  return choice;
}

// The delay applied, on standard error: one line, or one a channel when they differ.
void SayDelaysOf(const ProcessOptions& options, const std::vector<ChannelSetting>& perChannel,
                 const std::vector<bool>& bypassed, const std::vector<int64_t>& delays, int rate) {
  auto sourceOf = [&](size_t c) -> std::string {
    const auto& amount = perChannel[c].amount;
    if (amount) return amount->text;
    if (options.preset != LatencyPreset::None) return "--preset";
    return "--load-state " + options.loadState;
  };
  const bool one =
      options.delays.size() <= 1 &&
      std::all_of(delays.begin(), delays.end(), [&](int64_t d) { return d == delays.front(); }) &&
      std::all_of(bypassed.begin(), bypassed.end(), [&](bool b) { return b == bypassed[0]; });
  const size_t lines = one ? 1 : delays.size();
  for (size_t c = 0; c < lines; ++c) {
    const std::string channel = one ? "" : "channel " + std::to_string(c + 1) + ": ";
    const std::string line = DelayLine(sourceOf(c), perChannel[c].amount, delays[c], rate, !one);
    std::fprintf(stderr, "tavlin-host: %s%s%s\n", channel.c_str(), line.c_str(),
                 bypassed[c] ? " (bypassed: nothing is delayed)" : "");
  }
}

class FileRun {
 public:
  explicit FileRun(const ProcessOptions& options) : options_(options) {}

  ProcessResult Run() {
    CheckOptions();
    OpenInputs();
    ChooseOutput();
    SetUpChannels();
    ReadMetadata();
    MakeLanes();
    SayDelays();
    CreateOutputs();
    Stream();
    Finish();
    return result_;
  }

 private:
  void CheckOptions() const {
    if (options_.block < 1) throw UsageError("--block must be at least 1");
    if (options_.input == "-" && options_.loadState == "-") {
      throw UsageError("INPUT and --load-state cannot both be standard input");
    }
    if (options_.output == "-" && options_.saveState == "-") {
      throw UsageError("--save-state standard output: already taken by OUTPUT");
    }
  }

  // Every input, by identity: no output of the run may be one of them, by any name. That is
  // a mistake on the command line, refused before the input is read or the module loaded.
  void OpenInputs() {
    inputFile_.emplace(InputFile::Open(options_.input, "INPUT"));
    const InputFile& inputFile = *inputFile_;
    identities_.push_back(inputFile.Identity());
    identityNames_.push_back("INPUT " + inputFile.Name());
    inputName_ = inputFile.Name();
    std::optional<InputFile> stateFile;
    if (!options_.loadState.empty()) {
      stateFile.emplace(InputFile::Open(options_.loadState, "--load-state"));
      identities_.push_back(stateFile->Identity());
      identityNames_.push_back("--load-state " + stateFile->Name());
    }
    identities_.push_back(IdentityOfPath(options_.modulePath));
    identityNames_.push_back("the module " + options_.modulePath);
    CheckOutputsAreNotInputs();

    std::optional<SF_INFO> raw;
    if (IsRaw(options_.inputFormat, options_.input))
      raw = RawInfo(options_.inputFormat, inputName_);
    if (!raw && inputFile.Seekable() && MediaSpool::LooksLikeMedia(inputFile.Descriptor())) {
      // A camera or phone file: decoded through FFmpeg's libraries.
      media_ = MediaSpool::Decode(inputFile, options_.stream);
      input_.emplace(media_->Open());
      if (!options_.quiet) {
        std::fprintf(stderr, "tavlin-host: %s: %s\n", inputName_.c_str(),
                     media_->Description().c_str());
      }
    } else {
      if (options_.stream > 1) {
        throw HostError("--stream " + std::to_string(options_.stream) + ": " + inputName_ +
                        " is no camera or phone file; it has one audio stream");
      }
      input_.emplace(SoundFile::OpenRead(inputFile.Descriptor(), inputFile.Seekable(), inputName_,
                                         raw ? &*raw : nullptr));
      if (!raw) CheckInputHeader(input_->Info(), options_.inputFormat, inputName_);
    }

    if (stateFile) stateBytes_ = ReadStateFile(*stateFile);
    module_.emplace(options_.modulePath);
  }

  // OUTPUT and --save-state are neither an input nor each other, through any name (a link, a
  // hard link). The output set checks again as it makes them.
  void CheckOutputsAreNotInputs() const {
    // An output by the file it names, or a new name by its folder's file and the name.
    std::vector<std::pair<std::string, std::pair<FileIdentity, std::string>>> outputs;
    for (const auto& [role, path] :
         {std::pair{"OUTPUT", options_.output}, std::pair{"--save-state", options_.saveState}}) {
      if (path.empty() || path == "-") continue;
      const std::string where = std::string(role) + " " + path;
      std::pair<FileIdentity, std::string> id{IdentityOfPath(path), ""};
      if (id.first.valid) {
        for (size_t k = 0; k < identities_.size(); ++k) {
          if (identities_[k] == id.first) {
            throw UsageError(where + ": is the same file as " + identityNames_[k] +
                             "; an output may not be an input");
          }
        }
      } else {
        const size_t slash = path.rfind('/');
        id = {IdentityOfPath(slash == std::string::npos ? "." : path.substr(0, slash + 1)),
              path.substr(slash == std::string::npos ? 0 : slash + 1)};
      }
      for (const auto& [other, otherId] : outputs) {
        if (otherId.first.valid && otherId.first == id.first && otherId.second == id.second) {
          throw UsageError(where + ": is the same file as " + other);
        }
      }
      outputs.emplace_back(where, id);
    }
  }

  // The output's format, and what changes on the way.
  void ChooseOutput() {
    const SF_INFO& info = input_->Info();
    ChooseResampling(info);
    OutputChoice choice =
        ChooseOutputOf(options_, info, resample_ ? resample_->rate : info.samplerate, inputName_);
    outInfo_ = choice.info;
    encoder_ = choice.encoder;
  }

  // A rate asked for with -r, or the resampling align's --apply asks for.
  void ChooseResampling(const SF_INFO& info) {
    if (options_.outputRate > 0 && options_.outputRate != info.samplerate) {
      resample_ = ProcessOptions::Resampling{double(info.samplerate) / options_.outputRate, 0.0,
                                             options_.outputRate, -1};
    }
    if (options_.resample) resample_ = options_.resample;
    if (resample_ && resample_->frames < 0) {
      resample_->frames =
          Resampler::OutputFrames(EditedInputFrames(), resample_->ratio, resample_->start);
    }
  }

  // Each channel's settings: its state (one for all, or one each), its amount, its polarity.
  void SetUpChannels() {
    const int channels = input_->Info().channels;
    ChannelPlan plan =
        PlanChannels(channels, options_.delays, options_.invert, options_.bypass, inputName_);
    if (!options_.loadState.empty()) {
      AddStates(plan,
                DecodeChannelStates(stateBytes_, channels, "--load-state " + options_.loadState));
    }
    perChannel_ = std::move(plan.settings);
    bypassed_ = std::move(plan.bypassed);
    flip_ = std::move(plan.flip);
    inverting_ = std::find(flip_.begin(), flip_.end(), true) != flip_.end();
  }

  // The input's metadata, with a note for each item it could not read whole.
  void ReadMetadata() {
    std::vector<std::string> notes;
    meta_ = input_->ReadMetadata(notes);
    // A plain WAV has no place for the speakers of its channels; the extensible WAV has.
    SF_INFO extensible = outInfo_;
    extensible.format = (outInfo_.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_WAVEX;
    if (meta_.channelMask != 0 && (outInfo_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
        sf_format_check(&extensible)) {
      outInfo_.format = extensible.format;
    }
    for (const std::string& note : notes) {
      std::fprintf(stderr, "tavlin-host: note: %s: %s\n", inputName_.c_str(), note.c_str());
    }
  }

  // Each effect set up the way a host would: parameters made known, the stored state
  // restored, then the delay set through "Delay Type" and "Delay Value" (or the latency
  // preset), bypass, and Activate, which builds the delay line for the pin type.
  void MakeLanes() {
    const SF_INFO& info = input_->Info();
    HostSettings settings;
    settings.sampleRate = outInfo_.samplerate;
    settings.inputLatency = options_.inputLatency;
    settings.outputLatency = options_.outputLatency;
    settings.sampleType = StreamType();
    // Where the output keeps the input's encoding and byte order, and nothing is computed from
    // the samples (no PEAK chunk), the samples can move as the bytes they are stored in: no
    // conversion on either side. Only for encodings whose silence is zero bytes, and not when
    // inverting, which works on samples of the file's sample type.
    const int storedBytes = inverting_ || Floating()
                                ? 0
                                : StoredBytesCarry(info.format, outInfo_.format, meta_.hadPeak);
    const bool allBypassed =
        std::all_of(bypassed_.begin(), bypassed_.end(), [](bool b) { return b; });
    lanes_.emplace(
        [this](const HostSettings& s, uintptr_t tag) {
          return MakeEffect(*module_, s, tag, options_.modulePath);
        },
        settings, info.channels, perChannel_, options_.preset, allBypassed, storedBytes);
    CheckFaults(lanes_->Effects(), options_.modulePath);
    // A bypassed effect copies on purpose: there is no delay to see.
    if (std::find(bypassed_.begin(), bypassed_.end(), true) != bypassed_.end()) lanes_->SkipCheck();

    result_.channels = info.channels;
    result_.sampleRate = outInfo_.samplerate;
    for (int c = 0; c < info.channels; ++c) {
      const int64_t d = lanes_->Delay(c);
      result_.channelDelays.push_back(d);
      // What a channel is moved by in the output: nothing when bypassed.
      const int64_t moved = bypassed_[size_t(c)] ? 0 : d;
      longestMove_ = std::max(longestMove_, moved);
      shortestMove_ = c == 0 ? moved : std::min(shortestMove_, moved);
    }
    result_.delaySamples = lanes_->LongestDelay();
    const std::string blockNote =
        lanes_->SizeBuffers(options_.block, kStreamInputs, kStreamOutputs);
    if (!blockNote.empty()) std::fprintf(stderr, "tavlin-host: %s\n", blockNote.c_str());
  }

  void SayDelays() const {
    if (!options_.quiet) {
      SayDelaysOf(options_, perChannel_, bypassed_, result_.channelDelays, outInfo_.samplerate);
    }
  }

  // The outputs: temporaries (or streams) now, their final names only when all are complete.
  void CreateOutputs() {
    tail_ = options_.keepLength ? 0 : longestMove_;
    if (options_.outputs != nullptr) {
      outputs_ = options_.outputs;
    } else {
      outputs_ = &ownOutputs_.emplace(identities_, identityNames_);
    }
    audioOut_ = outputs_->Add(options_.output, "OUTPUT");
    if (!options_.saveState.empty()) stateOut_ = outputs_->Add(options_.saveState, "--save-state");
    SoundFile::WriteOptions writeOptions;
    writeOptions.addPeak = meta_.hadPeak;
    writeOptions.frames = (resample_ ? resample_->frames : EditedInputFrames()) + tail_;
    writeOptions.clipFloatToInt =
        TraitsOf(StreamType()).floating && !TraitsOf(SampleTypeOf(outInfo_.format)).floating;
    writeOptions.dither = !options_.noDither;
    // Edits carry the samples as float unchanged; resampling makes new ones.
    if (const EncodingFacts* e = EncodingOf(input_->Info().format); e != nullptr && !resample_)
      writeOptions.sourceBits = e->bits;
    if (encoder_) {
      writeOptions.compressionLevel = encoder_->level;
      writeOptions.constantBitrate = encoder_->constantBitrate;
    }
    output_.emplace(SoundFile::Create(outputs_->Descriptor(audioOut_),
                                      outputs_->Seekable(audioOut_), outputs_->Name(audioOut_),
                                      outInfo_, StreamType(), writeOptions));
    output_->WriteMetadata(meta_, shortestMove_, writeOptions.frames);
    if (const int bits = output_->ReducedToBits(); bits > 0 && !lanes_->Raw()) {
      std::fprintf(stderr, "tavlin-host: %s keeps %d bits of each sample: %s\n",
                   options_.output.c_str(), bits,
                   options_.noDither ? "rounded to them (--no-dither)"
                                     : "TPDF dither, then rounded (--no-dither: rounded only)");
    }
    if (lanes_->Raw()) {
      if (input_->StoredBytesNeedSwap() != output_->StoredBytesNeedSwap()) {
        throw HostError(options_.output + ": the stored byte order differs from " + inputName_ +
                        "'s, which the format said it would keep");
      }
      input_->UseStoredBytes(lanes_->FrameBytes());
      output_->UseStoredBytes(lanes_->FrameBytes());
      lanes_->SkewBuffers(input_->StoredBytesSkew(), output_->StoredBytesSkew());
    }
  }

  // The input through the effects into the output, then the tail.
  void Stream() {
    SoundFile& input = *input_;
    SoundFile& output = *output_;
    const SF_INFO& info = input.Info();
    Progress progress(
        !options_.quiet && error_lines::IsTerminal() && info.frames > int64_t{10} * info.samplerate,
        info.frames, options_.input);
    StreamSteps steps;
    steps.read = [&](void* into, int64_t frames) { return input.Read(into, frames); };
    std::optional<EditedSource> edited;
    std::optional<Resampler> resampler;
    EditedSource::Source floats = [&](float* into, int64_t frames) {
      return input.ReadFloat(into, frames);
    };
    if (!options_.edits.empty()) {
      edited.emplace(info.channels, options_.edits, floats);
      floats = [&](float* into, int64_t frames) { return edited->Read(into, frames); };
      steps.read = [&](void* into, int64_t frames) {
        return edited->Read(static_cast<float*>(into), frames);
      };
    }
    if (resample_) {
      resampler.emplace(info.channels, resample_->ratio, resample_->start, resample_->frames,
                        floats);
      steps.read = [&](void* into, int64_t frames) {
        return resampler->Read(static_cast<float*>(into), frames);
      };
    }
    steps.write = [&](const void* from, int64_t frames) { output.Write(from, frames); };
    steps.progress = [&](int64_t frames) { progress.Update(frames); };
    const StreamCounts counts = RunStream(*lanes_, steps, tail_, flip_, StreamType());
    result_.inputFrames = edited      ? edited->InputFrames()
                          : resampler ? resampler->InputFrames()
                                      : counts.inputFrames;
    result_.outputFrames = counts.outputFrames;
    progress.Done();
  }

  // The checks after the work, the state saved, and every output under its name.
  void Finish() {
    const int64_t promised = input_->PromisedFrames();
    if (promised > result_.inputFrames) {
      std::fprintf(stderr,
                   "tavlin-host: warning: %s ends early: %lld frames read of the %lld its header "
                   "promised\n",
                   inputName_.c_str(), static_cast<long long>(result_.inputFrames),
                   static_cast<long long>(promised));
    }
    CheckFaults(lanes_->Effects(), options_.modulePath);
    std::vector<uint8_t> saved;
    if (!options_.saveState.empty()) saved = lanes_->SaveState();
    lanes_->Deactivate();
    CheckFaults(lanes_->Effects(), options_.modulePath);

    output_->Close();
    if (!output_->MetadataLost().empty()) {
      std::fprintf(stderr, "tavlin-host: not kept in %s: %s\n", options_.output.c_str(),
                   JoinLost(output_->MetadataLost()).c_str());
    }
    if (!options_.saveState.empty()) {
      WriteAll(outputs_->Descriptor(stateOut_), saved, "--save-state " + outputs_->Name(stateOut_));
    }
    if (ownOutputs_) ownOutputs_->CommitAll();  // else the caller commits the set
  }

  // The samples through the effect: the file's own type, or float where it is resampled or
  // edited.
  bool Floating() const { return resample_ || !options_.edits.empty(); }
  SampleType StreamType() const { return Floating() ? SampleType::Float32 : input_->Type(); }
  int64_t EditedInputFrames() const {
    return EditedSource::EditedFrames(std::max<int64_t>(input_->Info().frames, 0), options_.edits);
  }

  const ProcessOptions& options_;
  std::optional<ProcessOptions::Resampling> resample_;
  std::vector<FileIdentity> identities_;
  std::vector<std::string> identityNames_;
  std::string inputName_;
  std::optional<InputFile> inputFile_;  // open while the file is read
  std::shared_ptr<MediaSpool> media_;   // a camera or phone file's decoded frames
  std::optional<SoundFile> input_;
  std::vector<uint8_t> stateBytes_;
  std::optional<Module> module_;
  SF_INFO outInfo_{};
  std::optional<EncoderSetting> encoder_;
  std::vector<ChannelSetting> perChannel_;
  std::vector<bool> bypassed_;  // per channel: --bypass, or its loaded state says so
  std::vector<bool> flip_;
  bool inverting_ = false;
  Metadata meta_;
  std::optional<ChannelDelays> lanes_;
  int64_t longestMove_ = 0;   // the most any channel moves in the output
  int64_t shortestMove_ = 0;  // the least: what cues and loops move by
  int64_t tail_ = 0;
  std::optional<OutputSet> ownOutputs_;  // unless the caller gave a set to join
  OutputSet* outputs_ = nullptr;
  size_t audioOut_ = 0;
  size_t stateOut_ = 0;
  std::optional<SoundFile> output_;
  ProcessResult result_;
};

}  // namespace

ProcessResult ProcessFile(const ProcessOptions& options) { return FileRun(options).Run(); }

}  // namespace tavlin::host
