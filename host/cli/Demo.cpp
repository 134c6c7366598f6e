/*
 * Runs a self-contained demonstration: it writes a click signal, delays it through the module,
 * measures the result and draws it. RunDemo goes through the steps in order, each working on files
 * the one before has written, and reads both sound files back so that the delay comes from their
 * samples. Signals are mono throughout, so an index in a sample vector is also a frame number. A
 * failing step throws HostError and leaves the files made so far in the folder. DeclareDemo ties
 * this to the command line.
 */
#include "Demo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "Clicks.h"
#include "Commands.h"
#include "HostError.h"
#include "ProcessFile.h"
#include "SoundFile.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

// 48 samples make a millisecond. The picture derives 2 ms as kRate / 500 = 96 and 8 ms as kRate /
// 125 = 384 in whole numbers; a rate that 500 does not divide would round these down.
constexpr int kRate = 48000;

// A requested folder may already exist, and files of the same names in it are overwritten. Without
// a request a new folder is made in the current directory. Parent folders are not created.
std::string MakeFolder(const std::string& requested) {
  if (!requested.empty()) {
    if (mkdir(requested.c_str(), 0777) != 0 && errno != EEXIST) {
      throw HostError("demo: cannot make folder " + requested + ": " + std::strerror(errno));
    }
    // mkdir answers EEXIST for a plain file of that name too, so the kind has to be checked
    // separately.
    struct stat st {};
    if (stat(requested.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw HostError("demo: " + requested + " is not a folder");
    }
    return requested;
  }
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string("demo-") + stamp;
  // The stamp is only good to the second, so further runs within it try the suffixes -2, -3 and so
  // on up to -999.
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // mkdir tests and claims the name in one step, so two demos running at once cannot end up with
    // the same folder.
    if (mkdir(name.c_str(), 0777) == 0) return name;
    // Other errors, such as a directory without write permission, would not be cured by another
    // name.
    if (errno != EEXIST) {
      throw HostError("demo: cannot make folder " + name + ": " + std::strerror(errno));
    }
  }
  throw HostError("demo: cannot find a free folder name for " + base);
}

void WriteFloatWav(const std::string& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // There is no handle after a failed open; with a null one libsndfile answers the text of that
  // last failure.
  if (file == nullptr) throw HostError("demo: cannot write " + path + ": " + sf_strerror(nullptr));
  const auto frames = static_cast<sf_count_t>(samples.size());
  const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
  // sf_close stands first so that it runs even after a short write. With the operands swapped, a
  // failed write would skip it and leave the file open.
  if (sf_close(file) != 0 || !ok) throw HostError("demo: cannot write " + path);
}

std::vector<float> ReadFloats(const std::string& path) {
  SoundFile file = SoundFile::OpenRead(path);
  std::vector<float> samples(static_cast<size_t>(file.Info().frames));
  // The order matters: `samples` has room for one float per frame, so type and channel count must
  // be confirmed before Read fills it.
  if (file.Type() != SampleType::Float32 || file.Info().channels != 1 ||
      file.Read(samples.data(), file.Info().frames) != file.Info().frames) {
    throw HostError("demo: " + path + " is not the mono float file the demo wrote");
  }
  return samples;
}

// Answers the index of the first sample at half of full scale or more, of either sign. Quieter
// samples before it are ignored.
long FirstClick(const std::vector<float>& samples, const std::string& path) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= 0.5f) return static_cast<long>(i);
  }
  throw HostError("demo: no click found in " + path);
}

