#include "Align.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "DelayAmount.h"
#include "LagMeter.h"
#include "MetadataFormats.h"
#include "MonoMix.h"
#include "OffsetSearch.h"
#include "ProcessFile.h"
#include "SafeFiles.h"
#include "SoundFile.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

using analysis::CoarseTrack;
using analysis::FrameSource;
using analysis::LagCurve;
using analysis::OffsetResult;

// --- the lag range --------------------------------------------------------------------------

struct LagRange {
  bool seconds = false;
  double value = 0.0;
  DelayAmount amount{};
};

// "--max-lag" takes what --delay takes, and whole or fractional seconds ("1s", "0.5s").
LagRange ParseLagRange(const std::string& text) {
  LagRange range;
  if (text.size() > 1 && text.back() == 's' && !text.ends_with("ms") &&
      !text.ends_with("samples") &&
      (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    // The number itself follows the rules of a delay's.
    try {
      range.value = ParseDelayAmount(text.substr(0, text.size() - 1) + "ms", "--max-lag").value;
    } catch (const HostError&) {
      throw HostError("--max-lag " + text + ": expected a number of seconds that is not negative");
    }
    range.seconds = true;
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

// --- output ---------------------------------------------------------------------------------

// A file name is any bytes but '/' and NUL; JSON and XML text is UTF-8. Bytes that do not form
// UTF-8 are shown as U+FFFD.
std::string AsUtf8(const std::string& s) {
  bool repaired = false;
  return metadata::ValidUtf8(s, false, repaired);
}

std::string JsonString(const std::string& text) {
  const std::string s = AsUtf8(text);
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Text for SVG: the five characters XML reserves escaped, and the control characters XML does
// not allow (all below 0x20 but tab, line feed and carriage return) shown as U+FFFD.
std::string Xml(const std::string& text) {
  std::string out;
  for (char c : AsUtf8(text)) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xef\xbf\xbd";
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Number(double v, const char* format = "%.6f") {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Name(const AlignMeasurement& m) {
  return m.channel > 0 ? m.file + " channel " + std::to_string(m.channel) : m.file;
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

// The curve over lags from .. to as a path: per pixel column the lowest and highest value.
template <class Y>
std::string Envelope(const LagCurve& curve, int64_t from, int64_t to, int columns, double left,
                     const Y& y) {
  std::string path;
  for (int c = 0; c < columns; ++c) {
    const int64_t a = from + (to - from) * c / columns;
    const int64_t b = std::max(a, from + (to - from) * (c + 1) / columns - 1);
    double lo = 1e300, hi = -1e300;
    for (int64_t j = a; j <= b && j <= to; ++j) {
      const double v = curve.values[size_t(j - curve.firstLag)];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double px = left + c + 0.5;
    path += (c ? " L" : "M") + Number(px, "%.1f") + "," + Number(y(hi), "%.1f") + " L" +
            Number(px, "%.1f") + "," + Number(y(lo), "%.1f");
  }
  return path;
}

// One panel per OTHER: the curve over the lags around the peak and the next-highest peak,
// drawn as a min/max envelope per pixel column, both peaks marked.
std::string Plot(const std::string& reference, const std::vector<AlignMeasurement>& results,
                 const std::vector<LagCurve>& curves, int rate) {
  constexpr double kWidth = 900, kPanel = 220, kLeft = 60, kRight = 20, kTop = 40;
  std::ostringstream svg;
  const double height = kTop + kPanel * double(results.size()) + 20;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"14\">Correlation against "
      << Xml(reference) << " (lag in samples, " << rate << " Hz)</text>\n";
  for (size_t p = 0; p < results.size(); ++p) {
    const AlignMeasurement& m = results[p];
    const LagCurve& curve = curves[p];
    const int64_t first = curve.firstLag;
    const int64_t last = curve.firstLag + int64_t(curve.values.size()) - 1;
    int64_t next = m.lag;  // the strongest other path on the curve
    for (const AlignCandidate& c : m.candidates) {
      if (c.lag >= first && c.lag <= last) {
        next = c.lag;
        break;
      }
    }
    const double top = kTop + kPanel * double(p);
    const double plotTop = top + 24, plotHeight = kPanel - 60;
    int64_t from = std::min(m.lag, next), to = std::max(m.lag, next);
    const int64_t margin = std::max<int64_t>((to - from) / 8, rate / 500 + 8);
    from = std::max(first, from - margin);
    to = std::min(last, to + margin);
    if (to <= from) to = from + 1;
    if (curve.values.empty() || from < first || to > last) continue;
    double scale = 0;
    for (int64_t j = from; j <= to; ++j) {
      scale = std::max(scale, double(std::fabs(curve.values[size_t(j - first)])));
    }
    if (!(scale > 0)) scale = 1;
    const double plotWidth = kWidth - kLeft - kRight;
    auto x = [&](double lag) {
      return kLeft + (lag - double(from)) / double(to - from) * plotWidth;
    };
    auto y = [&](double v) { return plotTop + plotHeight / 2 - v / scale * plotHeight / 2; };
    svg << "<text x=\"" << kLeft << "\" y=\"" << top + 16 << "\">" << Xml(Name(m)) << ": lag "
        << m.lag << ", confidence " << Number(m.confidence, "%.2f") << ", "
        << (m.reliable ? "reliable" : "unreliable") << "</text>\n";
    svg << "<rect x=\"" << kLeft << "\" y=\"" << plotTop << "\" width=\"" << plotWidth
        << "\" height=\"" << plotHeight << "\" fill=\"none\" stroke=\"#999\"/>\n";
    svg << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plotWidth << "\" y1=\"" << y(0)
        << "\" y2=\"" << y(0) << "\" stroke=\"#ccc\"/>\n";
    const std::string path = Envelope(curve, from, to, static_cast<int>(plotWidth), kLeft, y);
    svg << "<path d=\"" << path << "\" fill=\"none\" stroke=\"#1f4e9c\" stroke-width=\"1\"/>\n";
    auto mark = [&](int64_t lag, const char* colour, const std::string& label) {
      if (lag < from || lag > to) return;
      const double v = curve.values[size_t(lag - first)];
      svg << "<circle cx=\"" << Number(x(double(lag)), "%.1f") << "\" cy=\"" << Number(y(v), "%.1f")
          << "\" r=\"4\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n<text x=\""
          << Number(x(double(lag)) + 6, "%.1f") << "\" y=\""
          << Number(std::clamp(y(v) + (v < 0 ? 14 : -6), plotTop + 12, plotTop + plotHeight - 4),
                    "%.1f")
          << "\" fill=\"" << colour << "\">" << label << "</text>\n";
    };
    if (next != m.lag) mark(next, "#d98200", "next " + std::to_string(next));
    mark(m.lag, "#c00000", "peak " + std::to_string(m.lag));
    svg << "<text x=\"" << kLeft << "\" y=\"" << plotTop + plotHeight + 16 << "\">" << from
        << "</text><text x=\"" << kLeft + plotWidth << "\" y=\"" << plotTop + plotHeight + 16
        << "\" text-anchor=\"end\">" << to << "</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

bool SameFile(const std::string& a, const struct stat& b) {
  struct stat st {};
  return stat(a.c_str(), &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- the inputs -----------------------------------------------------------------------------

// One input as opened for the run: a regular file is read again for every pass; a stream is
// read once, whole, into memory.
struct Input {
  std::string path, role, name;
  bool seekable = false;
  SF_INFO info{};
  FileIdentity identity;
  std::vector<float> memory;  // a stream's frames, interleaved
};

Input OpenInput(const std::string& path, const std::string& role, bool applying) {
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

class MonoRecording : public analysis::Recording {
 public:
  MonoRecording(const Input& input, int channel) : input_(input), channel_(channel) {}
  int64_t Frames() const override { return input_.info.frames; }
  std::unique_ptr<FrameSource> Open() override { return OpenWithLevels(nullptr); }
  std::unique_ptr<FrameSource> OpenWithLevels(analysis::ChannelLevels* levels) {
    std::unique_ptr<host::Frames> frames;
    if (input_.seekable) {
      frames = std::make_unique<FileFrames>(input_);
    } else {
      frames = std::make_unique<MemoryFrames>(input_);
    }
    return std::make_unique<MonoSource>(std::move(frames), input_.info.channels, channel_, levels);
  }
  int Channel() const { return channel_; }

 private:
  const Input& input_;
  int channel_;
};

// --- measuring ------------------------------------------------------------------------------

// A stream measured: REF or an OTHER, the channel used, its coarse track.
struct Stream {
  const Input* input = nullptr;
  int channel = 0;  // 0: the channels mixed
  bool chosen = false;
  std::unique_ptr<MonoRecording> recording;
  CoarseTrack track;
};

// The first pass over one stream. A mix that loses what its channels hold (channels that
// cancel, or the sound in one channel alone) gives way to the strongest channel.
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

// Every stream's first pass, side by side (decoding is much of the work).
void PrepareAll(std::vector<Stream>& streams, int rate, double bandLow, double bandHigh,
                bool mayChoose) {
  std::vector<std::exception_ptr> failures(streams.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < streams.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        Prepare(streams[i], rate, bandLow, bandHigh, mayChoose);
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
    throw AlignUsageError(what + " (or seconds, e.g. 1s)");
  }
  return LagRangeSamples(range, rate);
}

AlignMeasurement MeasurementOf(const Stream& other, const OffsetResult& r, int rate,
                               bool channelsOfOne, int pickedChannel) {
  AlignMeasurement m;
  m.file = other.input->path;
  m.channel = channelsOfOne ? other.channel : other.chosen ? other.channel : pickedChannel;
  m.channelChosen = other.chosen;
  m.lag = r.lag;
  m.lagFraction = r.lagAtStart;
  m.driftPpm = r.driftPpm;
  m.lagChange = r.lagChange;
  m.offAtEnds = r.offAtEnds;
  m.lagMs = dsp::conversion::SamplesToMsec(double(r.lag), rate);
  m.lagCm = dsp::conversion::SamplesToCm(double(r.lag), rate);
  m.confidence = r.confidence;
  m.polarity = r.polarity;
  m.reliable = r.reliable;
  m.silent = r.silent;
  m.atRangeEnd = r.atRangeEnd;
  m.peakToNoise = r.peakToNoise;
  for (const analysis::Candidate& c : r.candidates) {
    m.candidates.push_back({c.lag, c.fraction, c.strength});
  }
  m.reason = r.reason;
  return m;
}

// --- readouts -------------------------------------------------------------------------------

// Milliseconds that, given back as a delay, come to the same whole samples (a delay in ms is
// floored to samples): the value to three places when that does it, else rounded up, with as
// many places as it takes.
std::string PastableMs(int64_t samples, int rate) {
  const double exact = std::fabs(dsp::conversion::SamplesToMsec(double(samples), rate));
  const auto back = [&](const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    const auto whole = dsp::WholeLength(dsp::ValueToSamples(dsp::Unit::Msec, value, rate));
    return whole && int64_t(*whole) == std::llabs(samples);
  };
  std::string text = Number(exact, "%.3f");
  if (back(text)) return text;
  for (int places = 3; places <= 9; ++places) {
    const double scale = std::pow(10.0, places);
    for (int up = 1; up <= 2; ++up) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.*f", places,
                    (std::ceil(exact * scale) + up - 1) / scale);
      if (back(buffer)) return buffer;
    }
  }
  return Number(exact, "%.9f");
}

std::string DelayItem(int64_t samples) {
  return samples == 0 ? "0" : std::to_string(samples) + "samples";
}

// The delays that line every input (or channel) up with the latest: REF first.
std::vector<int64_t> LineUpDelays(const std::vector<AlignMeasurement>& results) {
  std::vector<int64_t> lags{0};
  for (const AlignMeasurement& m : results) lags.push_back(m.silent ? 0 : m.lag);
  const int64_t latest = *std::max_element(lags.begin(), lags.end());
  for (int64_t& l : lags) l = latest - l;
  return lags;
}

std::string Reading(const AlignMeasurement& m, const std::string& ref, int rate) {
  const char* where = m.lag > 0 ? "later than" : m.lag < 0 ? "earlier than" : "in line with";
  std::string line = std::to_string(std::llabs(m.lag)) + " samples (" + PastableMs(m.lag, rate) +
                     " ms, " + Number(std::fabs(m.lagCm), "%.1f") + " cm) " + where + " " + ref;
  line += m.polarity < 0 ? ", inverted" : ", same polarity";
  if (m.driftPpm != 0.0) {
    line += ", drifting " + Number(m.driftPpm, "%+.2f") + " ppm (the lag moves " +
            Number(m.lagChange, "%+.1f") + " samples over the overlap, " +
            Number(m.lagFraction, "%.1f") + " at the first frame of " + ref + ")";
  }
  line += ", confidence " + Number(m.confidence, "%.2f");
  std::string close;
  for (const AlignCandidate& c : m.candidates) {
    if (c.strength < 0.5) continue;
    close += (close.empty() ? "" : ", ") + std::to_string(c.lag) + " samples (strength " +
             Number(c.strength, "%.2f") + ")";
  }
  if (!close.empty()) line += "; other paths: " + close;
  line += m.reliable ? ", reliable" : ", UNRELIABLE: " + m.reason;
  return line;
}

std::string Name(const AlignMeasurement& m, bool channelsOfOne) {
  if (m.channel == 0) return m.file;
  std::string name = m.file + " channel " + std::to_string(m.channel);
  if (m.channelChosen && !channelsOfOne) name += " (the strongest: the channels' mix is weaker)";
  return name;
}

void PrintText(const std::string& ref, const std::vector<AlignMeasurement>& results, int rate,
               bool channelsOfOne, std::ostream& out) {
  for (const AlignMeasurement& m : results) {
    out << Name(m, channelsOfOne) << ": ";
    if (m.silent) {
      out << "no offset, UNRELIABLE: " << m.reason << " against " << ref << "\n";
    } else {
      out << Reading(m, ref, rate) << "\n";
    }
  }
  std::string list;
  for (int64_t d : LineUpDelays(results)) list += (list.empty() ? "" : ",") + DelayItem(d);
  out << "line up: process --delay " << list
      << (channelsOfOne ? "  (one per channel)" : "  (REF first, then each OTHER)") << "\n";
}

void PrintJson(const std::string& reference, const std::vector<AlignMeasurement>& results,
               std::ostream& out) {
  out << "{\"reference\": " << JsonString(reference) << ", \"files\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    const AlignMeasurement& m = results[i];
    out << (i ? ", " : "") << "{\"file\": " << JsonString(m.file)
        << ", \"channel\": " << (m.channel > 0 ? std::to_string(m.channel) : "null")
        << ", \"lag_samples\": " << m.lag << ", \"lag_ms\": " << Number(m.lagMs, "%.6f")
        << ", \"lag_cm\": " << Number(m.lagCm, "%.4f")
        << ", \"confidence\": " << Number(m.confidence, "%.4f") << ", \"polarity\": " << m.polarity
        << ", \"reliable\": " << (m.reliable ? "true" : "false")
        << ", \"lag_fraction\": " << Number(m.lagFraction, "%.4f")
        << ", \"drift_ppm\": " << Number(m.driftPpm, "%.4f") << ", \"candidates\": [";
    for (size_t c = 0; c < m.candidates.size(); ++c) {
      const AlignCandidate& k = m.candidates[c];
      out << (c ? ", " : "") << "{\"lag_samples\": " << k.lag
          << ", \"lag_fraction\": " << Number(k.fraction, "%.4f")
          << ", \"strength\": " << Number(k.strength, "%.4f") << "}";
    }
    out << "], \"reason\": " << JsonString(m.reason) << "}";
  }
  out << "]}\n";
}

// --- lining up ------------------------------------------------------------------------------

// An amount of whole samples, as the process path takes it.
DelayAmount Samples(int64_t delay) {
  return DelayAmount{double(delay), DelayAmount::Unit::Samples, std::to_string(delay) + "samples"};
}

// DIR, made if missing (answers whether it was); refused when an output would land on an input.
bool PrepareFolder(const AlignOptions& options) {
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
  for (const std::string& input : options.inputs) {
    if (!names.insert(BaseName(input)).second) {
      if (made) rmdir(dir.c_str());
      throw HostError("--apply " + dir + ": two inputs are named " + BaseName(input) +
                      "; their outputs would have the same name");
    }
  }
  for (const std::string& input : options.inputs) {
    const std::string output = dir + "/" + BaseName(input);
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

// Every output made beside its final name, then all put in place together; none when any fails.
void Apply(const AlignOptions& options, const std::vector<AlignMeasurement>& results,
           const std::vector<Input>& inputs, bool channelsOfOne, std::ostream& log) {
  for (const AlignMeasurement& m : results) {
    if (!m.reliable && !options.force) {
      throw HostError("--apply: the offset of " + Name(m, channelsOfOne) +
                      " is unreliable; nothing written (--force applies it anyway)");
    }
  }
  const bool made = PrepareFolder(options);
  const std::vector<int64_t> delays = LineUpDelays(results);
  const auto inverted = [&](size_t k) {  // input or channel k (REF is 0)
    return options.fixPolarity && k > 0 && results[k - 1].polarity < 0;
  };
  std::vector<std::string> notes;
  try {
    std::vector<FileIdentity> ids;
    std::vector<std::string> names;
    for (const Input& in : inputs)
      ids.push_back(in.identity), names.push_back(in.role + " " + in.name);
    ids.push_back(IdentityOfPath(options.modulePath));
    names.push_back("the module " + options.modulePath);
    OutputSet outputs(ids, names);
    const size_t runs = channelsOfOne ? 1 : inputs.size();
    for (size_t i = 0; i < runs; ++i) {
      ProcessOptions p;
      p.input = inputs[i].path;
      p.output = options.applyDir + "/" + BaseName(inputs[i].path);
      p.modulePath = options.modulePath;
      p.format.keepContainer = true;  // FLAC named .wav stays FLAC
      p.keepLength = options.keepLength;
      p.quiet = true;
      p.outputs = &outputs;
      const size_t from = channelsOfOne ? 0 : i, to = channelsOfOne ? delays.size() : i + 1;
      for (size_t k = from; k < to; ++k) {
        p.delays.push_back(Samples(delays[k]));
        p.invert.push_back(inverted(k));
        notes.push_back("wrote " + p.output +
                        (channelsOfOne ? " channel " + std::to_string(k + 1) : std::string()) +
                        ": delayed by " + std::to_string(delays[k]) + " samples" +
                        (inverted(k) ? ", inverted" : ""));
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
  for (const AlignMeasurement& m : results) {
    if (m.driftPpm == 0.0) continue;
    log << "tavlin-host: " << Name(m, channelsOfOne)
        << " drifts: lined up at the middle of the overlap, the ends are off by up to "
        << Number(m.offAtEnds, "%.1f") << " samples\n";
  }
}

// --- the run --------------------------------------------------------------------------------

void CheckOptions(const AlignOptions& options) {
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
      throw AlignUsageError(std::string(e.what()) + " (or seconds, e.g. 1s)");
    }
  }
  if (options.applyDir.empty() && (options.fixPolarity || options.keepLength || options.force)) {
    throw AlignUsageError("--fix-polarity, --keep-length and --force go with --apply DIR");
  }
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
    throw AlignUsageError("standard input (-) can be only one of the inputs");
  }
}

std::vector<Input> OpenInputs(const AlignOptions& options) {
  const bool channelsOfOne = options.inputs.size() == 1;
  std::vector<Input> inputs;
  for (size_t i = 0; i < options.inputs.size(); ++i) {
    const std::string role = channelsOfOne ? "FILE" : i == 0 ? "REF" : "OTHER";
    inputs.push_back(OpenInput(options.inputs[i], role, !options.applyDir.empty()));
  }
  const int rate = inputs.front().info.samplerate;
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].info.samplerate != rate) {
      throw HostError(options.inputs[i] + " is at " + std::to_string(inputs[i].info.samplerate) +
                      " Hz, REF " + options.inputs[0] + " at " + std::to_string(rate) +
                      " Hz: align compares recordings at one rate and does not resample");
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

std::vector<AlignMeasurement> Measure(const AlignOptions& options, const std::vector<Input>& inputs,
                                      const analysis::SearchOptions& search,
                                      std::vector<LagCurve>& curves) {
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
  PrepareAll(streams, rate, search.bandLow, search.bandHigh, !channelsOfOne);
  std::vector<AlignMeasurement> results;
  for (size_t k = 1; k < streams.size(); ++k) {
    OffsetResult r = analysis::SearchOffset(*streams[0].recording, streams[0].track,
                                            *streams[k].recording, streams[k].track, search);
    results.push_back(MeasurementOf(streams[k], r, rate, channelsOfOne, options.channel));
    curves.push_back(std::move(r.curve));
  }
  return results;
}

}  // namespace

CLI::App* AddAlignCommand(CLI::App& app, AlignOptions& options, const std::string& moduleHelp) {
  CLI::App* align = app.add_subcommand(
      "align", "Measure the offset of OTHER recordings against REF, and line them up");
  align
      ->add_option("REF OTHER...", options.inputs,
                   "REF then the OTHERs, or one multi-channel FILE (channels against channel 1)")
      ->required();
  align->add_option("--max-lag", options.maxLag,
                    "Largest offset searched, each way: 1s, 500ms, 4800samples, 343.7cm "
                    "(default: every offset at which the files overlap)");
  align->add_option("--start", options.start, "Measure REF from this time on (e.g. 90s)");
  align->add_option("--duration", options.duration, "Measure this much of REF (e.g. 30s)");
  align->add_option("--band", options.band, "Measure on the band LO-HI in Hz (e.g. 150-5000)");
  align
      ->add_option("--channel", options.channel,
                   "Measure channel N of every file (default: the channels mixed)")
      ->check(CLI::PositiveNumber);
  align->add_flag("--json", options.json, "One JSON object on standard output");
  align->add_flag("-q,--quiet", options.quiet, "No notes on standard error");
  align->add_option("--plot", options.plot, "SVG of the correlation around the peaks");
  align->add_option("--apply", options.applyDir,
                    "Write every input into DIR through the module, lined up with the latest");
  align->add_flag("--fix-polarity", options.fixPolarity, "With --apply: invert inverted inputs");
  align->add_flag("--keep-length", options.keepLength,
                  "With --apply: outputs as long as their inputs");
  align->add_flag("--force", options.force, "With --apply: apply unreliable offsets too");
  align->add_option("--module", options.modulePath, moduleHelp);
  align->allow_extras();
  return align;
}

std::vector<AlignMeasurement> RunAlign(const AlignOptions& options, std::ostream& out,
                                       std::ostream& log) {
  CheckOptions(options);
  const bool channelsOfOne = options.inputs.size() == 1;
  std::vector<Input> inputs = OpenInputs(options);
  const analysis::SearchOptions search = SearchOf(options, inputs, log);
  std::vector<LagCurve> curves;
  const std::vector<AlignMeasurement> results = Measure(options, inputs, search, curves);
  const int rate = search.sampleRate;
  if (options.json) {
    PrintJson(options.inputs[0], results, out);
  } else {
    const std::string ref = channelsOfOne ? options.inputs[0] + " channel 1" : options.inputs[0];
    PrintText(ref, results, rate, channelsOfOne, out);
  }
  if (!options.plot.empty()) {
    std::vector<FileIdentity> ids;
    std::vector<std::string> names;
    for (const Input& in : inputs)
      ids.push_back(in.identity), names.push_back(in.role + " " + in.name);
    WriteWhole(options.plot, "--plot", Plot(options.inputs[0], results, curves, rate), ids, names);
  }
  if (!options.applyDir.empty()) Apply(options, results, inputs, channelsOfOne, log);
  return results;
}

}  // namespace tavlin::host
