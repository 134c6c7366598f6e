// tavlin-host end to end: files made with libsndfile, run through the program, read back and
// checked frame by frame; for integer samples also compared with sox's own delay.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// --- helpers --------------------------------------------------------------------------------

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Folder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavlin-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path Path(const std::string& name) const { return dir / name; }

  Result Exec(const std::string& program, const std::vector<std::string>& args) const {
    std::string command = Quote(program);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "text" + std::string.
    for (const std::string& a : args) command.append(" ").append(Quote(a));
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    command.append(" >").append(Quote(out.string())).append(" 2>").append(Quote(err.string()));
    command.append(" </dev/null");
    const int raw = std::system(command.c_str());
    Result run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
    fs::remove(out);
    fs::remove(err);
    return run;
  }
  Result Host(const std::vector<std::string>& args) const { return Exec(TAVLIN_HOST_PROGRAM, args); }

  // Names in the folder, for checking that nothing but the expected files is left.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

// How samples of a format are read so that they arrive unchanged.
enum class Access { Short, Int, Float, Double };

struct Format {
  const char* name;
  int format;
  const char* extension;
  Access access;
  bool integer;
};

const Format kFormats[] = {
    {"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", Access::Short, true},
    {"wav24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav", Access::Int, true},
    {"wav32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, "wav", Access::Int, true},
    {"wavfloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav", Access::Float, false},
    {"wavdouble", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, "wav", Access::Double, false},
    {"aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "aiff", Access::Short, true},
    {"aiff24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "aiff", Access::Int, true},
    {"aiff32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, "aiff", Access::Int, true},
    {"aifffloat", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "aiff", Access::Float, false},
    {"aiffdouble", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, "aiff", Access::Double, false},
    {"flac16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac", Access::Short, true},
    {"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "flac", Access::Int, true},
};

// A file's samples as bit patterns (widened to 64 bits), with its description.
struct Audio {
  SF_INFO info{};
  std::vector<uint64_t> samples;  // interleaved
  uint64_t Frame(int64_t frame, int channel) const {
    return samples[static_cast<size_t>(frame * info.channels + channel)];
  }
};

Audio ReadAudio(const fs::path& path, Access access) {
  Audio audio;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return audio;
  }
  const size_t n = static_cast<size_t>(audio.info.frames * audio.info.channels);
  audio.samples.resize(n);
  auto readAs = [&](auto sample, auto read) {
    std::vector<decltype(sample)> raw(n);
    EXPECT_EQ(read(file, raw.data(), audio.info.frames), audio.info.frames);
    for (size_t i = 0; i < n; ++i) {
      uint64_t bits = 0;
      std::memcpy(&bits, &raw[i], sizeof raw[i]);
      audio.samples[i] = bits;
    }
  };
  switch (access) {
    case Access::Short: readAs(short{}, sf_readf_short); break;
    case Access::Int: readAs(int{}, sf_readf_int); break;
    case Access::Float: readAs(float{}, sf_readf_float); break;
    case Access::Double: readAs(double{}, sf_readf_double); break;
  }
  sf_close(file);
  return audio;
}

// Noise over the whole range of the format (24-bit: the top three bytes of an int); float
// files also carry -0, a denormal, values beyond ±1 and a NaN, which must pass bit for bit.
void WriteNoise(const fs::path& path, const Format& f, int channels, int rate, int64_t frames,
                uint32_t seed) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = f.format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  std::mt19937 random(seed);
  const size_t n = static_cast<size_t>(frames * channels);
  const bool pcm24 = (f.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24;
  switch (f.access) {
    case Access::Short: {
      std::vector<short> s(n);
      for (auto& v : s) v = static_cast<short>(random());
      ASSERT_EQ(sf_writef_short(file, s.data(), frames), frames);
      break;
    }
    case Access::Int: {
      std::vector<int> s(n);
      for (auto& v : s) v = static_cast<int>(pcm24 ? random() & 0xFFFFFF00u : random());
      ASSERT_EQ(sf_writef_int(file, s.data(), frames), frames);
      break;
    }
    case Access::Float:
    case Access::Double: {
      std::uniform_real_distribution<double> uniform(-1.0, 1.0);
      std::vector<double> s(n);
      for (auto& v : s) v = uniform(random);
      const double specials[] = {-0.0, 1e-310, 2.5, -7.0, std::nan("")};
      for (size_t k = 0; k < std::size(specials) && k < n; ++k) s[3 * k + 1] = specials[k];
      if (f.access == Access::Double) {
        ASSERT_EQ(sf_writef_double(file, s.data(), frames), frames);
      } else {
        std::vector<float> single(s.begin(), s.end());
        single[3 * 1 + 1] = 1e-40f;  // a float denormal
        ASSERT_EQ(sf_writef_float(file, single.data(), frames), frames);
      }
      break;
    }
  }
  sf_close(file);
}

// The length the module makes of an amount (floor of its conversion at the file's rate).
int64_t ExpectedDelay(const std::string& amount, int rate) {
  const double v = std::stod(amount);
  if (amount.ends_with("ms")) return static_cast<int64_t>(std::floor((v * rate) / 1000));
  if (amount.ends_with("cm")) return static_cast<int64_t>(std::floor((v * rate) / 34370));
  return static_cast<int64_t>(std::floor(v));
}

// Output frame i is input frame i - D (zero frames first), over the whole output.
void ExpectDelayed(const Audio& in, const Audio& out, int64_t delay, bool keepLength) {
  ASSERT_EQ(out.info.channels, in.info.channels);
  EXPECT_EQ(out.info.samplerate, in.info.samplerate);
  EXPECT_EQ(out.info.format, in.info.format);
  ASSERT_EQ(out.info.frames, in.info.frames + (keepLength ? 0 : delay));
  for (int64_t i = 0; i < out.info.frames; ++i) {
    for (int c = 0; c < in.info.channels; ++c) {
      const uint64_t expected = i < delay ? 0 : in.Frame(i - delay, c);
      if (out.Frame(i, c) != expected) {
        FAIL() << "frame " << i << " channel " << c << ": " << std::hex << out.Frame(i, c)
               << " instead of " << expected;
      }
    }
  }
}

// --- every format, channel count, unit and several block sizes ------------------------------

struct Case {
  const Format* format;
  int channels;
  std::string amount;
  int block;
  bool keepLength;
  int rate;
};

std::vector<Case> AllCases() {
  const char* amounts[] = {"123samples", "2.5ms", "343.7cm"};
  const int blocks[] = {1, 64, 512, 1000, 4096};
  std::vector<Case> cases;
  int k = 0;
  for (const Format& f : kFormats) {
    for (int channels : {1, 2}) {
      for (const char* amount : amounts) {
        cases.push_back({&f, channels, amount, blocks[k % 5], k % 4 == 3,
                         k % 2 == 0 ? 48000 : 44100});
        ++k;
      }
    }
  }
  // A delay longer than the program's read chunk, so that the tail spans several chunks.
  cases.push_back({&kFormats[1], 2, "20000samples", 512, false, 48000});
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.format->name << ", " << c.channels << " channel(s), " << c.rate << " Hz, --delay "
      << c.amount << " --block " << c.block << (c.keepLength ? " --keep-length" : "");
}

class Formats : public Folder, public testing::WithParamInterface<Case> {};

TEST_P(Formats, OutputIsTheInputDelayedInTheSameFormat) {
  const Case& c = GetParam();
  const std::string ext = c.format->extension;
  const fs::path input = Path("in." + ext), output = Path("out." + ext);
  const int64_t frames = 20011;  // more than one read chunk, and a prime
  WriteNoise(input, *c.format, c.channels, c.rate, frames, 7);
  std::vector<std::string> args = {"process", input, output, "--delay", c.amount,
                                   "--block", std::to_string(c.block)};
  if (c.keepLength) args.push_back("--keep-length");
  const Result run = Host(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress line when standard error is not a terminal
  EXPECT_EQ(Listing(), (std::vector<std::string>{"in." + ext, "out." + ext}));

  const int64_t delay = ExpectedDelay(c.amount, c.rate);
  const Audio in = ReadAudio(input, c.format->access);
  const Audio out = ReadAudio(output, c.format->access);
  ExpectDelayed(in, out, delay, c.keepLength);

  // sox as an independent oracle where it is transparent: integer samples.
  if (c.format->integer && !c.keepLength) {
    const fs::path soxOut = Path("sox." + ext);
    std::vector<std::string> soxArgs = {input, soxOut, "delay"};
    for (int ch = 0; ch < c.channels; ++ch) soxArgs.push_back(std::to_string(delay) + "s");
    ASSERT_EQ(Exec(SOX_PROGRAM, soxArgs).status, 0);
    const Audio reference = ReadAudio(soxOut, Access::Int);
    const Audio ours = ReadAudio(output, Access::Int);
    EXPECT_EQ(ours.info.frames, reference.info.frames);
    EXPECT_TRUE(ours.samples == reference.samples) << "differs from sox delay";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Formats, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           const Case& c = param.param;
                           std::string amount = c.amount;
                           for (char& ch : amount) if (ch == '.') ch = '_';
                           return std::string(c.format->name) + "_" + std::to_string(c.channels) +
                                  "ch_" + amount + "_block" + std::to_string(c.block) +
                                  (c.keepLength ? "_keep" : "");
                         });

// --- presets, bypass, stored state ----------------------------------------------------------

class Options : public Folder {};

TEST_F(Options, PresetsBypassAndStateGiveTheLengthAsAHostWould) {
  const Format& wav16 = kFormats[0];
  const fs::path input = Path("in.wav"), output = Path("out.wav"), state = Path("state.bin");
  WriteNoise(input, wav16, 2, 48000, 5000, 3);
  const Audio in = ReadAudio(input, Access::Short);

  struct Step {
    std::vector<std::string> options;
    int64_t delay;
    bool bypass;
  } steps[] = {
      {{"--preset", "input", "--input-latency", "100"}, 100, false},
      {{"--preset", "output", "--output-latency", "37"}, 37, false},
      {{"--preset", "input+output", "--input-latency", "100", "--output-latency", "37"}, 137,
       false},
      {{"--delay", "0samples"}, 0, false},
      {{"--delay", "480samples", "--bypass"}, 480, true},
      {{"--delay", "250samples", "--save-state", state}, 250, false},
      {{"--load-state", state}, 250, false},
      {{"--load-state", state, "--delay", "10samples"}, 10, false},
  };
  for (const Step& s : steps) {
    std::vector<std::string> args = {"process", input, output, "--quiet"};
    args.insert(args.end(), s.options.begin(), s.options.end());
    SCOPED_TRACE(args[4] + " " + args[5]);
    const Result run = Host(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = ReadAudio(output, Access::Short);
    if (s.bypass) {
      // The input copied, then the delay's length of silence.
      Audio copy = in;
      copy.samples.resize(in.samples.size() + 2 * static_cast<size_t>(s.delay), 0);
      copy.info.frames += s.delay;
      ExpectDelayed(copy, out, 0, true);
    } else {
      ExpectDelayed(in, out, s.delay, false);
    }
  }
  // The 13 bytes the effect stored: reserved 0, 250 samples, unit samples, bypass off.
  EXPECT_EQ(Slurp(state), std::string("\0\0\0\0\xFA\0\0\0\1\0\0\0\0", 13));
}

TEST_F(Options, InfoShowsTheModuleAsTheRegistryDecodedIt) {
  const Result run = Host({"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* expected :
       {"Tavlin (interface 75)", "\"Input\"", "\"Delay\"", "\"Pin Type\"  pin type, 60 bytes",
        "\"ByPass\"  switch, 1 byte; ON/OFF", "\"msec\"=0 \"samples\"=1 \"cm\"=2",
        "\"Delay Value\"  number, 8 bytes; range -2147483647 to 2147483647",
        "\"Use Input+Output Latency\"=3", "current: \"Custom\" (0)"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

TEST_F(Options, DemoMeasuresTheDelayFromTheFileItWrote) {
  const Result run = Host({"demo", Path("demo")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("480 samples later = 10 ms = 343.7 cm"), std::string::npos) << run.out;
  for (const char* name : {"input.wav", "output.wav", "waveforms.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(Path("demo") / name)) << name;
  }
}

// --- errors: message, exit status, and no output ------------------------------------------

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "IN", "OUT" stand for the files
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << " ";
}

class Errors : public Folder, public testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, FailWithAMessageAndLeaveNoOutput) {
  const ErrorCase& c = GetParam();
  WriteNoise(Path("in.wav"), kFormats[0], 2, 48000, 2000, 1);
  std::ofstream(Path("notaudio.txt")) << "not audio\n";
  std::ofstream(Path("state13.bin")) << "short";
  fs::create_directory(Path("folder"));
  fs::create_hard_link(Path("in.wav"), Path("link.wav"));
  SF_INFO u8{0, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0, 0};
  SNDFILE* f = sf_open(Path("u8.wav").c_str(), SFM_WRITE, &u8);
  const short zeros[16] = {};
  sf_writef_short(f, zeros, 16);
  sf_close(f);
  const std::string before = Slurp(Path("in.wav"));
  const std::vector<std::string> files = Listing();

  std::vector<std::string> args = {"process"};
  for (const std::string& a : c.args) {
    args.push_back(a == "IN" ? Path("in.wav").string() : a == "OUT" ? Path("out.wav").string()
                   : a.starts_with("@") ? Path(a.substr(1)).string() : a);
  }
  const Result run = Host(args);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(Listing(), files) << "an output or temporary file was left";
  EXPECT_EQ(Slurp(Path("in.wav")), before);
}

const std::string kMissingModule = "/nonexistent/Tavlin.so";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Errors,
    testing::Values(
        ErrorCase{"UnknownUnit", {"IN", "OUT", "--delay", "10sec"}, "unknown unit \"sec\""},
        ErrorCase{"MissingUnit", {"IN", "OUT", "--delay", "10"}, "--delay 10: missing unit"},
        ErrorCase{"Malformed", {"IN", "OUT", "--delay", "ten"}, "--delay ten:"},
        ErrorCase{"Negative", {"IN", "OUT", "--delay=-3ms"}, "--delay -3ms: a delay cannot be"},
        ErrorCase{"UnknownOption", {"IN", "OUT", "--delay", "1ms", "--frobnicate"}, "--frobnicate"},
        ErrorCase{"DelayWithPreset", {"IN", "OUT", "--delay", "1ms", "--preset", "input"},
                  "--delay excludes --preset"},
        ErrorCase{"NoLength", {"IN", "OUT"}, "needs --delay"},
        ErrorCase{"BlockZero", {"IN", "OUT", "--delay", "1ms", "--block", "0"}, "--block"},
        ErrorCase{"MissingInput", {"@missing.wav", "OUT", "--delay", "1ms"}, "missing.wav"},
        ErrorCase{"NotAudio", {"@notaudio.txt", "OUT", "--delay", "1ms"}, "notaudio.txt"},
        ErrorCase{"InputIsAFolder", {"@folder", "OUT", "--delay", "1ms"}, "folder"},
        ErrorCase{"Unsupported", {"@u8.wav", "OUT", "--delay", "1ms"}, "unsupported format"},
        ErrorCase{"OutputIsInput", {"IN", "IN", "--delay", "1ms"}, "same file"},
        ErrorCase{"OutputIsALinkToInput", {"IN", "@link.wav", "--delay", "1ms"}, "same file"},
        ErrorCase{"OutputFolderMissing", {"IN", "@nowhere/out.wav", "--delay", "1ms"},
                  "nowhere/out.wav"},
        ErrorCase{"MissingModule", {"IN", "OUT", "--delay", "1ms", "--module", kMissingModule},
                  kMissingModule.c_str()},
        ErrorCase{"NotAModule", {"IN", "OUT", "--delay", "1ms", "--module", "@notaudio.txt"},
                  "not a loadable module"},
        ErrorCase{"ShortState", {"IN", "OUT", "--load-state", "@state13.bin"},
                  "state13.bin: 5 bytes"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return param.param.name; });

}  // namespace
