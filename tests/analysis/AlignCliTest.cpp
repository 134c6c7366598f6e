// tavlin-host align end to end: files made from a real recording (speech from alsa-utils) with
// known offsets, measured through the program, and lined up by --apply checked frame by frame.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Lineup.h"
#include "Material.h"
#include "ProgramText.h"

namespace fs = std::filesystem;

namespace {

using tavlin::testing_support::Quote;
using tavlin::testing_support::Slurp;

using tavlin::testing_lineup::Floats;
using tavlin::testing_lineup::LocalLag;
using tavlin::testing_lineup::Shell;
using tavlin::testing_material::AddNoise;
using tavlin::testing_material::kRate;
using tavlin::testing_material::ReadMono;
using tavlin::testing_material::Signal;
using tavlin::testing_material::Slice;
using tavlin::testing_material::Speech;

// The small room of these tests: 300 reflections.
Signal Room(const Signal& x, double rt60, uint32_t seed) {
  return tavlin::testing_material::Room(x, rt60, seed, 300);
}

// --- files ----------------------------------------------------------------------------------

// Samples are kept on the 16-bit grid (k / 32768), so that a 16-bit and a float file hold the
// same values exactly.
float Grid(float v) { return std::clamp(std::round(v * 32768.0f), -32767.0f, 32767.0f) / 32768.0f; }

void Write(const fs::path& path, const std::vector<Signal>& channels, int format,
           int rate = kRate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  const size_t frames = channels[0].size();
  std::vector<short> shorts(frames * channels.size());
  std::vector<float> floats(frames * channels.size());
  for (size_t n = 0; n < frames; ++n) {
    for (size_t c = 0; c < channels.size(); ++c) {
      const float v = Grid(channels[c][n]);
      floats[n * channels.size() + c] = v;
      shorts[n * channels.size() + c] = static_cast<short>(v * 32768.0f);
    }
  }
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    ASSERT_EQ(sf_writef_float(f, floats.data(), sf_count_t(frames)), sf_count_t(frames));
  } else {
    ASSERT_EQ(sf_writef_short(f, shorts.data(), sf_count_t(frames)), sf_count_t(frames));
  }
  sf_close(f);
}

// A file's samples as multiples of 1/32768 (exact for what Write wrote and the module carried).
struct Audio {
  SF_INFO info{};
  std::vector<int32_t> samples;  // interleaved
  int32_t At(int64_t frame, int channel) const {
    return samples[static_cast<size_t>(frame * info.channels + channel)];
  }
};

Audio Read(const fs::path& path) {
  Audio a;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &a.info);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return a;
  }
  const size_t n = static_cast<size_t>(a.info.frames * a.info.channels);
  a.samples.resize(n);
  if ((a.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    std::vector<float> v(n);
    EXPECT_EQ(sf_readf_float(f, v.data(), a.info.frames), a.info.frames);
    for (size_t i = 0; i < n; ++i) a.samples[i] = static_cast<int32_t>(v[i] * 32768.0f);
  } else {
    std::vector<short> v(n);
    EXPECT_EQ(sf_readf_short(f, v.data(), a.info.frames), a.info.frames);
    for (size_t i = 0; i < n; ++i) a.samples[i] = v[i];
  }
  sf_close(f);
  return a;
}

// --- the JSON answer ------------------------------------------------------------------------

struct Entry {
  std::string file;
  std::string channel;  // "null" or the number
  int64_t lag = 0;
  double ms = 0, seconds = 0, cm = 0, confidence = 0;
  int polarity = 0;
  bool reliable = false;
  double fraction = 0, driftPpm = 0;
  struct Candidate {
    int64_t lag;
    double fraction, strength;
  };
  std::vector<Candidate> candidates;
  struct Segment {
    int64_t refStart, refEnd;
    double lagAtStart, driftPpm;
  };
  std::vector<Segment> segments;
  std::string reason;  // as written, quotes and escapes included
};

// A path as JSON text, for paths with nothing to escape (the escaping test spells its own).
std::string Quoted(const std::string& path) {
  for (unsigned char c : path) {
    if (c == '"' || c == '\\' || c < 0x20) ADD_FAILURE() << "a path to escape: " << path;
  }
  return "\"" + path + "\"";
}

// Reads the documented shape, literally: the keys in their order, one space after each colon
// and comma, nothing else anywhere. Fails the test at the first difference.
class Shape {
 public:
  explicit Shape(const std::string& text) : t_(text) {}
  bool Literal(const std::string& s) {
    if (t_.compare(at_, s.size(), s) != 0) return Fail("\"" + s + "\"");
    at_ += s.size();
    return true;
  }
  // A JSON string, answered as written (with its quotes and escapes).
  bool String(std::string& out) {
    const size_t from = at_;
    if (at_ >= t_.size() || t_[at_] != '"') return Fail("a string");
    for (++at_; at_ < t_.size() && t_[at_] != '"'; ++at_) {
      if (static_cast<unsigned char>(t_[at_]) < 0x20)
        return Fail("no control character in a string");
      if (t_[at_] == '\\') ++at_;
    }
    if (at_ >= t_.size()) return Fail("the end of a string");
    out = t_.substr(from, ++at_ - from);
    return true;
  }
  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?, an integer if `integer`.
  bool Number(std::string& out, bool integer) {
    const size_t from = at_;
    if (Peek('-')) ++at_;
    if (Peek('0')) {
      ++at_;
    } else if (!Digits()) {
      return Fail("a number");
    }
    if (!integer && Peek('.')) {
      ++at_;
      if (!Digits()) return Fail("digits after the point");
    }
    if (!integer && (Peek('e') || Peek('E'))) {
      ++at_;
      if (Peek('+') || Peek('-')) ++at_;
      if (!Digits()) return Fail("an exponent");
    }
    out = t_.substr(from, at_ - from);
    return true;
  }
  bool OneOf(std::initializer_list<const char*> words, std::string& out) {
    for (const char* w : words) {
      if (t_.compare(at_, std::strlen(w), w) == 0) {
        out = w;
        at_ += out.size();
        return true;
      }
    }
    return Fail("one of the allowed words");
  }
  bool Peek(char c) const { return at_ < t_.size() && t_[at_] == c; }
  bool End() { return at_ == t_.size() || Fail("the end"); }

 private:
  bool Digits() {
    const size_t from = at_;
    while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
    return at_ > from;
  }
  bool Fail(const std::string& wanted) {
    ADD_FAILURE() << "expected " << wanted << " at offset " << at_ << " of:\n" << t_;
    at_ = t_.size();
    return false;
  }
  const std::string& t_;
  size_t at_ = 0;
};

// The candidates' list, up to its closing bracket.
bool Candidates(Shape& p, std::vector<Entry::Candidate>& out) {
  while (!p.Peek(']')) {
    std::string lag, fraction, strength;
    if ((!out.empty() && !p.Literal(", ")) || !p.Literal("{\"lag_samples\": ") ||
        !p.Number(lag, true) || !p.Literal(", \"lag_fraction\": ") || !p.Number(fraction, false) ||
        !p.Literal(", \"strength\": ") || !p.Number(strength, false) || !p.Literal("}"))
      return false;
    out.push_back({std::stoll(lag), std::stod(fraction), std::stod(strength)});
  }
  return true;
}

// The segments' list, up to its closing bracket: at least one.
bool Segments(Shape& p, std::vector<Entry::Segment>& out) {
  while (!p.Peek(']')) {
    std::string start, end, lag, drift;
    if ((!out.empty() && !p.Literal(", ")) || !p.Literal("{\"ref_start\": ") ||
        !p.Number(start, true) || !p.Literal(", \"ref_end\": ") || !p.Number(end, true) ||
        !p.Literal(", \"lag_at_start\": ") || !p.Number(lag, false) ||
        !p.Literal(", \"drift_ppm\": ") || !p.Number(drift, false) || !p.Literal("}"))
      return false;
    out.push_back({std::stoll(start), std::stoll(end), std::stod(lag), std::stod(drift)});
  }
  return !out.empty();
}

