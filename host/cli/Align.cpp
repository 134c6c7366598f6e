// The job of `tavlin-host align`: the options checked, the inputs opened, every OTHER measured
// against REF, the readouts (AlignReadout.h) written, and on request the inputs lined up through
// the module.
#include "Align.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "AlignInputs.h"
#include "AlignReadout.h"
#include "DelayAmount.h"
#include "ProcessFile.h"
#include "SafeFiles.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

using analysis::CoarseTrack;
using analysis::FrameSource;

// --- the lag range --------------------------------------------------------------------------

struct LagRange {
  bool seconds = false;
  double value = 0.0;
  DelayAmount amount{};
};

// "--max-lag" takes what --delay takes, in the same units and spellings. An amount in seconds
// ("1s", "0.5s", a spelling of another scale than its unit's) is counted from the number as
// written, and may reach further than a delay: a range past the longest lag is that lag.
LagRange ParseLagRange(const std::string& text) {
  const WrittenAmount written = ReadAmount(text, "--max-lag");
  LagRange range;
  if (written.spelling->unit == dsp::Unit::Msec && written.spelling->scale != 1.0) {
    if (!(written.number <= dsp::kMaxLength)) throw HostError("--max-lag " + text + ": too large");
    range.seconds = true;
    range.value = written.number * (written.spelling->scale / 1000.0);
    return range;
  }
  range.amount = ParseDelayAmount(text, "--max-lag");
  return range;
}

int64_t LagRangeSamples(const LagRange& range, int rate) {
  double samples = 0.0;
  if (range.seconds) {
    samples = range.value * rate;
  } else {
    samples = dsp::ValueToSamples(range.amount.unit, range.amount.value, rate);
  }
  // Rounded up: the range asked for is covered whole.
  return static_cast<int64_t>(std::ceil(std::min(samples, dsp::kMaxLength)));
}

std::string Seconds(int64_t frames, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", double(frames) / rate);
  return text;
}

