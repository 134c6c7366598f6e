// align --apply from results known in advance: the lining up alone, apart from how well the
// search measures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Align.h"
#include "Edits.h"
#include "Lineup.h"
#include "ProgramText.h"
#include "Resampler.h"

namespace {

namespace fs = std::filesystem;
using tavlin::host::AlignedInput;
using tavlin::host::AlignOptions;
using tavlin::testing_lineup::Floats;
using tavlin::testing_lineup::LocalLag;
using tavlin::testing_lineup::Shell;
using tavlin::testing_support::Quote;

class AlignApply : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavlin-apply-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  // --apply of REF and one OTHER with `other` as its result; the notes written.
  std::string Apply(const std::string& ref, const std::string& otherFile, AlignedInput other,
                    const std::string& into, std::vector<std::string> flags = {}) const {
    AlignOptions options;
    options.inputs = {ref, otherFile};
    options.applyDir = into;
    options.modulePath = TAVLIN_MODULE_FILE;
    for (const std::string& f : flags) {
      if (f == "--no-resample") options.noResample = true;
      if (f == "--keep-length") options.keepLength = true;
      if (f == "--no-edit") options.noEdit = true;
      if (f.starts_with("--rate=")) options.rate = std::stoi(f.substr(7));
    }
    other.file = otherFile;
    other.offset.reliable = true;
    std::ostringstream log;
    tavlin::host::ApplyMeasured(options, {other}, log);
    return log.str();
  }

  fs::path dir;
};

// --- the two stages -------------------------------------------------------------------------

// A 1 kHz sine resampled from anywhere, at drift and rate ratios: output frame n is the input at
// start + n * ratio to libsoxr's precision, fractions included; silence before the input's first
// frame and after its last; every input frame read.
TEST(Resampler, OutputFrameNIsTheInputAtStartPlusNTimesTheRatio) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr int64_t kFrames = 96000;
  const auto sine = [](double at) {
    return at < 0 || at > kFrames - 1 ? 0.0 : std::sin(2 * kPi * 1000 * at / 48000);
  };
  struct Case {
    double ratio, start;
    int64_t frames;  // -1: to the input's end
  } cases[] = {
      {1 + 60e-6, -72004.32, -1},   {1 - 60e-6, 5.7, -1},       {44100.0 / 48000, 0.0, -1},
      {48000.0 / 44100, -3.25, -1}, {1 + 1e-5, 1000.5, 200000},
  };
  for (const Case& c : cases) {
    int64_t at = 0;
    tavlin::host::Resampler r(1, c.ratio, c.start, c.frames, [&](float* into, int64_t n) {
      const int64_t got = std::min(n, kFrames - at);
      for (int64_t i = 0; i < got; ++i) into[i] = float(sine(double(at + i)));
      at += got;
      return got;
    });
    std::vector<float> out;
    std::vector<float> block(777);
    for (int64_t got; (got = r.Read(block.data(), 777)) > 0;)
      out.insert(out.end(), block.begin(), block.begin() + got);
    const int64_t expected =
        c.frames >= 0 ? c.frames : tavlin::host::Resampler::OutputFrames(kFrames, c.ratio, c.start);
    // To its length when given; else as far as the resampler's own end, within a frame.
    EXPECT_NEAR(double(out.size()), double(expected), c.frames >= 0 ? 0.0 : 1.0)
        << c.ratio << " " << c.start;
    EXPECT_EQ(r.InputFrames(), kFrames);
    double worst = 0;
    for (size_t n = 0; n < out.size(); ++n) {
      const double x = c.start + double(n) * c.ratio;
      const bool edge = std::fabs(x) < 200 || std::fabs(x - kFrames) < 200;  // the sine's ends ring
      if (!edge) worst = std::max(worst, std::fabs(double(out[n]) - sine(x)));
    }
    EXPECT_LT(worst, 1e-3) << c.ratio << " " << c.start;
  }
}

