// The offset search on material made in the test from real recordings (alsa-utils speech,
// sound-theme-freedesktop sounds, hydrogen-data drum hits): drift, lags between samples,
// several paths, a band, the causes of unreliable answers, and a small fixed-seed run of the
// benchmark's kind of cases pinning how many answers are right and called reliable.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "AlignSetTwo.h"
#include "DriftedSignal.h"
#include "Material.h"
#include "OffsetSearch.h"
#include "SearchStages.h"

namespace {

using tavlin::analysis::CoarseTrack;
using tavlin::analysis::FrameSource;
using tavlin::analysis::MakeCoarseTrack;
using tavlin::analysis::OffsetResult;
using tavlin::analysis::Recording;
using tavlin::analysis::SearchOffset;
using tavlin::analysis::SearchOptions;
using tavlin::testing_material::AddNoise;
using tavlin::testing_material::Drifted;
using tavlin::testing_material::Room;
using tavlin::testing_material::Signal;
using tavlin::testing_material::Slice;

// A recording in memory that counts its passes from the start.
class Memory : public Recording {
 public:
  explicit Memory(const Signal& s) : s_(s) {}
  int64_t Frames() const override { return int64_t(s_.size()); }
  std::unique_ptr<FrameSource> Open() override {
    struct Source : FrameSource {
      explicit Source(const Signal& signal) : s(signal) {}
      int64_t Read(float* dest, int64_t frames) override {
        const int64_t got = std::min<int64_t>(frames, int64_t(s.size()) - at);
        std::copy_n(s.begin() + at, got, dest);
        at += got;
        return got;
      }
      const Signal& s;
      int64_t at = 0;
    };
    ++passes;
    return std::make_unique<Source>(s_);
  }
  void ReadAt(int64_t from, int64_t frames, float* dest) override {
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t k = from + i;
      dest[i] = k >= 0 && k < Frames() ? s_[size_t(k)] : 0.0f;
    }
  }
  int passes = 0;

 private:
  const Signal& s_;
};

// Every search here also checks that the recordings are passed over once, for their coarse
// tracks: the fine windows and the change points read only the stretches they measure.
OffsetResult Search(const Signal& ref, const Signal& other, SearchOptions options) {
  options.threads = 1;  // the same sums in the same order every time
  Memory a(ref), b(other);
  const CoarseTrack ta =
      MakeCoarseTrack(*a.Open(), options.sampleRate, options.bandLow, options.bandHigh);
  const CoarseTrack tb =
      MakeCoarseTrack(*b.Open(), options.sampleRate, options.bandLow, options.bandHigh);
  OffsetResult result = SearchOffset(a, ta, b, tb, options);
  EXPECT_EQ(a.passes, 1) << "REF passed over again";
  EXPECT_EQ(b.passes, 1) << "OTHER passed over again";
  return result;
}

