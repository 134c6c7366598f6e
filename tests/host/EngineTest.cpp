// The engine: channels through the built module's effects, in memory. Each layout of samples
// (shared or per channel, as stored or of a sample type) delayed byte for byte through the
// three-thread stream; the check that catches an effect that did not delay; the delay lines'
// memory refused before they are made; the buffers within their budget.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ChannelDelays.h"
#include "EffectTable.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "Stream.h"
#include "tavlin/dsp/ElementWidth.h"

using namespace tavlin::host;

namespace {

Module& TavlinModule() {
  static Module module(TAVLIN_MODULE_PATH);
  return module;
}

// Effects of the built module; those made with a tag in `silentTags` (bit N: tag N) write only
// zeros, as a delay line that lost its samples would.
int32_t WriteSilence(QVEffect*, SampleBlock** inputs, SampleBlock** outputs, uint8_t*) {
  const SampleBlock& in = *inputs[0];
  const int32_t width = tavlin::dsp::BlockWidth(static_cast<uint32_t>(in.formatFlags));
  if (in.count > 0) std::memset(outputs[0]->data, 0, size_t(in.count) * size_t(width));
  return 1;
}

ChannelDelays::Factory Effects(uint64_t silentTags = 0) {
  return [silentTags](const HostSettings& s, uintptr_t tag) {
    auto effect = std::make_unique<Effect>(TavlinModule(), s, tag);
    if (tag < 64 && ((silentTags >> tag) & 1) != 0) {
      static EffectTable silent = *effect->Raw()->table;
      silent.Process = WriteSilence;
      effect->Raw()->table = &silent;
    }
    return effect;
  };
}

std::vector<ChannelSetting> Delays(const std::vector<int64_t>& samples) {
  std::vector<ChannelSetting> settings;
  for (int64_t d : samples) {
    settings.push_back({{}, DelayAmount{double(d), DelayAmount::Unit::Samples, "samples"}});
  }
  return settings;
}

struct Layout {
  const char* name;
  SampleType type;  // the file's sample type
  int stored;       // bytes a sample as stored, 0: frames of `type`
  std::vector<int64_t> delays;
  bool shared;  // one effect for all channels
};

void PrintTo(const Layout& l, std::ostream* out) { *out << l.name; }

int SampleBytes(const Layout& l) { return l.stored > 0 ? l.stored : ElementBytes(l.type); }

HostSettings SettingsOf(SampleType type) {
  HostSettings s;
  s.sampleType = type;
  return s;
}

// Runs `in` (whole frames of `frameBytes`) through RunStream from memory into memory, reads of
// at most a chunk, and the tail of `tail` frames.
std::vector<uint8_t> RunAll(ChannelDelays& lanes, const std::vector<uint8_t>& in, int frameBytes,
                            int64_t tail) {
  std::vector<uint8_t> out;
  size_t at = 0;
  StreamSteps steps;
  steps.read = [&](void* into, int64_t frames) {
    const size_t n = std::min(in.size() - at, size_t(frames) * size_t(frameBytes));
    std::memcpy(into, in.data() + at, n);
    at += n;
    return int64_t(n / size_t(frameBytes));
  };
  steps.write = [&](const void* from, int64_t frames) {
    const auto* p = static_cast<const uint8_t*>(from);
    out.insert(out.end(), p, p + frames * frameBytes);
  };
  RunStream(lanes, steps, tail, {}, SampleType::Int16);
  return out;
}

std::vector<uint8_t> Noise(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(random());
  return v;
}

// Each channel's samples `delays[c]` frames later, silence before; as long as the input and
// the longest delay.
std::vector<uint8_t> Delayed(const std::vector<uint8_t>& in, int channels, int sampleBytes,
                             const std::vector<int64_t>& delays) {
  const size_t frame = size_t(channels) * size_t(sampleBytes);
  const size_t frames = in.size() / frame;
  const int64_t longest = *std::max_element(delays.begin(), delays.end());
  std::vector<uint8_t> out((frames + size_t(longest)) * frame, 0);
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const size_t from = f * frame + size_t(c) * size_t(sampleBytes);
      const size_t to = (f + size_t(delays[size_t(c)])) * frame + size_t(c) * size_t(sampleBytes);
      std::memcpy(&out[to], &in[from], size_t(sampleBytes));
    }
  }
  return out;
}

class Layouts : public testing::TestWithParam<Layout> {};