// Edits over a ramp (each frame its own index), read in odd blocks: silence where inserted,
// frames missing where cut, the rest in order, at each edit's place.
TEST(EditedSource, InsertsSilenceAndCutsFramesAtTheirPlaces) {
  using tavlin::host::Edit;
  struct Case {
    std::vector<Edit> edits;
    int64_t block;
  } cases[] = {
      {{{100, 50}}, 7},
      {{{100, -30}}, 64},
      {{{0, 5}, {10, -3}, {10, 4}, {500, -20000}}, 1000},
      {{{300, -100}, {950, 30}, {990, -50}}, 333},
  };
  constexpr int64_t kFrames = 1000;
  for (const Case& c : cases) {
    int64_t at = 0;
    tavlin::host::EditedSource s(1, c.edits, [&](float* into, int64_t n) {
      const int64_t got = std::min(n, kFrames - at);
      for (int64_t i = 0; i < got; ++i) into[i] = float(at + i + 1);  // 0 is silence
      at += got;
      return got;
    });
    std::vector<float> out, block(size_t(c.block));
    for (int64_t got; (got = s.Read(block.data(), c.block)) > 0;)
      out.insert(out.end(), block.begin(), block.begin() + got);
    std::vector<float> expected;
    int64_t frame = 0;
    for (const Edit& e : c.edits) {
      for (; frame < std::min(e.at, kFrames); ++frame) expected.push_back(float(frame + 1));
      if (frame < e.at) break;
      if (e.frames > 0) expected.insert(expected.end(), size_t(e.frames), 0.0f);
      if (e.frames < 0) frame = std::min(kFrames, frame - e.frames);
    }
    for (; frame < kFrames; ++frame) expected.push_back(float(frame + 1));
    EXPECT_EQ(out, expected) << c.edits.size() << " edits, blocks of " << c.block;
    EXPECT_EQ(int64_t(out.size()), tavlin::host::EditedSource::EditedFrames(kFrames, c.edits));
    EXPECT_EQ(s.InputFrames(), kFrames);
  }
}

// --- --apply --------------------------------------------------------------------------------

// The lag of OTHER at REF frame r is lag0 + r * ppm * 1e-6; `lag` the whole lag at the middle.
AlignedInput Drifting(double lag0, double ppm, int64_t middle) {
  AlignedInput in;
  in.offset.lagAtStart = lag0;
  in.offset.driftPpm = ppm;
  in.offset.lag = std::llround(lag0 + double(middle) * ppm * 1e-6);
  return in;
}

// B started 1.5 s after A with a clock 60 ppm fast (sox: B is A from 1.5 s, played 0.99994 times
// as fast): a sound at A's frame r is at B's frame (r - 72000) / 0.99994. Lined up with that
// answer, the outputs meet within a sample at 10%, 50% and 90% of the overlap; delayed only,
// they are 100 samples apart at 90%.
TEST_F(AlignApply, DriftIsResampledOntoTheReferencesClockWithItsFraction) {
  const std::string a = Path("a.wav"), b = Path("b.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 90 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -R " + Quote(a) + " " + Quote(b) + " trim 1.5 speed 0.99994 rate -v 48000"),
            0);
  constexpr double kSpeed = 0.99994;
  const AlignedInput truth = Drifting(-72000 / kSpeed, (1 / kSpeed - 1) * 1e6, 2124000);
  const std::string notes = Apply(a, b, truth, Path("out"));
  EXPECT_NE(notes.find("b.wav: resampled by -60.00 ppm onto REF's clock, 0.3 sample placed"),
            std::string::npos)
      << notes;
  const std::vector<float> outA = Floats(Path("out/a.wav")), outB = Floats(Path("out/b.wav"));
  // REF is not delayed (B is the earlier); the overlap is REF's frames 72000 on.
  const double overlap = double(outA.size()) - 72000 - 48000;
  for (const double share : {0.1, 0.5, 0.9}) {
    const size_t at = size_t(72000 + share * overlap);
    EXPECT_LE(std::fabs(LocalLag(outA, outB, at, 48000)), 0.25) << share;
  }
  // --no-resample: the delay alone, bit for bit (REF as it is, B delayed by the whole lag).
  const std::string plain = Apply(a, b, truth, Path("plain"), {"--no-resample"});
  EXPECT_NE(plain.find("the ends are off by up to"), std::string::npos) << plain;
  const std::vector<float> inA = Floats(a), inB = Floats(b);
  const std::vector<float> plainA = Floats(Path("plain/a.wav")),
                           plainB = Floats(Path("plain/b.wav"));
  EXPECT_EQ(plainA, inA);
  const size_t delay = size_t(-truth.offset.lag);
  ASSERT_EQ(plainB.size(), inB.size() + delay);
  EXPECT_TRUE(std::equal(inB.begin(), inB.end(), plainB.begin() + std::ptrdiff_t(delay)));
}