// Checks the whole of `text` against the documented shape and answers the entries; `reference`
// and `files` are the paths as JSON text.
std::vector<Entry> ParseJsonAs(const std::string& text, const std::string& reference,
                               const std::vector<std::string>& files) {
  Shape p(text);
  std::string ref;
  std::vector<Entry> entries;
  if (!p.Literal("{\"reference\": ") || !p.String(ref) || !p.Literal(", \"files\": [")) return {};
  EXPECT_EQ(ref, reference);
  for (size_t i = 0; i < files.size(); ++i) {
    Entry e;
    std::string lag, ms, seconds, cm, confidence, polarity, reliable, fraction, drift;
    const bool ok =
        (i == 0 || p.Literal(", ")) && p.Literal("{\"file\": ") && p.String(e.file) &&
        p.Literal(", \"channel\": ") &&
        (p.Peek('n') ? p.Literal("null") && (e.channel = "null", true)
                     : p.Number(e.channel, true)) &&
        p.Literal(", \"lag_samples\": ") && p.Number(lag, true) && p.Literal(", \"lag_ms\": ") &&
        p.Number(ms, false) && p.Literal(", \"lag_seconds\": ") && p.Number(seconds, false) &&
        p.Literal(", \"lag_cm\": ") && p.Number(cm, false) && p.Literal(", \"confidence\": ") &&
        p.Number(confidence, false) && p.Literal(", \"polarity\": ") &&
        p.OneOf({"1", "-1"}, polarity) && p.Literal(", \"reliable\": ") &&
        p.OneOf({"true", "false"}, reliable) && p.Literal(", \"lag_fraction\": ") &&
        p.Number(fraction, false) && p.Literal(", \"drift_ppm\": ") && p.Number(drift, false) &&
        p.Literal(", \"candidates\": [") && Candidates(p, e.candidates) &&
        p.Literal("], \"reason\": ") && p.String(e.reason) && p.Literal(", \"segments\": [") &&
        Segments(p, e.segments) && p.Literal("]}");
    if (!ok) return {};
    e.fraction = std::stod(fraction);
    e.driftPpm = std::stod(drift);
    EXPECT_EQ(e.file, files[i]);
    e.lag = std::stoll(lag);
    e.ms = std::stod(ms);
    e.seconds = std::stod(seconds);
    e.cm = std::stod(cm);
    e.confidence = std::stod(confidence);
    e.polarity = std::stoi(polarity);
    e.reliable = reliable == "true";
    EXPECT_EQ(e.reliable, e.reason == "\"\"") << e.reason;
    entries.push_back(e);
  }
  if (!p.Literal("]}\n") || !p.End()) return {};
  return entries;
}

// The same for paths with nothing to escape, as given on the command line.
std::vector<Entry> ParseJson(const std::string& text, const std::string& reference,
                             const std::vector<std::string>& files) {
  std::vector<std::string> quoted;
  for (const std::string& f : files) quoted.push_back(Quoted(f));
  return ParseJsonAs(text, Quoted(reference), quoted);
}

// --- the fixture ----------------------------------------------------------------------------

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Align : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavlin-align-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Path(const std::string& name) const { return (dir / name).string(); }

  Outcome Host(const std::vector<std::string>& args) const {
    std::string command = Quote(TAVLIN_HOST_PROGRAM);
    for (const std::string& a : args) command.append(" ").append(Quote(a));
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    command.append(" >").append(Quote(out.string())).append(" 2>").append(Quote(err.string()));
    command.append(" </dev/null");
    const int raw = std::system(command.c_str());
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
    fs::remove(out);
    fs::remove(err);
    return run;
  }

  fs::path dir;
};

// --- known offsets --------------------------------------------------------------------------

struct Shift {
  const char* name;
  int64_t lag;
  double rt60;   // 0: no room
  double snrDb;  // above 90: no noise
  int polarity;
  int format;
  int channels;      // of both files; 2: the speech in channel 2, noise in channel 1
  bool pickChannel;  // --channel 2, else the channels mixed
};

void PrintTo(const Shift& c, std::ostream* os) { *os << c.name; }

class KnownShifts : public Align, public testing::WithParamInterface<Shift> {};