// Any mono recording as floats, at its own rate.
Signal ReadAny(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr) << " (tools/setup.sh installs it)";
    return {};
  }
  std::vector<float> frames(size_t(info.frames * info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  Signal mono(size_t(info.frames));
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = frames[i * size_t(info.channels)];
  return mono;
}

const Signal& Words() {
  static const Signal words = [] {
    Signal a;
    for (const char* name : {"Front_Center", "Rear_Right", "Front_Left", "Side_Left", "Rear_Left",
                             "Front_Right", "Side_Right", "Rear_Center"}) {
      const Signal b = ReadAny(std::string("/usr/share/sounds/alsa/") + name + ".wav");
      a.insert(a.end(), b.begin(), b.end());
    }
    return a;
  }();
  return words;
}

// `seconds` of pieces of speech at random places and levels over a quiet noise floor, taken as
// frames at `rate` (speech slowed down, at 8 kHz, to keep long material small).
Signal Talk(double seconds, int rate, uint32_t seed) {
  std::mt19937 rng(seed);
  const Signal& words = Words();
  Signal x(size_t(seconds * rate), 0.0f);
  std::uniform_int_distribution<size_t> start(0, words.size() - 48000);
  std::uniform_real_distribution<float> gain(0.3f, 1.0f);
  for (size_t at = 0; at + 48000 < x.size();) {
    const size_t from = start(rng), n = 16000 + start(rng) % 32000;
    const float g = gain(rng);
    for (size_t i = 0; i < n && at + i < x.size(); ++i) x[at + i] += g * words[from + i];
    at += n + start(rng) % 8000;
  }
  AddNoise(x, 40, seed + 1);
  return x;
}

// --- drift and the lag between samples ------------------------------------------------------

// Clocks up to 300 ppm apart, at offsets under a second and over minutes, with lags that cross
// zero: the drift within 0.1 ppm and the lag at both ends within a sample. The ones that once
// failed: a lag biased by the drift inside each window (-152 ppm over 62 s came out 8 samples
// off), a slope beyond the coarse search's reach (300 ppm), and a podcast pair at -50 ppm
// read as its mirror image.
TEST(OffsetSearch, DriftUpTo300PpmAtAnyOffsetHasNoBias) {
  struct Case {
    int rate;
    double seconds, offset, ppm;
  };
  for (const Case c :
       {Case{48000, 62, 1000, -152}, Case{48000, 190, 492, -50}, Case{8000, 300, 2400, 300},
        Case{8000, 300, -20, -300}, Case{8000, 1200, 240000, 150}}) {
    SCOPED_TRACE(std::to_string(c.ppm) + " ppm from " + std::to_string(c.offset));
    Signal ref = Talk(c.seconds + 1, c.rate, 11);
    AddNoise(ref, 10, 5);  // a room tone both hear
    Signal other =
        Drifted(ref, c.offset, c.ppm * 1e-6, ref.size() + size_t(std::max(0.0, c.offset)));
    ref.resize(size_t(c.seconds * c.rate));
    AddNoise(other, 20, 9);
    SearchOptions o;
    o.sampleRate = c.rate;
    const OffsetResult r = Search(ref, other, o);
    EXPECT_TRUE(r.reliable) << r.reason;
    EXPECT_NEAR(r.driftPpm, c.ppm, 0.1);
    EXPECT_NEAR(r.lagAtStart, c.offset, 0.5);
    const double end = double(ref.size() - 1);
    EXPECT_NEAR(r.lagAtStart + end * r.driftPpm * 1e-6, c.offset + end * c.ppm * 1e-6, 0.5);
  }
}

// Two recordings of one length that share only the last and first 20 or 30% of it: found,
// either way round. The same with material that repeats itself (words drawn again and again,
// no room tone): right, or not called reliable.
TEST(OffsetSearch, ALittleOverlapIsFoundOrRefusedNeverConfidentlyWrong) {
  constexpr int kRate = 8000;
  for (const bool tone : {true, false}) {
    for (const double share : {0.2, 0.3}) {
      for (const bool refFirst : {true, false}) {
        SCOPED_TRACE(std::to_string(share) + (refFirst ? " REF first" : " OTHER first") +
                     (tone ? "" : ", repeating material"));
        Signal base = Talk(60 * (2 - share) + 1, kRate, 11);
        if (tone) AddNoise(base, 10, 5);
        const size_t n = 60 * kRate, skip = size_t((1 - share) * double(n));
        Signal a(base.begin(), base.begin() + long(n));
        Signal b(base.begin() + long(skip), base.begin() + long(skip + n));
        AddNoise(b, 20, 9);
        SearchOptions o;
        o.sampleRate = kRate;
        const OffsetResult r = refFirst ? Search(a, b, o) : Search(b, a, o);
        const int64_t truth = refFirst ? -int64_t(skip) : int64_t(skip);
        if (tone) {
          EXPECT_EQ(r.lag, truth);
          EXPECT_TRUE(r.reliable) << r.reason;
        } else if (r.lag != truth) {
          EXPECT_FALSE(r.reliable) << r.lag << " for " << truth;
        }
      }
    }
  }
}

// Four minutes, an offset of 70 s and clocks a few ppm apart: the drift to within 0.5 ppm and
// the lag at both ends within a sample.
TEST(OffsetSearch, DriftOfAFewPpmIsMeasuredWithTheLagAtBothEnds) {
  constexpr int kRate = 8000;
  const Signal ref = Talk(240, kRate, 3);
  for (const double ppm : {6.0, -4.0}) {
    const double offset = 70.0 * kRate;
    Signal other = Drifted(ref, offset, ppm * 1e-6, ref.size() + size_t(offset));
    AddNoise(other, 20, 9);
    SearchOptions o;
    o.sampleRate = kRate;
    const OffsetResult r = Search(ref, other, o);
    ASSERT_TRUE(r.reliable) << r.reason;
    EXPECT_NEAR(r.driftPpm, ppm, 0.5);
    EXPECT_NEAR(r.lagAtStart, offset, 1.0);
    const double end = double(ref.size() - 1);
    EXPECT_NEAR(r.lagAtStart + end * r.driftPpm * 1e-6, offset + end * ppm * 1e-6, 1.0);
    // The whole-sample lag is the one at the middle.
    EXPECT_NEAR(double(r.lag), offset + end / 2 * ppm * 1e-6, 0.5 + 1e-9);
  }
}

// Windows at the start of the overlap whose own peaks lie elsewhere: a loud held chord repeats
// every few milliseconds, so its windows peak anywhere in their lags, yet it is there at the
// answer's lag too, and the lag holds along the whole overlap (it was refused as a part at a lag
// of its own).
TEST(OffsetSearch, LoudRepeatingWindowsAtAnEndAreHeldAtTheAnswersLag) {
  constexpr int kRate = 8000;
  Signal ref = Talk(100, kRate, 11);  // longer than kShortFrames: measured in windows
  for (size_t i = 0; i < size_t(6 * kRate); ++i) {
    float chord = 0;
    for (const double f : {220.0, 440.0, 660.0, 880.0})
      chord += float(0.3 * std::sin(2 * std::numbers::pi * f * double(i) / kRate));
    ref[i] = chord;
  }
  const double offset = 1.5 * kRate, ppm = 30;
  const size_t frames = ref.size() + size_t(offset);
  Signal other = Drifted(ref, offset, ppm * 1e-6, frames);
  AddNoise(other, 20, 5);
  SearchOptions o;
  o.sampleRate = kRate;
  const OffsetResult held = Search(ref, other, o);
  EXPECT_TRUE(held.reliable) << held.reason;
  EXPECT_NEAR(double(held.lag), offset + ppm * 1e-6 * double(ref.size()) / 2, kRate / 1000.0);
}

TEST(OffsetSearch, NoDriftIsNone) {
  constexpr int kRate = 8000;
  const Signal ref = Talk(120, kRate, 4);
  Signal other = Slice(ref, -12345, ref.size());
  AddNoise(other, 10, 2);
  SearchOptions o;
  o.sampleRate = kRate;
  const OffsetResult r = Search(ref, other, o);
  EXPECT_TRUE(r.reliable) << r.reason;
  EXPECT_EQ(r.lag, 12345);
  EXPECT_EQ(r.driftPpm, 0.0);
}

// Shifts between samples (a windowed-sinc fractional delay): the lag between samples.
TEST(OffsetSearch, AFractionalShiftIsMeasuredBetweenSamples) {
  const Signal& words = Words();
  const Signal ref(words.begin(), words.begin() + 48000 * 6);
  for (const double shift : {100.4, -3.25, 7.75}) {
    const double whole = std::floor(shift), part = shift - whole;
    Signal other(ref.size(), 0.0f);
    for (int64_t n = 0; n < int64_t(ref.size()); ++n) {
      double sum = 0;
      for (int k = -48; k <= 48; ++k) {
        const int64_t i = n - int64_t(whole) - k;
        if (i < 0 || i >= int64_t(ref.size())) continue;
        const double t = double(k) - part;
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / 49);
        sum += ref[size_t(i)] * sinc * window;
      }
      other[size_t(n)] = float(sum);
    }
    const OffsetResult r = Search(ref, other, {});
    EXPECT_TRUE(r.reliable) << r.reason;
    EXPECT_NEAR(r.lagAtStart, shift, 0.15);
    EXPECT_EQ(r.lag, std::llround(shift));
  }
}