// B at 44.1 kHz is A from 0.25 s on: 12000 of REF's samples earlier, no drift. Written at REF's
// rate, or at --rate's (REF resampled too), the two line up along the whole overlap.
TEST_F(AlignApply, AnOtherAtAnotherRateIsBroughtToTheOutputsRate) {
  const std::string a = Path("a.wav"), b = Path("b.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 12 pinknoise vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -R " + Quote(a) + " -r 44100 " + Quote(b) + " trim 0.25 rate -v 44100"), 0);
  const AlignedInput truth = Drifting(-12000, 0.0, 0);
  for (const int rate : {48000, 44100, 96000}) {
    const std::string out = Path("out" + std::to_string(rate));
    const std::string notes =
        Apply(a, b, truth, out,
              rate == 48000 ? std::vector<std::string>{}
                            : std::vector<std::string>{"--rate=" + std::to_string(rate)});
    // At 44.1 kHz B keeps its samples (a delay of 12000 of REF's samples is 11025 of its own),
    // and REF is the one resampled.
    const std::string expected =
        rate == 44100 ? "b.wav: delayed by 11025 samples"
                      : "b.wav: resampled from 44100 Hz to " + std::to_string(rate) + " Hz";
    EXPECT_NE(notes.find(expected), std::string::npos) << notes;
    EXPECT_EQ(notes.find("a.wav: resampled") != std::string::npos, rate != 48000) << notes;
    int rateA = 0, rateB = 0;
    const std::vector<float> outA = Floats(out + "/a.wav", &rateA),
                             outB = Floats(out + "/b.wav", &rateB);
    EXPECT_EQ(rateA, rate);
    EXPECT_EQ(rateB, rate);
    for (const double at : {1.0, 6.0, 11.0}) {
      EXPECT_LE(std::fabs(LocalLag(outA, outB, size_t(at * rate), rate)), 0.25)
          << rate << " " << at;
    }
  }
}

// A recorder that dropped 0.2 s at 10 s, and one that holds 0.1 s of other sound there: lined
// up from their two segments, silence fills the first one's gap and the second one's extra is
// cut, each at its place, so that both line up with REF before and after it. --no-edit refuses.
TEST_F(AlignApply, ADropoutIsFilledAndAnInsertionCutAtTheChangePoint) {
  const std::string a = Path("a.wav");
  ASSERT_EQ(Shell("sox -R -n -r 48000 -b 16 " + Quote(a) + " synth 30 pinknoise vol 0.5"), 0);
  const std::string q = Quote(a), d = Quote(dir.string());
  ASSERT_EQ(Shell("cd " + d + " && sox " + q + " p1.wav trim 0 10 && sox " + q +
                  " p2.wav trim 10.2 && sox p1.wav p2.wav dropped.wav && sox " + q +
                  " p3.wav trim 10 && sox -n -r 48000 -b 16 x.wav synth 0.1 sine 440 && "
                  "sox p1.wav x.wav p3.wav extra.wav"),
            0);
  struct Case {
    const char* file;
    int64_t jump;  // the lag after 10 s, in samples
    const char* says;
  } cases[] = {
      {"dropped.wav", -9600, "9600 samples (200.0 ms) of silence inserted at its frame 480000"},
      {"extra.wav", 4800, "4800 samples (100.0 ms) cut at its frame 480000"},
  };
  for (const Case& c : cases) {
    AlignedInput answer;
    answer.offset.segments = {
        {0, 480000, 0.0, 0.0},
        {480000 + std::max<int64_t>(0, -c.jump), 1440000, double(c.jump), 0.0}};
    const std::string out = Path(std::string("out-") + c.file);
    const std::string notes = Apply(a, Path(c.file), answer, out);
    EXPECT_NE(notes.find(c.says), std::string::npos) << notes;
    const std::vector<float> outA = Floats(out + "/a.wav"), outB = Floats(out + "/" + c.file);
    for (const double at : {2.0, 9.0, 11.0, 20.0, 28.0}) {
      if (c.jump < 0 && at == 11.0) continue;  // REF's 10 to 10.2 s is silence in B
      EXPECT_LE(std::fabs(LocalLag(outA, outB, size_t(at * 48000), 48000)), 0.25)
          << c.file << " at " << at << " s";
    }
    if (c.jump < 0) {  // what B dropped is silence in its output
      EXPECT_TRUE(std::all_of(outB.begin() + 480000, outB.begin() + 489600,
                              [](float v) { return v == 0.0f; }));
    }
    EXPECT_THROW(Apply(a, Path(c.file), answer, out + "-no", {"--no-edit"}),
                 tavlin::host::HostError);
    EXPECT_FALSE(fs::exists(out + "-no"));
  }
}

}  // namespace