TEST_P(KnownShifts, FoundToTheSampleInSamplesMsAndCm) {
  const Shift& c = GetParam();
  const Signal& speech = Speech();
  Signal ref = Slice(speech, 0, speech.size());
  Signal other = Slice(speech, -c.lag, speech.size());
  if (c.rt60 > 0) other = Room(other, c.rt60, 7);
  if (c.snrDb < 90) AddNoise(other, c.snrDb, 11);
  for (float& v : other) v *= 0.7f * float(c.polarity);
  std::vector<Signal> refChannels{ref}, otherChannels{other};
  if (c.channels == 2) {
    // Channel 1 of each holds noise of its own at a low level: mixed in, it must not matter;
    // picked, channel 2 alone is measured.
    Signal n1(ref.size(), 0.0f), n2(ref.size(), 0.0f);
    AddNoise(n1, -30, 21);
    AddNoise(n2, -30, 22);
    refChannels.insert(refChannels.begin(), n1);
    otherChannels.insert(otherChannels.begin(), n2);
  }
  const std::string refPath = Path("ref.wav"), otherPath = Path("other.file");
  Write(refPath, refChannels, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  Write(otherPath, otherChannels, c.format);
  std::vector<std::string> args{"align", refPath, otherPath, "--json", "--max-lag", "0.5s"};
  if (c.pickChannel) args.insert(args.end(), {"--channel", "2"});
  const Outcome run = Host(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto entries = ParseJson(run.out, refPath, {otherPath});
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.lag, c.lag);
  EXPECT_NEAR(e.ms, double(c.lag) * 1000.0 / kRate, 1e-5);
  EXPECT_NEAR(e.seconds, double(c.lag) / kRate, 1e-9);
  EXPECT_NEAR(e.cm, double(c.lag) * 34370.0 / kRate, 1e-3);
  EXPECT_EQ(e.polarity, c.polarity);
  EXPECT_TRUE(e.reliable) << "confidence " << e.confidence;
  // Mixed, channel 2 would lose half its power to channel 1's quiet noise: it is measured alone.
  EXPECT_EQ(e.channel, c.channels == 2 ? "2" : "null");
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kFlac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

INSTANTIATE_TEST_SUITE_P(
    Speech, KnownShifts,
    testing::Values(Shift{"zero", 0, 0, 99, 1, kWav16, 1, false},
                    Shift{"one_sample_later", 1, 0, 99, 1, kFloat, 1, false},
                    Shift{"one_sample_earlier_in_a_room", -1, 0.5, 10, 1, kFlac, 1, false},
                    Shift{"later_room_and_noise", 11113, 0.7, 0, 1, kWav16, 1, false},
                    Shift{"earlier_inverted_room_mixed", -20007, 0.4, 6, -1, kFloat, 2, false},
                    Shift{"channel_two_picked", 4321, 0.3, 3, 1, kWav16, 2, true},
                    Shift{"through_mp3_at_20_db", -7777, 0, 20, 1, kMp3, 1, false}),
    [](const testing::TestParamInfo<Shift>& p) { return std::string(p.param.name); });

// --- the channels of one file, and the JSON shape -------------------------------------------

TEST_F(Align, OneFileMeasuresItsChannelsAgainstTheFirstAndNamesAreEscaped) {
  const Signal& speech = Speech();
  const std::vector<Signal> channels{Slice(speech, 0, speech.size()),
                                     Slice(speech, -37, speech.size()), [&] {
                                       Signal s = Slice(speech, 2500, speech.size());
                                       for (float& v : s) v = -v;
                                       return s;
                                     }()};
  // A name with a quote, a backslash, a tab, the last control byte and a byte beyond ASCII,
  // and the JSON text it must come out as, spelled out.
  const std::string path = Path("take \"3\"\\a\tb\x1f\xc3\xa9.wav");
  const std::string json = Quoted(dir.string()).substr(0, dir.string().size() + 1) +
                           "/take \\\"3\\\"\\\\a\\u0009b\\u001f\xc3\xa9.wav\"";
  Write(path, channels, kWav16);
  const Outcome run = Host({"align", path, "--json", "--max-lag", "100ms"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto entries = ParseJsonAs(run.out, json, {json, json});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].channel, "2");
  EXPECT_EQ(entries[0].lag, 37);
  EXPECT_EQ(entries[0].polarity, 1);
  EXPECT_EQ(entries[1].channel, "3");
  EXPECT_EQ(entries[1].lag, -2500);
  EXPECT_EQ(entries[1].polarity, -1);
  EXPECT_TRUE(entries[0].reliable && entries[1].reliable);

  // Text: one line per channel measured, no more.
  const Outcome text = Host({"align", path, "--max-lag", "100ms"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;
  EXPECT_NE(text.out.find("37 samples (0.771 ms, 26.5 cm) later"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("2500 samples (52.084 ms, 1790.1 cm) earlier"), std::string::npos);
  EXPECT_NE(text.out.find("inverted"), std::string::npos);
}

// --- what must come out unreliable ----------------------------------------------------------

TEST_F(Align, PeriodicUnrelatedAndSilentFilesAreUnreliableNotWrong) {
  const Signal& speech = Speech();
  const size_t n = speech.size();
  auto [hum, note] = tavlin::testing_material::MakePeriodic(n, 196, 8);
  Signal humLater = Slice(hum, -1700, n), noteLater = Slice(note, -610, n);
  AddNoise(humLater, 30, 3);
  AddNoise(noteLater, 30, 4);
  Write(Path("hum.wav"), {hum}, kWav16);
  Write(Path("hum-later.wav"), {humLater}, kWav16);
  Write(Path("note.wav"), {note}, kWav16);
  Write(Path("note-later.wav"), {noteLater}, kFloat);
  Write(Path("speech.wav"), {Slice(speech, 0, n)}, kWav16);
  Write(Path("words.wav"), {ReadMono("/usr/share/sounds/alsa/Side_Left.wav")}, kWav16);
  Write(Path("silence.wav"), {Signal(n, 0.0f)}, kWav16);

  const std::vector<std::vector<std::string>> pairs{
      {Path("hum.wav"), Path("hum-later.wav")},
      {Path("note.wav"), Path("note-later.wav")},
      {Path("speech.wav"), Path("words.wav"), Path("silence.wav")},
      {Path("silence.wav"), Path("speech.wav")},
  };
  for (const auto& files : pairs) {
    std::vector<std::string> args{"align"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back("--json");
    const Outcome run = Host(args);
    ASSERT_EQ(run.status, 3) << files[1] << ": " << run.err;
    const auto entries = ParseJson(run.out, files[0], {files.begin() + 1, files.end()});
    for (const Entry& e : entries) {
      EXPECT_FALSE(e.reliable) << run.out << e.file << " against " << files[0] << ": lag " << e.lag
                               << ", confidence " << e.confidence;
    }
    args.pop_back();
    const Outcome text = Host(args);
    EXPECT_EQ(text.status, 3);
    EXPECT_NE(text.out.find("UNRELIABLE"), std::string::npos) << text.out;
    // No delays to paste for an answer that is not one.
    EXPECT_EQ(text.out.find("line up:"), std::string::npos) << text.out;
  }
  // --force applies an unreliable answer, as asked: the work is done, the status 0.
  const Outcome forced = Host({"align", Path("hum.wav"), Path("hum-later.wav"), "--apply",
                               Path("forced"), "--force", "-q"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(fs::exists(Path("forced/hum-later.wav")));
}

// --- lining up ------------------------------------------------------------------------------

struct Apply {
  const char* name;
  int format;
  bool keepLength;
};

void PrintTo(const Apply& c, std::ostream* os) { *os << c.name; }

class Lineup : public Align, public testing::WithParamInterface<Apply> {};

// REF, OTHER 300 frames late, and OTHER 700 frames early, inverted and in stereo: written into
// the folder delayed by 300, 0 and 1000 frames (the second inverted back), they hold the same
// samples at every frame once all have started.
TEST_P(Lineup, EveryInputIsDelayedToTheLatestFrameByFrame) {
  const Apply& c = GetParam();
  const Signal& speech = Speech();
  const size_t n = speech.size() - 2000;
  const Signal ref = Slice(speech, 1000, n);
  // Both OTHERs inverted: --fix-polarity turns back the first OTHER as well as the last.
  Signal late = Slice(speech, 1000 - 300, n);
  for (float& v : late) v = -v;
  Signal early = Slice(speech, 1000 + 700, n);
  for (float& v : early) v = -v;
  Signal earlyQuiet = early;
  for (float& v : earlyQuiet) v *= 0.5f;
  const std::string refPath = Path("ref.wav"), latePath = Path("late.wav"),
                    earlyPath = Path("early.wav");
  Write(refPath, {ref}, c.format);
  Write(latePath, {late}, c.format);
  Write(earlyPath, {early, earlyQuiet}, c.format);
  const std::string out = Path("lined up");
  std::vector<std::string> args{"align", refPath,          latePath,    earlyPath, "--apply",
                                out,     "--fix-polarity", "--max-lag", "100ms"};
  if (c.keepLength) args.push_back("--keep-length");
  const Outcome run = Host(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;

  struct Expect {
    std::string input;
    int64_t delay;
    int sign;
  };
  const Expect expects[] = {{refPath, 300, 1}, {latePath, 0, -1}, {earlyPath, 1000, -1}};
  std::vector<Audio> outputs;
  for (const Expect& e : expects) {
    const Audio in = Read(e.input);
    const Audio got = Read(out + "/" + fs::path(e.input).filename().string());
    ASSERT_EQ(got.info.format, in.info.format) << e.input;
    ASSERT_EQ(got.info.channels, in.info.channels);
    ASSERT_EQ(got.info.frames, in.info.frames + (c.keepLength ? 0 : e.delay)) << e.input;
    for (int64_t i = 0; i < got.info.frames; ++i) {
      for (int ch = 0; ch < in.info.channels; ++ch) {
        const int32_t want = i < e.delay ? 0 : e.sign * in.At(i - e.delay, ch);
        if (got.At(i, ch) != want) {
          FAIL() << e.input << " frame " << i << " channel " << ch << ": " << got.At(i, ch)
                 << " instead of " << want;
        }
      }
    }
    outputs.push_back(got);
  }
  // Lined up: from the frame the last one starts, REF's samples in all three.
  const int64_t common =
      std::min({outputs[0].info.frames, outputs[1].info.frames, outputs[2].info.frames});
  for (int64_t i = 1000; i < common; ++i) {
    ASSERT_EQ(outputs[1].At(i, 0), outputs[0].At(i, 0)) << "frame " << i;
    ASSERT_EQ(outputs[2].At(i, 0), outputs[0].At(i, 0)) << "frame " << i;
  }
  // Nothing but the three outputs in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
}

INSTANTIATE_TEST_SUITE_P(Formats, Lineup,
                         testing::Values(Apply{"wav16", kWav16, false},
                                         Apply{"float", kFloat, false},
                                         Apply{"flac_keep_length", kFlac, true}),
                         [](const testing::TestParamInfo<Apply>& p) {
                           return std::string(p.param.name);
                         });

// One file whose channel 2 is 37 frames late and channel 3 250 frames early and inverted: the
// channels are delayed by 37, 0 and 287 frames (channel 3 inverted back) in one output.
TEST_F(Align, OneFileHasEachChannelDelayedToTheLatest) {
  const Signal& speech = Speech();
  const size_t n = speech.size() - 1000;
  Signal early = Slice(speech, 500 + 250, n);
  for (float& v : early) v = -v;
  const std::string path = Path("three.wav");
  Write(path, {Slice(speech, 500, n), Slice(speech, 500 - 37, n), early}, kWav16);
  // With --fix-polarity channel 3 is turned back; without, it keeps its sign.
  for (const bool fix : {true, false}) {
    const std::string out = Path(fix ? "fixed" : "kept");
    std::vector<std::string> args{"align", path, "--apply", out, "--max-lag", "50ms"};
    if (fix) args.push_back("--fix-polarity");
    const Outcome run = Host(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio in = Read(path);
    const Audio got = Read(out + "/three.wav");
    ASSERT_EQ(got.info.format, in.info.format);
    ASSERT_EQ(got.info.channels, 3);
    ASSERT_EQ(got.info.frames, in.info.frames + 287);
    const int64_t delays[] = {37, 0, 287};
    const int signs[] = {1, 1, fix ? -1 : 1};
    for (int64_t i = 0; i < got.info.frames; ++i) {
      for (int c = 0; c < 3; ++c) {
        const int64_t from = i - delays[c];
        const int32_t want = from < 0 || from >= in.info.frames ? 0 : signs[c] * in.At(from, c);
        if (got.At(i, c) != want) {
          FAIL() << (fix ? "fixed" : "kept") << " frame " << i << " channel " << c + 1 << ": "
                 << got.At(i, c) << " instead of " << want;
        }
      }
      if (i >= 287 && i < in.info.frames) {
        ASSERT_EQ(got.At(i, 1), got.At(i, 0)) << "frame " << i;
        ASSERT_EQ(got.At(i, 2), fix ? got.At(i, 0) : -got.At(i, 0)) << "frame " << i;
      }
    }
    // The output alone: the runs it was made from are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  }
}

// Every encoding the process path carries: one file whose channel 2 is 37 frames late and
// inverted, with its most negative sample in it. Channel 2 comes out inverted in the sample type
// the file is carried in (16-bit for u-law, A-law and 8-bit, 32-bit for 24- and 32-bit, the
// float types by their sign), the most negative value becoming the most positive, and encoded
// again: the same as writing those samples to the format directly.
struct Polarity {
  const char* name;
  int format;
};

void PrintTo(const Polarity& c, std::ostream* os) { *os << c.name; }

class Inversion : public Align, public testing::WithParamInterface<Polarity> {};

// A file's samples in the type the process path carries them in.
struct Carried {
  SF_INFO info{};
  std::vector<int64_t> ints;   // 16- or 32-bit integers
  std::vector<double> floats;  // float and double
};

bool CarriedAsFloat(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

bool CarriedAs16(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_ULAW ||
         sub == SF_FORMAT_ALAW || sub == SF_FORMAT_PCM_16;
}

Carried ReadCarried(const std::string& path) {
  Carried c;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &c.info);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return c;
  }
  const size_t n = static_cast<size_t>(c.info.frames * c.info.channels);
  if (CarriedAsFloat(c.info.format)) {
    c.floats.resize(n);
    EXPECT_EQ(sf_readf_double(f, c.floats.data(), c.info.frames), c.info.frames);
  } else if (CarriedAs16(c.info.format)) {
    std::vector<short> v(n);
    EXPECT_EQ(sf_readf_short(f, v.data(), c.info.frames), c.info.frames);
    c.ints.assign(v.begin(), v.end());
  } else {
    std::vector<int> v(n);
    EXPECT_EQ(sf_readf_int(f, v.data(), c.info.frames), c.info.frames);
    c.ints.assign(v.begin(), v.end());
  }
  sf_close(f);
  return c;
}

// Stereo frames in the carried type, written to `format` and read back.
Carried ThroughFormat(const std::string& path, int format, const std::vector<int64_t>& ints,
                      const std::vector<double>& floats) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return {};
  }
  if (CarriedAsFloat(format)) {
    sf_writef_double(f, floats.data(), sf_count_t(floats.size() / 2));
  } else if (CarriedAs16(format)) {
    std::vector<short> v(ints.begin(), ints.end());
    sf_writef_short(f, v.data(), sf_count_t(v.size() / 2));
  } else {
    std::vector<int> v(ints.begin(), ints.end());
    sf_writef_int(f, v.data(), sf_count_t(v.size() / 2));
  }
  sf_close(f);
  return ReadCarried(path);
}

TEST_P(Inversion, OneFilesInvertedChannelComesOutNegatedInItsCarriedType) {
  const Polarity& c = GetParam();
  const Signal& speech = Speech();
  const size_t n = (speech.size() - 1000) & ~size_t{1};  // even: no pad byte in 8-bit AIFF
  const Signal first = Slice(speech, 500, n);
  const Signal second = Slice(speech, 500 - 37, n);
  const int64_t low = 20000;  // frame of the most negative sample in channel 2
  const int sub = c.format & SF_FORMAT_SUBMASK;
  // u-law and A-law encode no value as negative as the integers' most negative (libsndfile
  // takes that as positive on the way in): their own most negative.
  const int lowest = sub == SF_FORMAT_ULAW || sub == SF_FORMAT_ALAW ? -(32767 << 16) : INT32_MIN;
  const std::string path = Path("two.wav");
  {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = c.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    if (CarriedAsFloat(c.format)) {
      std::vector<double> v(2 * n);
      for (size_t i = 0; i < n; ++i) {
        v[2 * i] = Grid(first[i]);
        v[2 * i + 1] = i == size_t(low) ? -1.0 : -double(Grid(second[i]));
      }
      ASSERT_EQ(sf_writef_double(f, v.data(), sf_count_t(n)), sf_count_t(n));
    } else {
      std::vector<int> v(2 * n);
      for (size_t i = 0; i < n; ++i) {
        v[2 * i] = static_cast<int>(std::lround(double(Grid(first[i])) * 2147483647.0));
        v[2 * i + 1] = i == size_t(low)
                           ? lowest
                           : static_cast<int>(std::lround(-double(Grid(second[i])) * 2147483647.0));
      }
      ASSERT_EQ(sf_writef_int(f, v.data(), sf_count_t(n)), sf_count_t(n));
    }
    sf_close(f);
  }
  const std::string out = Path("out");
  const Outcome run = Host({"align", path, "--apply", out, "--fix-polarity", "--max-lag", "50ms"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("channel 2: delayed by 0 samples, inverted"), std::string::npos)
      << run.err;

  const Carried in = ReadCarried(path);
  const Carried got = ReadCarried(out + "/two.wav");
  ASSERT_EQ(got.info.format, in.info.format);
  ASSERT_EQ(got.info.channels, 2);
  ASSERT_EQ(got.info.frames, in.info.frames + 37);
  const size_t frames = static_cast<size_t>(in.info.frames);
  // What the path must write, encoded again: channel 1 delayed by 37 frames, channel 2 inverted
  // and followed by 37 frames of silence (which u-law and A-law hold as a small value).
  const bool floating = CarriedAsFloat(c.format);
  const int64_t most = CarriedAs16(c.format) ? INT16_MAX : INT32_MAX;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  for (size_t i = 0; i < frames + 37; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const size_t from = ch == 0 ? i - 37 : i;
      const bool inside = (ch == 1 || i >= 37) && from < frames;
      if (floating) {
        floats.push_back(!inside ? 0.0 : ch == 0 ? in.floats[2 * from] : -in.floats[2 * from + 1]);
      } else {
        const int64_t v = inside ? in.ints[2 * from + size_t(ch)] : 0;
        ints.push_back(ch == 0 ? v : v == -most - 1 ? most : -v);
      }
    }
  }
  const Carried want = ThroughFormat(Path("want.wav"), c.format, ints, floats);
  ASSERT_EQ(want.info.frames, got.info.frames);
  if (floating) {
    EXPECT_EQ(got.floats[2 * low + 1], 1.0);
  } else {
    if (lowest == INT32_MIN) {
      EXPECT_EQ(in.ints[2 * low + 1], -most - 1);
    }
    EXPECT_LT(in.ints[2 * low + 1], 0);
    EXPECT_GT(got.ints[2 * low + 1], 0) << "the most negative sample, inverted";
  }
  const auto sample = [&](const Carried& a, size_t k) {
    return floating ? a.floats[k] : double(a.ints[k]);
  };
  for (size_t k = 0; k < 2 * static_cast<size_t>(got.info.frames); ++k) {
    if (sample(got, k) != sample(want, k)) {
      FAIL() << "frame " << k / 2 << " channel " << k % 2 + 1 << ": " << sample(got, k)
             << " instead of " << sample(want, k);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, Inversion,
                         testing::Values(Polarity{"u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
                                         Polarity{"s8_aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
                                         Polarity{"ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW},
                                         Polarity{"alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW},
                                         Polarity{"pcm16_aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                                         Polarity{"pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                         Polarity{"pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
                                         Polarity{"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                                         Polarity{"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
                                         Polarity{"float_caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT}),
                         [](const testing::TestParamInfo<Polarity>& p) {
                           return std::string(p.param.name);
                         });

// --- the plot -------------------------------------------------------------------------------

// About ten seconds of speech: four recordings one after the other.
const Signal& LongSpeech() {
  static const Signal speech = [] {
    Signal a;
    for (const char* name : {"Front_Center", "Rear_Right", "Front_Left", "Side_Left"}) {
      const Signal b = ReadMono(std::string("/usr/share/sounds/alsa/") + name + ".wav");
      a.insert(a.end(), b.begin(), b.end());
    }
    return a;
  }();
  return speech;
}

// Every line align writes on standard error is its own.
void ExpectOwnLines(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("tavlin-host: ")) << line;
  }
}

// --- the lag range --------------------------------------------------------------------------

TEST_F(Align, AnOffsetOfSecondsIsFoundWithoutARangeAndARangeTooSmallSaysSo) {
  const Signal& speech = LongSpeech();
  const size_t n = speech.size();
  Write(Path("lapel.wav"), {speech}, kWav16);
  Signal late = Room(Slice(speech, -124800, n), 0.4, 3);  // 2.6 s later, in a room
  AddNoise(late, 10, 5);
  Write(Path("room.wav"), {late}, kWav16);
  const Outcome found = Host({"align", Path("lapel.wav"), Path("room.wav"), "--json"});
  ASSERT_EQ(found.status, 0) << found.err;
  const auto e = ParseJson(found.out, Path("lapel.wav"), {Path("room.wav")});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lag, 124800);
  EXPECT_TRUE(e[0].reliable) << e[0].reason;

  // A range that leaves the offset out: unreliable, and the reason names the option.
  const Outcome small = Host({"align", Path("lapel.wav"), Path("room.wav"), "--max-lag", "1s"});
  ASSERT_EQ(small.status, 3) << small.err;
  EXPECT_NE(small.out.find("UNRELIABLE"), std::string::npos) << small.out;
  EXPECT_NE(small.out.find("--max-lag"), std::string::npos) << small.out;
}

TEST_F(Align, ARangeAsLongAsTheFilesIsTheirWholeOverlapSaidInOneLine) {
  const Signal& speech = Speech();
  const int64_t n = int64_t(speech.size());
  Write(Path("a.wav"), {speech}, kWav16);
  Write(Path("b.wav"), {Slice(speech, -480, size_t(n))}, kWav16);
  for (const int64_t range : {n - 1, n, 10 * n}) {
    const std::string lag = std::to_string(range) + "samples";
    const Outcome run = Host({"align", Path("a.wav"), Path("b.wav"), "--max-lag", lag});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("480 samples"), std::string::npos) << run.out;
    const bool whole = range >= n;
    EXPECT_EQ(run.err.find("whole overlap") != std::string::npos, whole) << lag << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), whole ? 1 : 0) << run.err;
    ExpectOwnLines(run.err);
    const Outcome quiet = Host({"align", Path("a.wav"), Path("b.wav"), "--max-lag", lag, "-q"});
    EXPECT_EQ(quiet.err, "");
  }
  // Seconds in every spelling, and a range in seconds far past the longest delay.
  // (--stream 1 is the one stream every WAV has.)
  for (const char* lag : {"1.5s", ".5S", "1.s", "3000000s", "2147483647s"}) {
    const Outcome run =
        Host({"align", Path("a.wav"), Path("b.wav"), "--max-lag", lag, "--stream", "1"});
    ASSERT_EQ(run.status, 0) << lag << ": " << run.err;
    EXPECT_NE(run.out.find("480 samples"), std::string::npos) << run.out;
  }
}

// A peak on the last lag of the range may be the flank of a higher one beyond it: unreliable,
// naming the option; one lag further in, reliable. The range is rounded up to whole samples
// (0.5 ms at 44100 Hz is 22.05 samples: 23).
TEST_F(Align, APeakOnTheRangesLastLagIsUnreliable) {
  struct Case {
    int rate;
    int64_t lag;
    const char* range;
    bool reliable;
  };
  const Case cases[] = {
      {44100, 22, "0.5ms", true},           {44100, -22, "0.5ms", true},
      {44100, 23, "0.5ms", false},          {48000, 4800, "4800samples", false},
      {48000, -4800, "4800samples", false}, {48000, 4800, "4801samples", true},
  };
  const Signal& speech = Speech();
  for (const Case& c : cases) {
    Write(Path("ref.wav"), {speech}, kWav16, c.rate);
    Write(Path("other.wav"), {Slice(speech, -c.lag, speech.size())}, kWav16, c.rate);
    const Outcome run =
        Host({"align", Path("ref.wav"), Path("other.wav"), "--max-lag", c.range, "--json"});
    ASSERT_EQ(run.status, c.reliable ? 0 : 3) << run.err;
    const auto e = ParseJson(run.out, Path("ref.wav"), {Path("other.wav")});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].lag, c.lag) << c.range;
    EXPECT_NEAR(e[0].seconds, double(c.lag) / c.rate, 1e-9) << c.range;
    EXPECT_EQ(e[0].reliable, c.reliable) << c.lag << " in " << c.range << ": " << e[0].reason;
    if (!c.reliable) {
      EXPECT_NE(e[0].reason.find("--max-lag"), std::string::npos) << e[0].reason;
    }
  }
}

// --- drift and rates -----------------------------------------------------------------------

// Two recorders of one event, B started 1.5 s after A, its clock 60 ppm fast, made by sox the
// way a user would see them: measured and applied in one run, the outputs line up at 10%, 50%
// and 90% of the overlap to within a sample, where a delay alone leaves the ends 130 samples off
// and says so. (The placing itself, from a known answer, is AlignApplyTest's.)
TEST_F(Align, ApplyResamplesDriftOntoTheReferencesClockAlongTheWholeOverlap) {
  const std::string a = Path("a.wav"), b = Path("b.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 90 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -R " + Quote(a) + " " + Quote(b) + " trim 1.5 speed 0.99994 rate -v 48000"),
            0);
  const Outcome run = Host({"align", a, b, "--apply", Path("out")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("b.wav: resampled by -60."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("sample placed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("off by"), std::string::npos) << run.err;
  int rate = 0;
  const std::vector<float> outA = Floats(Path("out/a.wav"), &rate),
                           outB = Floats(Path("out/b.wav"));
  ASSERT_EQ(rate, 48000);
  // REF is not delayed (B is the earlier); the overlap is REF's frames 72000 on.
  const double overlap = double(outA.size()) - 72000 - rate;
  for (const double share : {0.1, 0.5, 0.9}) {
    const size_t at = size_t(72000 + share * overlap);
    EXPECT_LE(std::fabs(LocalLag(outA, outB, at, rate)), 1.0) << share;
  }
  const Outcome plain = Host({"align", a, b, "--apply", Path("plain"), "--no-resample"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("the ends are off by up to"), std::string::npos) << plain.err;
}

// B starts 1.5 s after A and dropped 300 ms at A's frame 960123, or holds 100 ms of a tone of
// its own there: measured and applied in one run, the edit lands within a sample of its place
// (B's frame 888123), and the outputs are the same samples on either side of it, but for the
// silence that fills what B dropped.
TEST_F(Align, ADropoutIsFilledAndAnInsertionCutWithinASampleOfTheirPlaces) {
  const std::string a = Path("a.wav"), q = Quote(a), d = Quote(dir.string());
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + q + " synth 40 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("cd " + d + " && sox " + q + " p1.wav trim 72000s =960123s && sox " + q +
                  " p2.wav trim 974523s && sox " + q + " p3.wav trim 960123s && " +
                  "sox -n -r 48000 -b 16 x.wav synth 4800s sine 440 vol 0.3 && " +
                  "sox p1.wav p2.wav dropped.wav && sox p1.wav x.wav p3.wav extra.wav"),
            0);
  constexpr int64_t kAt = 960123, kInB = kAt - 72000;
  for (const auto& [file, dropped] :
       {std::pair{"dropped.wav", int64_t{14400}}, std::pair{"extra.wav", int64_t{0}}}) {
    SCOPED_TRACE(file);
    const std::string out = Path(std::string("out-") + file);
    const Outcome run = Host({"align", a, Path(file), "--apply", out});
    ASSERT_EQ(run.status, 0) << run.err;
    // No delay to paste: one lines up one segment only.
    EXPECT_EQ(run.out.find("line up: process"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("jumps within the overlap, which no delay follows"), std::string::npos)
        << run.out;
    const std::string says = dropped > 0 ? "14400 samples (300.0 ms) of silence inserted"
                                         : "4800 samples (100.0 ms) cut";
    const size_t note = run.err.find(says + " at its frame ");
    ASSERT_NE(note, std::string::npos) << run.err;
    const int64_t where = std::stoll(run.err.substr(note + says.size() + 14));
    EXPECT_NEAR(double(where), double(kInB), 1.0) << run.err;
    const std::vector<float> outA = Floats(out + "/a.wav"), outB = Floats(out + "/" + file);
    ASSERT_GE(outB.size(), size_t(kAt + dropped + 48000));
    for (const double at : {5.0, 15.0, 25.0, 35.0})
      EXPECT_LE(std::fabs(LocalLag(outA, outB, size_t(at * 48000), 48000)), 1.0) << at;
    // Sample by sample for 0.1 s either side: one sample may differ where the edit is a sample
    // off.
    int differ = 0;
    for (int64_t n = kAt - 4800; n < kAt + dropped + 4800; ++n) {
      if (n >= kAt && n < kAt + dropped) continue;
      differ += std::fabs(outA[size_t(n)] - outB[size_t(n)]) > 1e-3f ? 1 : 0;
    }
    EXPECT_LE(differ, 1);
  }
}

// An OTHER at 44.1 kHz against REF at 48 kHz: measured in REF's samples, written at REF's
// rate (or --rate's), lined up.
TEST_F(Align, AnOtherAtAnotherRateIsMeasuredAndWrittenAtTheReferencesRate) {
  const std::string a = Path("a.wav"), b = Path("b.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 12 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -R " + Quote(a) + " -r 44100 " + Quote(b) + " trim 0.25 rate -v 44100"), 0);
  const Outcome run = Host({"align", a, b, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto e = ParseJson(run.out, a, {b});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lag, -12000);  // 0.25 s in REF's samples
  EXPECT_NEAR(e[0].seconds, -0.25, 1e-9);
  EXPECT_TRUE(e[0].reliable) << e[0].reason;
  EXPECT_NEAR(e[0].driftPpm, 0.0, 0.5);

  for (const int outRate : {48000, 44100}) {
    const std::string folder = Path("out" + std::to_string(outRate));
    std::vector<std::string> args{"align", a, b, "--apply", folder};
    if (outRate != 48000) args.insert(args.end(), {"--rate", std::to_string(outRate)});
    const Outcome applied = Host(args);
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.err.find("Hz to " + std::to_string(outRate) + " Hz"), std::string::npos)
        << applied.err;
    int rateA = 0, rateB = 0;
    const std::vector<float> outA = Floats(folder + "/a.wav", &rateA),
                             outB = Floats(folder + "/b.wav", &rateB);
    EXPECT_EQ(rateA, outRate);
    EXPECT_EQ(rateB, outRate);
    for (const double at : {2.0, 6.0, 10.0}) {
      EXPECT_LE(std::fabs(LocalLag(outA, outB, size_t(at * outRate), outRate)), 1.0) << at;
    }
  }
}

// process -r after INPUT converts the rate, as sox does: the same samples as sox's very high
// quality converter within its noise.
TEST_F(Align, ProcessConvertsTheRateWithRAfterInput) {
  const std::string a = Path("a.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 " + Quote(a) + " synth 2 sine 1000 vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -R " + Quote(a) + " -e floating-point " + Quote(Path("sox.wav")) +
                  " rate -v 44100"),
            0);
  const Outcome run = Host({"process", a, Path("ours.wav"), "--delay", "0", "-r", "44100", "-e",
                            "floating-point", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  int rate = 0;
  const std::vector<float> ours = Floats(Path("ours.wav"), &rate), theirs = Floats(Path("sox.wav"));
  EXPECT_EQ(rate, 44100);
  ASSERT_EQ(ours.size(), theirs.size());
  double worst = 0;
  for (size_t n = 1000; n + 1000 < ours.size(); ++n) {
    worst = std::max(worst, double(std::fabs(ours[n] - theirs[n])));
  }
  EXPECT_LT(worst, 1e-3);
}

// --- camera and phone files ------------------------------------------------------------------

// A click muxed by ffmpeg's own tool lands at its sample when decoded: AAC's encoder priming
// removed, a stream that starts late preceded by silence (the file's start is frame 0, as a
// video editor shows it), an edit list that starts the audio part-way honoured.
TEST_F(Align, CameraFilesPutTheirAudioWhereTheirTimingSays) {
  Signal click(96000, 0.0f);
  click[24000] = 0.9f;
  click[24001] = -0.9f;
  Write(Path("click.wav"), {click}, kWav16);
  const std::string in = Quote(Path("click.wav"));
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  ASSERT_EQ(Shell(ff + "-i " + in + " -c:a aac -b:a 192k " + Quote(Path("aac.mp4"))), 0);
  ASSERT_EQ(Shell(ff + "-f lavfi -i color=black:s=64x64:r=25:d=2 -itsoffset 0.5 -i " + in +
                  " -c:v mpeg4 -c:a pcm_s16le " + Quote(Path("late.mov"))),
            0);
  ASSERT_EQ(
      Shell(ff + "-ss 0.25 -i " + Quote(Path("aac.mp4")) + " -c copy " + Quote(Path("edit.m4a"))),
      0);
  for (const char* made : {"-c:a libopus opus.mkv", "-c:a libvorbis vorbis.webm",
                           "-c:a alac alac.m4a", "-c:a ac3 ac3.ts", "-c:a pcm_s16le pcm.avi"}) {
    ASSERT_EQ(Shell("cd " + Quote(dir.string()) + " && " + ff + "-i " + in + " " + made), 0);
  }
  struct Case {
    const char* file;
    int64_t click;
    const char* says;
  } cases[] = {
      {"aac.mp4", 24000, "audio stream 1 of 1 (aac, 48000 Hz, 1 channel), decoded through FFmpeg"},
      {"late.mov", 48000, "starting 24000 frames into the file, its video left out"},
      {"edit.m4a", 12000, "(aac, 48000 Hz"},
      {"opus.mkv", 24000, "(opus, 48000 Hz"},
      {"vorbis.webm", 24000, "(vorbis, 48000 Hz"},
      {"alac.m4a", 24000, "(alac, 48000 Hz"},
      {"pcm.avi", 24000, "(pcm_s16le, 48000 Hz"},
      // AC-3's encoder delay (256 samples) is written in no header, so no decoder removes it:
      // where ffmpeg's own tool puts the click too.
      {"ac3.ts", 24256, "(ac3, 48000 Hz"},
  };
  for (const Case& c : cases) {
    const Outcome run =
        Host({"process", Path(c.file), Path("out.wav"), "--delay", "0", "-e", "floating-point"});
    ASSERT_EQ(run.status, 0) << c.file << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    const std::vector<float> out = Floats(Path("out.wav"));
    const auto peak = std::max_element(
        out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_NEAR(double(peak - out.begin()), double(c.click), 1.0) << c.file;
  }
}

// A camera's AAC in MP4, started 0.3 s into REF's recording, against REF's WAV: its lag to the
// sample; --apply writes its audio as WAV and says so; --stream picks the second of two audio
// streams, and the text names the one used.
TEST_F(Align, ACameraFileIsMeasuredAndLinedUpAgainstARecorder) {
  const std::string a = Path("rec.wav"), b = Path("other.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 8 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("sox " + Quote(a) + " " + Quote(b) + " reverse"), 0);  // unrelated to REF
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  ASSERT_EQ(Shell(ff + "-f lavfi -i color=black:s=64x64:r=25:d=8 -ss 0.3 -i " + Quote(a) +
                  " -c:v mpeg4 -c:a aac -b:a 256k -shortest " + Quote(Path("cam.mp4"))),
            0);
  const Outcome run = Host({"align", a, Path("cam.mp4"), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto e = ParseJson(run.out, a, {Path("cam.mp4")});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lag, -14400);
  EXPECT_TRUE(e[0].reliable) << e[0].reason;
  // Nothing changes along the overlap: one segment, the answer's own line over the overlap
  // (REF from where the camera starts, 0.3 s in, to its end).
  ASSERT_EQ(e[0].segments.size(), 1u);
  EXPECT_NEAR(double(e[0].segments[0].refStart), 14400.0, 1.0);
  EXPECT_EQ(e[0].segments[0].refEnd, 8 * 48000);
  EXPECT_NEAR(e[0].segments[0].lagAtStart, e[0].fraction, 0.01);

  const Outcome applied = Host({"align", a, Path("cam.mp4"), "--apply", Path("out")});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.err.find("cam.mp4: audio stream 1 of 1 (aac"), std::string::npos)
      << applied.err;
  EXPECT_NE(applied.err.find("its video left out"), std::string::npos) << applied.err;
  EXPECT_NE(applied.err.find("wrote " + Path("out/cam.wav") + " (its audio alone, as WAV)"),
            std::string::npos)
      << applied.err;
  const std::vector<float> outA = Floats(Path("out/rec.wav")), outB = Floats(Path("out/cam.wav"));
  for (const double at : {1.0, 4.0, 7.0}) {
    EXPECT_LE(std::fabs(LocalLag(outA, outB, size_t(at * 48000), 48000)), 1.0) << at;
  }

  ASSERT_EQ(Shell(ff + "-i " + Quote(b) + " -i " + Quote(a) + " -map 0:a -map 1:a -c:a flac " +
                  Quote(Path("two.mkv"))),
            0);
  const Outcome second = Host({"align", a, Path("two.mkv"), "--stream", "2"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("audio stream 2 of 2 (flac"), std::string::npos) << second.err;
  EXPECT_NE(second.out.find("in line with"), std::string::npos) << second.out;
  const Outcome first = Host({"align", a, Path("two.mkv")});
  EXPECT_NE(first.err.find("audio stream 1 of 2"), std::string::npos) << first.err;
  EXPECT_EQ(first.status, 3) << first.out;
  const Outcome none = Host({"align", a, Path("two.mkv"), "--stream", "3"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no audio stream 3 (it has 2)"), std::string::npos) << none.err;
}

// --- readouts -------------------------------------------------------------------------------

// The milliseconds printed, given back to process as a delay, delay by the samples measured.
TEST_F(Align, PrintedMillisecondsPastedBackGiveTheSameSamples) {
  const Signal& speech = Speech();
  struct Case {
    int rate;
    int64_t lag;
  };
  for (const Case c : {Case{44100, 64}, Case{48000, 2500}, Case{44100, 148}, Case{48000, 37}}) {
    Write(Path("ref.wav"), {speech}, kWav16, c.rate);
    Write(Path("other.wav"), {Slice(speech, -c.lag, speech.size())}, kWav16, c.rate);
    const Outcome run = Host({"align", Path("ref.wav"), Path("other.wav"), "--max-lag", "0.2s"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string head = std::to_string(c.lag) + " samples (";
    const size_t at = run.out.find(head);
    ASSERT_NE(at, std::string::npos) << run.out;
    const size_t from = at + head.size();
    const std::string ms = run.out.substr(from, run.out.find(' ', from) - from);
    // The ready argument: REF first, delayed by the lag, OTHER not.
    EXPECT_NE(run.out.find("--delay " + std::to_string(c.lag) + "samples,0"), std::string::npos)
        << run.out;
    const Outcome pasted =
        Host({"process", Path("ref.wav"), Path("pasted.wav"), "--delay", ms + "ms"});
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_NE(pasted.err.find("= " + std::to_string(c.lag) + " samples"), std::string::npos)
        << ms << " ms at " << c.rate << " Hz: " << pasted.err;
    EXPECT_EQ(Read(Path("pasted.wav")).info.frames, int64_t(speech.size()) + c.lag) << ms;
  }
}

// --- channels -------------------------------------------------------------------------------

TEST_F(Align, AStereoOtherWhoseChannelsCancelIsMeasuredOnItsStrongestChannel) {
  const Signal& speech = Speech();
  Write(Path("mono.wav"), {speech}, kWav16);
  const Signal late = Slice(speech, -500, speech.size());
  Signal inverted = late;
  for (float& v : inverted) v = -v * 0.9f;
  Write(Path("stereo.wav"), {inverted, late}, kWav16);
  const Outcome run = Host({"align", Path("mono.wav"), Path("stereo.wav"), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto e = ParseJson(run.out, Path("mono.wav"), {Path("stereo.wav")});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].channel, "2");
  EXPECT_EQ(e[0].lag, 500);
  EXPECT_EQ(e[0].polarity, 1);
  EXPECT_TRUE(e[0].reliable) << e[0].reason;
  const Outcome text = Host({"align", Path("mono.wav"), Path("stereo.wav")});
  EXPECT_NE(text.out.find("stereo.wav channel 2 (the strongest"), std::string::npos) << text.out;
}

// --- all or nothing -------------------------------------------------------------------------

// With room for the first output only, --apply writes none, and DIR keeps what it held.
TEST_F(Align, ApplyOnAFullDiskLeavesTheFolderAsItWas) {
  const Signal& speech = Speech();
  Write(Path("a.wav"), {Slice(speech, 0, 20000)}, kWav16);
  Write(Path("b.wav"), {Slice(speech, -100, speech.size())}, kWav16);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  std::ofstream(out / "kept.txt") << "here before";
  // 512-byte blocks: a.wav's output fits, b.wav's does not.
  const std::string command = "ulimit -f 200; " + Quote(TAVLIN_HOST_PROGRAM) + " align " +
                              Quote(Path("a.wav")) + " " + Quote(Path("b.wav")) + " --apply " +
                              Quote(out.string()) + " --max-lag 10ms 2>" + Quote(Path("err"));
  const int status = std::system(("bash -c " + Quote(command)).c_str());
  EXPECT_NE(status, 0);
  const std::string err = Slurp(Path("err"));
  EXPECT_NE(err.find("b.wav"), std::string::npos) << err;
  ExpectOwnLines(err);
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(out)) left.push_back(f.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
}

// A PNG file's width and height, from its header.
std::pair<int, int> PngSize(const std::string& path) {
  const std::string bytes = Slurp(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto be32 = [&](size_t at) {
    return int(uint8_t(bytes[at])) << 24 | int(uint8_t(bytes[at + 1])) << 16 |
           int(uint8_t(bytes[at + 2])) << 8 | int(uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(Align, PlotShowsThePeakAndTheNextOneWrittenWhole) {
  const Signal& speech = Speech();
  Write(Path("a&b.wav"), {Slice(speech, 0, speech.size())}, kWav16);
  Signal other = Room(Slice(speech, -250, speech.size()), 0.4, 5);
  Write(Path("c.wav"), {other}, kWav16);
  const std::string plot = Path("curve.svg");
  const Outcome run = Host({"align", Path("a&b.wav"), Path("c.wav"), "--plot", plot});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = Slurp(plot);
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg.substr(0, 100);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  // The lag axis in ms from the peak, with ticks and the peak's value; no panel along REF
  // for a lag that neither moves nor jumps.
  EXPECT_NE(svg.find("peak 250 samples = 5.208 ms"), std::string::npos) << svg;
  EXPECT_NE(svg.find("lag from the peak (ms)"), std::string::npos);
  EXPECT_NE(svg.find(">0.5</text>"), std::string::npos);
  EXPECT_NE(svg.find(">-0.5</text>"), std::string::npos);
  EXPECT_EQ(svg.find("REF time (s)"), std::string::npos);
  EXPECT_NE(svg.find("a&amp;b.wav"), std::string::npos);
  EXPECT_EQ(svg.find("a&b"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            3);  // no temporary
  // Rendered as a person sees it: the picture's full size, one panel.
  ASSERT_EQ(Shell("rsvg-convert " + Quote(plot) + " -o " + Quote(Path("curve.png"))), 0);
  EXPECT_EQ(PngSize(Path("curve.png")), (std::pair<int, int>{900, 300}));

  // A drifting pair gets a second panel: the lag in ms along REF's time in seconds.
  const std::string a = Path("long.wav"), b = Path("drift.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 60 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -R " + Quote(a) + " " + Quote(b) + " trim 1 speed 0.99994 rate -v 48000"),
            0);
  const std::string drifting = Path("drift.svg");
  ASSERT_EQ(Host({"align", a, b, "--plot", drifting}).status, 0);
  const std::string track = Slurp(drifting);
  EXPECT_NE(track.find("REF time (s)"), std::string::npos);
  EXPECT_NE(track.find(" ppm, 1 segment"), std::string::npos) << track;
  ASSERT_EQ(Shell("rsvg-convert " + Quote(drifting) + " -o " + Quote(Path("drift.png"))), 0);
  EXPECT_EQ(PngSize(Path("drift.png")), (std::pair<int, int>{900, 500}));
}

// --- errors ---------------------------------------------------------------------------------

struct Failure {
  const char* name;
  std::vector<std::string>
      args;  // after "align"; {A} {B} {S} {R44} {SIL} {NOTAUDIO} {DIR} are files
  int status;
  std::vector<std::string> says;  // in the message
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class Errors : public Align, public testing::WithParamInterface<Failure> {};

TEST_P(Errors, NameTheFileOrOptionAndWriteNothing) {
  const Failure& c = GetParam();
  const Signal& speech = Speech();
  Write(Path("a.wav"), {Slice(speech, 0, speech.size())}, kWav16);
  Write(Path("b.wav"), {Slice(speech, -100, speech.size())}, kWav16);
  Write(Path("short.wav"), {Slice(speech, 0, 20000)}, kWav16);
  Write(Path("r44.wav"), {Slice(speech, 0, speech.size())}, kWav16, 44100);
  Write(Path("silence.wav"), {Signal(speech.size(), 0.0f)}, kWav16);
  std::ofstream(Path("notaudio.wav")) << "not a sound file\n";
  fs::create_directory(Path("out"));
  auto expand = [&](std::string s) {
    const std::pair<const char*, std::string> names[] = {{"{A}", Path("a.wav")},
                                                         {"{B}", Path("b.wav")},
                                                         {"{S}", Path("short.wav")},
                                                         {"{R44}", Path("r44.wav")},
                                                         {"{SIL}", Path("silence.wav")},
                                                         {"{NOTAUDIO}", Path("notaudio.wav")},
                                                         {"{DIR}", Path("out")},
                                                         {"{HERE}", dir.string()},
                                                         {"{MISSING}", Path("missing.wav")}};
    for (const auto& [key, value] : names) {
      for (size_t at; (at = s.find(key)) != std::string::npos;)
        s.replace(at, std::string(key).size(), value);
    }
    return s;
  };
  std::vector<std::string> args{"align"};
  for (const std::string& a : c.args) args.push_back(expand(a));
  const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  const Outcome run = Host(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  for (const std::string& s : c.says)
    EXPECT_NE(run.err.find(expand(s)), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(Path("out")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
}

// Every option that takes a value is declared with its kind of value in the same call, so help,
// the manual and the completion show the kind and never the library's own type names.
TEST_F(Align, EveryOptionOfEverySubcommandShowsItsKindOfValue) {
  const Outcome all = Host({"--help-all"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::istringstream lines(all.out);
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || first < 2 || line[first] != '-') continue;
    ++options;
    std::istringstream words(line);
    std::string names, kind;
    words >> names >> kind;
    for (const char* library : {"TEXT", "INT", "UINT", "FLOAT", "ENUM", "BOOLEAN"}) {
      EXPECT_NE(kind, library) << line;
      EXPECT_EQ(kind.find(std::string(library) + ":"), std::string::npos) << line;
    }
  }
  EXPECT_GT(options, 20);
  const Outcome align = Host({"help", "align"});
  for (const char* shown :
       {"--max-lag AMOUNT", "--start AMOUNT", "--duration AMOUNT", "--band LO-HI",
        "--channel NUMBER", "--plot FILE", "--apply DIR", "--module FILE"}) {
    EXPECT_NE(align.out.find(shown), std::string::npos) << shown << "\n" << align.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Align, Errors,
    testing::Values(
        Failure{"no_resample_across_rates",
                {"{A}", "{R44}", "--apply", "{DIR}", "--no-resample"},
                2,
                {"--no-resample", "{R44}", "44100"}},
        Failure{"rate_without_apply", {"{A}", "{B}", "--rate", "44100"}, 2, {"--apply"}},
        Failure{"missing", {"{A}", "{MISSING}"}, 1, {"{MISSING}"}},
        Failure{"not_a_sound_file", {"{NOTAUDIO}", "{A}"}, 1, {"{NOTAUDIO}"}},
        Failure{"one_mono_file", {"{A}"}, 1, {"{A}", "one channel"}},
        Failure{
            "bad_max_lag", {"{A}", "{B}", "--max-lag", "10parsecs"}, 2, {"--max-lag 10parsecs"}},
        Failure{"unit_apart",
                {"{A}", "{B}", "--max-lag", "10", "ms"},
                2,
                {"--max-lag 10 ms: the unit goes with its number, as in --max-lag 10ms"}},
        Failure{"unit_apart_before_the_inputs",
                {"--start", "1.5", "S", "{A}", "{B}"},
                2,
                {"--start 1.5 S: the unit goes with its number, as in --start 1.5S"}},
        Failure{"max_lag_too_large",
                {"{A}", "{B}", "--max-lag", "2147483648s"},
                2,
                {"--max-lag 2147483648s: too large"}},
        Failure{"negative_max_lag", {"{A}", "{B}", "--max-lag", "-5ms"}, 2, {"--max-lag"}},
        Failure{"channel_zero",
                {"{A}", "{B}", "--channel", "0"},
                2,
                {"--channel 0: expected a whole number, 1 or more"}},
        Failure{"stream_without_a_camera_file",
                {"{A}", "{B}", "--stream", "2"},
                1,
                {"--stream 2: no input is a camera or phone file"}},
        Failure{"stream_not_a_number",
                {"{A}", "{B}", "--stream", "x"},
                2,
                {"--stream x: expected a whole number, 1 or more"}},
        Failure{"channel_beyond", {"{A}", "{B}", "--channel", "2"}, 1, {"--channel 2", "{A}"}},
        Failure{"keep_length_without_apply", {"{A}", "{B}", "--keep-length"}, 2, {"--apply"}},
        Failure{
            "apply_unreliable", {"{A}", "{SIL}", "--apply", "{DIR}"}, 1, {"{SIL}", "unreliable"}},
        Failure{"apply_over_the_inputs", {"{A}", "{B}", "--apply", "{HERE}"}, 1, {"replace"}},
        Failure{"apply_into_a_file", {"{A}", "{B}", "--apply", "{B}"}, 1, {"{B}", "not a folder"}},
        Failure{"standard_input_twice", {"-", "-"}, 2, {"standard input"}},
        Failure{"apply_from_a_stream",
                {"{A}", "-", "--apply", "{DIR}"},
                1,
                {"OTHER standard input", "regular files"}}),
    [](const testing::TestParamInfo<Failure>& p) { return std::string(p.param.name); });

}  // namespace
