// The lag meter on a real recording (speech from alsa-utils) shifted by known amounts through a
// simulated room with noise, on material that must come out unreliable, and against a direct
// computation of the correlation where the windows meet.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "LagMeter.h"
#include "Material.h"

namespace {

using tavlin::analysis::FeedMeter;
using tavlin::analysis::FeedMeterPlanar;
using tavlin::analysis::FrameSource;
using tavlin::analysis::LagMeter;
using tavlin::analysis::LagOptions;
using tavlin::analysis::LagResult;
using tavlin::analysis::PlanarSource;
using tavlin::analysis::Weighting;
using tavlin::testing_material::AddNoise;
using tavlin::testing_material::kRate;
using tavlin::testing_material::ReadMono;
using tavlin::testing_material::Signal;
using tavlin::testing_material::Speech;

// OTHER frame n is x[n - lag] (zero outside x).
Signal Shifted(const Signal& x, int64_t lag) {
  return tavlin::testing_material::Slice(x, -lag, x.size());
}

// The room of these tests: 400 reflections.
Signal Room(const Signal& x, double rt60, uint32_t seed) {
  return tavlin::testing_material::Room(x, rt60, seed, 400);
}

// A source that hands out its frames in uneven pieces, as a file reader at a block edge would.
class PiecesSource : public FrameSource {
 public:
  PiecesSource(const Signal& s, uint32_t seed) : s_(s), rng_(seed) {}
  int64_t Read(float* dest, int64_t frames) override {
    const int64_t piece = std::uniform_int_distribution<int64_t>(1, 5000)(rng_);
    const int64_t n = std::min({frames, piece, static_cast<int64_t>(s_.size()) - at_});
    std::copy_n(s_.data() + at_, n, dest);
    at_ += n;
    return n;
  }