// --- paths and bands ------------------------------------------------------------------------

// A snare's close microphone (the snare, and the hi-hat faintly) against an overhead (the hat
// 64 samples later, the snare 148): both paths are reported; a band picks either.
TEST(OffsetSearch, TheSnareAndHatPathsAreBothReportedAndABandPicksOne) {
  constexpr int kRate = 44100;
  const std::string kit = "/usr/share/hydrogen/data/drumkits/GMRockKit/";
  const Signal snare = ReadAny(kit + "Snare-Hard.wav"), hat = ReadAny(kit + "HatClosed-Hard.wav");
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> jitter(-2000, 2000);
  const size_t n = size_t(kRate) * 8;
  Signal close(n, 0.0f), overhead(n, 0.0f);
  auto add = [&](Signal& into, const Signal& hit, int64_t at, float gain) {
    for (size_t i = 0; i < hit.size() && at + int64_t(i) < int64_t(n); ++i) {
      if (at + int64_t(i) >= 0) into[size_t(at) + i] += gain * hit[i];
    }
  };
  for (int64_t t = 5000; t + 50000 < int64_t(n); t += 11025 + jitter(rng)) {
    add(close, hat, t, 0.25f);
    add(overhead, hat, t + 64, 0.8f);
    if (jitter(rng) > 0) {
      const int64_t s = t + jitter(rng) / 4 + 2000;
      add(close, snare, s, 1.0f);
      add(overhead, snare, s + 148, 0.5f);
    }
  }
  AddNoise(overhead, 30, 8);
  SearchOptions o;
  o.sampleRate = kRate;
  const OffsetResult both = Search(close, overhead, o);
  const std::vector<int64_t> paths{64, 148};
  ASSERT_TRUE(std::find(paths.begin(), paths.end(), both.lag) != paths.end()) << both.lag;
  const int64_t otherPath = both.lag == 64 ? 148 : 64;
  bool listed = false;
  for (const auto& c : both.candidates) listed = listed || (c.lag == otherPath && c.strength > 0.2);
  EXPECT_TRUE(listed) << "lag " << both.lag << ", first candidate "
                      << (both.candidates.empty() ? 0 : both.candidates.front().lag);

  struct Band {
    double low, high;
    int64_t lag;
  };
  for (const Band b : {Band{200, 4000, 148}, Band{7000, 16000, 64}}) {
    o.bandLow = b.low;
    o.bandHigh = b.high;
    const OffsetResult r = Search(close, overhead, o);
    EXPECT_EQ(r.lag, b.lag) << b.low << "-" << b.high << " Hz";
  }
}

