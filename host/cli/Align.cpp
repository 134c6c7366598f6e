#include "Align.h"

#include <sys/stat.h>
#include <unistd.h>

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

#include "DelayAmount.h"
#include "LagMeter.h"
#include "ProcessFile.h"
#include "SafeFiles.h"
#include "SoundFile.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

using analysis::FrameSource;
using analysis::LagCurve;
using analysis::LagMeter;
using analysis::LagOptions;
using analysis::LagResult;
using analysis::PlanarSource;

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

// --- reading --------------------------------------------------------------------------------

constexpr int64_t kChunkFrames = 16384;

// One file as a mono stream: one channel, or the mean of all.
class FileSource : public FrameSource {
 public:
  FileSource(SoundFile& file, int channel) : file_(file), channel_(channel) {
    buffer_.resize(static_cast<size_t>(kChunkFrames * file.Info().channels));
  }
  int64_t Read(float* dest, int64_t frames) override {
    const int channels = file_.Info().channels;
    int64_t done = 0;
    while (done < frames) {
      const int64_t want = std::min(kChunkFrames, frames - done);
      const int64_t got = file_.ReadFloat(buffer_.data(), want);
      if (got <= 0) break;
      const float* in = buffer_.data();
      float* out = dest + done;
      if (channels == 1) {
        std::copy_n(in, got, out);
      } else if (channel_ == 0 && channels == 2) {
        for (int64_t i = 0; i < got; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
      } else if (channel_ > 0) {
        for (int64_t i = 0; i < got; ++i) out[i] = in[i * channels + channel_ - 1];
      } else {
        const float scale = 1.0f / static_cast<float>(channels);
        for (int64_t i = 0; i < got; ++i) {
          float sum = 0.0f;
          for (int c = 0; c < channels; ++c) sum += in[i * channels + c];
          out[i] = sum * scale;
        }
      }
      done += got;
      if (got < want) break;
    }
    return done;
  }

 private:
  SoundFile& file_;
  int channel_;
  std::vector<float> buffer_;
};

// The channels of one file as planar streams, channel 1 first.
class ChannelsSource : public PlanarSource {
 public:
  explicit ChannelsSource(SoundFile& file) : file_(file) {
    buffer_.resize(static_cast<size_t>(kChunkFrames * file.Info().channels));
  }
  int64_t Read(std::span<float* const> dest, int64_t frames) override {
    const size_t channels = static_cast<size_t>(file_.Info().channels);
    int64_t done = 0;
    while (done < frames) {
      const int64_t want = std::min(kChunkFrames, frames - done);
      const int64_t got = file_.ReadFloat(buffer_.data(), want);
      if (got <= 0) break;
      for (size_t c = 0; c < channels; ++c) {
        float* out = dest[c] + done;
        for (int64_t i = 0; i < got; ++i) out[i] = buffer_[static_cast<size_t>(i) * channels + c];
      }
      done += got;
      if (got < want) break;
    }
    return done;
  }