// Writes `text` to `path` whole or not at all, never over one of `inputs`.
void WriteWhole(const std::string& path, const std::string& role, const std::string& text,
                const std::vector<FileIdentity>& inputs, const std::vector<std::string>& names) {
  OutputSet outputs(inputs, names);
  const size_t at = outputs.Add(path, role);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(outputs.Descriptor(at), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw HostError("cannot write " + role + " " + path + ": " +
                      std::strerror(n < 0 ? errno : EIO));
    }
    done += static_cast<size_t>(n);
  }
  outputs.CommitAll();
}
bool SameFile(const std::string& a, const struct stat& b) {
  struct stat st {};
  return stat(a.c_str(), &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- measuring ------------------------------------------------------------------------------

// A stream measured: REF or an OTHER, the channel used, its coarse track.
struct Stream {
  const Input* input = nullptr;
  int channel = 0;  // 0: the channels mixed
  bool chosen = false;
  std::unique_ptr<MonoRecording> recording;
  CoarseTrack track;
};

// The first pass over one input, for its one stream. A mix that loses what its channels hold
// (channels that cancel, or the sound in one channel alone) gives way to the strongest channel,
// read again from what the first pass left (the file in place, or the spool of its decoding).
void Prepare(Stream& s, int rate, double bandLow, double bandHigh, bool mayChoose) {
  const int channels = s.input->info.channels;
  s.recording = std::make_unique<MonoRecording>(*s.input, s.channel);
  analysis::ChannelLevels levels(channels);
  {
    std::unique_ptr<FrameSource> source = s.recording->OpenWithLevels(&levels);
    s.track = analysis::MakeCoarseTrack(*source, rate, bandLow, bandHigh);
  }
  if (!mayChoose || s.channel != 0 || channels < 2 || !levels.MixIsWeak()) return;
  s.channel = levels.Strongest() + 1;
  s.chosen = true;
  s.recording = std::make_unique<MonoRecording>(*s.input, s.channel);
  std::unique_ptr<FrameSource> source = s.recording->Open();
  s.track = analysis::MakeCoarseTrack(*source, rate, bandLow, bandHigh);
}

// The first pass over one file for several of its channels at once (FILE's).
void PrepareChannels(const std::vector<Stream*>& streams, int rate, double bandLow,
                     double bandHigh) {
  const Input& input = *streams.front()->input;
  const int channels = input.info.channels;
  std::vector<std::unique_ptr<analysis::CoarseTrackMaker>> makers;
  for (Stream* s : streams) {
    s->recording = std::make_unique<MonoRecording>(input, s->channel);
    makers.push_back(std::make_unique<analysis::CoarseTrackMaker>(rate));
  }
  constexpr int64_t kPiece = 16384;
  std::vector<float> frames(size_t(kPiece) * size_t(channels));
  std::vector<float> mono(static_cast<size_t>(kPiece));
  const std::unique_ptr<Frames> pass = input.frames->Pass();
  for (;;) {
    const int64_t got = pass->Read(frames.data(), kPiece);
    if (got <= 0) break;
    for (size_t k = 0; k < streams.size(); ++k) {
      analysis::MixDown(frames.data(), got, channels, streams[k]->channel, mono.data());
      makers[k]->Add(mono.data(), got);
    }
    if (got < kPiece) break;
  }
  std::vector<std::thread> threads;
  for (size_t k = 0; k < streams.size(); ++k)
    threads.emplace_back([&, k] { streams[k]->track = makers[k]->Finish(bandLow, bandHigh); });
  for (std::thread& t : threads) t.join();
}

// Every input's first pass, side by side (decoding is much of the work).
void PrepareAll(std::vector<Stream>& streams, int rate, double bandLow, double bandHigh,
                bool mayChoose) {
  std::vector<std::vector<Stream*>> byInput;
  for (Stream& s : streams) {
    if (byInput.empty() || byInput.back().front()->input != s.input) byInput.emplace_back();
    byInput.back().push_back(&s);
  }
  std::vector<std::exception_ptr> failures(byInput.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < byInput.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        if (byInput[i].size() == 1) {
          Prepare(*byInput[i].front(), rate, bandLow, bandHigh, mayChoose);
        } else {
          PrepareChannels(byInput[i], rate, bandLow, bandHigh);
        }
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

struct Band {
  double low = 0.0, high = 0.0;
};

Band ParseBand(const std::string& text, int rate) {
  Band band;
  if (text.empty()) return band;
  const size_t dash = text.find('-');
  const auto number = [&](const std::string& part, double& out) {
    if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    out = std::strtod(part.c_str(), &end);
    return end != nullptr && *end == '\0';
  };
  if (dash == std::string::npos || !number(text.substr(0, dash), band.low) ||
      !number(text.substr(dash + 1), band.high)) {
    throw AlignUsageError("--band " + text + ": expected LO-HI in Hz, e.g. 150-5000");
  }
  if (!(band.high > band.low)) {
    throw AlignUsageError("--band " + text + ": the upper frequency must be above the lower");
  }
  if (band.low >= rate / 2.0) {
    throw AlignUsageError("--band " + text + ": the band lies above half the files' rate (" +
                          std::to_string(rate) + " Hz)");
  }
  return band;
}

// An amount of --start or --duration in frames at `rate`.
int64_t FramesOf(const std::string& text, const std::string& option, int rate) {
  LagRange range;
  try {
    range = ParseLagRange(text);
  } catch (const HostError& e) {
    std::string what = e.what();
    const size_t at = what.find("--max-lag");
    if (at != std::string::npos) what.replace(at, 9, option);
    throw AlignUsageError(what);
  }
  return LagRangeSamples(range, rate);
}

// --- lining up ------------------------------------------------------------------------------

// An amount of whole samples, as the process path takes it.
DelayAmount Samples(int64_t delay) {
  return DelayAmount{double(delay), DelayAmount::Unit::Samples, std::to_string(delay) + "samples"};
}

// Where input `in` is written in DIR: its own name, but for a camera or phone file, whose audio
// is written as WAV (FFmpeg's containers are read, not written): "cam.mp4" gives "cam.wav".
std::string OutputName(const AlignOptions& options, const Input& in) {
  std::string name = BaseName(in.path);
  if (in.media) {
    const size_t dot = name.rfind('.');
    name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".wav";
  }
  return options.applyDir + "/" + name;
}

// DIR, made if missing (answers whether it was); refused when an output would land on an input.
bool PrepareFolder(const AlignOptions& options, const std::vector<Input>& inputs) {
  const std::string& dir = options.applyDir;
  bool made = false;
  struct stat dirStat {};
  if (stat(dir.c_str(), &dirStat) != 0) {
    if (mkdir(dir.c_str(), 0777) != 0) {
      throw HostError("--apply " + dir + ": cannot make the folder: " + std::strerror(errno));
    }
    made = true;
  } else if (!S_ISDIR(dirStat.st_mode)) {
    throw HostError("--apply " + dir + ": not a folder");
  }
  std::set<std::string> names;
  for (const Input& input : inputs) {
    const std::string name = BaseName(OutputName(options, input));
    if (!names.insert(name).second) {
      if (made) rmdir(dir.c_str());
      throw HostError("--apply " + dir + ": two inputs are named " + name +
                      "; their outputs would have the same name");
    }
  }
  for (const Input& input : inputs) {
    const std::string output = OutputName(options, input);
    for (const std::string& other : options.inputs) {
      struct stat st {};
      if (stat(other.c_str(), &st) != 0) {
        throw HostError("cannot read " + other + ": " + std::strerror(errno));
      }
      if (SameFile(output, st)) {
        throw HostError("--apply " + dir + ": the output " + output + " would replace the input " +
                        other + "; give another folder");
      }
    }
  }
  return made;
}

// How one input is laid on the outputs' clock: delayed by whole samples (bit-exact through the
// module), or resampled so that the sound at REF frame r lands at output frame r + `shift`.
struct Placement {
  std::optional<ProcessOptions::Resampling> resample;
  int64_t delay = 0;
  double ppm = 0.0;  // the change of its length, when resampled
};

// Input `i` (REF is 0): a sound at REF frame r is at the input's own frame
// (lag0 + (1 + d) r) * rate / refRate; output frame m is REF frame m * refRate / outRate - shift.
Placement PlacementOf(const AlignOptions& options, const std::vector<AlignedInput>& results,
                      const std::vector<Input>& inputs, size_t i, int64_t shift, int64_t delay,
                      int outRate) {
  Placement placement;
  placement.delay = delay;
  const int refRate = inputs.front().info.samplerate;
  const int rate = inputs[i].info.samplerate;
  double lag0 = 0.0, d = 0.0;
  if (i > 0 && !results[i - 1].offset.silent && !options.noResample) {
    lag0 = results[i - 1].offset.lagAtStart;
    d = results[i - 1].offset.driftPpm * 1e-6;
  }
  const double ratio = (1.0 + d) * rate / outRate;
  const double start = (lag0 - (1.0 + d) * double(shift)) * rate / refRate;
  if (ratio == 1.0) {
    // At the outputs' rate already and no drift: a delay, bit-exact (the whole lag in REF's
    // samples, brought to the outputs' rate where REF's is another).
    if (refRate != outRate) placement.delay = std::llround(double(delay) * outRate / refRate);
    return placement;
  }
  ProcessOptions::Resampling r;
  r.ratio = ratio;
  r.start = start;
  r.rate = outRate;
  if (options.keepLength) {
    r.frames = std::llround(double(std::max<int64_t>(inputs[i].info.frames, 0)) * outRate / rate);
  }
  placement.resample = r;
  placement.ppm = (1.0 / (1.0 + d) - 1.0) * 1e6;
  placement.delay = 0;
  return placement;
}

// What was done to an input, as the note on standard error says it.
std::string PlacementText(const Placement& placement, int rate, int outRate) {
  if (!placement.resample) return "delayed by " + std::to_string(placement.delay) + " samples";
  std::string text = "resampled";
  if (placement.ppm != 0.0)
    text += " by " + Number(placement.ppm, "%+.2f") + " ppm onto REF's clock";
  if (rate != outRate) {
    text += (placement.ppm != 0.0 ? ", " : " ") + std::string("from ") + std::to_string(rate) +
            " Hz to " + std::to_string(outRate) + " Hz";
  }
  // The part of a sample the resampler's phase places (what a delay cannot).
  const double start = std::fabs(placement.resample->start);
  return text + ", " + Number(start - std::floor(start), "%.1f") +
         " sample placed, lined up along the whole overlap";
}

double LagAt(const analysis::LagSegment& s, double frame) {
  return s.lagAtStart + s.driftPpm * 1e-6 * (frame - double(s.refStart));
}

// The edits, in OTHER's own frames, that make its first segment's line hold along the whole
// overlap: where the lag drops (OTHER lost frames) silence is inserted, where it grows (OTHER
// has frames in excess) they are cut, at the change point.
std::vector<Edit> EditsOf(const std::vector<analysis::LagSegment>& segments, double scale) {
  std::vector<Edit> edits;
  for (size_t j = 0; j + 1 < segments.size(); ++j) {
    const double at = double(segments[j].refEnd);
    const double before = LagAt(segments[j], at), after = LagAt(segments[j + 1], at);
    const int64_t jump = std::llround((after - before) * scale);
    const int64_t where = std::llround((at + before) * scale);
    if (jump != 0 && where >= 0) edits.push_back({where, -jump});
  }
  return edits;
}

// The answer as --apply lines it up: the first segment's line, the edits doing the rest.
AlignedInput LinedUp(const AlignedInput& m, int64_t refFrames) {
  AlignedInput lined = m;
  const std::vector<analysis::LagSegment> segments = SegmentsOf(m.offset, refFrames);
  if (segments.size() < 2) return lined;
  const analysis::LagSegment& s = segments.front();
  lined.offset.lagAtStart = LagAt(s, 0.0);
  lined.offset.driftPpm = s.driftPpm;
  lined.offset.lag = std::llround(LagAt(s, double(s.refStart + s.refEnd) / 2));
  return lined;
}

// Every output made beside its final name, then all put in place together; none when any fails.
void Apply(const AlignOptions& options, const std::vector<AlignedInput>& results,
           const std::vector<Input>& inputs, bool channelsOfOne, std::ostream& log) {
  for (const AlignedInput& m : results) {
    if (!m.offset.reliable && !options.force) {
      throw HostError("--apply: the offset of " + Name(m, channelsOfOne) +
                      " is unreliable; nothing written (--force applies it anyway)");
    }
  }
  const int64_t refFrames = inputs.front().info.frames;
  std::vector<AlignedInput> lined;
  for (const AlignedInput& m : results) {
    const size_t segments = SegmentsOf(m.offset, refFrames).size();
    if (segments > 1 && options.noEdit) {
      throw HostError("--apply: the lag of " + Name(m, channelsOfOne) +
                      " jumps within the overlap (" + std::to_string(segments) +
                      " segments), and --no-edit asks for no edits; nothing written");
    }
    lined.push_back(LinedUp(m, refFrames));
  }
  const bool made = PrepareFolder(options, inputs);
  const std::vector<int64_t> delays = LineUpDelays(lined);
  const auto inverted = [&](size_t k) {  // input or channel k (REF is 0)
    return options.fixPolarity && k > 0 && results[k - 1].offset.polarity < 0;
  };
  std::vector<std::string> notes, edits;
  try {
    std::vector<FileIdentity> ids;
    std::vector<std::string> names;
    for (const Input& in : inputs)
      ids.push_back(in.identity), names.push_back(in.role + " " + in.name);
    ids.push_back(IdentityOfPath(options.modulePath));
    names.push_back("the module " + options.modulePath);
    OutputSet outputs(ids, names);
    const size_t runs = channelsOfOne ? 1 : inputs.size();
    const int outRate = options.rate > 0 ? options.rate : inputs.front().info.samplerate;
    for (size_t i = 0; i < runs; ++i) {
      ProcessOptions p;
      p.input = inputs[i].path;
      p.output = OutputName(options, inputs[i]);
      p.modulePath = options.modulePath;
      p.stream = options.stream;
      p.format.keepContainer = !inputs[i].media;  // FLAC named .wav stays FLAC
      p.keepLength = options.keepLength;
      p.quiet = true;
      p.outputs = &outputs;
      const size_t from = channelsOfOne ? 0 : i, to = channelsOfOne ? delays.size() : i + 1;
      std::vector<int64_t> delay(delays.begin() + std::ptrdiff_t(from),
                                 delays.begin() + std::ptrdiff_t(to));
      const int rate = inputs[i].info.samplerate;
      if (channelsOfOne && outRate != rate) {
        // The file at another rate as a whole; its channels' delays brought to it.
        p.outputRate = outRate;
        for (int64_t& d : delay) d = std::llround(double(d) * outRate / rate);
      }
      if (!channelsOfOne && i > 0) {
        const int refRate = inputs.front().info.samplerate;
        p.edits = EditsOf(SegmentsOf(results[i - 1].offset, refFrames), double(rate) / refRate);
        for (const Edit& e : p.edits) {
          const double ms = std::fabs(double(e.frames)) * 1000.0 / rate;
          edits.push_back(
              "edited " + p.output + ": " + std::to_string(std::llabs(e.frames)) + " samples (" +
              Number(ms, "%.1f") + " ms) " + (e.frames > 0 ? "of silence inserted" : "cut") +
              " at its frame " + std::to_string(e.at) +
              (e.frames > 0 ? ", where it dropped them" : ", where it has them in excess"));
        }
      }
      if (!channelsOfOne) {
        const Placement placement =
            PlacementOf(options, lined, inputs, i, delays.front(), delays[i], outRate);
        if (placement.resample) {
          p.resample = placement.resample;
          p.delays.push_back(Samples(0));
          p.invert.push_back(inverted(i));
          notes.push_back(
              "wrote " + p.output + (inputs[i].media ? " (its audio alone, as WAV)" : "") + ": " +
              PlacementText(placement, rate, outRate) + (inverted(i) ? ", inverted" : ""));
          ProcessFile(p);
          continue;
        }
        delay = {placement.delay};
      }
      for (size_t k = from; k < to; ++k) {
        const int64_t d = delay[k - from];
        p.delays.push_back(Samples(d));
        p.invert.push_back(inverted(k));
        notes.push_back("wrote " + p.output +
                        (channelsOfOne ? " channel " + std::to_string(k + 1) : std::string()) +
                        (inputs[i].media ? " (its audio alone, as WAV)" : "") + ": delayed by " +
                        std::to_string(d) + " samples" + (inverted(k) ? ", inverted" : ""));
      }
      ProcessFile(p);
    }
    outputs.CommitAll();
  } catch (...) {
    if (made) rmdir(options.applyDir.c_str());
    throw;
  }
  if (options.json || options.quiet) return;
  for (const std::string& n : notes) log << "tavlin-host: " << n << "\n";
  for (const std::string& e : edits) log << "tavlin-host: " << e << "\n";
  for (const AlignedInput& m : results) {
    if (m.offset.driftPpm == 0.0 || (!options.noResample && !channelsOfOne)) continue;
    log << "tavlin-host: " << Name(m, channelsOfOne)
        << " drifts: lined up at the middle of the overlap, the ends are off by up to "
        << Number(m.offset.offAtEnds, "%.1f") << " samples\n";
  }
}

// --- the run --------------------------------------------------------------------------------

// "--max-lag 10 ms": a unit as a word of its own after a number, which would be read as one
// more input.
void CheckUnitApart(const AlignOptions& options) {
  const std::pair<const char*, const std::string*> amounts[] = {{"--max-lag", &options.maxLag},
                                                                {"--start", &options.start},
                                                                {"--duration", &options.duration}};
  for (const auto& [option, value] : amounts) {
    if (value->empty() || value->find_first_not_of("0123456789.") != std::string::npos) continue;
    for (const std::string& word : options.inputs) {
      if (!IsUnitName(word) || access(word.c_str(), F_OK) == 0) continue;
      throw AlignUsageError(std::string(option) + " " + *value + " " + word +
                            ": the unit goes with its number, as in " + option + " " + *value +
                            word);
    }
  }
}

void CheckOptions(const AlignOptions& options) {
  CheckUnitApart(options);
  if (options.inputs.empty())
    throw AlignUsageError("align needs REF and OTHER files, or one multi-channel FILE");
  if (options.inputs.size() == 1 && options.channel > 0) {
    throw AlignUsageError(
        "--channel picks a channel of every file: with one FILE its channels are "
        "measured against channel 1");
  }
  if (options.channel < 0)
    throw AlignUsageError("--channel " + std::to_string(options.channel) +
                          ": channels count from 1");
  if (!options.maxLag.empty()) {
    try {
      ParseLagRange(options.maxLag);
    } catch (const HostError& e) {
      throw AlignUsageError(e.what());
    }
  }
  if (options.applyDir.empty() && (options.fixPolarity || options.keepLength || options.force ||
                                   options.noResample || options.noEdit || options.rate > 0)) {
    throw AlignUsageError(
        "--fix-polarity, --keep-length, --force, --no-resample, --no-edit and --rate go with "
        "--apply DIR");
  }
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
    throw AlignUsageError("standard input (-) can be only one of the inputs");
  }
}

std::vector<Input> OpenInputs(const AlignOptions& options, std::ostream& log) {
  const bool channelsOfOne = options.inputs.size() == 1;
  // Side by side: a camera or Opus file is decoded as it is opened.
  SoundFile::OpenOnThreads();
  std::vector<Input> inputs(options.inputs.size());
  std::vector<std::exception_ptr> failures(inputs.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
      threads.emplace_back([&, i] {
        const std::string role = channelsOfOne ? "FILE" : i == 0 ? "REF" : "OTHER";
        try {
          inputs[i] = OpenInput(options.inputs[i], role, !options.applyDir.empty(), options.stream);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  for (const Input& in : inputs) {
    if (in.media && !options.quiet && !options.json)
      log << "tavlin-host: " << in.role << " " << in.name << ": " << in.media->Description()
          << "\n";
  }
  // --stream picks among a camera or phone file's streams; a set without one has nothing to pick.
  if (options.stream > 1 &&
      std::none_of(inputs.begin(), inputs.end(), [](const Input& in) { return bool(in.media); })) {
    throw HostError("--stream " + std::to_string(options.stream) +
                    ": no input is a camera or phone file; each has one audio stream");
  }
  // An OTHER at another rate is measured at REF's: its lag and drift come in REF's samples.
  const int rate = inputs.front().info.samplerate;
  const int outRate = options.rate > 0 ? options.rate : rate;
  for (const Input& in : inputs) {
    if (options.noResample && !options.applyDir.empty() && in.info.samplerate != outRate) {
      throw AlignUsageError("--no-resample: " + in.path + " is at " +
                            std::to_string(in.info.samplerate) + " Hz and the outputs at " +
                            std::to_string(outRate) + " Hz, which takes resampling");
    }
  }
  for (size_t i = 1; i < inputs.size(); ++i) {
    inputs[i].measureRate = rate;
    if (inputs[i].info.samplerate != rate && !options.quiet && !options.json) {
      log << "tavlin-host: " << inputs[i].role << " " << inputs[i].name << " is at "
          << inputs[i].info.samplerate << " Hz: measured resampled to REF's " << rate << " Hz\n";
    }
  }
  for (const Input& in : inputs) {
    if (options.channel > in.info.channels) {
      throw HostError("--channel " + std::to_string(options.channel) + ": " + in.path + " has " +
                      std::to_string(in.info.channels) + " channel(s)");
    }
  }
  if (channelsOfOne && inputs.front().info.channels < 2) {
    throw HostError(options.inputs[0] +
                    " has one channel: give REF and OTHER files, or a file with several channels");
  }
  return inputs;
}

// The search's range and part of REF, from the options; a range the files cannot fill becomes
// their whole overlap, said on `log`.
analysis::SearchOptions SearchOf(const AlignOptions& options, const std::vector<Input>& inputs,
                                 std::ostream& log) {
  analysis::SearchOptions search;
  const int rate = inputs.front().info.samplerate;
  search.sampleRate = rate;
  const Band band = ParseBand(options.band, rate);
  search.bandLow = band.low;
  search.bandHigh = band.high;
  const int64_t refFrames = inputs.front().info.frames;
  if (!options.start.empty()) {
    search.refStart = FramesOf(options.start, "--start", rate);
    if (search.refStart >= refFrames) {
      throw AlignUsageError("--start " + options.start + ": REF " + options.inputs[0] + " is " +
                            std::to_string(refFrames) + " frames (" + Seconds(refFrames, rate) +
                            ") long");
    }
  }
  if (!options.duration.empty()) {
    search.refFrames = FramesOf(options.duration, "--duration", rate);
    if (search.refFrames == 0) throw AlignUsageError("--duration " + options.duration + ": empty");
  }
  if (options.maxLag.empty()) return search;
  search.maxLag = LagRangeSamples(ParseLagRange(options.maxLag), rate);
  int64_t longest = 0;
  for (const Input& in : inputs) longest = std::max<int64_t>(longest, in.info.frames);
  if (search.maxLag >= longest) {
    if (!options.quiet) {
      log << "tavlin-host: --max-lag " << options.maxLag << " (" << search.maxLag
          << " samples) reaches past the files (" << longest
          << " frames): searching their whole overlap\n";
    }
    search.maxLag = -1;
  }
  return search;
}

std::vector<AlignedInput> Measure(const AlignOptions& options, const std::vector<Input>& inputs,
                                  const analysis::SearchOptions& search) {
  const bool channelsOfOne = inputs.size() == 1;
  std::vector<Stream> streams;
  if (channelsOfOne) {
    for (int c = 1; c <= inputs.front().info.channels; ++c) {
      streams.push_back(Stream{&inputs.front(), c, false, nullptr, {}});
    }
  } else {
    for (const Input& in : inputs)
      streams.push_back(Stream{&in, options.channel, false, nullptr, {}});
  }
  const int rate = search.sampleRate;
  SoundFile::OpenOnThreads();  // the inputs open side by side
  PrepareAll(streams, rate, search.bandLow, search.bandHigh, !channelsOfOne);
  std::vector<AlignedInput> results;
  for (size_t k = 1; k < streams.size(); ++k) {
    results.push_back({streams[k].input->path, streams[k].channel, streams[k].chosen,
                       analysis::SearchOffset(*streams[0].recording, streams[0].track,
                                              *streams[k].recording, streams[k].track, search)});
  }
  return results;
}

}  // namespace

AlignMeasurement MeasureAlign(const AlignOptions& options, std::ostream& log) {
  CheckOptions(options);
  AlignMeasurement m;
  m.inputs = OpenInputs(options, log);
  const analysis::SearchOptions search = SearchOf(options, m.inputs, log);
  m.results = Measure(options, m.inputs, search);
  return m;
}

std::vector<AlignedInput> RunAlign(const AlignOptions& options, std::ostream& out,
                                   std::ostream& log) {
  const bool channelsOfOne = options.inputs.size() == 1;
  const AlignMeasurement measured = MeasureAlign(options, log);
  const std::vector<Input>& inputs = measured.inputs;
  const std::vector<AlignedInput>& results = measured.results;
  const int rate = inputs.front().info.samplerate;
  if (options.json) {
    PrintJson(options.inputs[0], results, rate, inputs.front().info.frames, out);
  } else {
    const std::string ref = channelsOfOne ? options.inputs[0] + " channel 1" : options.inputs[0];
    PrintText(ref, results, rate, channelsOfOne, out);
  }
  if (!options.plot.empty()) {
    std::vector<FileIdentity> ids;
    std::vector<std::string> names;
    for (const Input& in : inputs)
      ids.push_back(in.identity), names.push_back(in.role + " " + in.name);
    WriteWhole(options.plot, "--plot",
               Plot(options.inputs[0], results, rate, inputs.front().info.frames), ids, names);
  }
  if (!options.applyDir.empty()) Apply(options, results, inputs, channelsOfOne, log);
  return results;
}

void ApplyMeasured(const AlignOptions& options, const std::vector<AlignedInput>& results,
                   std::ostream& log) {
  CheckOptions(options);
  const std::vector<Input> inputs = OpenInputs(options, log);
  Apply(options, results, inputs, options.inputs.size() == 1, log);
}

}  // namespace tavlin::host