// Both waveforms, one above the other, from 2 ms before the first input click to 8 ms after
// the first output click, over a time axis in ms from the first input click. Each row's label
// sits above its waveform, clear of the baseline.
void WriteSvg(const std::string& path, const std::vector<float>& input,
              const std::vector<float>& output, long inClick, long outClick) {
  // Both ends are clamped to the signal: a click in the first 2 ms makes the picture start at
  // sample 0, and a short output ends it early.
  const long from = std::max(0L, inClick - kRate / 500);
  const long to = std::min(static_cast<long>(output.size()), outClick + kRate / 125);
  const double width = 960, laneHeight = 150, left = 40, right = 20, top = 40;
  // A delay of 480 samples with nothing clamped spans 96 + 480 + 384 = 960 samples over 900 units,
  // 0.9375 each. The span is positive as long as `outClick` does not lie before `from`.
  const double xScale = (width - left - right) / static_cast<double>(to - from);
  auto x = [&](long i) { return left + static_cast<double>(i - from) * xScale; };
  // Zero is at the input click, so times before it come out negative.
  auto ms = [&](long i) { return static_cast<double>(i - inClick) * 1000.0 / kRate; };
  const double axis = top + 2 * laneHeight + 10;  // the time axis
  const double bracket = axis + 55;               // the delay, between the two clicks
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw HostError("demo: cannot write " + path + ": " + std::strerror(errno));
  std::fprintf(f,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "font-family=\"sans-serif\" font-size=\"13\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               width, bracket + 35);
  const char* names[2] = {"input.wav", "output.wav"};
  const std::vector<float>* lanes[2] = {&input, &output};
  const long clicks[2] = {inClick, outClick};
  for (int lane = 0; lane < 2; ++lane) {
    const double laneTop = top + laneHeight * lane;
    const double mid = laneTop + laneHeight * 0.5;
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-weight=\"bold\">%s</text>\n", left,
                 laneTop + 16, names[lane]);
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#bbb\"/>\n",
                 left, mid, width - right, mid);
    std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" points=\"",
                 lane == 0 ? "#1f5fbf" : "#c0392b");
    const std::vector<float>& s = *lanes[lane];
    for (long i = from; i < to; ++i) {
      // `to` is bounded by the output's length, not the input's, so an input that ends sooner is
      // drawn as silence.
      const float v = i < static_cast<long>(s.size()) ? s[static_cast<size_t>(i)] : 0.0f;
      // SVG's y grows downward, hence the minus. Full scale reaches 60 units from the middle of a
      // lane 150 high.
      std::fprintf(f, "%.1f,%.1f ", x(i), mid - v * laneHeight * 0.4);
    }
    std::fprintf(f, "\"/>\n");
    // Each click's dashed line crosses both lanes down to the axis, so the two positions can be
    // compared by eye.
    std::fprintf(f,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
                 "stroke-dasharray=\"4 3\"/>\n",
                 x(clicks[lane]), top, x(clicks[lane]), axis);
  }
  // The time axis: a tick and its label every 2 ms, from the first input click.
  std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n",
               left, axis, width - right, axis);
  const long step = kRate / 500;  // 2 ms
  // Steps back from the click in whole steps, so one tick always falls on 0 ms, and never before
  // `from`. With the click at 480 the first tick is at 384, labelled -2; with the click at 50 it
  // is at 50 itself.
  for (long i = inClick - ((inClick - from) / step) * step; i < to; i += step) {
    std::fprintf(f,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                 x(i), axis, x(i), axis + 5, x(i), axis + 19, ms(i));
  }
  std::fprintf(f,
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">time after the first input "
               "click (ms)</text>\n",
               width - right, axis + 36);
  // For a 10 ms delay the label reads "480 samples = 10 ms at 48000 Hz".
  const long delay = outClick - inClick;
  std::fprintf(f,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n"
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%ld samples = %g ms at %d "
               "Hz</text>\n",
               x(inClick), bracket, x(outClick), bracket, (x(inClick) + x(outClick)) / 2,
               bracket + 18, delay, static_cast<double>(delay) * 1000.0 / kRate, kRate);
  std::fprintf(f, "<text x=\"%.1f\" y=\"22\">Tavlin: first click in, first click out</text>\n",
               left);
  std::fprintf(f, "</svg>\n");
  // Closing writes out what is still buffered, so a full disk may show up only here.
  if (std::fclose(f) != 0) throw HostError("demo: cannot write " + path);
}

}  // namespace

// Answers the measured delay in samples. It is reported as found and not compared with the 10 ms
// asked for, which would be 480 samples.
long RunDemo(const std::string& requested, const std::string& modulePath, std::ostream& out) {
  const std::string folder = MakeFolder(requested);
  const std::string inputPath = folder + "/input.wav";
  const std::string outputPath = folder + "/output.wav";
  const std::string svgPath = folder + "/waveforms.svg";

  WriteFloatWav(inputPath, ClickSignal(kRate));
  ProcessOptions options;
  options.input = inputPath;
  options.output = outputPath;
  options.modulePath = modulePath;
  // Goes through the same parser as a --delay typed by the user, so number and unit are read
  // alike.
  options.delays = {ParseDelayAmount("10ms", "--delay")};
  options.quiet = true;
  ProcessFile(options);

  // Measured from the files as written, not taken from the setting.
  const std::vector<float> input = ReadFloats(inputPath);
  const std::vector<float> output = ReadFloats(outputPath);
  const long inClick = FirstClick(input, inputPath);
  const long outClick = FirstClick(output, outputPath);
  WriteSvg(svgPath, input, output, inClick, outClick);

  const long delay = outClick - inClick;
  // 480 samples give 0.01 s, from which the line below derives 10 ms and the distance sound
  // travels in that time.
  const double seconds = static_cast<double>(delay) / kRate;
  out << "Tavlin demo: clicks at " << kRate << " Hz (mono, 32-bit float), delay set to 10ms\n"
      << "  module   " << modulePath << "\n"
      << "  input    " << inputPath << "\n"
      << "  output   " << outputPath << "\n"
      << "  picture  " << svgPath << "\n";
  char line[160];
  std::snprintf(line, sizeof line,
                "Measured in output.wav: first click %ld samples later = %g ms = %g cm\n", delay,
                seconds * 1000.0, seconds * tavlin::dsp::kCmPerSecondOfSound);
  out << line;
  return delay;
}

}  // namespace tavlin::host

namespace tavlin::host {

Subcommand DeclareDemo(CLI::App& program) {
  struct Values {
    std::string folder;
    std::string modulePath;
  };
  // The library keeps references to these strings and fills them during the parse, after this
  // function has returned. The copy of the pointer in the lambda keeps them alive, so the
  // Subcommand has to be held until the parse is over.
  auto values = std::make_shared<Values>();
  CLI::App* app = program.add_subcommand("demo", "Delay a click signal by 10 ms and measure it");
  // Lets unknown words through the parse, so that CheckLeftovers can report them with a
  // suggestion.
  app->allow_extras();
  // Not required: left out, the folder stays empty and MakeFolder picks a stamped name.
  app->add_option("DIR", values->folder, "Folder for the files (default: a new one here)")
      ->type_name(kDir);
  AddModuleOption(app, values->modulePath);
  // Leftovers are checked before RunDemo, so a mistyped option is refused before any folder or
  // file is made.
  return {app, [app, values] {
            CheckLeftovers(*app);
            RunDemo(values->folder, values->modulePath, std::cout);
            return 0;
          }};
}

}  // namespace tavlin::host