 private:
  const Signal& s_;
  std::mt19937 rng_;
  int64_t at_ = 0;
};

LagResult Measure(const Signal& ref, const Signal& other, int64_t maxLag = kRate,
                  Weighting weighting = Weighting::Phase,
                  tavlin::analysis::LagCurve* curve = nullptr) {
  LagOptions options;
  options.maxLag = maxLag;
  options.sampleRate = kRate;
  options.expectedFrames = static_cast<int64_t>(ref.size());
  options.weighting = weighting;
  LagMeter meter(options, 1);
  PiecesSource a(ref, 1), b(other, 2);
  FrameSource* others[] = {&b};
  const std::vector<int64_t> counts = FeedMeter(meter, a, others);
  EXPECT_EQ(counts[0], static_cast<int64_t>(ref.size()));
  return meter.Finish(0, counts[0], counts[1], curve);
}

// --- known shifts ---------------------------------------------------------------------------

struct Shift {
  const char* name;
  int64_t lag;
  double rt60;   // 0: no room
  double snrDb;  // above 90: no noise
  int polarity;
};

void PrintTo(const Shift& c, std::ostream* os) { *os << c.name; }

class KnownShifts : public testing::TestWithParam<Shift> {};

TEST_P(KnownShifts, FoundToTheSampleWithPolarityAndAReliableVerdict) {
  const Shift& c = GetParam();
  const Signal& ref = Speech();
  Signal other = Shifted(ref, c.lag);
  if (c.rt60 > 0) other = Room(other, c.rt60, 7);
  if (c.snrDb < 90) AddNoise(other, c.snrDb, 11);
  if (c.polarity < 0) {
    for (float& v : other) v = -v;
  }
  const LagResult r = Measure(ref, other);
  EXPECT_EQ(r.lag, c.lag);
  EXPECT_EQ(r.polarity, c.polarity);
  EXPECT_TRUE(r.reliable) << "confidence " << r.confidence << ", peak/noise " << r.peakToNoise;
  EXPECT_FALSE(r.silent);
}

INSTANTIATE_TEST_SUITE_P(Speech, KnownShifts,
                         testing::Values(Shift{"zero", 0, 0, 99, 1}, Shift{"one", 1, 0, 99, 1},
                                         Shift{"minus_one", -1, 0, 99, 1},
                                         Shift{"late_room_noise", 21113, 0.6, 0, 1},
                                         Shift{"early_room_noise", -30007, 0.9, 0, 1},
                                         Shift{"one_in_room_and_noise", 1, 0.4, 3, 1},
                                         Shift{"inverted_room", 4800, 0.5, 10, -1},
                                         Shift{"near_the_range_end", 47000, 0.3, 10, 1}),
                         [](const testing::TestParamInfo<Shift>& p) {
                           return std::string(p.param.name);
                         });

TEST(LagMeter, ShortOtherStartingPartWayIsFound) {
  // OTHER holds 1.2 s of REF from 0.7 s on, heard in a room: the sound at OTHER frame 0 is at REF
  // frame 33600, so OTHER is 33600 samples early.
  const Signal& ref = Speech();
  Signal other(ref.begin() + 33600, ref.begin() + 33600 + 57600);
  other = Room(other, 0.4, 3);
  AddNoise(other, 6, 5);
  const LagResult r = Measure(ref, other);
  EXPECT_EQ(r.lag, -33600);
  EXPECT_TRUE(r.reliable);
}

// --- what must come out unreliable ----------------------------------------------------------

TEST(LagMeter, PeriodicUnrelatedAndSilentMaterialIsUnreliable) {
  const Signal& speech = Speech();
  const size_t n = speech.size();
  auto [hum, note] = tavlin::testing_material::MakePeriodic(n, 220, 10);
  std::mt19937 rng(9);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  Signal noiseA(n), noiseB(n);
  for (size_t i = 0; i < n; ++i) noiseA[i] = gauss(rng), noiseB[i] = gauss(rng);
  const Signal other = ReadMono("/usr/share/sounds/alsa/Side_Left.wav");
  const Signal silence(n, 0.0f);

  struct Case {
    const char* name;
    Signal ref, other;
  };
  Signal humOther = Shifted(hum, 2400), noteOther = Shifted(note, 900);
  AddNoise(humOther, 30, 1);
  AddNoise(noteOther, 30, 2);
  const Case cases[] = {
      {"hum", hum, humOther},
      {"sustained note", note, noteOther},
      {"independent noise", noiseA, noiseB},
      {"different words", speech, Signal(other.begin(), other.end())},
      {"silent OTHER", speech, silence},
      {"silent REF", silence, speech},
  };
  for (const Case& c : cases) {
    for (Weighting w : {Weighting::Phase, Weighting::Plain}) {
      const LagResult r = Measure(c.ref, c.other, kRate, w);
      EXPECT_FALSE(r.reliable) << c.name << (w == Weighting::Plain ? " (plain)" : "") << ": lag "
                               << r.lag << ", confidence " << r.confidence << ", peak/noise "
                               << r.peakToNoise;
    }
  }
  EXPECT_TRUE(Measure(speech, silence).silent);

  // An offset just beyond the range searched: whatever is found inside it is not trusted.
  for (Weighting w : {Weighting::Phase, Weighting::Plain}) {
    const LagResult beyond = Measure(speech, Shifted(speech, 2410), 2400, w);
    EXPECT_FALSE(beyond.reliable) << "lag " << beyond.lag << ", confidence " << beyond.confidence
                                  << ", peak/noise " << beyond.peakToNoise << ", coherence "
                                  << beyond.coherence;
  }
}

// --- the windows ----------------------------------------------------------------------------

// The curve over several windows equals the direct sum over n of ref[n] × other[n + lag], scaled
// by the square root of the overlap: nothing lost or counted twice where windows meet, no
// wrap-around, the ends of both recordings honoured.
TEST(LagMeter, PlainCurveEqualsTheDirectCorrelation) {
  std::mt19937 rng(4);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  Signal ref(10007), other(8111);
  for (float& v : ref) v = gauss(rng);
  for (float& v : other) v = gauss(rng);
  constexpr int64_t kLag = 300;
  tavlin::analysis::LagCurve curve;
  Measure(ref, other, kLag, Weighting::Plain, &curve);
  ASSERT_EQ(curve.values.size(), size_t{2 * kLag + 1});
  ASSERT_EQ(curve.firstLag, -kLag);
  std::vector<double> direct;
  for (int64_t j = -kLag; j <= kLag; ++j) {
    double sum = 0;
    int64_t overlap = 0;
    for (int64_t i = 0; i < int64_t(ref.size()); ++i) {
      if (i + j < 0 || i + j >= int64_t(other.size())) continue;
      sum += double(ref[size_t(i)]) * other[size_t(i + j)];
      ++overlap;
    }
    direct.push_back(sum / std::sqrt(double(overlap)));
  }
  // Equal up to one scale factor.
  double dot = 0, norm = 0;
  for (size_t i = 0; i < direct.size(); ++i)
    dot += direct[i] * curve.values[i], norm += direct[i] * direct[i];
  const double scale = dot / norm;
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_NEAR(curve.values[i], scale * direct[i],
                1e-4 * std::fabs(scale) * std::sqrt(norm / double(direct.size())))
        << "lag " << int64_t(i) - kLag;
  }
}

