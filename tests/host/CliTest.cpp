// tavlin-host end to end: files made with libsndfile, run through the program, read back and
// checked frame by frame; for integer samples also compared with sox's own delay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioFormat.h"
#include "ProgramText.h"
#include "SoundSamples.h"
#include "tavlin/dsp/DelayUnits.h"

namespace fs = std::filesystem;

namespace {

using tavlin::testing_support::Quote;
using tavlin::testing_support::Slurp;

using tavlin::testing_sound::Access;
using tavlin::testing_sound::Audio;
using tavlin::testing_sound::ReadAudio;

// --- helpers --------------------------------------------------------------------------------

struct Result {
  // The command's exit code, or -1 when the shell did not exit normally. Exec fills it from the
  // wait status that system returns.
  int status;
  std::string out;
  std::string err;
};

// The base of the other fixtures: each test gets a new temporary folder, removed afterwards.
// Scratch files of the helpers take the folder's own path plus a suffix (.stdout, .stderr, .log),
// so their names are as unique as the folder's and they stay out of Listing.
class Folder : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X's in place, so the pattern has to be a
    // writable string and is read back after the call.
    std::string pattern = (fs::temp_directory_path() / "tavlin-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set only once the folder exists, because TearDown deletes whatever dir names.
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The name must be relative: joining an absolute one would drop dir and point outside the
  // folder.
  fs::path Path(const std::string& name) const { return dir / name; }

  // Runs `program` through the shell, after `prefix` (a limit, say), with a time limit: a
  // hang shows as status 124. Standard output and error are kept outside the folder, so that
  // the listing shows only what the program made.
  Result Exec(const std::string& program, const std::vector<std::string>& args,
              const std::string& prefix = "") const {
    // With exec the shell becomes timeout, which passes on the program's own exit status. The
    // prefix runs in the same shell before that, so a limit or a cd in it also holds for the
    // program; it must end with its own separator, as in "ulimit -f 200; " or "cd x && ".
    std::string command = prefix + "exec timeout 60 " + Quote(program);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "text" + std::string.
    for (const std::string& a : args) command.append(" ").append(Quote(a));
    // The two names are fixed for a fixture, so calls of Exec within one test must follow each
    // other and not overlap.
    const fs::path out = dir.string() + ".stdout", err = dir.string() + ".stderr";
    command.append(" >").append(Quote(out.string())).append(" 2>").append(Quote(err.string()));
    // A program that reads standard input by mistake gets end of file at once instead of waiting
    // for the terminal. A test that needs real input sets up its own pipe inside a shell command.
    command.append(" </dev/null");
    // This is a wait status, not an exit code: an exit with 2 arrives here as 512 on Linux, so it
    // has to go through the W macros.
    const int raw = std::system(command.c_str());
    Result run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
    fs::remove(out);
    fs::remove(err);
    return run;
  }
  Result Host(const std::vector<std::string>& args, const std::string& prefix = "") const {
    return Exec(TAVLIN_HOST_PROGRAM, args, prefix);
  }

  // Starts the program with `args` (standard output to `out` when given, else a log beside
  // the folder), for a test that signals it while it runs.
  pid_t Spawn(const std::vector<std::string>& args, int out = -1) const {
    // The log has one name for the fixture, and Wait removes it, so a process started here must be
    // waited for before the next one is started.
    const std::string log = dir.string() + ".log";
    const pid_t pid = fork();
    if (pid == 0) {
      const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A descriptor given by the caller, such as the write end of a pipe, becomes the child's
      // standard output. Standard error goes to the log in either case.
      dup2(out >= 0 ? out : logFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
      // A test run as a background job starts with SIGINT ignored, which the program keeps.
      signal(SIGINT, SIG_DFL);
      // execv wants pointers to non-const characters but does not write through them. They point
      // into args, of which the child has its own copy until execv replaces the process.
      std::vector<char*> argv = {const_cast<char*>(TAVLIN_HOST_PROGRAM)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TAVLIN_HOST_PROGRAM, argv.data());
      // _exit skips the exit handlers and stdio buffers that the child copied from the test
      // process; a plain exit would run and flush them a second time. A caller that expects death
      // by a signal then reports "exit 127".
      _exit(127);
    }
    return pid;
  }
  // Blocks until the process ends and returns the raw wait status, so that the caller can tell an
  // exit code from a signal. It has no time limit of its own, unlike Exec.
  int Wait(pid_t pid) const {
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove(dir.string() + ".log");
    return status;
  }

  // Names in the folder, for checking that nothing but the expected files is left.
  std::vector<std::string> Listing() const { return tavlin::testing_support::FolderListing(dir); }

  fs::path dir;
};

// One file format to test, with what the tests need to write it, read it back and judge it.
struct Format {
  const char* name;
  // The libsndfile container and encoding together. ExpectDelayed compares the whole value, so an
  // output in the same container with another encoding fails.
  int format;
  const char* extension;
  // The sample type used both to write and to read the files. It has to hold all bits of the
  // encoding, or a loss in the program would go unseen.
  Access access;
  // Whether the samples are integers, the only kind for which the result is also compared with
  // sox.
  bool integer;
};

// Other tests pick rows by position: 0 as 16-bit WAV, 1 as 24-bit WAV and 4 as WAV with doubles.
// New rows belong at the end. Names become part of the test names, so they may hold only letters,
// digits and underscores.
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
  // The seed fixes the sequence, so a failure can be repeated with the same samples.
  std::mt19937 random(seed);
  // Samples, not frames: 20011 stereo frames are 40022 values. The sf_writef functions below count
  // in frames.
  const size_t n = static_cast<size_t>(frames * channels);
  const bool pcm24 = (f.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24;
  switch (f.access) {
    case Access::Short: {
      std::vector<short> s(n);
      // The generator gives 32 bits and the cast keeps the low 16, so the extremes of the range
      // occur too: low bits 0xFFFF become -1 and 0x8000 becomes -32768.
      for (auto& v : s) v = static_cast<short>(random());
      ASSERT_EQ(sf_writef_short(file, s.data(), frames), frames);
      break;
    }
    case Access::Int: {
      std::vector<int> s(n);
      // A 24-bit file takes the top three bytes of each int, so the lowest byte is cleared
      // beforehand: 0x12345678 is written as 0x12345600, and nothing is left to be rounded or cut.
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
      // The special values go to samples 1, 4, 7, 10 and 13. The odd step of 3 makes them
      // alternate between the two channels of a stereo file.
      for (size_t k = 0; k < std::size(specials) && k < n; ++k) s[3 * k + 1] = specials[k];
      if (f.access == Access::Double) {
        ASSERT_EQ(sf_writef_double(file, s.data(), frames), frames);
      } else {
        // 1e-310 is a denormal only as a double and becomes 0 when narrowed to float. Its place,
        // sample 4, therefore gets a value below the smallest normal float, about 1.18e-38.
        std::vector<float> single(s.begin(), s.end());
        single[3 * 1 + 1] = 1e-40f;  // a float denormal
        ASSERT_EQ(sf_writef_float(file, single.data(), frames), frames);
      }
      break;
    }
  }
  // Closing completes the header with the final length, so the file is ready for the program only
  // after this.
  sf_close(file);
}

// The length the module makes of an amount (floor of its conversion at the file's rate),
// written out for each unit of the unit table: a unit the table gains fails here until its
// conversion is written out too.
int64_t ExpectedDelay(const std::string& amount, int rate) {
  // stod reads the number and stops at the first character that is not part of it, so the unit may
  // follow directly: "343.7cm" gives 343.7 and ".5ms" gives 0.5.
  const double v = std::stod(amount);
  // The suffixes are lower case, so callers pass the amount before any change of case. 2.5ms is
  // 120 samples at 48000 Hz; at 44100 Hz it is 110.25, which the floor makes 110.
  if (amount.ends_with("ms")) return static_cast<int64_t>(std::floor((v * rate) / 1000));
  // The divisor is in centimetres per second: 343.7 cm take 10 ms, which is 480 samples at 48000
  // Hz and 441 at 44100 Hz.
  if (amount.ends_with("cm")) return static_cast<int64_t>(std::floor((v * rate) / 34370));
  // A count of samples does not depend on the rate; only a fraction is dropped.
  if (amount.ends_with("samples") || amount.ends_with("sample")) {
    return static_cast<int64_t>(std::floor(v));
  }
  if (amount.ends_with("msec")) return static_cast<int64_t>(std::floor((v * rate) / 1000));
  // Has to stay after the tests for "ms" and "samples", which end in "s" as well: tried first, it
  // would read 2.5ms as 2.5 seconds, or 120000 samples at 48000 Hz.
  if (amount.ends_with("s")) return static_cast<int64_t>(std::floor(v * rate));  // seconds
  // An ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
  // the -1 returned next equals no real delay, so the caller's comparison fails too.
  ADD_FAILURE() << "the test has no conversion for the unit of " << amount;
  return -1;
}

std::string Upper(std::string text) {
  // toupper is defined only for values of unsigned char and EOF, so a negative char must be
  // converted first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Output frame i is input frame i - D (zero frames first), over the whole output.
void ExpectDelayed(const Audio& in, const Audio& out, int64_t delay, bool keepLength) {
  // Channels and frames are asserted because the loops below index by them. Rate and format are
  // only expected, so that a wrong one still lets the samples be compared.
  ASSERT_EQ(out.info.channels, in.info.channels);
  EXPECT_EQ(out.info.samplerate, in.info.samplerate);
  EXPECT_EQ(out.info.format, in.info.format);
  // The delay lengthens the output by its tail: 20011 frames delayed by 120 give 20131. With
  // keepLength the last 120 input frames are cut off instead and 20011 remain.
  ASSERT_EQ(out.info.frames, in.info.frames + (keepLength ? 0 : delay));
  for (int64_t i = 0; i < out.info.frames; ++i) {
    for (int c = 0; c < in.info.channels; ++c) {
      // Samples are compared as 64-bit integers and not as floating-point numbers, for which a NaN
      // would differ from itself and -0 would equal 0.
      const uint64_t expected = i < delay ? 0 : in.At(i - delay, c);
      if (out.At(i, c) != expected) {
        // FAIL returns from the function, so only the first wrong sample is reported and not the
        // thousands that usually follow it.
        FAIL() << "frame " << i << " channel " << c << ": " << std::hex << out.At(i, c)
               << " instead of " << expected;
      }
    }
  }
}

// --- every format, channel count, unit and several block sizes ------------------------------

struct Case {
  // Points into kFormats, which lives as long as the program, so a Case can be copied freely by
  // the test framework.
  const Format* format;
  int channels;
  std::string amount;
  int block;
  bool keepLength;
  int rate;
};

// An amount in each unit of the unit table (checked below).
const std::string kAmounts[] = {"123samples", "2.5ms", "343.7cm"};

// Builds 73 cases: 12 formats, 2 channel counts and 3 amounts give 72, and one long delay is
// added. Block size, kept length and rate are spread over them instead of multiplying them.
std::vector<Case> AllCases() {
  const auto& amounts = kAmounts;
  const int blocks[] = {1, 64, 512, 1000, 4096};
  std::vector<Case> cases;
  int k = 0;
  for (const Format& f : kFormats) {
    for (int channels : {1, 2}) {
      for (const std::string& amount : amounts) {
        // The counter k picks the rest: the block size repeats every 5 cases, kept length every 4
        // and the rate every 2. Case 7 (24-bit WAV, mono, 2.5ms) gets block 512, kept length and
        // 44100 Hz. Kept length falls on odd k only, so those cases all run at 44100 Hz.
        cases.push_back(
            {&f, channels, amount, blocks[k % 5], k % 4 == 3, k % 2 == 0 ? 48000 : 44100});
        ++k;
      }
    }
  }
  // A delay longer than the program's read chunk, so that the tail spans several chunks.
  cases.push_back({&kFormats[1], 2, "20000samples", 512, false, 48000});
  return cases;
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case. It
// shows a failed case as the options that reproduce it.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.format->name << ", " << c.channels << " channel(s), " << c.rate << " Hz, --delay "
      << c.amount << " --block " << c.block << (c.keepLength ? " --keep-length" : "");
}

// Runs one Case per test, each in a folder of its own.
class Formats : public Folder, public testing::WithParamInterface<Case> {};

// Writes noise in the format, runs the program on it, checks what it said and which files it left,
// then compares the output with the input frame by frame and, where that is possible, with the
// output of sox.
TEST_P(Formats, OutputIsTheInputDelayedInTheSameFormat) {
  const Case& c = GetParam();
  const std::string ext = c.format->extension;
  const fs::path input = Path("in." + ext), output = Path("out." + ext);
  const int64_t frames = 20011;  // more than one read chunk, and a prime
  WriteNoise(input, *c.format, c.channels, c.rate, frames, 7);
  std::vector<std::string> args = {
      "process", input, output, "--delay", c.amount, "--block", std::to_string(c.block)};
  if (c.keepLength) args.push_back("--keep-length");
  const Result run = Host(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const int64_t delay = ExpectedDelay(c.amount, c.rate);
  // The delay applied, in one line; no progress line when standard error is not a terminal.
  const std::string said = "tavlin-host: delay " + c.amount + " = " + std::to_string(delay) +
                           " samples at " + std::to_string(c.rate) + " Hz (";
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the text.
  EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // Must come before the sox run, which adds a third file to the folder.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"in." + ext, "out." + ext}));

  const Audio in = ReadAudio(input, c.format->access);
  const Audio out = ReadAudio(output, c.format->access);
  ExpectDelayed(in, out, delay, c.keepLength);

  // sox as an independent oracle where it is transparent: integer samples.
  if (c.format->integer && !c.keepLength) {
    // Cases with kept length are left out because the sox command below also appends the tail, so
    // the lengths would differ.
    const fs::path soxOut = Path("sox." + ext);
    std::vector<std::string> soxArgs = {input, soxOut, "delay"};
    // The delay effect of sox takes one position for each channel and leaves a channel without one
    // undelayed. Its suffix "s" means samples, while in an amount for --delay it means seconds.
    for (int ch = 0; ch < c.channels; ++ch) soxArgs.push_back(std::to_string(delay) + "s");
    ASSERT_EQ(Exec(SOX_PROGRAM, soxArgs).status, 0);
    // Both files are read as int, whatever their width, so the same conversion applies to both
    // sides of the comparison.
    const Audio reference = ReadAudio(soxOut, Access::Int);
    const Audio ours = ReadAudio(output, Access::Int);
    EXPECT_EQ(ours.info.frames, reference.info.frames);
    // Compared inside EXPECT_TRUE, so that a difference gives one line and not a dump of two long
    // vectors.
    EXPECT_TRUE(ours.samples == reference.samples) << "differs from sox delay";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Formats, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           const Case& c = param.param;
                           // Test names may hold only letters, digits and underscores, so 2.5ms
                           // becomes 2_5ms. The rate is not part of the name; format, channels and
                           // amount already make it unique.
                           std::string amount = c.amount;
                           for (char& ch : amount)
                             if (ch == '.') ch = '_';
                           return std::string(c.format->name) + "_" + std::to_string(c.channels) +
                                  "ch_" + amount + "_block" + std::to_string(c.block) +
                                  (c.keepLength ? "_keep" : "");
                         });

// --- presets, bypass, stored state ----------------------------------------------------------

class Options : public Folder {};

// Runs the steps in order on the same input and output, so each run replaces the output of the one
// before. The order matters: the step with --save-state writes the state that the two after it
// load.
TEST_F(Options, PresetsBypassAndStateGiveTheLengthAsAHostWould) {
  const Format& wav16 = kFormats[0];
  const fs::path input = Path("in.wav"), output = Path("out.wav"), state = Path("state.bin");
  WriteNoise(input, wav16, 2, 48000, 5000, 3);
  const Audio in = ReadAudio(input, Access::Short);

  // One run: the options, the delay they must give in samples at 48000 Hz, and whether it is
  // bypassed. The combined preset adds both latencies, 100 + 37 = 137, and .5ms is 24 samples.
  struct Step {
    std::vector<std::string> options;
    int64_t delay;
    bool bypass;
  } steps[] = {
      {{"--preset", "input", "--input-latency", "100"}, 100, false},
      {{"--preset", "output", "--output-latency", "37"}, 37, false},
      {{"--preset", "input+output", "--input-latency", "100", "--output-latency", "37"},
       137,
       false},
      {{"--delay", "0samples"}, 0, false},
      {{"--delay", ".5ms"}, 24, false},
      {{"--delay", "480samples", "--bypass"}, 480, true},
      {{"--delay", "250samples", "--save-state", state}, 250, false},
      {{"--load-state", state}, 250, false},
      {{"--load-state", state, "--delay", "10samples"}, 10, false},
  };
  for (const Step& s : steps) {
    // Four fixed arguments come first, so the options of the step start at index 4. The trace
    // below shows args[4] and args[5], so each step needs at least two options.
    std::vector<std::string> args = {"process", input, output, "--quiet"};
    args.insert(args.end(), s.options.begin(), s.options.end());
    SCOPED_TRACE(args[4] + " " + args[5]);
    const Result run = Host(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = ReadAudio(output, Access::Short);
    if (s.bypass) {
      // Nothing delayed: the input copied, as long as it was.
      ExpectDelayed(in, out, 0, true);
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
    // Looks for each piece anywhere in the text, so the order and layout of the listing may change
    // without breaking the test, but the words may not.
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

// Checks the demo in three ways: the delay it reports, the three files it makes, and the picture,
// which is rendered by a separate program and also searched as text.
TEST_F(Options, DemoMeasuresTheDelayFromTheFileItWrote) {
  const Result run = Host({"demo", Path("demo")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("480 samples later = 10 ms = 343.7 cm"), std::string::npos) << run.out;
  for (const char* name : {"input.wav", "output.wav", "waveforms.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(Path("demo") / name)) << name;
  }
  // The picture as a person sees it: rendered, at the size it declares.
  const std::string svg = Slurp(Path("demo") / "waveforms.svg");
  const fs::path png = Path("waveforms.png");
  const Result render =
      Exec(RSVG_CONVERT_PROGRAM, {(Path("demo") / "waveforms.svg").string(), "-o", png.string()});
  ASSERT_EQ(render.status, 0) << render.err;
  const std::string image = Slurp(png);
  // A PNG starts with 8 signature bytes, then the length and type of its first chunk, then width
  // at byte 16 and height at byte 20. 24 bytes are therefore the least needed by the reads below.
  ASSERT_GT(image.size(), 24u);
  ASSERT_EQ(image.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // Big-endian: bytes 0, 0, 3, 0x84 give 900. Without the unsigned cast a byte above 0x7F would
    // be sign-extended and set all the higher bits.
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(image[at + k]);
    return v;
  };
  // Reads a numeric attribute from the first place in the text that has it, or gives -1 when there
  // is none. The leading space keeps "y" from matching the end of a longer name.
  auto attribute = [&](const std::string& text, const std::string& name) {
    const size_t at = text.find(" " + name + "=\"");
    // The 3 skips the space before the name and the equals sign and quote after it. stod then
    // stops at the closing quote.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 3));
  };
  // The first width and height in the SVG text are compared, so the element that declares the size
  // of the picture must come before others with these attributes.
  EXPECT_EQ(be32(16), static_cast<uint32_t>(attribute(svg, "width")));
  EXPECT_EQ(be32(20), static_cast<uint32_t>(attribute(svg, "height")));
  for (const char* label : {">input.wav</text>", ">output.wav</text>"}) {
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  }
  // A time axis in ms, with the two clicks' times on it.
  EXPECT_NE(svg.find("(ms)</text>"), std::string::npos);
  for (const char* tick : {">0</text>", ">10</text>"}) {
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;
  }
  // No text crosses a waveform's baseline: a line of 13-pixel text spans 10 above its y to 3
  // below it.
  std::vector<double> baselines, texts;
  // Works line by line, so it relies on each line and text element starting its own line without
  // indentation.
  for (std::stringstream lines(svg); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    // Only the colour tells a baseline from the other lines of the picture; a change of that
    // colour in the drawing has to be made here too.
    if (line.starts_with("<line") && line.find("#bbb") != std::string::npos) {
      baselines.push_back(attribute(line, "y1"));
    }
    if (line.starts_with("<text")) texts.push_back(attribute(line, "y"));
  }
  // One baseline for each waveform. Without this count a picture in which no line was recognised
  // would pass the loop below unchecked.
  EXPECT_EQ(baselines.size(), 2u);
  for (double b : baselines) {
    // For a baseline at y = 100 the text positions from 97 to 110 are refused: at 97 the text
    // reaches down to 100, and at 110 its top is at 100.
    for (double t : texts) EXPECT_FALSE(t - 10 <= b && b <= t + 3) << "text at " << t;
  }
}

// --- errors: message, exit status, and no output ------------------------------------------

constexpr int kUsage = 2;   // the command line is wrong
constexpr int kFailed = 1;  // the work failed

// One command line that must fail, with its exit status and a piece of the message on standard
// error.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "IN", "OUT" stand for the files, "@name" for a file here
  int status;
  const char* message;
};

// A case of a table with a command line, shown as its arguments.
template <class Row>
requires requires(const Row& row) { row.args.front(); }
// Serves the tables whose rows have args, ErrorCase and HabitCase. The constraint keeps it from
// competing for Case, which has no args and its own PrintTo.
void PrintTo(const Row& row, std::ostream* os) {
  for (const std::string& a : row.args) *os << a << " ";
}

class Errors : public Folder, public testing::WithParamInterface<ErrorCase> {};

// Builds the same folder for each case, with all the awkward files that any row may name, runs the
// command and checks that the folder is as it was: the same names, and the input and the stored
// state with the same bytes.
TEST_P(Errors, FailWithAMessageAndLeaveNoOutput) {
  const ErrorCase& c = GetParam();
  WriteNoise(Path("in.wav"), kFormats[0], 2, 48000, 2000, 1);
  std::ofstream(Path("notaudio.txt")) << "not audio\n";
  // Five bytes, too few for a stored state, so that the ShortState row can expect "5 bytes" in the
  // message.
  std::ofstream(Path("state13.bin")) << "short";
  std::ofstream(Path("state.bin"), std::ios::binary)
      << std::string("\0\0\0\0\xFA\0\0\0\1\0\0\0\0", 13);
  fs::create_directory(Path("folder"));
  // The same file under a second name, once as a hard link and once as a symbolic link. The rows
  // that use them check that input and output are recognised as one file although the names
  // differ.
  fs::create_hard_link(Path("in.wav"), Path("link.wav"));
  fs::create_symlink("in.wav", Path("soft.wav"));
  // A copy, because one row names it as the output: if the refusal failed, the copy would be
  // overwritten and not the module that the other tests load.
  fs::copy_file(TAVLIN_MODULE_PATH, Path("module.so"));
  // Opening a FIFO for reading normally waits for a writer, and here none ever comes. A program
  // that waited would be stopped by the time limit of Exec and show status 124.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // An endless source, as the system's zero device, made here.
  ASSERT_EQ(mknod(Path("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  // The fields are frames, rate, channels, format, sections and seekable. Unsigned 8-bit is an
  // encoding that FLAC does not have, which one row depends on.
  SF_INFO u8{0, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0, 0};
  SNDFILE* f = sf_open(Path("u8.wav").c_str(), SFM_WRITE, &u8);
  const short zeros[16] = {};
  sf_writef_short(f, zeros, 16);
  sf_close(f);
  // These snapshots must come after the last file is made and before the program runs, as the
  // checks at the end compare against them.
  const std::string before = Slurp(Path("in.wav"));
  const std::string stateBefore = Slurp(Path("state.bin"));
  const std::vector<std::string> files = Listing();

  std::vector<std::string> args = {"process"};
  for (const std::string& a : c.args) {
    // Only a whole argument "IN" or "OUT" is replaced. "@nowhere/out.wav" becomes a path below the
    // test's folder whose parent does not exist, and other words pass unchanged.
    args.push_back(a == "IN"            ? Path("in.wav").string()
                   : a == "OUT"         ? Path("out.wav").string()
                   : a.starts_with("@") ? Path(a.substr(1)).string()
                                        : a);
  }
  const Result run = Host(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  // A command-line mistake: one line, and the way to the usage.
  if (c.status == kUsage) {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  }
  // The folder held no out.wav before, so this finds a finished output as well as a leftover
  // temporary.
  EXPECT_EQ(Listing(), files) << "an output or temporary file was left";
  // The names alone would not show it if a refused run had written into one of its own inputs, so
  // the contents are compared too.
  EXPECT_EQ(Slurp(Path("in.wav")), before);
  EXPECT_EQ(Slurp(Path("state.bin")), stateBefore);
}

// A named object at namespace scope, because the row MissingModule keeps a pointer to its
// characters.
const std::string kMissingModule = "/nonexistent/Tavlin.so";

// Status kUsage marks what is refused as a wrong command line, kFailed what goes wrong in the
// work. The limits show the difference: 3000000000samples is above 2147483647 and already fails as
// an amount, while 2147483647samples is a valid amount that fails later. The name of a row becomes
// the test name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Errors,
    testing::Values(
        ErrorCase{"UnknownUnit", {"IN", "OUT", "--delay", "10sec"}, kUsage, "unknown unit \"sec\""},
        ErrorCase{
            "MissingUnit", {"IN", "OUT", "--delay", "10"}, kUsage, "--delay 10: missing unit"},
        ErrorCase{"Malformed", {"IN", "OUT", "--delay", "ten"}, kUsage, "--delay ten:"},
        ErrorCase{
            "Negative", {"IN", "OUT", "--delay=-3ms"}, kUsage, "--delay -3ms: a delay cannot be"},
        ErrorCase{"DelayTooLarge",
                  {"IN", "OUT", "--delay", "3000000000samples"},
                  kUsage,
                  "--delay 3000000000samples: too large"},
        ErrorCase{"UnknownOption",
                  {"IN", "OUT", "--delay", "1ms", "--frobnicate"},
                  kUsage,
                  "unknown option '--frobnicate'"},
        ErrorCase{"MistypedOption",
                  {"IN", "OUT", "--delya", "1ms"},
                  kUsage,
                  "unknown option '--delya'; did you mean '--delay'?"},
        ErrorCase{"ExtraArgumentsInOrder",
                  {"IN", "OUT", "third", "fourth", "--delay", "1ms"},
                  kUsage,
                  "unexpected arguments: third fourth"},
        ErrorCase{"DelayWithPreset",
                  {"IN", "OUT", "--delay", "1ms", "--preset", "input"},
                  kUsage,
                  "--delay and --preset both give the length"},
        ErrorCase{"NoLength", {"IN", "OUT"}, kUsage, "needs --delay"},
        ErrorCase{"EmptyAmountInTheList",
                  {"IN", "OUT", "--delay", "1ms,,2ms"},
                  kUsage,
                  "--delay 1ms,,2ms: an empty amount in the list"},
        ErrorCase{"BitsNotANumber",
                  {"IN", "OUT", "--delay", "1ms", "--bits", "abc"},
                  kUsage,
                  "--bits abc: not a whole number"},
        ErrorCase{"BlockZero",
                  {"IN", "OUT", "--delay", "1ms", "--block", "0"},
                  kUsage,
                  "--block 0: too small (at least 1)"},
        ErrorCase{"BlockNotANumber",
                  {"IN", "OUT", "--delay", "1ms", "--block", "1e400"},
                  kUsage,
                  "--block 1e400: not a whole number"},
        ErrorCase{"LatencyNegative",
                  {"IN", "OUT", "--preset", "input", "--input-latency", "-5"},
                  kUsage,
                  "--input-latency -5: too small (at least 0)"},
        ErrorCase{"LatencyTooLarge",
                  {"IN", "OUT", "--preset", "output", "--output-latency", "99999999999"},
                  kUsage,
                  "--output-latency 99999999999: too large (at most 2147483647)"},
        ErrorCase{
            "MissingInput", {"@missing.wav", "OUT", "--delay", "1ms"}, kFailed, "missing.wav"},
        ErrorCase{"NotAudio", {"@notaudio.txt", "OUT", "--delay", "1ms"}, kFailed, "notaudio.txt"},
        ErrorCase{"InputIsAFolder", {"@folder", "OUT", "--delay", "1ms"}, kFailed, "folder"},
        // A FIFO nobody writes: read as empty at once, no wait in open.
        ErrorCase{"InputIsAFifoWithoutWriter", {"@fifo", "OUT", "--delay", "1ms"}, kFailed, "fifo"},
        ErrorCase{"ContainerCannotHoldTheEncoding",
                  {"@u8.wav", "@out.flac", "--delay", "1ms"},
                  kFailed,
                  "FLAC cannot hold unsigned-integer 8-bit (it holds signed-integer 8-bit"},
        ErrorCase{"OutputIsInput", {"IN", "IN", "--delay", "1ms"}, kUsage, "same file"},
        ErrorCase{
            "OutputIsALinkToInput", {"IN", "@link.wav", "--delay", "1ms"}, kUsage, "same file"},
        ErrorCase{"OutputIsTheModule",
                  {"IN", "@module.so", "--type", "wav", "--delay", "1ms", "--module", "@module.so"},
                  kUsage,
                  "same file as the module"},
        ErrorCase{"OutputFolderMissing",
                  {"IN", "@nowhere/out.wav", "--delay", "1ms"},
                  kFailed,
                  "nowhere/out.wav"},
        ErrorCase{"StateIsInput",
                  {"IN", "OUT", "--delay", "1ms", "--save-state", "IN"},
                  kUsage,
                  "same file as INPUT"},
        ErrorCase{"StateIsAHardLinkToInput",
                  {"IN", "OUT", "--delay", "1ms", "--save-state", "@link.wav"},
                  kUsage,
                  "same file as INPUT"},
        ErrorCase{"StateIsASymlinkToInput",
                  {"IN", "OUT", "--delay", "1ms", "--save-state", "@soft.wav"},
                  kUsage,
                  "same file as INPUT"},
        ErrorCase{"StateIsTheLoadedState",
                  {"IN", "OUT", "--load-state", "@state.bin", "--save-state", "@state.bin"},
                  kUsage,
                  "same file as --load-state"},
        ErrorCase{"StateIsOutput",
                  {"IN", "OUT", "--delay", "1ms", "--save-state", "OUT"},
                  kUsage,
                  "same file as OUTPUT"},
        ErrorCase{"BothOutputsOnStandardOutput",
                  {"IN", "-", "--delay", "1ms", "--save-state", "-"},
                  kUsage,
                  "--save-state standard output: already taken by OUTPUT"},
        ErrorCase{"BothInputsOnStandardInput",
                  {"-", "OUT", "--load-state", "-"},
                  kUsage,
                  "INPUT and --load-state cannot both be standard input"},
        // The audio output's temporary exists by then: neither file may be left.
        ErrorCase{"StateIsAFolder",
                  {"IN", "OUT", "--delay", "1ms", "--save-state", "@folder"},
                  kFailed,
                  "folder: is a folder"},
        ErrorCase{"MissingModule",
                  {"IN", "OUT", "--delay", "1ms", "--module", kMissingModule},
                  kFailed,
                  kMissingModule.c_str()},
        ErrorCase{"NotAModule",
                  {"IN", "OUT", "--delay", "1ms", "--module", "@notaudio.txt"},
                  kFailed,
                  "not a loadable module"},
        ErrorCase{"ModuleThrowsANonStandardException",
                  {"IN", "OUT", "--delay", "1ms", "--module", FAKE_THROWS_PATH},
                  kFailed,
                  "LoadEffect threw an exception that is not a std::exception"},
        // 16-bit samples: 2^29 of them fill 1 GiB, the most the module's delay line holds.
        ErrorCase{"RingOverOneGiB",
                  {"IN", "OUT", "--delay", "536870913samples"},
                  kFailed,
                  "536870913 samples"},
        ErrorCase{"ShortState",
                  {"IN", "OUT", "--load-state", "@state13.bin"},
                  kFailed,
                  "state13.bin: 5 bytes"},
        ErrorCase{"StateFromAnEndlessDevice",
                  {"IN", "OUT", "--load-state", "@zero"},
                  kFailed,
                  "zero: larger than"},
        ErrorCase{"StateFromAFifoWithoutWriter",
                  {"IN", "OUT", "--load-state", "@fifo"},
                  kFailed,
                  "fifo: 0 bytes"},
        // The longest length the module takes is read, and refused by the work, not the parser.
        ErrorCase{"LongestLength",
                  {"IN", "OUT", "--delay", "2147483647samples", "--stream", "1"},
                  kFailed,
                  "a delay of 2147483647 samples"},
        ErrorCase{"SecondsTooLarge",
                  {"IN", "OUT", "--delay", "3000000s"},
                  kUsage,
                  "--delay 3000000s: too large"},
        ErrorCase{
            "ValueMissing", {"IN", "OUT", "--delay"}, kUsage, "--delay needs a value: AMOUNT"},
        // A file libsndfile reads has one stream: another one asked for is not silently the first.
        ErrorCase{"StreamOfAFileWithOne",
                  {"IN", "OUT", "--stream", "2", "--delay", "1ms"},
                  kFailed,
                  "--stream 2: "},
        ErrorCase{"StreamNotACount",
                  {"IN", "OUT", "--stream", "0", "--delay", "1ms"},
                  kUsage,
                  "--stream 0: expected a whole number, 1 or more"},
        ErrorCase{
            "InputAndOutputMissing", {"--delay", "1ms"}, kUsage, "process needs INPUT and OUTPUT"},
        ErrorCase{"UnknownExtension",
                  {"IN", "@out.m4a", "--delay", "1ms"},
                  kUsage,
                  "out.m4a: no file type has the extension .m4a (known: wav, "},
        // After "--" everything is a file name, also what looks like an option.
        ErrorCase{"NoOptionsAfterDashDash",
                  {"--delay", "1ms", "--", "IN", "OUT", "--bypass"},
                  kUsage,
                  "unexpected argument: --bypass"},
        ErrorCase{"RawInputWithoutRate",
                  {"-t", "raw", "-b", "16", "IN", "OUT", "--delay", "1ms"},
                  kFailed,
                  "a raw input needs its rate (-r)"},
        ErrorCase{"RawInputWithoutEncoding",
                  {"-t", "raw", "-r", "48000", "IN", "OUT", "--delay", "1ms"},
                  kFailed,
                  "a raw input needs its encoding (-e) or bits (-b)"},
        ErrorCase{"OptionsBeforeInputDisagreeWithItsHeader",
                  {"-b", "24", "IN", "OUT", "--delay", "1ms"},
                  kFailed,
                  "-b/-e before INPUT describe a raw input, but the file holds WAV"},
        ErrorCase{"ByteOrderTheTypeDoesNotHave",
                  {"IN", "@out.flac", "-B", "--delay", "1ms"},
                  kFailed,
                  "out.flac: FLAC is not written big-endian"},
        ErrorCase{"CompressionOfAContainerWithout",
                  {"IN", "OUT", "-C", "5", "--delay", "1ms"},
                  kFailed,
                  "-C 5: WAV has no compression setting"},
        ErrorCase{"CompressionOutOfRange",
                  {"IN", "@out.flac", "-C", "9", "--delay", "1ms"},
                  kFailed,
                  "-C 9: FLAC takes a compression level from 0 to 8"},
        ErrorCase{"CompressionNotANumber",
                  {"IN", "@out.flac", "--compression", "best", "--delay", "1ms"},
                  kUsage,
                  "--compression best: not a number"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return param.param.name; });

// --- the command line's own words ----------------------------------------------------------

TEST_F(Options, TheProgramAnswersForItselfAndSuggestsWhatWasMeant) {
  // Each row looks for one piece of text in one stream, so a command whose two lines both matter,
  // such as "process -V", stands in the table twice.
  struct {
    std::vector<std::string> args;
    int status;
    bool onOutput;  // the text is on standard output (else on standard error)
    const char* text;
    // Text that must not appear in the same stream. A row with a fifth value checks for that one
    // instead of this default.
    const char* absent = "did you mean '-h'";  // the library's suggestion for any short option
  } cases[] = {
      {{"--version"}, 0, true, "tavlin-host 0.1.0 (module interface 75, libsndfile"},
      {{"help"}, 0, true, "Usage: tavlin-host [OPTIONS] [SUBCOMMAND]"},
      {{"help", "process"}, 0, true, "Usage: tavlin-host process [OPTIONS] INPUT OUTPUT"},
      {{}, kUsage, false, "a subcommand is required"},
      {{"proces", "a.wav", "b.wav"},
       kUsage,
       false,
       "unknown subcommand 'proces'; did you mean 'process'?"},
      {{"--verison"}, kUsage, false, "unknown option '--verison'; did you mean '--version'?"},
      {{"help", "demos"}, kUsage, false, "unknown subcommand 'demos'; did you mean 'demo'?"},
      {{"-V"}, 0, true, "tavlin-host 0.1.0 (module interface 75, libsndfile"},
      {{"process", "-V"}, kUsage, false, "process: unknown option '-V'\n"},
      // A mistake points to the help of the subcommand it was made in, or to the program's.
      {{"process", "-V"}, kUsage, false, "\ntavlin-host: run 'tavlin-host process --help' for"},
      {{"align"}, kUsage, false, "\ntavlin-host: run 'tavlin-host align --help' for"},
      {{"--verison"}, kUsage, false, "\ntavlin-host: run 'tavlin-host --help' for usage.\n"},
      {{"help", "demos"}, kUsage, false, "\ntavlin-host: run 'tavlin-host --help' for usage.\n"},
      // A unit as a word of its own, after the options or before the files.
      {{"process", "a.wav", "b.wav", "--delay", "10", "ms"},
       kUsage,
       false,
       "--delay 10 ms: the unit goes with its number, as in --delay 10ms\n"},
      {{"process", "--delay", "2ms,1.5", "S", "a.wav", "b.wav"},
       kUsage,
       false,
       "--delay 2ms,1.5 S: the unit goes with its number, as in --delay 2ms,1.5S\n"},
      {{"info", "demo"}, kUsage, false, "info: unexpected argument: demo", "unknown option"},
      {{"process", "a.wav", "b.wav", "--delay", "1ms", "--delay"},
       kUsage,
       false,
       "--delay needs a value: AMOUNT",
       "required"},
      {{"help", "process"}, 0, true, "  -q,--quiet", "TEXT"},
  };
  for (const auto& c : cases) {
    // front() needs at least one argument, and the row that runs the program with none has an
    // empty list.
    SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args.front());
    const Result run = Host(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string& text = c.onOutput ? run.out : run.err;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
}

// Two outputs that would be one new file, through relative names: refused before the input is
// read, and nothing made.
TEST_F(Options, OutputsThatNameOneNewFileAreRefusedFirst) {
  // o.wav does not exist yet, so there is no file whose identity could be compared; the program
  // has to find out from the names alone that both outputs would be one file.
  WriteNoise(Path("in.wav"), kFormats[0], 1, 48000, 100, 9);
  // Must exist for the name sub/../o.wav to lead back to the folder. It is expected in the listing
  // afterwards.
  fs::create_directory(Path("sub"));
  for (const char* state : {"o.wav", "./o.wav", "sub/../o.wav"}) {
    // The names are relative, so the shell first changes to the test's folder. The same output
    // name is tried against three spellings of the state file.
    const Result run = Host({"process", "in.wav", "o.wav", "--delay", "1ms", "--save-state", state},
                            "cd " + Quote(dir.string()) + " && ");
    EXPECT_EQ(run.status, kUsage) << run.err;
    EXPECT_EQ(run.err.rfind("tavlin-host: --save-state " + std::string(state) +
                                ": is the same file as OUTPUT o.wav\n",
                            0),
              0u)
        << run.err;
    EXPECT_EQ(Listing(), (std::vector<std::string>{"in.wav", "sub"}));
  }
}

// The unit table is the one list of units: each is run through every format above, taken in
// its example and every spelling, and named by help, the manual and the messages.
TEST_F(Options, EveryUnitOfTheUnitTableIsTakenAndNamedEverywhere) {
  WriteNoise(Path("in.wav"), kFormats[0], 1, 48000, 100, 9);
  const Result help = Host({"help", "process"});
  // A number without a unit is refused with a message that lists the units, which is then searched
  // for each of them.
  const Result missing = Host({"process", Path("in.wav"), Path("out.wav"), "--delay", "10"});
  const std::string page = Slurp(TAVLIN_MAN_PAGE);
  // Takes the page from this heading to its end. If the heading is missing, substr throws, which
  // googletest reports as a failure of the test.
  const std::string amounts = page.substr(page.find(".SH AMOUNTS"));
  for (const tavlin::dsp::UnitInfo& unit : tavlin::dsp::kUnits) {
    SCOPED_TRACE(unit.symbol);
    // Ties this table to the format tests: a new unit needs an amount in kAmounts, and thereby a
    // run through each format.
    EXPECT_TRUE(std::any_of(std::begin(kAmounts), std::end(kAmounts), [&](const std::string& a) {
      return a.ends_with(unit.symbol);
    })) << "no format case in this unit";
    EXPECT_NE(help.out.find(unit.example), std::string::npos) << help.out;
    EXPECT_NE(missing.err.find(unit.symbol), std::string::npos) << missing.err;
    // A note may be empty, and an empty text would be found anywhere, so the check is made only
    // where there is one.
    if (*unit.note != 0) {
      EXPECT_NE(amounts.find(unit.note), std::string::npos) << amounts;
    }
    // A line a unit, its symbol first.
    EXPECT_NE(amounts.find("\n\\fB" + std::string(unit.symbol) + "\\fR"), std::string::npos)
        << amounts;
    for (const tavlin::dsp::UnitSpelling& spelling : tavlin::dsp::kUnitSpellings) {
      // The spellings of all units are in one table, so those of other units are passed over.
      if (spelling.unit != unit.unit) continue;
      SCOPED_TRACE(spelling.name);
      EXPECT_NE(amounts.find("\\fB" + std::string(spelling.name) + "\\fR"), std::string::npos)
          << amounts;
      // The unit's example with this spelling, or the spelling's own for another scale.
      std::string amount = unit.example;
      // Swaps the symbol at the end of the example for the spelling: an example such as 10ms would
      // become 10msec. The example must therefore end in the symbol.
      amount = amount.substr(0, amount.size() - std::strlen(unit.symbol)) + spelling.name;
      // A spelling with another scale stands for a different size, so the number of the unit's
      // example would not suit it. It brings its own example, which help has to show as well.
      if (spelling.scale != 1.0) {
        amount = spelling.example;
        EXPECT_NE(help.out.find(amount), std::string::npos) << help.out;
        // The comma on both sides matters for a short spelling such as a single letter, which
        // would otherwise be found inside other words.
        EXPECT_NE(missing.err.find(", " + std::string(spelling.name) + ","), std::string::npos)
            << missing.err;
        EXPECT_NE(
            amounts.find("\\fB" + std::string(spelling.name) + "\\fR (" + spelling.meaning + ")"),
            std::string::npos)
            << amounts;
      }
      // Case must not matter for the program, so the amount is tried as written and in capitals.
      // The message repeats what was typed, while the expected length is worked out from the first
      // form, as ExpectedDelay knows only lower-case suffixes.
      for (const std::string& given : {amount, Upper(amount)}) {
        // --quiet is left out here because the line that names the delay is what gets checked.
        const Result run =
            Host({"process", Path("in.wav"), Path("out.wav"), "--delay", given, "--keep-length"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string said =
            "delay " + given + " = " + std::to_string(ExpectedDelay(amount, 48000)) + " samples";
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
      }
    }
  }
}

// Checks both sides of the limit: 134217728 samples of 8 bytes are exactly 2^30 bytes and must
// run, and one sample more must be refused without leaving a file.
TEST_F(Options, ADelayLineOfExactlyOneGiBIsAccepted) {
  // 2^27 samples of 8 bytes; bypassed and kept to the input's length, so the run is short.
  const Format& wavDouble = kFormats[4];
  WriteNoise(Path("in.wav"), wavDouble, 1, 48000, 100, 9);
  const Result fits = Host({"process", Path("in.wav"), Path("out.wav"), "--delay",
                            "134217728samples", "--bypass", "--keep-length", "--quiet"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  const Result over = Host({"process", Path("in.wav"), Path("over.wav"), "--delay",
                            "134217729samples", "--bypass", "--keep-length", "--quiet"});
  EXPECT_EQ(over.status, kFailed);
  EXPECT_NE(over.err.find("134217729 samples"), std::string::npos) << over.err;
  EXPECT_FALSE(fs::exists(Path("over.wav")));
}

// --- outputs that are not new plain files, and runs that end early ------------------------

class Outputs : public Folder {
 protected:
  // Small and odd, and far below the 3000 frames of the input, so that an output shifted wrongly
  // cannot match the expected one by its length.
  static constexpr int64_t kDelay = 7;
  void SetUp() override {
    // First, because Path needs the folder that it makes.
    Folder::SetUp();
    WriteNoise(Path("in.wav"), kFormats[0], 2, 48000, 3000, 5);
    in = ReadAudio(Path("in.wav"), Access::Short);
  }
  // Runs the program on in.wav with the fixed delay, followed by any further arguments. It does
  // not check the status; that is left to the caller.
  Result Delay(const fs::path& output, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {
        "process", Path("in.wav"), output, "--delay", std::to_string(kDelay) + "samples",
        "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return Host(args);
  }
  void ExpectDelayedIn(const fs::path& path) const {
    // Adds the path to any failure inside ExpectDelayed, which does not know which file it
    // compares.
    SCOPED_TRACE(path.string());
    ExpectDelayed(in, ReadAudio(path, Access::Short), kDelay, false);
  }
  void TearDown() override {
    // The folder goes first, so that it is removed even if one of the checks below ends the
    // function.
    Folder::TearDown();
    struct stat st {};
    // These tests run with rights high enough to make devices, which are also enough to replace a
    // system device by a plain file. stat looks at the device itself, lstat further down at the
    // link and not at what it leads to.
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no longer a device";
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stdout is no longer a link";
  }
  Audio in;
};

TEST_F(Outputs, ADeviceOrAFifoIsWrittenIntoAndStays) {
  // A private node with the numbers of the Linux null device, so that a program which wrongly
  // replaced it would damage only this one.
  ASSERT_EQ(mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  Result run = Delay(Path("null"));
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st {};
  // lstat does not follow a link, so this also notices if the node was replaced by a symbolic
  // link.
  ASSERT_EQ(lstat(Path("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));

  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits until someone reads, so the reader must be running before the
  // program starts. The received bytes may be looked at only after join, as the thread writes them
  // until then.
  std::thread reader([&] { received = Slurp(Path("fifo")); });
  run = Delay(Path("fifo"));
  reader.join();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(received.substr(0, 4), "RIFF");
  // 3000 frames of 2 channels with 2 bytes each are 12000 bytes. The 7 delayed frames and the
  // header come on top, so the size must be larger than that.
  EXPECT_GT(received.size(), size_t(3000 * 4));
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"fifo", "in.wav", "null"}));
}

TEST_F(Outputs, ALinkIsFollowedAndTheFileBehindItReplaced) {
  fs::create_directory(Path("sub"));
  std::ofstream(Path("sub/target.wav")) << "old";
  fs::create_symlink("sub/target.wav", Path("link.wav"));
  // A link to a link: the program has to follow both steps to reach sub/target.wav and leave both
  // links in place.
  fs::create_symlink("link.wav", Path("link-to-link.wav"));
  // The target does not exist yet. Its folder does, so writing through the link must create the
  // file there.
  fs::create_symlink("sub/not-yet.wav", Path("dangling.wav"));
  for (const char* name : {"link-to-link.wav", "dangling.wav"}) {
    const Result run = Delay(Path(name));
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
  }
  // read_symlink returns the text stored in the link, so this shows that the link is still a link
  // and still relative.
  EXPECT_EQ(fs::read_symlink(Path("link.wav")), "sub/target.wav");
  EXPECT_EQ(fs::read_symlink(Path("link-to-link.wav")), "link.wav");
  EXPECT_EQ(fs::read_symlink(Path("dangling.wav")), "sub/not-yet.wav");
  ExpectDelayedIn(Path("sub/target.wav"));
  ExpectDelayedIn(Path("sub/not-yet.wav"));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"dangling.wav", "in.wav", "link-to-link.wav",
                                                 "link.wav", "sub"}));
  // Listing covers only the top folder. A temporary made next to the target and left behind would
  // show here as a third file.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("sub")), fs::directory_iterator{}), 2);
}

TEST_F(Outputs, AReplacedFileKeepsItsHardLinksModeAndOwner) {
  struct {
    const char* name;
    const char* otherLink;  // "" for a file with one name
    // Neither 0640 nor 0604 is what a new file gets under the usual umask of 022, which is 0644,
    // so the right mode cannot come about by chance.
    fs::perms mode;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"shared.wav", "other-name.wav", fs::perms(0640), 1234, 5678},
      {"single.wav", "", fs::perms(0604), 4321, 8765},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(Path(c.name)) << "old";
    if (*c.otherLink != '\0') fs::create_hard_link(Path(c.name), Path(c.otherLink));
    fs::permissions(Path(c.name), c.mode);
    // Giving a file to another user needs the rights of root. The owner and group are plain
    // numbers and need no accounts on the machine.
    ASSERT_EQ(chown(Path(c.name).c_str(), c.owner, c.group), 0);
    const Result run = Delay(Path(c.name));
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectDelayedIn(Path(c.name));
    struct stat st {};
    ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0);
    // The mask drops the bits for the file type: a regular file with mode 0640 has st_mode
    // 0100640.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode));
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    if (*c.otherLink != '\0') {
      // A new file moved over the name would leave the other link with the old contents and a
      // count of 1. Both names must still lead to one file, with the new sound in it.
      EXPECT_EQ(st.st_nlink, 2u);
      EXPECT_EQ(Slurp(Path(c.otherLink)), Slurp(Path(c.name)));
    }
  }
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"in.wav", "other-name.wav", "shared.wav", "single.wav"}));
}

TEST_F(Outputs, StandardInputAndOutputAreTheFilesOfDash) {
  const std::string program = Quote(TAVLIN_HOST_PROGRAM);
  const std::string delay = " --delay " + std::to_string(kDelay) + "samples --quiet";
  // Once with the input from a pipe, which cannot be rewound, and once with the output redirected
  // to a file. The paths are quoted here because the whole command is one argument to the shell.
  const std::string commands[] = {
      "cat " + Quote(Path("in.wav")) + " | " + program + " process - " + Quote(Path("a.wav")) +
          delay,
      program + " process " + Quote(Path("in.wav")) + " -" + delay + " > " + Quote(Path("b.wav")),
  };
  for (const std::string& command : commands) {
    // Exec quotes each argument, so a pipe or a redirection has to go through a shell of its own.
    // The pipe inside the command takes the place of the empty standard input that Exec gives.
    const Result run = Exec("/bin/sh", {"-c", command});
    ASSERT_EQ(run.status, 0) << command << "\n" << run.err;
  }
  ExpectDelayedIn(Path("a.wav"));
  ExpectDelayedIn(Path("b.wav"));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.wav", "b.wav", "in.wav"}));
}

TEST_F(Outputs, UnderAFileSizeLimitNeitherOutputIsLeft) {
  // Far more than the limit, so that the write fails after both temporaries exist.
  WriteNoise(Path("big.wav"), kFormats[0], 2, 48000, 200000, 6);
  // An existing output, to show that a failed run leaves the earlier contents alone.
  std::ofstream(Path("out.wav")) << "old";
  const std::vector<std::string> before = Listing();
  // The shell sets the limit before exec, and the program inherits it. 200 blocks are 102400 bytes
  // in shells that count in 512 and 204800 in those that count in 1024; the 200000 stereo frames
  // need 800000, more than either.
  const Result run = Host({"process", Path("big.wav"), Path("out.wav"), "--delay", "1ms",
                           "--save-state", Path("state.bin"), "--quiet"},
                          "ulimit -f 200; ");
  EXPECT_EQ(run.status, kFailed) << run.err;
  // Going over the limit raises SIGXFSZ, which ends a process by default. This text can be printed
  // only if the program outlives the signal and reports the error of the write.
  EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
  EXPECT_EQ(Listing(), before) << "an output or temporary file was left";
  EXPECT_EQ(Slurp(Path("out.wav")), "old");
}

TEST_F(Outputs, AnInterruptOrAClosedPipeLeavesNoTemporary) {
  // Counts the names that begin with a dot, which is how the program's temporary files are
  // recognised here. The other files of this test have no such names.
  auto temporaries = [&] {
    int n = 0;
    for (const std::string& name : Listing()) n += name.starts_with(".") ? 1 : 0;
    return n;
  };
  // Stopped while it waits for a reader of its state output, the audio output's temporary
  // made: a FIFO nobody reads.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const pid_t pid = Spawn({"process", Path("in.wav"), Path("out.wav"), "--delay", "1ms",
                             "--save-state", Path("fifo"), "--quiet"});
    // The signal must not be sent before the temporary exists, or there would be nothing to clean
    // up and the test would show nothing. Waiting ends as soon as it appears, or after 6000 steps
    // of 10 ms.
    for (int wait = 0; wait < 6000 && temporaries() < 1; ++wait) {  // up to a minute
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(temporaries(), 1);
    kill(pid, signal);
    const int status = Wait(pid);
    // The process has to die of the signal itself, not exit with a code of its own, so that
    // whoever started it can see that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"fifo", "in.wav"}));
  }
  // Audio to a pipe whose reader has gone, the state to a file.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Closed before the child is started, so that neither process holds the read end. With a reader
  // left open, the write would be accepted and no signal raised.
  close(ends[0]);
  const pid_t pid = Spawn({"process", Path("in.wav"), "-", "--delay", "1ms", "--save-state",
                           Path("state.bin"), "--quiet"},
                          ends[1]);
  // The child has its own copy of the write end, so the one in the test is no longer needed.
  close(ends[1]);
  const int status = Wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  // The state file is missing here too: a run that could not deliver its sound must not leave the
  // second output either.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"fifo", "in.wav"}));
}

TEST_F(Outputs, RunningOutOfMemoryAnywhereEndsInAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit here allows";
#else
  // Under an address-space limit just above what the program needs to start, some
  // allocation fails on the way: the command line, the module, the buffers. Each such run
  // must end with a message and exit 1 (never a signal), and leave nothing behind.
  auto runUnder = [&](rlim_t kib, std::string& err) {
    const std::string log = dir.string() + ".log";
    const pid_t pid = fork();
    if (pid == 0) {
      // Set in the child only, so that the test itself is not limited, and kept across the exec.
      // Exec is not used here because the shell and timeout would have to start under the same
      // limit. The limit is in bytes, hence the factor.
      const rlimit limit{kib * 1024, kib * 1024};
      setrlimit(RLIMIT_AS, &limit);
      const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(logFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
      execl(TAVLIN_HOST_PROGRAM, TAVLIN_HOST_PROGRAM, "process", Path("in.wav").c_str(),
            Path("out.wav").c_str(), "--delay", "20ms", "--quiet", nullptr);
      // Differs from the 127 of the loader, so a program that could not be executed at all is not
      // taken for one that lacked memory to start.
      _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    err = Slurp(log);
    fs::remove(log);
    return status;
  };
  // The least limit under which the program starts at all (the loader exits 127 below it).
  rlim_t low = 1024, high = 1 << 20;
  std::string err;
  // Halves the range from 1 MiB to 1 GiB until it is at most 16 KiB wide, in about 16 runs. low
  // stays a limit under which the loader gives up, high one under which the program starts.
  while (high - low > 16) {
    const rlim_t mid = (low + high) / 2;
    const int status = runUnder(mid, err);
    (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? low : high) = mid;
  }
  int failures = 0;
  // Tries 128 limits, 32 KiB apart, over the 4 MiB above the threshold, so that the failing
  // allocation moves from the start of the program towards its later steps.
  for (rlim_t kib = high; kib < high + 4096; kib += 32) {
    const int status = runUnder(kib, err);
    ASSERT_TRUE(WIFEXITED(status)) << kib << " KiB: signal " << WTERMSIG(status) << "\n" << err;
    const int code = WEXITSTATUS(status);
    if (code == 127) continue;  // the loader itself
    ASSERT_TRUE(code == 0 || code == kFailed) << kib << " KiB: exit " << code << "\n" << err;
    if (code == kFailed) {
      ++failures;
      EXPECT_TRUE(err.starts_with("tavlin-host: ")) << kib << " KiB: " << err;
      fs::remove(Path("out.wav"));
    }
    // Two files if the output exists, in.wav and out.wav, otherwise in.wav alone. A forgotten
    // temporary would make it one more.
    EXPECT_EQ(Listing().size(), fs::exists(Path("out.wav")) ? 2u : 1u) << kib << " KiB";
  }
  // Without a failure among the 128 runs the checks above would have proved nothing, so that
  // counts as a failure of the test.
  EXPECT_GT(failures, 0) << "no limit made an allocation fail";
#endif
}

// --- habits of sox and ffmpeg users -------------------------------------------------------

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kRaw16 = SF_FORMAT_RAW | SF_FORMAT_PCM_16;

// One command line that must succeed, with the file it makes, the format of that file and the
// delay in frames.
struct HabitCase {
  const char* name;
  std::vector<std::string> args;  // "IN" is in.wav (16-bit stereo), "@name" a file here
  const char* output;             // the file made here
  int format;                     // what it holds; raw ones are read as 16-bit stereo
  int64_t delay;
};

class Habits : public Folder, public testing::WithParamInterface<HabitCase> {};

// in.raw is in.wav's samples alone (16-bit little-endian), in.be the same big-endian; -in.wav a
// copy whose name looks like an option.
TEST_P(Habits, AreTakenAsThoseProgramsTakeThem) {
  const HabitCase& c = GetParam();
  WriteNoise(Path("in.wav"), kFormats[0], 2, 48000, 2000, 11);
  const Audio in = ReadAudio(Path("in.wav"), Access::Short);
  {
    // The surrounding block closes both streams at its end, which writes out their buffers before
    // the program reads the files.
    std::ofstream raw(Path("in.raw"), std::ios::binary), big(Path("in.be"), std::ios::binary);
    for (const uint64_t v : in.samples) {
      // The low byte goes first here and last in the other file: a sample 0x1234 is stored as 34
      // 12 in in.raw and as 12 34 in in.be.
      raw.put(char(v & 0xFF)).put(char((v >> 8) & 0xFF));
      big.put(char((v >> 8) & 0xFF)).put(char(v & 0xFF));
    }
  }
  fs::copy_file(Path("in.wav"), Path("-in.wav"));
  std::vector<std::string> args = {"process", "--quiet"};
  for (const std::string& a : c.args) {
    // Names with "@" lose only that sign and stay relative, unlike in the error tests: "@-in.wav"
    // must reach the program as "-in.wav", or it would not look like an option. IN keeps its full
    // path.
    args.push_back(a == "IN" ? Path("in.wav").string() : a.starts_with("@") ? a.substr(1) : a);
  }
  // Run in the folder, so that a name beginning with "-" stays one.
  const Result run = Host(args, "cd " + Quote(dir.string()) + " && ");
  ASSERT_EQ(run.status, 0) << run.err;

  Audio out;
  if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) {
    // A raw file has no header, so libsndfile must be told rate, channels and encoding. The byte
    // order is part of the format, so a big-endian output is swapped back while it is read.
    out.info = SF_INFO{0, 48000, 2, c.format, 0, 0};
    SNDFILE* f = sf_open(Path(c.output).c_str(), SFM_READ, &out.info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> s(static_cast<size_t>(out.info.frames * 2));
    sf_readf_short(f, s.data(), out.info.frames);
    sf_close(f);
    // Through uint16_t first, so that a negative sample is not sign-extended: -1 becomes 0xFFFF
    // and not 64 set bits.
    for (const short v : s) out.samples.push_back(uint64_t(uint16_t(v)));
  } else {
    out = ReadAudio(Path(c.output), Access::Short);
    // Checked only for files with a header; for a raw one the format is what the test itself
    // passed in.
    EXPECT_EQ(out.info.format, c.format);
  }
  ASSERT_EQ(out.info.frames, in.info.frames + c.delay);
  for (int64_t i = 0; i < out.info.frames; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      // Both sides are cut to 16 bits, so that they agree whichever way the sign of a sample was
      // widened. A 24-bit output is read as 16-bit here, which loses nothing because the input had
      // only 16.
      const uint64_t expected = i < c.delay ? 0 : uint64_t(uint16_t(in.At(i - c.delay, ch)));
      ASSERT_EQ(uint64_t(uint16_t(out.At(i, ch))), expected) << "frame " << i << " channel " << ch;
    }
  }
}

// Each row uses a form of option or file name known from those programs. At 48000 Hz, 1mS is 48
// samples and 0.5MSEC is 24; the other rows mostly use 7 samples, so that only the form under test
// varies.
INSTANTIATE_TEST_SUITE_P(
    SoxAndFfmpeg, Habits,
    testing::Values(
        HabitCase{"UnitInAnyCase", {"IN", "@out.wav", "--delay", "1mS"}, "out.wav", kWav16, 48},
        HabitCase{
            "TheModulesUnitName", {"IN", "@out.wav", "--delay", "0.5MSEC"}, "out.wav", kWav16, 24},
        HabitCase{"OneSample", {"IN", "@out.wav", "--delay", "1sample"}, "out.wav", kWav16, 1},
        HabitCase{"PlusSignedNumber",
                  {"IN", "@out.wav", "--delay", "7samples", "--block", "+512"},
                  "out.wav",
                  kWav16,
                  7},
        HabitCase{"DashDashEndsTheOptions",
                  {"--delay", "7samples", "--", "@-in.wav", "@-out.wav"},
                  "-out.wav",
                  kWav16,
                  7},
        HabitCase{"ShortTypeForAnUnknownExtension",
                  {"IN", "-t", "flac", "@out.xyz", "--delay", "7samples"},
                  "out.xyz",
                  SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                  7},
        HabitCase{"ShortBitsAndEncoding",
                  {"IN", "@out.wav", "-b", "24", "-e", "signed-integer", "--delay", "7samples"},
                  "out.wav",
                  SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                  7},
        HabitCase{"OptionsBeforeInputThatItsHeaderSays",
                  {"-t", "wav", "-r", "48000", "-c", "2", "-b", "16", "IN", "@out.wav", "--delay",
                   "7samples"},
                  "out.wav",
                  kWav16,
                  7},
        HabitCase{"RawInput",
                  {"-t", "raw", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer",
                   "@in.raw", "@out.wav", "--delay", "7samples"},
                  "out.wav",
                  kWav16,
                  7},
        HabitCase{"RawInputByItsExtension",
                  {"--rate", "48000", "--channels", "2", "-e", "signed", "@in.raw", "@out.wav",
                   "--delay", "7samples"},
                  "out.wav",
                  kWav16,
                  7},
        HabitCase{"RawOutput",
                  {"IN", "-t", "raw", "@out.bin", "--delay", "7samples"},
                  "out.bin",
                  kRaw16,
                  7},
        HabitCase{"RawBigEndianInput",
                  {"-t", "raw", "-r", "48000", "-c", "2", "-b", "16", "-B", "@in.be", "@out.wav",
                   "--delay", "7samples"},
                  "out.wav",
                  kWav16,
                  7},
        HabitCase{"RawBigEndianOutput",
                  {"IN", "-B", "@out.raw", "--delay", "7samples"},
                  "out.raw",
                  kRaw16 | SF_ENDIAN_BIG,
                  7},
        HabitCase{"RawOutputByItsExtension",
                  {"IN", "@out.raw", "--delay", "7samples"},
                  "out.raw",
                  kRaw16,
                  7}),
    [](const testing::TestParamInfo<HabitCase>& param) { return param.param.name; });

// -C as sox means it: each pair of settings gives files of the sizes the setting promises.
TEST_F(Options, CompressionSetsTheEncodersLevelQualityOrBitRate) {
  // Two seconds of a chord: compressible, and long enough for bit rates to show.
  SF_INFO info{0, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("in.wav").c_str(), SFM_WRITE, &info);
  // 96000 frames of two channels, two seconds at 48000 Hz.
  std::vector<short> s(2 * 96000);
  for (size_t i = 0; i < s.size(); ++i) {
    // The integer division gives the frame, so samples 0 and 1 share one time and both channels
    // carry the same sound.
    const double t = double(i / 2) / 48000;
    // The sum peaks at no more than 2.2, so the samples stay within 17600 and fit in 16 bits. The
    // third tone rises in pitch, which keeps the signal from being a plain repetition.
    s[i] = short(8000 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 554 * t) +
                         0.2 * std::sin(2 * M_PI * 5000 * t * (1 + t))));
  }
  sf_writef_short(f, s.data(), 96000);
  sf_close(f);
  struct {
    const char* extension;
    // Settings do not all point the same way: for FLAC a higher level makes the file smaller, for
    // the others a higher quality or bit rate makes it larger.
    const char* smaller;  // the setting that gives the smaller file
    const char* larger;
  } cases[] = {{"flac", "8", "0"}, {"ogg", "0", "10"}, {"opus", "24", "256"}, {"mp3", "64", "320"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    std::vector<uintmax_t> sizes;
    for (const char* setting : {c.smaller, c.larger}) {
      const fs::path out = Path(std::string("out-") + setting + "." + c.extension);
      // No delay and the length kept, so that the two files of a pair hold the same sound and
      // differ only by the setting.
      const Result run = Host({"process", Path("in.wav"), out, "--delay", "0samples", "--quiet",
                               "-C", setting, "--keep-length"});
      ASSERT_EQ(run.status, 0) << run.err;
      sizes.push_back(fs::file_size(out));
    }
    // The larger file must exceed the smaller by more than a quarter: against 40000 bytes it needs
    // more than 50000. A setting that was ignored would give equal sizes and fail.
    EXPECT_LT(sizes[0] * 5 / 4, sizes[1]) << sizes[0] << " against " << sizes[1];
  }
  // A constant bit rate: 2 s at 128 kbps is 32000 bytes, and a few frames more.
  const Result run = Host({"process", Path("in.wav"), Path("out.mp3"), "--delay", "0samples",
                           "--quiet", "-C", "128", "--keep-length"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NEAR(double(fs::file_size(Path("out.mp3"))), 32000.0, 2500.0);
}

// --- stored states ----------------------------------------------------------------------

struct StateCase {
  const char* name;
  std::string bytes;  // the state file
  int status;
  const char* message;  // on standard error
  // Rows that expect a refusal leave this empty, as the test returns before it reads the values.
  int64_t delays[2];    // each channel's shift in the output, when it runs
  int64_t length;       // frames added to the input's
};

// Builds the 13 bytes of one stored state: four zero bytes, the length at 4, the unit at 8 and the
// bypass byte at 12, with the numbers in little-endian order. A length of 250 becomes FA 00 00 00.
std::string Chunk(int32_t length, int32_t unit, uint8_t bypass) {
  std::string c(13, '\0');
  for (int i = 0; i < 4; ++i) {
    // The conversion to unsigned comes before the shift, so that a negative length gives its two's
    // complement bytes: -5 is stored as FB FF FF FF.
    c[size_t(4 + i)] = char(uint32_t(length) >> (8 * i));
    c[size_t(8 + i)] = char(uint32_t(unit) >> (8 * i));
  }
  c[12] = char(bypass);
  return c;
}

std::string PerChannel(const std::string& first, const std::string& second) {
  // Eight bytes of header and two Chunks of 13 make 34 bytes. The explicit 8 keeps the zero bytes
  // of the literal, at the first of which a plain string would end.
  return std::string("TvlC\2\0\0\0", 8) + first + second;
}

class States : public Folder, public testing::WithParamInterface<StateCase> {};

TEST_P(States, LoadAsSavedOrAreRefusedNamingTheField) {
  const StateCase& c = GetParam();
  WriteNoise(Path("in.wav"), kFormats[0], 2, 48000, 1000, 13);
  std::ofstream(Path("state.bin"), std::ios::binary) << c.bytes;
  const Result run = Host(
      {"process", Path("in.wav"), Path("out.wav"), "--load-state", Path("state.bin"), "--quiet"});
  EXPECT_EQ(run.status, c.status) << run.err;
  // Rows that succeed have an empty message, which is found in any text, so for them this checks
  // nothing.
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  if (c.status != 0) {
    // A state that is refused must stop the run before an output appears.
    EXPECT_FALSE(fs::exists(Path("out.wav")));
    return;
  }
  const Audio in = ReadAudio(Path("in.wav"), Access::Short);
  const Audio out = ReadAudio(Path("out.wav"), Access::Short);
  // The added length is that of the longest delay in use: with channel 1 bypassed and channel 2
  // delayed by 40, the 1000 frames become 1040, although 250 is stored for the first channel.
  ASSERT_EQ(out.info.frames, in.info.frames + c.length);
  for (int64_t i = 0; i < out.info.frames; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const int64_t d = c.delays[ch];
      // Silence before the sound starts and also after it ends, as the channels may differ. With
      // shifts of 0 and 40, the first channel is zero in frames 1000 to 1039 and the second in
      // frames 0 to 39.
      const uint64_t expected = i < d || i - d >= in.info.frames ? 0 : in.At(i - d, ch);
      ASSERT_EQ(out.At(i, ch), expected) << "frame " << i << " channel " << ch;
    }
  }
}

// Unit 1 is samples, as the info listing shows, so the lengths count directly as frames. Units 99
// and 7 are not in that listing and must be refused, with the field named and, in a state for
// several channels, the channel.
INSTANTIATE_TEST_SUITE_P(
    StateFiles, States,
    testing::Values(
        StateCase{"Delayed", Chunk(250, 1, 0), 0, "", {250, 250}, 250},
        // As --bypass saves it: the length kept, nothing delayed, no tail.
        StateCase{"Bypassed", Chunk(250, 1, 1), 0, "", {0, 0}, 0},
        StateCase{"OneChannelBypassed",
                  PerChannel(Chunk(250, 1, 1), Chunk(40, 1, 0)),
                  0,
                  "",
                  {0, 40},
                  40},
        StateCase{"UnknownUnit",
                  Chunk(250, 99, 0),
                  1,
                  "state.bin: unit 99 is none of the module's",
                  {},
                  0},
        StateCase{"NegativeLength",
                  Chunk(-5, 1, 0),
                  1,
                  "state.bin: length -5 samples is negative",
                  {},
                  0},
        StateCase{
            "BypassByteNeitherOnNorOff", Chunk(250, 1, 2), 1, "state.bin: bypass byte 2", {}, 0},
        StateCase{"UnknownUnitOfOneChannel",
                  PerChannel(Chunk(250, 1, 0), Chunk(250, 7, 0)),
                  1,
                  "state.bin, channel 2: unit 7",
                  {},
                  0}),
    [](const testing::TestParamInfo<StateCase>& param) { return param.param.name; });

// --- help and the manual page ---------------------------------------------------------------

// The options on the lines of `text` that begin with `indent` spaces and a dash, each as
// "-q,--quiet" or "--delay AMOUNT": its names and the kind of value it takes.
std::set<std::string> OptionsListed(const std::string& text, size_t indent) {
  std::set<std::string> options;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The size is tested first, so that the character at the indent exists. Lines indented more
    // deeply have a space in that place and are skipped, which leaves out continued descriptions.
    if (line.size() <= indent + 1 || line.compare(0, indent, std::string(indent, ' ')) != 0 ||
        line[indent] != '-') {
      continue;
    }
    std::istringstream words(line);
    std::string option;
    bool afterName = false;  // one kind of value, after the names
    for (std::string word; words >> word;) {
      const bool name = word[0] == '-';
      // A word in capitals counts as the kind of value only directly after a name and only once.
      // In "--delay AMOUNT WAV" the last word would already belong to the description.
      const bool kind = afterName && std::all_of(word.begin(), word.end(), [](char c) {
                          return std::isupper(static_cast<unsigned char>(c));
                        });
      if (!name && !kind) break;
      // No space after a comma, so that "-q, --quiet" in one text and "-q,--quiet" in the other
      // give the same entry. Otherwise the words are joined by one space.
      option += option.empty() || option.back() == ',' ? word : " " + word;
      afterName = name;
    }
    // A set, so that the order in which the two texts list their options does not matter to the
    // comparison.
    options.insert(option);
  }
  return options;
}

// Lets groff check the page for warnings, then renders it as plain text and compares the options
// listed in each section with those that the program's own help prints.
TEST_F(Options, TheManualPageListsWhatHelpListsAndRendersCleanly) {
  const std::string page = Slurp(TAVLIN_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << TAVLIN_MAN_PAGE;
  std::ofstream(Path("page.1")) << page;
  // -z suppresses the formatted page and -ww turns on all warnings. They go to standard error,
  // which is joined to standard output, so any text that arrives there is a complaint.
  const Result check =
      Exec("/bin/sh", {"-c", "groff -man -ww -z " + Quote(Path("page.1").string()) + " 2>&1"});
  EXPECT_EQ(check.out, "") << "groff warns about the page";
  // The -P options switch off colour, bold, overstriking and underlining, which would put control
  // characters between the letters. The width of 300 keeps an option and its value on one line.
  const Result shown = Exec(
      "/bin/sh", {"-c", "groff -man -Tascii -P-cbou -rLL=300n " + Quote(Path("page.1").string())});
  ASSERT_EQ(shown.status, 0);
  for (const char* section : {"SYNOPSIS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_NE(shown.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  // Each subcommand's section, from its heading to the next.
  auto part = [&](const std::string& heading, const std::string& next) {
    // Subsection headings are rendered with three spaces in front. The newline on each side makes
    // sure that a whole line matches and not a mention within the text.
    const size_t from = shown.out.find("\n   " + heading + "\n");
    // The search starts at the heading, so an earlier mention of the next one is not taken. The
    // next heading comes with its own indentation. If it is not found, the section runs to the end
    // of the page.
    const size_t to = shown.out.find("\n" + next, from);
    EXPECT_NE(from, std::string::npos) << heading;
    return from == std::string::npos ? "" : shown.out.substr(from, to - from);
  };
  struct {
    std::vector<std::string> help;  // the arguments that show the help
    // The next heading must be the one that really follows in the manual, so a subcommand added or
    // moved there needs a change in this table.
    std::string heading, next;      // where the manual lists the same options
  } pages[] = {
      {{"--help"}, "OPTIONS", "COMMANDS"},
      {{"help", "info"}, "tavlin-host info", "   tavlin-host process"},
      {{"help", "process"}, "tavlin-host process", "   tavlin-host demo"},
      {{"help", "demo"}, "tavlin-host demo", "   tavlin-host align"},
      {{"help", "align"}, "tavlin-host align", "   tavlin-host help"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.heading);
    const Result help = Host(p.help);
    ASSERT_EQ(help.status, 0);
    // Help indents its options by 2 spaces and the rendered manual by 7, hence the two different
    // values.
    const std::set<std::string> inHelp = OptionsListed(help.out, 2);
    // Two empty sets would be equal, so the comparison below means something only if help yielded
    // options at all.
    EXPECT_GT(inHelp.size(), 1u);
    // OPTIONS is a main heading and starts in the first column, so part, which looks for an
    // indented heading, cannot find it.
    const std::string section =
        p.heading == "OPTIONS"
            ? shown.out.substr(shown.out.find("\nOPTIONS\n"),
                               shown.out.find("\nCOMMANDS\n") - shown.out.find("\nOPTIONS\n"))
            : part(p.heading, p.next);
    EXPECT_EQ(OptionsListed(section, 7), inHelp);
    // Each option on one line, with the kind of value it takes, in the program's words.
    for (const char* word : {" TEXT", "REQUIRED", "Excludes", "Needs"}) {
      EXPECT_EQ(help.out.find(word), std::string::npos) << word << "\n" << help.out;
    }
    EXPECT_EQ(help.out.find("\n" + std::string(40, ' ')), std::string::npos)
        << "a description on a line of its own\n"
        << help.out;
  }
}

}  // namespace
