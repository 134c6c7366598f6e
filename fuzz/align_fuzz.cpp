// libFuzzer target: align's lag measurement, and `tavlin-host align` with its JSON and SVG
// writers, on signals and file names the input makes up.
//
// Half the inputs drive the meter directly (any lag range, weighting, exponent, floor and
// window contents): every answer is finite, its lag inside the range searched, its confidence
// in [0, 1]. The other half write a REF and one or two OTHERs (OTHER a shifted, scaled or
// unrelated copy of REF) under made-up names into a scratch folder and run align on them with
// --json and --plot and a made-up --max-lag: it answers or refuses with HostError; the JSON it
// prints is JSON and names every file as it was given, and the plot is well-formed XML.
#include <expat.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Align.h"
#include "HostError.h"
#include "LagMeter.h"

namespace {

namespace analysis = tavlin::analysis;
using tavlin::host::HostError;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "align_fuzz: %s\n", what);
    std::abort();
  }
}

void CheckResult(const analysis::LagResult& r, int64_t maxLag) {
  Check(r.lag >= -maxLag && r.lag <= maxLag, "a lag outside the range searched");
  Check(r.polarity == 1 || r.polarity == -1, "a polarity other than 1 and -1");
  Check(std::isfinite(r.confidence) && r.confidence >= 0.0 && r.confidence <= 1.0,
        "a confidence outside [0, 1]");
  Check(std::isfinite(r.peakToNoise) && std::isfinite(r.coherence) && std::isfinite(r.peak) &&
            std::isfinite(r.second),
        "a verdict number that is not finite");
}

float Sample(FuzzedDataProvider& in) { return float(in.ConsumeIntegral<int8_t>()) / 128.0f; }

void RunMeter(FuzzedDataProvider& in) {
  analysis::LagOptions options;
  options.maxLag = in.ConsumeIntegralInRange<int64_t>(0, 300);
  options.sampleRate = in.PickValueInArray({48000, 44100, 8000, 1});
  options.weighting = in.ConsumeBool() ? analysis::Weighting::Phase : analysis::Weighting::Plain;
  options.exponent = in.PickValueInArray({1.0, 0.0, 0.5, 0.75, 2.0});
  options.floor = in.PickValueInArray({1e-4, 0.0, 1.0, 1e-12, 0.5});
  const int others = in.ConsumeIntegralInRange<int>(1, 3);
  analysis::LagMeter meter(options, others);
  const int64_t window = meter.Window();
  std::vector<std::vector<float>> windows(size_t(others) + 1, std::vector<float>(size_t(window)));
  const int count = in.ConsumeIntegralInRange<int>(0, 4);
  for (int w = 0; w < count; ++w) {
    for (auto& samples : windows) {
      // Runs of one value, so that short inputs still fill long windows.
      for (size_t i = 0; i < samples.size();) {
        const float v = Sample(in);
        const size_t run = in.ConsumeIntegralInRange<size_t>(1, 64);
        for (size_t k = 0; k < run && i < samples.size(); ++k) samples[i++] = v;
      }
    }
    std::vector<const float*> pointers;
    for (size_t o = 1; o < windows.size(); ++o) pointers.push_back(windows[o].data());
    meter.Add(windows[0].data(), pointers);
  }
  const int64_t frames = int64_t(count) * meter.Hop();
  for (int o = 0; o < others; ++o) {
    analysis::LagCurve curve;
    const analysis::LagResult r =
        meter.Finish(o, frames, in.ConsumeIntegralInRange<int64_t>(0, frames + 1), &curve);
    CheckResult(r, meter.MaxLag());
    for (float v : curve.values) Check(std::isfinite(v), "a curve value that is not finite");
  }
}