// Several OTHERs at once, read separately or as the channels of one source, give what each gives
// alone.
TEST(LagMeter, SeveralOthersMeasureAsEachAlone) {
  const Signal& ref = Speech();
  const std::vector<Signal> others{Shifted(ref, 700), Room(Shifted(ref, -1234), 0.3, 8),
                                   Shifted(ref, 0)};
  LagOptions options;
  options.maxLag = 2400;
  options.sampleRate = kRate;
  LagMeter together(options, 3);
  PiecesSource r(ref, 3), a(others[0], 4), b(others[1], 5), c(others[2], 6);
  FrameSource* list[] = {&a, &b, &c};
  const auto counts = FeedMeter(together, r, list);

  class Channels : public PlanarSource {
   public:
    explicit Channels(std::vector<const Signal*> s) : s_(std::move(s)) {}
    int64_t Read(std::span<float* const> dest, int64_t frames) override {
      const int64_t n = std::min<int64_t>({frames, 3333, int64_t(s_[0]->size()) - at_});
      for (size_t k = 0; k < s_.size(); ++k) std::copy_n(s_[k]->data() + at_, n, dest[k]);
      at_ += n;
      return n;
    }

   private:
    std::vector<const Signal*> s_;
    int64_t at_ = 0;
  } planar({&ref, &others[0], &others[1], &others[2]});
  LagMeter fromOne(options, 3);
  const int64_t frames = FeedMeterPlanar(fromOne, planar);
  EXPECT_EQ(frames, int64_t(ref.size()));

  // The same in worker threads: windows taken in turn, merged at the end (small windows, so that
  // every worker has one or more).
  LagOptions threaded = options;
  threaded.threads = 3;
  LagMeter inThreads(threaded, 3);
  ASSERT_GT(int64_t(ref.size()) / inThreads.Hop(), threaded.threads);
  PiecesSource r2(ref, 7), a2(others[0], 8), b2(others[1], 9), c2(others[2], 10);
  FrameSource* list2[] = {&a2, &b2, &c2};
  const auto counts2 = FeedMeter(inThreads, r2, list2);
  EXPECT_EQ(counts2, counts);

  const int64_t expected[] = {700, -1234, 0};
  for (int k = 0; k < 3; ++k) {
    const LagResult alone = Measure(ref, others[size_t(k)], 2400);
    const LagResult results[] = {together.Finish(k, counts[0], counts[size_t(k) + 1]),
                                 fromOne.Finish(k, frames, frames),
                                 inThreads.Finish(k, counts2[0], counts2[size_t(k) + 1])};
    EXPECT_EQ(alone.lag, expected[k]);
    for (const LagResult& result : results) {
      EXPECT_EQ(result.lag, expected[k]);
      EXPECT_NEAR(result.confidence, alone.confidence, 1e-6);
      EXPECT_NEAR(result.peakToNoise, alone.peakToNoise, 1e-6 * alone.peakToNoise);
    }
  }
}

// A reading error in the read-ahead reaches the caller.
TEST(LagMeter, AReadErrorReachesTheCaller) {
  class Failing : public FrameSource {
   public:
    int64_t Read(float* dest, int64_t frames) override {
      if (calls_++ > 2) throw std::runtime_error("disk gone");
      std::fill_n(dest, frames, 0.5f);
      return frames;
    }

   private:
    int calls_ = 0;
  } failing;
  const Signal& ref = Speech();
  PiecesSource r(ref, 1);
  LagOptions options;
  options.maxLag = 100;
  LagMeter meter(options, 1);
  FrameSource* others[] = {&failing};
  EXPECT_THROW(FeedMeter(meter, r, others), std::runtime_error);
}

}  // namespace