TEST_P(Layouts, EveryChannelComesOutDelayedByteForByteOverSeveralPieces) {
  const Layout& l = GetParam();
  const int channels = static_cast<int>(l.delays.size());
  ChannelDelays lanes(Effects(), SettingsOf(l.type), channels, Delays(l.delays),
                      LatencyPreset::None, false, l.stored);
  EXPECT_EQ(lanes.Shared(), l.shared);
  EXPECT_EQ(lanes.Raw(), l.stored > 0);
  lanes.SizeBuffers(100, kStreamInputs, kStreamOutputs);
  // Buffers placed as a file with a 44-byte header and one of 58 would have them.
  lanes.SkewBuffers(44, 58);
  const int sampleBytes = SampleBytes(l);
  const int frameBytes = channels * sampleBytes;
  // Two and a half pieces.
  const auto frames = size_t(lanes.ChunkFrames() * 5 / 2);
  const std::vector<uint8_t> in = Noise(frames * size_t(frameBytes), 7);
  const int64_t longest = *std::max_element(l.delays.begin(), l.delays.end());
  const std::vector<uint8_t> out = RunAll(lanes, in, frameBytes, longest);
  const std::vector<uint8_t> expected = Delayed(in, channels, sampleBytes, l.delays);
  ASSERT_EQ(out.size(), expected.size());
  const auto differs = std::mismatch(out.begin(), out.end(), expected.begin());
  EXPECT_TRUE(differs.first == out.end())
      << "first difference at byte " << (differs.first - out.begin()) << " (frame "
      << (differs.first - out.begin()) / frameBytes << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Layouts,
    testing::Values(
        Layout{"FloatSharedAsOneElement", SampleType::Float32, 0, {5, 5}, true},
        Layout{"Stored24BitSharedAsThreeElements", SampleType::Int32, 3, {7, 7}, true},
        Layout{"Stored24BitPerChannel", SampleType::Int32, 3, {7, 3}, false},
        Layout{"Stored24BitMono", SampleType::Int32, 3, {9}, false},
        Layout{"Stored24BitFiveChannels", SampleType::Int32, 3, {1, 0, 4, 2, 9}, false},
        Layout{"Stored8BitPerChannel", SampleType::Int16, 1, {1, 2, 3}, false},
        Layout{"Stored16BitPerChannel", SampleType::Int16, 2, {2, 5, 0}, false},
        Layout{"Stored32BitSharedOverThreeChannels", SampleType::Int32, 4, {6, 6, 6}, true},
        Layout{"DoublePerChannel", SampleType::Float64, 0, {3, 8}, false},
        Layout{"Int16FourChannelsPerChannel", SampleType::Int16, 0, {1, 2, 3, 4}, false}),
    [](const testing::TestParamInfo<Layout>& p) { return p.param.name; });

// A read or a write that fails, on its own thread, ends the run with its error, also after
// pieces went through; nothing is read or written after it.
TEST(Stream, AFailingReadOrWriteEndsTheRunWithItsError) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    ChannelDelays lanes(Effects(), SettingsOf(SampleType::Int16), 2, Delays({3, 3}),
                        LatencyPreset::None, false);
    lanes.SizeBuffers(64, kStreamInputs, kStreamOutputs);
    int reads = 0, writes = 0;
    StreamSteps steps;
    steps.read = [&](void* into, int64_t frames) {
      if (reading && reads == 3) throw HostError("cannot read IN");
      ++reads;
      std::memset(into, 1, size_t(frames) * 4);
      return frames;
    };
    steps.write = [&](const void*, int64_t) {
      if (!reading && writes == 3) throw HostError("cannot write OUT");
      ++writes;
    };
    try {
      // An endless input: only the error ends it.
      RunStream(lanes, steps, 0, {}, SampleType::Int16);
      ADD_FAILURE() << "no error";
    } catch (const HostError& e) {
      EXPECT_STREQ(e.what(), reading ? "cannot read IN" : "cannot write OUT");
    }
    EXPECT_EQ(reading ? reads : writes, 3);
  }
}

// --- the check that every channel was delayed -----------------------------------------------