// --- the causes of unreliable answers -------------------------------------------------------

TEST(OffsetSearch, EveryUnreliableAnswerNamesItsCause) {
  constexpr int kRate = 8000;
  const Signal talk = Talk(90, kRate, 6);  // long enough to be measured in windows
  const size_t n = talk.size();
  // A mains hum (at 48 kHz, as the material has it).
  auto [hum, note] = tavlin::testing_material::MakePeriodic(48000 * 10, 196, 8);
  (void)note;
  Signal humLater = Slice(hum, -1700, hum.size());
  AddNoise(humLater, 30, 3);
  // Speech buried 30 dB under noise: a peak at about 7 times the curve's spread, not enough.
  const Signal talk48 = Talk(8, 48000, 4);
  Signal buried = Slice(talk48, -1234, talk48.size());
  AddNoise(buried, -30, 2);
  Signal noiseA(n), noiseB(n);
  std::mt19937 rng(9);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  for (size_t i = 0; i < n; ++i) noiseA[i] = gauss(rng), noiseB[i] = gauss(rng);
  // Two unrelated recordings that share one jingle of 5 s (a podcast's two episodes): the rest
  // of the overlap does not line up there.
  Signal jingleA = noiseA, jingleB = noiseB;
  for (size_t i = 0; i < 5 * size_t(kRate); ++i) {
    jingleA[30 * kRate + i] += 8 * talk[10 * kRate + i];
    jingleB[50 * kRate + i] += 8 * talk[10 * kRate + i];
  }
  // The same at the edge (48 kHz, 30 s each): OTHER's last 5 s meet REF's first 5 s, two
  // windows, and a sound of 2 s that both hold lies in one of them.
  Signal edgeA(30 * 48000), edgeB(30 * 48000);
  for (size_t i = 0; i < edgeA.size(); ++i) edgeA[i] = gauss(rng), edgeB[i] = gauss(rng);
  for (size_t i = 0; i < 2 * 48000; ++i) {
    edgeA[24000 + i] += 8 * talk48[48000 + i];
    edgeB[25 * 48000 + 24000 + i] += 8 * talk48[48000 + i];
  }
  struct Case {
    const char* name;
    const Signal& ref;
    Signal other;
    int64_t maxLag;
    const char* cause;
    int rate = kRate;
  };
  const Case cases[] = {
      {"silent", talk, Signal(n, 0.0f), -1, "silent"},
      {"unrelated noise", noiseA, noiseB, -1, "no common sound"},
      {"one shared jingle", jingleA, jingleB, -1, "windows with sound in both line up"},
      {"one window of two", edgeA, edgeB, -1, "1 of the 2 windows with sound in both line up",
       48000},
      {"a hum", hum, humLater, -1, "repeating material", 48000},
      {"at the range's end", talk, Slice(talk, -4000, n), 4000, "--max-lag"},
      {"buried in noise", talk48, buried, -1, "no peak stands out of the noise", 48000},
  };
  for (const Case& c : cases) {
    SearchOptions o;
    o.sampleRate = c.rate;
    o.maxLag = c.maxLag;
    const OffsetResult r = Search(c.ref, c.other, o);
    EXPECT_FALSE(r.reliable) << c.name << ": lag " << r.lag;
    EXPECT_NE(r.reason.find(c.cause), std::string::npos) << c.name << ": " << r.reason;
  }
}

}  // namespace