 private:
  SoundFile& file_;
  std::vector<float> buffer_;
};

std::string Seconds(int64_t frames, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", double(frames) / rate);
  return text;
}

// --- output ---------------------------------------------------------------------------------

std::string JsonString(const std::string& s) {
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

// Text for SVG: the five characters XML reserves, escaped.
std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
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

void PrintText(const std::string& reference, int referenceChannel,
               const std::vector<AlignMeasurement>& results, int rate, std::ostream& out) {
  const std::string ref =
      referenceChannel > 0 ? reference + " channel " + std::to_string(referenceChannel) : reference;
  for (const AlignMeasurement& m : results) {
    std::string line = Name(m) + ": ";
    if (m.silent) {
      out << line << "no offset, UNRELIABLE: silent, nothing to correlate against " << ref << "\n";
      continue;
    }
    const char* where = m.lag > 0 ? "later than" : m.lag < 0 ? "earlier than" : "in line with";
    line += std::to_string(std::llabs(m.lag)) + " samples (" + Number(std::fabs(m.lagMs), "%.3f") +
            " ms, " + Number(std::fabs(m.lagCm), "%.1f") + " cm) " + where + " " + ref;
    line += m.polarity < 0 ? ", inverted" : ", same polarity";
    line += ", confidence " + Number(m.confidence, "%.2f");
    if (m.reliable) {
      line += ", reliable";
    } else if (m.atRangeEnd) {
      line += ", UNRELIABLE: the peak is at the end of the lag range (a larger --max-lag?)";
    } else if (m.confidence < analysis::kMinConfidence) {
      line += ", UNRELIABLE: another peak at " + std::to_string(m.secondLag) +
              " samples comes close (repeating or unrelated material?)";
    } else if (m.peakToNoise < analysis::kMinPeakToNoise) {
      line += ", UNRELIABLE: the peak hardly stands out of the noise";
    } else {
      line += ", UNRELIABLE: few frequencies agree on the peak (unrelated or sparse material?)";
    }
    out << line << "\n";
  }
  (void)rate;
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
        << ", \"reliable\": " << (m.reliable ? "true" : "false") << "}";
  }
  out << "]}\n";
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
    const double top = kTop + kPanel * double(p);
    const double plotTop = top + 24, plotHeight = kPanel - 60;
    const int64_t first = curve.firstLag;
    const int64_t last = curve.firstLag + int64_t(curve.values.size()) - 1;
    int64_t from = std::min(m.lag, m.secondLag), to = std::max(m.lag, m.secondLag);
    const int64_t margin = std::max<int64_t>((to - from) / 8, rate / 500 + 8);
    from = std::max(first, from - margin);
    to = std::min(last, to + margin);
    if (to <= from) to = from + 1;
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
    // Envelope: per pixel column the lowest and highest value, joined as one path.
    const int columns = static_cast<int>(plotWidth);
    std::string path;
    for (int c = 0; c < columns; ++c) {
      const int64_t a = from + (to - from) * c / columns;
      const int64_t b = std::max(a, from + (to - from) * (c + 1) / columns - 1);
      double lo = 1e300, hi = -1e300;
      for (int64_t j = a; j <= b && j <= to; ++j) {
        const double v = curve.values[size_t(j - first)];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      const double px = kLeft + c + 0.5;
      path += (c ? " L" : "M") + Number(px, "%.1f") + "," + Number(y(hi), "%.1f") + " L" +
              Number(px, "%.1f") + "," + Number(y(lo), "%.1f");
    }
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
    if (m.secondLag != m.lag) mark(m.secondLag, "#d98200", "next " + std::to_string(m.secondLag));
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

// --- lining up ------------------------------------------------------------------------------

// An amount of whole samples, as the process path takes it.
DelayAmount Samples(int64_t delay) {
  return DelayAmount{double(delay), DelayAmount::Unit::Samples, std::to_string(delay) + "samples"};
}

}  // namespace

std::vector<AlignMeasurement> RunAlign(const AlignOptions& options, std::ostream& out,
                                       std::ostream& log) {
  if (options.inputs.empty())
    throw AlignUsageError("align needs REF and OTHER files, or one multi-channel FILE");
  const bool channelsOfOne = options.inputs.size() == 1;
  if (channelsOfOne && options.channel > 0) {
    throw AlignUsageError(
        "--channel picks a channel of every file: with one FILE its channels are "
        "measured against channel 1");
  }
  if (options.channel < 0)
    throw AlignUsageError("--channel " + std::to_string(options.channel) +
                          ": channels count from 1");
  LagRange range;
  try {
    range = ParseLagRange(options.maxLag);
  } catch (const HostError& e) {
    throw AlignUsageError(std::string(e.what()) + " (or seconds, e.g. 1s)");
  }
  if (options.applyDir.empty() && (options.fixPolarity || options.keepLength || options.force)) {
    throw AlignUsageError("--fix-polarity, --keep-length and --force go with --apply DIR");
  }
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
    throw AlignUsageError("standard input (-) can be only one of the inputs");
  }

  // Opened so that none can hang the run (a FIFO without a writer); read as sound files, and
  // with --apply read again by the process path, so a stream is taken only without --apply.
  std::vector<InputFile> opened;
  std::vector<FileIdentity> identities;
  std::vector<std::string> roles;
  std::vector<SoundFile> files;
  for (size_t i = 0; i < options.inputs.size(); ++i) {
    const std::string role = channelsOfOne ? "FILE" : i == 0 ? "REF" : "OTHER";
    opened.push_back(InputFile::Open(options.inputs[i], role));
    const InputFile& in = opened.back();
    if (!options.applyDir.empty() && !in.Seekable()) {
      throw HostError(role + " " + in.Name() +
                      ": --apply reads the inputs twice, so they must "
                      "be regular files, not streams");
    }
    identities.push_back(in.Identity());
    roles.push_back(role + " " + in.Name());
    files.push_back(SoundFile::OpenRead(in.Descriptor(), in.Seekable(), in.Name()));
  }
  const SF_INFO& refInfo = files.front().Info();
  const int rate = refInfo.samplerate;
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].Info().samplerate != rate) {
      throw HostError(options.inputs[i] + " is at " + std::to_string(files[i].Info().samplerate) +
                      " Hz, REF " + options.inputs[0] + " at " + std::to_string(rate) +
                      " Hz: align compares recordings at one rate and does not resample");
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (options.channel > files[i].Info().channels) {
      throw HostError("--channel " + std::to_string(options.channel) + ": " + options.inputs[i] +
                      " has " + std::to_string(files[i].Info().channels) + " channel(s)");
    }
  }
  if (channelsOfOne && refInfo.channels < 2) {
    throw HostError(options.inputs[0] +
                    " has one channel: give REF and OTHER files, or a file "
                    "with several channels");
  }
  const int64_t maxLag = LagRangeSamples(range, rate);
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t frames = files[i].Info().frames;
    if (frames <= maxLag) {
      throw HostError(options.inputs[i] + " is " + std::to_string(frames) + " frames (" +
                      Seconds(frames, rate) +
                      ") long, shorter than the lag range needs (--max-lag " + options.maxLag +
                      " = " + std::to_string(maxLag) + " samples): give a smaller --max-lag");
    }
  }

  // One meter for all: REF is transformed once per window.
  LagOptions lagOptions;
  lagOptions.maxLag = maxLag;
  lagOptions.sampleRate = rate;
  lagOptions.expectedFrames = refInfo.frames;
  // The transforms are most of the work: four threads take them in turn while one reads ahead.
  lagOptions.threads = 4;
  const int others = channelsOfOne ? refInfo.channels - 1 : static_cast<int>(files.size()) - 1;
  std::unique_ptr<LagMeter> made;
  try {
    made = std::make_unique<LagMeter>(lagOptions, others);
  } catch (const std::invalid_argument& e) {
    throw HostError("--max-lag " + options.maxLag + " (" + std::to_string(maxLag) +
                    " samples): " + e.what());
  }
  LagMeter& meter = *made;
  std::vector<int64_t> counts;
  if (channelsOfOne) {
    ChannelsSource source(files.front());
    const int64_t read = analysis::FeedMeterPlanar(meter, source);
    counts.assign(static_cast<size_t>(others) + 1, read);
  } else {
    std::vector<std::unique_ptr<FileSource>> sources;
    for (SoundFile& f : files) sources.push_back(std::make_unique<FileSource>(f, options.channel));
    std::vector<FrameSource*> otherSources;
    for (size_t i = 1; i < sources.size(); ++i) otherSources.push_back(sources[i].get());
    counts = analysis::FeedMeter(meter, *sources.front(), otherSources);
  }

  std::vector<AlignMeasurement> results;
  std::vector<LagCurve> curves(static_cast<size_t>(others));
  for (int k = 0; k < others; ++k) {
    const LagResult r =
        meter.Finish(k, counts[0], counts[static_cast<size_t>(k) + 1],
                     options.plot.empty() ? nullptr : &curves[static_cast<size_t>(k)]);
    AlignMeasurement m;
    m.file = channelsOfOne ? options.inputs[0] : options.inputs[static_cast<size_t>(k) + 1];
    m.channel = channelsOfOne ? k + 2 : options.channel;
    m.lag = r.lag;
    m.lagMs = dsp::conversion::SamplesToMsec(double(r.lag), rate);
    m.lagCm = dsp::conversion::SamplesToCm(double(r.lag), rate);
    m.confidence = r.confidence;
    m.polarity = r.polarity;
    m.reliable = r.reliable;
    m.silent = r.silent;
    m.atRangeEnd = r.atRangeEnd;
    m.secondLag = r.secondLag;
    m.peakToNoise = r.peakToNoise;
    results.push_back(m);
  }
  files.clear();  // closes the inputs before anything is written
  opened.clear();

  if (options.json) {
    PrintJson(options.inputs[0], results, out);
  } else {
    PrintText(options.inputs[0], channelsOfOne ? 1 : options.channel, results, rate, out);
  }

  if (!options.plot.empty()) {
    WriteWhole(options.plot, "--plot", Plot(options.inputs[0], results, curves, rate), identities,
               roles);
  }

  if (options.applyDir.empty()) return results;

  // --- lining up ------------------------------------------------------------------------------
  for (const AlignMeasurement& m : results) {
    if (!m.reliable && !options.force) {
      throw HostError("--apply: the offset of " + Name(m) +
                      " is unreliable; nothing written (--force applies it anyway)");
    }
  }
  const std::string& dir = options.applyDir;
  struct stat dirStat {};
  if (stat(dir.c_str(), &dirStat) != 0) {
    if (mkdir(dir.c_str(), 0777) != 0) {
      throw HostError("--apply " + dir + ": cannot make the folder: " + std::strerror(errno));
    }
  } else if (!S_ISDIR(dirStat.st_mode)) {
    throw HostError("--apply " + dir + ": not a folder");
  }
  std::set<std::string> names;
  for (const std::string& input : options.inputs) {
    if (!names.insert(BaseName(input)).second) {
      throw HostError("--apply " + dir + ": two inputs are named " + BaseName(input) +
                      "; their outputs would have the same name");
    }
  }
  // No output may land on an input (the same name in the folder, or a link to one): checked for
  // all before the first is written.
  std::vector<struct stat> inputStats(options.inputs.size());
  for (size_t i = 0; i < options.inputs.size(); ++i) {
    if (stat(options.inputs[i].c_str(), &inputStats[i]) != 0) {
      throw HostError("cannot read " + options.inputs[i] + ": " + std::strerror(errno));
    }
  }
  for (const std::string& input : options.inputs) {
    const std::string output = dir + "/" + BaseName(input);
    for (size_t j = 0; j < options.inputs.size(); ++j) {
      if (SameFile(output, inputStats[j])) {
        throw HostError("--apply " + dir + ": the output " + output + " would replace the input " +
                        options.inputs[j] + "; give another folder");
      }
    }
  }
  // REF has lag 0; each input (or channel) is delayed up to the latest one.
  std::vector<int64_t> lags{0};
  for (const AlignMeasurement& m : results) lags.push_back(m.lag);
  const int64_t latest = *std::max_element(lags.begin(), lags.end());
  // One file: one run, each channel delayed (and inverted) on its own.
  if (channelsOfOne) {
    ProcessOptions p;
    p.input = options.inputs[0];
    p.output = dir + "/" + BaseName(options.inputs[0]);
    p.modulePath = options.modulePath;
    p.format.keepContainer = true;  // FLAC named .wav stays FLAC
    for (size_t c = 0; c < lags.size(); ++c) {
      p.delays.push_back(Samples(latest - lags[c]));
      p.invert.push_back(options.fixPolarity && c > 0 && results[c - 1].polarity < 0);
    }
    p.keepLength = options.keepLength;
    p.quiet = true;
    ProcessFile(p);
    if (!options.json) {
      for (size_t c = 0; c < lags.size(); ++c) {
        log << "wrote " << p.output << " channel " << c + 1 << ": delayed by " << latest - lags[c]
            << " samples" << (p.invert[c] ? ", inverted" : "") << "\n";
      }
    }
    return results;
  }
  for (size_t i = 0; i < options.inputs.size(); ++i) {
    ProcessOptions p;
    p.input = options.inputs[i];
    p.output = dir + "/" + BaseName(options.inputs[i]);
    p.modulePath = options.modulePath;
    p.format.keepContainer = true;  // FLAC named .wav stays FLAC
    const int64_t delay = latest - lags[i];
    p.delays = {Samples(delay)};
    p.keepLength = options.keepLength;
    p.quiet = true;
    const bool invert = options.fixPolarity && i > 0 && results[i - 1].polarity < 0;
    p.invert = {invert};
    ProcessFile(p);
    if (!options.json) {
      log << "wrote " << p.output << ": delayed by " << delay << " samples"
          << (invert ? ", inverted" : "") << "\n";
    }
  }
  return results;
}

}  // namespace tavlin::host