struct SilentCase {
  const char* name;
  Layout layout;
  uint64_t silentTags;
  const char* message;
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class Silent : public testing::TestWithParam<SilentCase> {};

TEST_P(Silent, AnEffectThatGivesOnlySilenceIsCaught) {
  const SilentCase& c = GetParam();
  const Layout& l = c.layout;
  const int channels = static_cast<int>(l.delays.size());
  ChannelDelays lanes(Effects(c.silentTags), SettingsOf(l.type), channels, Delays(l.delays),
                      LatencyPreset::None, false, l.stored);
  lanes.SizeBuffers(4096, kStreamInputs, kStreamOutputs);
  const int frameBytes = channels * SampleBytes(l);
  const std::vector<uint8_t> in = Noise(size_t(frameBytes) * 1000, 3);
  try {
    RunAll(lanes, in, frameBytes, 20);
    ADD_FAILURE() << "no channel reported";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Effects, Silent,
    testing::Values(
        SilentCase{"Shared",
                   {"", SampleType::Float32, 0, {5, 5}, true},
                   1,
                   "channel 1 was not delayed by 5 samples: its first sound came out changed"},
        SilentCase{"SecondOfTwoStored24Bit",
                   {"", SampleType::Int32, 3, {7, 3}, false},
                   2,
                   "channel 2 was not delayed by 3 samples: its first sound came out changed"},
        SilentCase{"Mono16Bit",
                   {"", SampleType::Int16, 0, {12}, false},
                   1,
                   "channel 1 was not delayed by 12 samples: its first sound came out changed"}),
    [](const testing::TestParamInfo<SilentCase>& p) { return p.param.name; });

TEST(Check, SilenceIsNotFaultedWhileTheFirstSoundIsStillInTheDelayLine) {
  // A channel whose sound has not had time to come out says nothing, whatever came out.
  ChannelDelays lanes(Effects(1), SettingsOf(SampleType::Int16), 1, Delays({500}),
                      LatencyPreset::None, false);
  lanes.SizeBuffers(4096, kStreamInputs, kStreamOutputs);
  const std::vector<uint8_t> in = Noise(2 * 400, 5);
  EXPECT_NO_THROW(RunAll(lanes, in, 2, 0));
}

// --- the plan, before any effect is made --------------------------------------------------

// The lanes for each kind of frame: shared where the settings are alike and the frame divides
// into elements of 8, 4 or 2 bytes (stored bytes first, the sample type's next), else one per
// channel, a sample of 1 or 3 bytes as that many single bytes.
TEST(Plan, LanesAreSharedWhereFramesDivideIntoElements) {
  using L = LaneLayout;
  const L none{};
  struct {
    int channels, typeBytes, stored;
    bool same;
    L shared;  // none: no shared lane
    L separate;
  } cases[] = {
      {2, 2, 0, true, L{true, false, 2, 4, 1}, L{false, false, 2, 2, 1}},
      {1, 2, 0, true, none, L{false, false, 2, 2, 1}},  // one channel of the sample type
      {1, 4, 3, true, none, L{false, true, 3, 1, 3}},   // 3 bytes: no element, one channel
      {2, 4, 3, true, L{true, true, 3, 2, 3}, L{false, true, 3, 1, 3}},
      {3, 4, 3, true, L{true, false, 4, 4, 3}, L{false, true, 3, 1, 3}},  // 9 bytes: by type
      {6, 8, 8, true, L{true, true, 8, 8, 6}, L{false, true, 8, 8, 1}},
      {3, 2, 1, true, L{true, false, 2, 2, 3}, L{false, true, 1, 1, 1}},  // 3 bytes, then 6
      {2, 2, 2, false, none, L{false, true, 2, 2, 1}},                    // settings differ
      {4, 4, 0, false, none, L{false, false, 4, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " x " << c.typeBytes << ", stored " << c.stored
                                    << (c.same ? ", alike" : ", differing"));
    const LanePlan plan = PlanLanes(c.channels, c.typeBytes, c.stored, c.same);
    EXPECT_EQ(plan.shared.has_value(), c.shared.shared);
    if (plan.shared && c.shared.shared) {
      EXPECT_TRUE(*plan.shared == c.shared);
    }
    EXPECT_TRUE(plan.separate == c.separate);
  }
}

// Amounts and polarities one for all or one each; channels after a list get 0 and keep their
// polarity; a longer list than the channels is refused naming the file; a loaded state's bypass
// is the channel's.
TEST(Plan, ChannelsTakeOneValueForAllOrOneEach) {
  const DelayAmount ms{2, DelayAmount::Unit::Msec, "2ms"}, cm{5, DelayAmount::Unit::Cm, "5cm"};
  ChannelPlan one = PlanChannels(3, {ms}, {true}, false, "in.wav");
  ASSERT_EQ(one.settings.size(), 3u);
  for (const ChannelSetting& s : one.settings) EXPECT_EQ(s.amount->text, "2ms");
  EXPECT_EQ(one.flip, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(one.bypassed, (std::vector<bool>{false, false, false}));

  ChannelPlan each = PlanChannels(3, {ms, cm}, {false, true}, true, "in.wav");
  EXPECT_EQ(each.settings[1].amount->text, "5cm");
  EXPECT_EQ(each.settings[2].amount->value, 0.0);
  EXPECT_EQ(each.settings[2].amount->unit, DelayAmount::Unit::Samples);
  EXPECT_EQ(each.flip, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(each.bypassed, (std::vector<bool>{true, true, true}));

  ChannelPlan none = PlanChannels(2, {}, {}, false, "in.wav");
  EXPECT_FALSE(none.settings[0].amount.has_value());
  AddStates(none, {{{1, 2}, false}, {{3}, true}});
  EXPECT_EQ(none.settings[1].state, (std::vector<uint8_t>{3}));
  EXPECT_EQ(none.bypassed, (std::vector<bool>{false, true}));

  for (const auto& [amounts, invert, text] :
       {std::tuple{std::vector<DelayAmount>{ms, ms, ms}, std::vector<bool>{},
                   "--delay gives 3 amounts, but in.wav has 2 channel(s)"},
        std::tuple{std::vector<DelayAmount>{}, std::vector<bool>{true, true, true},
                   "polarity given for 3 channels, but in.wav has 2 channel(s)"}}) {
    try {
      PlanChannels(2, amounts, invert, false, "in.wav");
      ADD_FAILURE() << "no error: " << text;
    } catch (const HostError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// --- memory ---------------------------------------------------------------------------------

// Delay lines of one effect for both channels would pass 1 GiB, the most the module makes: an
// effect per channel then holds half each.
TEST(Memory, FramesWhoseSharedDelayLineWouldPassOneGibibyteGetAnEffectPerChannel) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "1 GiB of delay lines in a 32-bit address space";
  struct {
    SampleType type;
    int stored;
    int64_t delay;
  } cases[] = {{SampleType::Int16, 0, (int64_t{1} << 28) + 1},
               {SampleType::Int32, 3, (int64_t{1} << 30) / 6 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ChannelDelays lanes(Effects(), SettingsOf(c.type), 2, Delays({c.delay, c.delay}),
                        LatencyPreset::None, false, c.stored);
    EXPECT_FALSE(lanes.Shared());
    EXPECT_EQ(lanes.Delay(1), c.delay);
    lanes.SizeBuffers(4096, kStreamInputs, kStreamOutputs);
    // An effect without its delay line would copy the noise straight out.
    const int frameBytes = 2 * (c.stored > 0 ? c.stored : ElementBytes(c.type));
    const std::vector<uint8_t> out =
        RunAll(lanes, Noise(size_t(frameBytes) * 5000, 9), frameBytes, 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  }
}

// Under an address-space limit (ulimit -v) the delay lines are refused before they are made,
// also when they fit the limit but not what the process has left under it.
TEST(Memory, ALimitOnTheProcessIsRefusedBeforeTheDelayLinesAreMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit here allows";
#else
  TavlinModule();
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const uint64_t used = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
  ASSERT_GT(used, 0u);
  const uint64_t mib = uint64_t{1} << 20;
  struct {
    uint64_t limit;
    int64_t delay;  // 16-bit stereo, one effect: 4 bytes a frame
  } cases[] = {{used + 200 * mib, int64_t(400 * mib / 4)},
               {used + 300 * mib, int64_t(280 * mib / 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit - used);
    const pid_t child = fork();
    if (child == 0) {
      const rlimit limit{c.limit, c.limit};
      setrlimit(RLIMIT_AS, &limit);
      try {
        ChannelDelays lanes(Effects(), SettingsOf(SampleType::Int16), 2, Delays({c.delay, c.delay}),
                            LatencyPreset::None, false);
      } catch (const HostError& e) {
        _exit(std::strstr(e.what(), "of memory the process's limits leave it") != nullptr ? 0 : 2);
      } catch (...) {
        _exit(3);
      }
      _exit(1);  // made
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: another message, 3: not a HostError";
  }
#endif
}

TEST(Memory, TheBuffersStayWithinTheirBudgetForAnyChannelCountAndBlock) {
  struct {
    SampleType type;
    int stored;
    int channels;
    bool perChannel;
  } cases[] = {{SampleType::Float32, 0, 2, false},   {SampleType::Float32, 0, 2, true},
               {SampleType::Int32, 3, 6, true},      {SampleType::Float64, 0, 1024, false},
               {SampleType::Float64, 0, 1024, true}, {SampleType::Int32, 3, 1023, true}};
  for (const auto& c : cases) {
    std::vector<int64_t> delays(size_t(c.channels), 3);
    if (c.perChannel) delays[0] = 4;
    for (const int32_t block : {1, 4096, 1 << 20}) {
      SCOPED_TRACE(std::to_string(c.channels) + " channels, block " + std::to_string(block) +
                   (c.perChannel ? ", per channel" : ", shared"));
      ChannelDelays lanes(Effects(), SettingsOf(c.type), c.channels, Delays(delays),
                          LatencyPreset::None, false, c.stored);
      const std::string note = lanes.SizeBuffers(block, kStreamInputs, kStreamOutputs);
      EXPECT_LE(lanes.BufferBytes(), ChannelDelays::BufferBudget());
      EXPECT_GE(lanes.ChunkFrames(), 1);
      EXPECT_LE(lanes.Block(), block);
      EXPECT_EQ(!note.empty(), lanes.Block() < block) << note;
    }
  }
}

}  // namespace