namespace {

// --- the whole-overlap correlation ----------------------------------------------------------

// The whole-overlap correlation on its own: one pair 7 s and a fraction apart, REF's part measured
// from its 5th second (the REF frames as the search gives them): its highest peak within a few
// samples of the truth at 48 kHz (its wide track runs at 8 kHz, six samples a frame), the lag
// between frames taken the right way. Longer recordings than the wide track holds give nothing.
TEST(OffsetSearch, TheWholeOverlapCorrelationPeaksAtTheLag) {
  Signal ref = Talk(40, 48000, 41);
  AddNoise(ref, 10, 1);
  const int64_t lag = 7 * 48000 + 123;  // 20.5 wide frames past a whole second
  Signal other = Slice(ref, -lag, ref.size());
  AddNoise(other, 10, 2);
  Memory a(ref), b(other);
  const CoarseTrack ta = MakeCoarseTrack(*a.Open(), 48000);
  const CoarseTrack tb = MakeCoarseTrack(*b.Open(), 48000);
  tavlin::analysis::search::Range range;
  range.from = 5 * 48000;
  range.to = int64_t(ref.size());
  range.lo = -int64_t(ref.size()) / 2;
  range.hi = int64_t(other.size()) / 2;
  const std::vector<double> peaks =
      tavlin::analysis::search::WholeOverlapPeaks(ta, tb, range, 48000, 0.0, 0.0);
  ASSERT_FALSE(peaks.empty());
  EXPECT_NEAR(peaks.front(), double(lag), 2.5);
  CoarseTrack longer = ta;
  longer.wide.clear();
  EXPECT_TRUE(tavlin::analysis::search::WholeOverlapPeaks(longer, tb, range, 48000, 0, 0).empty());
}

// --- segments -------------------------------------------------------------------------------

// A recorder that dropped 50 to 500 ms at REF's 120 s: two segments, each with its lag, the
// first ending within a sample of where the dropout starts and the second starting where REF
// comes back in OTHER, and the answer reliable as they explain the whole overlap. Without the
// dropout one segment over the whole overlap.
TEST(OffsetSearch, ADropoutGivesTwoSegmentsAndNoneGivesOne) {
  constexpr int kRate = 8000;
  Signal ref = Talk(240, kRate, 21);
  AddNoise(ref, 10, 5);
  const int64_t offset = 37 * kRate, at = 120 * kRate;
  for (const double dropMs : {0.0, 50.0, 200.0, 500.0}) {
    SCOPED_TRACE(std::to_string(dropMs) + " ms dropped");
    const int64_t drop = int64_t(dropMs * kRate / 1000);
    Signal other = Slice(ref, -offset, ref.size() + size_t(offset));
    other.erase(other.begin() + (at + offset), other.begin() + (at + offset + drop));
    AddNoise(other, 20, 9);
    SearchOptions o;
    o.sampleRate = kRate;
    const OffsetResult r = Search(ref, other, o);
    EXPECT_TRUE(r.reliable) << r.reason;
    EXPECT_EQ(r.lag, offset);
    ASSERT_EQ(r.segments.size(), drop > 0 ? 2u : 1u);
    EXPECT_EQ(r.segments.front().refStart, 0);
    EXPECT_NEAR(r.segments.front().lagAtStart, double(offset), 0.5);
    EXPECT_EQ(r.segments.back().refEnd, int64_t(ref.size()));
    if (drop > 0) {
      EXPECT_NEAR(double(r.segments[0].refEnd), double(at), 1.0);
      EXPECT_NEAR(double(r.segments[1].refStart), double(at + drop), 1.0);
      EXPECT_NEAR(r.segments[1].lagAtStart, double(offset - drop), 0.5);
    }
  }
}

// A dropout so near the start of the overlap that the part before it holds one full window (the
// next straddles the change and lines up at the lag after it): too short for a line of its own,
// so the answer is either both segments or refused for that part, never the lag after the change
// called reliable over the whole overlap.
TEST(OffsetSearch, ADropoutNearTheStartIsTwoSegmentsOrRefused) {
  constexpr int kRate = 8000;
  Signal ref = Talk(100, kRate, 23);
  AddNoise(ref, 10, 5);
  const int64_t offset = 11 * kRate, drop = kRate / 5;
  const int64_t window = int64_t(tavlin::analysis::kFineWindowSeconds * kRate);
  for (const int64_t at : {3 * window / 2, 7 * window / 4}) {
    SCOPED_TRACE("dropout at REF frame " + std::to_string(at));
    Signal other = Slice(ref, -offset, ref.size() + size_t(offset));
    other.erase(other.begin() + (at + offset), other.begin() + (at + offset + drop));
    AddNoise(other, 20, 9);
    SearchOptions o;
    o.sampleRate = kRate;
    const OffsetResult r = Search(ref, other, o);
    if (r.reliable) {
      ASSERT_EQ(r.segments.size(), 2u);
      EXPECT_NEAR(r.segments[0].lagAtStart, double(offset), 0.5);
      EXPECT_NEAR(r.segments[1].lagAtStart, double(offset - drop), 0.5);
    } else {
      EXPECT_NE(r.reason.find("a part at another lag"), std::string::npos) << r.reason;
      EXPECT_NE(r.reason.find("the first"), std::string::npos) << r.reason;
    }
  }
}

// OTHER holds only REF's first minute, drifting 100 ppm: the whole-sample lag is the one at the
// middle of that minute, and the lag moves by the drift over that minute, not over REF.
TEST(OffsetSearch, TheWholeSampleLagIsTakenAtTheMiddleOfTheOverlap) {
  constexpr int kRate = 8000;
  Signal ref = Talk(241, kRate, 31);
  AddNoise(ref, 10, 5);
  const double offset = 1234, ppm = 100;
  Signal other = Drifted(ref, offset, ppm * 1e-6, size_t(60 * kRate + offset));
  ref.resize(size_t(240 * kRate));
  AddNoise(other, 20, 9);
  SearchOptions o;
  o.sampleRate = kRate;
  const OffsetResult r = Search(ref, other, o);
  EXPECT_TRUE(r.reliable) << r.reason;
  const double last = double(other.size()) - 1 - offset;  // REF's last frame OTHER holds
  EXPECT_NEAR(double(r.lag), offset + ppm * 1e-6 * last / 2, 1.0);
  EXPECT_NEAR(r.lagChange, ppm * 1e-6 * last, 0.1);
}

// An insertion: from the middle on, OTHER is 2000 frames later. Two segments explain it.
TEST(OffsetSearch, AnInsertionGivesTwoSegments) {
  constexpr int kRate = 8000;
  const Signal talk = Talk(90, kRate, 6);
  const size_t n = talk.size();
  Signal edited = Slice(talk, -300, n);
  const Signal later = Slice(talk, -2300, n);
  std::copy(later.begin() + std::ptrdiff_t(n / 2), later.end(),
            edited.begin() + std::ptrdiff_t(n / 2));
  SearchOptions o;
  o.sampleRate = kRate;
  const OffsetResult r = Search(talk, edited, o);
  EXPECT_TRUE(r.reliable) << r.reason;
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_NEAR(r.segments[0].lagAtStart, 300, 0.5);
  EXPECT_NEAR(r.segments[1].lagAtStart, 2300, 0.5);
  // OTHER holds REF's 2000 frames before its middle twice: the change may lie anywhere among
  // them (each cut there gives the same), and the second segment starts where the first ends.
  EXPECT_GE(r.segments[0].refEnd, int64_t(n / 2) - 2300);
  EXPECT_LE(r.segments[0].refEnd, int64_t(n / 2) - 300);
  EXPECT_EQ(r.segments[1].refStart, r.segments[0].refEnd);
}

// Sound of its own inserted into OTHER (20 to 300 ms of other talk) at REF's 40 s: the change
// lands within a sample of it, in talk with noise and in noise alone.
TEST(OffsetSearch, AnInsertedSoundsChangePointIsFoundToTheSample) {
  constexpr int kRate = 8000;
  const int64_t at = 40 * kRate, offset = 1234;
  for (const bool talk : {true, false}) {
    Signal ref = Talk(90, kRate, 8);
    if (talk) {
      AddNoise(ref, 10, 3);
    } else {
      std::mt19937 rng(3);
      std::normal_distribution<float> gauss(0.0f, 0.1f);
      for (float& v : ref) v = gauss(rng);
    }
    const Signal foreign = Talk(1, kRate, 99);
    for (const double ms : {20.0, 300.0}) {
      SCOPED_TRACE(std::string(talk ? "talk, " : "noise, ") + std::to_string(ms) + " ms");
      const int64_t extra = int64_t(ms * kRate / 1000);
      Signal other = Slice(ref, -offset, ref.size() + size_t(offset));
      other.insert(other.begin() + (at + offset), foreign.begin(), foreign.begin() + extra);
      AddNoise(other, 20, 9);
      SearchOptions o;
      o.sampleRate = kRate;
      const OffsetResult r = Search(ref, other, o);
      EXPECT_TRUE(r.reliable) << r.reason;
      ASSERT_EQ(r.segments.size(), 2u);
      EXPECT_NEAR(r.segments[1].lagAtStart, double(offset + extra), 0.5);
      EXPECT_NEAR(double(r.segments[0].refEnd), double(at), 1.0);
      EXPECT_EQ(r.segments[1].refStart, r.segments[0].refEnd);
    }
  }
}

// --- a small fixed-seed run of the benchmark's kind of cases --------------------------------

// Drum hits at random times, 8 s at 48 kHz (the kit's 44.1 kHz hits taken as they are).
Signal Drums(uint32_t seed) {
  const std::string kit = "/usr/share/hydrogen/data/drumkits/GMRockKit/";
  static const std::vector<Signal> hits = [&] {
    std::vector<Signal> h;
    for (const char* name : {"Kick-Hard", "Snare-Hard", "HatClosed-Hard", "Tom1-Hard", "Crash-Med"})
      h.push_back(ReadAny(kit + name + ".wav"));
    return h;
  }();
  std::mt19937 rng(seed);
  Signal x(48000 * 8, 0.0f);
  for (size_t at = 2000; at + 50000 < x.size(); at += 6000 + rng() % 12000) {
    const Signal& hit = hits[rng() % hits.size()];
    const float gain = 0.3f + 0.7f * float(rng() % 1000) / 1000.0f;
    for (size_t i = 0; i < hit.size() && at + i < x.size(); ++i) x[at + i] += gain * hit[i];
  }
  AddNoise(x, 50, seed);
  return x;
}

// A first-order low-pass at `hz` (a dull microphone).
void Colour(Signal& x, double hz) {
  const float a = float(std::exp(-2 * std::numbers::pi * hz / 48000));
  float y = 0;
  for (float& v : x) y = v = (1 - a) * v + a * y;
}

// 36 cases: speech and drums, in rooms of 0.1 to 1 s, coloured, at 0 to 30 dB, inverted or
// not, OTHER up to 3 s early or late. The counts are pinned: a change of the verdict's
// constants or of the search moves them, and then this test says by how much.
TEST(OffsetSearch, AFixedSeedRunIsSafeAndMostlyRightAndReliable) {
  std::mt19937 rng(2024);
  int exact = 0, exactReliable = 0, wrongReliable = 0;
  std::string misses;
  for (int k = 0; k < 36; ++k) {
    const Signal base = k % 2 == 0 ? Talk(8, 48000, uint32_t(k)) : Drums(uint32_t(k));
    const int64_t lag = int64_t(rng() % 288001) - 144000;
    const double rt60 = 0.1 + 0.9 * double(rng() % 1000) / 1000;
    const double snr = double(rng() % 31);
    Signal other = Room(Slice(base, -lag, base.size()), rt60, uint32_t(k), 200);
    if (rng() % 2) Colour(other, double(2000 + rng() % 6000));
    AddNoise(other, snr, uint32_t(k) + 100);
    if (rng() % 2) {
      for (float& v : other) v = -v;
    }
    const OffsetResult r = Search(base, other, {});
    const bool right = r.lag == lag;
    if (!right) {
      misses += "case " + std::to_string(k) + ": " + std::to_string(r.lag) + " for " +
                std::to_string(lag) + (r.reliable ? ", reliable\n" : ", unreliable\n");
    }
    exact += right;
    exactReliable += right && r.reliable;
    wrongReliable += std::llabs(r.lag - lag) > 48 && r.reliable;
  }
  // Safety: nothing more than a millisecond off is called reliable.
  EXPECT_EQ(wrongReliable, 0) << misses;
  // The speech cases a one-pole colouring delays by a sample come out a sample late; the rest
  // exact, and every exact answer reliable.
  EXPECT_EQ(exact, 31) << misses;
  EXPECT_EQ(exactReliable, 31) << misses;
}

// --- the second test set ---------------------------------------------------------------------

// A fixed-seed run of the second set's generator (tests/support/AlignSetTwo.h: a dense room,
// unequal lengths, 20% overlaps, clocks to 300 ppm, dropouts, babble, telephone bands,
// unrelated pairs) on speech, plucked strings and a drum machine: no confident error, every
// unreliable answer with its reason, and the right and reliable answers pinned, so that a
// change of the verdict's constants or of the search shows here by how much. Among the cases:
// dropouts whose part before the change holds two or three windows, too few for a line of its
// own, which once came out reliable at the lag after the change.
TEST(OffsetSearch, TheSecondSetHasNoConfidentErrorAndItsRightAnswersAreReliable) {
  namespace two = tavlin::testing_material::settwo;
  constexpr int kRate = 16000;  // the 48 kHz material taken as it is, to keep the cases small
  std::vector<two::Material> materials(3);
  materials[0].kind = "speech";
  for (const char* name : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
                           "Rear_Right", "Side_Left", "Side_Right"})
    materials[0].pieces.push_back(ReadAny(std::string("/usr/share/sounds/alsa/") + name + ".wav"));
  materials[1].kind = "music";
  std::mt19937 plucks(7);
  for (int k = 0; k < 8; ++k) materials[1].pieces.push_back(two::Plucks(plucks, 12, kRate));
  materials[2].kind = "drums";
  for (const char* name :
       {"Kick_Long", "Snare_1", "Hat_Closed", "Hat_Open", "Clap", "Tom_Low", "Cowbell", "Conga"}) {
    materials[2].pieces.push_back(ReadAny(
        std::string("/usr/share/hydrogen/data/drumkits/TR808EmulationKit/808_") + name + ".flac"));
  }
  const int conditions = int(two::kConditions.size());
  int truths = 0, right = 0, rightReliable = 0, confidentErrors = 0, unmeasuredParts = 0;
  std::string misses;
  for (int k = 0; k < conditions * 3 * 4; ++k) {
    std::mt19937 rng(uint32_t(4000 + k));
    const two::Case c = two::Make(rng, materials, k % (conditions * 3), kRate);
    SearchOptions o;
    o.sampleRate = kRate;
    const OffsetResult r = Search(c.ref, c.other, o);
    const bool ok = two::Right(c, r.lag, r.segments, kRate);
    truths += c.hasTruth;
    right += ok;
    rightReliable += ok && r.reliable;
    confidentErrors += !ok && r.reliable;
    EXPECT_TRUE(r.reliable || !r.reason.empty()) << "case " << k;
    unmeasuredParts += c.dropAt >= 0 && r.reason.find("too short to measure") != std::string::npos;
    if (!ok || !r.reliable) {
      misses += std::to_string(k) + " " + c.condition + " " + c.material + ": " +
                std::to_string(r.lag) + " for " + std::to_string(std::llround(c.LagAt(0))) +
                " at REF's first frame, " + (ok ? "right" : "wrong") + ", " +
                (r.reliable ? "reliable" : r.reason) + "\n";
    }
  }
  EXPECT_EQ(confidentErrors, 0) << misses;
  EXPECT_EQ(truths, 72);
  EXPECT_EQ(right, 67) << misses;
  EXPECT_EQ(rightReliable, 65) << misses;
  // The two dropouts whose first part is too short: refused, saying so.
  EXPECT_EQ(unmeasuredParts, 2) << misses;
}

}  // namespace