// A scratch folder of the process, emptied after every input.
const std::filesystem::path& Scratch() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-align-fuzz-XXXXXX");
    Check(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
    // Removed at exit; kept in a plain array, which outlives the static objects.
    static char removeAtExit[4096];
    Check(pattern.size() < sizeof removeAtExit, "the scratch folder's name is too long");
    std::memcpy(removeAtExit, pattern.c_str(), pattern.size() + 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// A file name made of the input's bytes: anything but '/' and NUL, never "." or "..".
std::string MadeUpName(FuzzedDataProvider& in, int index) {
  std::string name = in.ConsumeRandomLengthString(24);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return name + "." + std::to_string(index) + ".wav";
}

bool WriteWav(const std::string& path, const std::vector<float>& frames, int channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const sf_count_t count = sf_count_t(frames.size()) / channels;
  const bool whole = sf_writef_float(file, frames.data(), count) == count;
  return sf_close(file) == 0 && whole;
}

// A name that is UTF-8 comes back as it was; one that is not cannot be JSON text as it is, and
// is only required to have come back as valid JSON.
bool SameName(const std::string& shown, const std::string& given) {
  try {
    (void)nlohmann::json(given).dump();
  } catch (const nlohmann::json::type_error&) {
    return true;
  }
  return shown == given;
}

bool WellFormedXml(const std::string& text) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(parser, text.data(), int(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

const char* const kMaxLags[] = {"10ms", "1ms",  "64samples",  "0",   "0.001s", "1s",
                                "2cm",  "-1ms", "1e3samples", "nan", "",       "5"};

void RunAlign(FuzzedDataProvider& in) {
  const int rate = in.PickValueInArray({48000, 44100, 8000, 1000});
  const int channels = in.ConsumeIntegralInRange<int>(1, 2);
  const int64_t frames = in.ConsumeIntegralInRange<int64_t>(1, 3000);
  std::vector<float> ref(size_t(frames * channels));
  for (size_t i = 0; i < ref.size();) {
    const float v = Sample(in);
    const size_t run = in.ConsumeIntegralInRange<size_t>(1, 32);
    for (size_t k = 0; k < run && i < ref.size(); ++k) ref[i++] = v;
  }

  tavlin::host::AlignOptions options;
  std::vector<std::filesystem::path> written;
  const auto add = [&](const std::vector<float>& samples) {
    const std::filesystem::path path = Scratch() / MadeUpName(in, int(written.size()));
    if (!WriteWav(path, samples, channels, rate)) return;
    written.push_back(path);
    options.inputs.push_back(path);
  };
  add(ref);
  const int others = in.ConsumeIntegralInRange<int>(1, 2);
  for (int o = 0; o < others; ++o) {
    const int64_t shift = in.ConsumeIntegralInRange<int64_t>(-200, 200);
    const float gain = in.PickValueInArray({1.0f, -1.0f, 0.5f, 0.0f, 4.0f});
    std::vector<float> other(ref.size());
    for (int64_t f = 0; f < frames; ++f) {
      const int64_t from = f - shift;
      for (int c = 0; c < channels; ++c) {
        other[size_t(f * channels + c)] =
            from >= 0 && from < frames ? gain * ref[size_t(from * channels + c)] : 0.0f;
      }
    }
    add(other);
  }
  options.maxLag = in.ConsumeBool() ? std::string(in.PickValueInArray(kMaxLags))
                                    : in.ConsumeRandomLengthString(12);
  options.channel = in.ConsumeIntegralInRange<int>(0, 3);
  options.json = true;
  const std::filesystem::path plot = Scratch() / "plot.svg";
  options.plot = plot;

  std::ostringstream out;
  std::ostringstream log;
  bool measured = false;
  try {
    tavlin::host::RunAlign(options, out, log);
    measured = true;
  } catch (const HostError&) {
  }
  if (measured) {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(out.str());
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "align_fuzz: %s in: %s\n", e.what(), out.str().c_str());
      Check(false, "--json printed something that is not JSON");
    }
    Check(SameName(j.value("reference", std::string()), options.inputs[0]),
          "the JSON names the reference otherwise");
    const auto& files = j.at("files");
    Check(files.size() + 1 == options.inputs.size(), "the JSON has not one entry per OTHER");
    for (size_t i = 0; i < files.size(); ++i) {
      Check(SameName(files[i].value("file", std::string()), options.inputs[i + 1]),
            "the JSON names an OTHER otherwise");
    }
    std::ostringstream svg;
    {
      std::FILE* f = std::fopen(plot.c_str(), "rb");
      Check(f != nullptr, "no plot was written");
      char buffer[4096];
      size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        svg.write(buffer, std::streamsize(n));
      std::fclose(f);
    }
    Check(WellFormedXml(svg.str()), "the plot is not well-formed XML");
  }
  for (const auto& path : written) std::filesystem::remove(path);
  std::filesystem::remove(plot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    RunMeter(in);
  } else {
    RunAlign(in);
  }
  return 0;
}
