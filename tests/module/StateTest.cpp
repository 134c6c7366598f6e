// SaveState and LoadState through the host's state stream: the 13 bytes, the requests of a
// restore, round trips into fresh effects, and streams that end early.
#include <gtest/gtest.h>

#include <vector>

#include "LoadedModule.h"

namespace {

using namespace tavlin::test;
using Bytes = std::vector<uint8_t>;

// Builds the 13 bytes of a saved state, 4 + 4 + 4 + 1. The length comes before the unit here,
// although a restore applies the unit first.
Bytes Chunk(int32_t reserved, int32_t length, int32_t unit, uint8_t bypass) {
  return Cat({Le32(reserved), Le32(length), Le32(unit), {bypass}});
}

// The bytes of each OpWriteState, after checking that the log is the four writes alone.
std::vector<Bytes> Saved(Effect& fx) {
  fx.T().SaveState(fx.e);
  const auto log = fx.host.Take();
  EXPECT_TRUE(SameRequests(log, {Write(4), Write(4), Write(4), Write(1)}));
  std::vector<Bytes> writes;
  for (const auto& r : log) writes.push_back(r.payload);
  return writes;
}

TEST(State, SaveWritesLengthUnitAndBypassInFourRequests) {
  const struct {
    const char* what;
    // -1 leaves the effect as created and skips all three setters, so the length and bypass of
    // that row are not used.
    int32_t unit;
    double length;
    uint8_t bypass;
    // The length is written as a sample count, low byte first, whatever the unit: 441 is 0x1B9 and
    // gives B9 01 00 00.
    std::vector<Bytes> writes;
  } cases[] = {
      {"new effect", -1, -1, 0, {Le32(0), Le32(1), Le32(1), {0}}},
      {"441 in msec, bypassed", kMsec, 441, 1, {Le32(0), {0xB9, 0x01, 0, 0}, Le32(0), {1}}},
      {"longest, in cm", kCm, 2147483647, 2, {Le32(0), {0xFF, 0xFF, 0xFF, 0x7F}, Le32(2), {2}}},
      {"none", kSamples, 0, 0, {Le32(0), Le32(0), Le32(1), {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx;
    if (c.unit >= 0) {
      // Set while the effect still counts in samples. After SetUnit(kMsec), 441 would mean
      // milliseconds and a different count would be saved.
      fx.SetLength(c.length);
      fx.SetUnit(c.unit);
      fx.SetBypass(c.bypass);
    }
    EXPECT_EQ(Saved(fx), c.writes);
    EXPECT_EQ(fx.host.stream.size(), 13u);
    // Saving changes nothing: a second save writes the same.
    EXPECT_EQ(Saved(fx), c.writes);
  }
}

// Rate, activity and chunk are set up before the restore; the remaining fields are the requests
// and the state expected after it.
struct LoadCase {
  const char* what;
  int32_t rate;
  int32_t active;
  Bytes chunk;
  std::vector<Expected> requests;
  int32_t unit;
  double length;
  uint8_t bypass;
};

TEST(State, LoadAppliesUnitThenLengthThenBypass) {
  // All four reads come before the first change, so they open the expected log of each row.
  const std::vector<Expected> reads = {Read(4), Read(4), Read(4), Read(1)};
  auto seq = [&](std::vector<Expected> tail) {
    auto all = reads;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The same requests as a quiet SetParameter of the unit: a restore refreshes the display but
  // sends no report.
  const std::vector<Expected> unitChange = {Begin(), End(), Refresh(1), Refresh(2)};
  auto join = [](std::vector<Expected> a, const std::vector<Expected>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Refresh(4) closes each row, even where the unit is refused or the bypass is unchanged. An
  // unknown unit also discards the length, since the count could not be expressed in it. In msec
  // or cm the count passes through the unit and is cut to whole samples again, which can lose one:
  // 3 returns as 2, 480 as 479. A length of -7 ends as 0. PinType is requested only when the
  // length changes while the effect is active.
  const LoadCase cases[] = {
      {"unit and length, active", 44100, 1, Chunk(0, 441, kMsec, 1),
       seq(join(unitChange, {Begin(), IsActive(), PinType(), End(), Refresh(2), Refresh(4)})),
       kMsec, 441, 1},
      {"unit and length, inactive", 44100, 0, Chunk(0, 441, kMsec, 1),
       seq(join(unitChange, {Begin(), IsActive(), End(), Refresh(2), Refresh(4)})), kMsec, 441, 1},
      {"length only", 44100, 0, Chunk(0, 441, kSamples, 0),
       seq({Begin(), IsActive(), End(), Refresh(2), Refresh(4)}), kSamples, 441, 0},
      {"unit only", 44100, 1, Chunk(0, 1, kMsec, 0), seq(join(unitChange, {Refresh(4)})), kMsec, 1,
       0},
      {"nothing but the bypass", 44100, 1, Chunk(0, 1, kSamples, 1), seq({Refresh(4)}), kSamples, 1,
       1},
      {"msec restored at another rate", 48000, 0, Chunk(0, 441, kMsec, 0),
       seq(join(unitChange, {Begin(), IsActive(), End(), Refresh(2), Refresh(4)})), kMsec, 441, 0},
      {"3 samples in msec come back as 2", 44100, 0, Chunk(0, 3, kMsec, 0),
       seq(join(unitChange, {Begin(), IsActive(), End(), Refresh(2), Refresh(4)})), kMsec, 2, 0},
      {"480 samples in cm come back as 479", 44100, 0, Chunk(0, 480, kCm, 0),
       seq(join(unitChange, {Begin(), IsActive(), End(), Refresh(2), Refresh(4)})), kCm, 479, 0},
      {"unit 5 ignores unit and length", 44100, 1, Chunk(0, 441, 5, 1), seq({Refresh(4)}), kSamples,
       1, 1},
      {"negative unit", 44100, 1, Chunk(0, 441, -1, 0), seq({Refresh(4)}), kSamples, 1, 0},
      {"negative length", 44100, 0, Chunk(0, -7, kSamples, 0),
       seq({Begin(), IsActive(), End(), Refresh(2), Refresh(4)}), kSamples, 0, 0},
      {"reserved word 7", 44100, 0, Chunk(7, 441, kSamples, 0),
       seq({Begin(), IsActive(), End(), Refresh(2), Refresh(4)}), kSamples, 441, 0},
      {"bypass byte 2", 44100, 0, Chunk(0, 1, kSamples, 2), seq({Refresh(4)}), kSamples, 1, 2},
      // No rate to express the count with: the length stays, unit and bypass are applied.
      {"rate 0 in msec", 0, 0, Chunk(0, 441, kMsec, 1), seq(join(unitChange, {Refresh(4)})), kMsec,
       1, 1},
      {"negative rate in cm", -44100, 0, Chunk(0, 441, kCm, 0), seq(join(unitChange, {Refresh(4)})),
       kCm, 1, 0},
      {"rate 0 in samples", 0, 0, Chunk(0, 441, kSamples, 0),
       seq({Begin(), IsActive(), End(), Refresh(2), Refresh(4)}), kSamples, 441, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx(c.rate);
    fx.host.active = c.active;
    fx.host.SetStream(c.chunk);
    fx.T().LoadState(fx.e);
    EXPECT_TRUE(SameRequests(fx.host.Take(), c.requests));
    EXPECT_EQ(fx.Unit(), c.unit);
    EXPECT_EQ(fx.Length(), c.length);
    EXPECT_EQ(fx.Bypass(), c.bypass);
    EXPECT_EQ(fx.Preset(), 0);
  }
}

TEST(State, LoadShowsTheStoredCountAtTheCurrentRate) {
  const struct {
    int32_t rate;
    int32_t length;
    // The stored count converted at the current rate: 441 * 1000 / 48000 = 9.1875 msec, where
    // 44100 gives 10.
    double shown;
  } cases[] = {{48000, 441, 9.1875}, {44100, 480, 10.884353741496598}, {44100, 441, 10.0}};
  for (const auto& c : cases) {
    Effect fx(c.rate);
    fx.host.SetStream(Chunk(0, c.length, kMsec, 0));
    fx.T().LoadState(fx.e);
    EXPECT_EQ(fx.Length(), c.length);
    EXPECT_EQ(Bits(fx.Value()), Bits(c.shown)) << c.rate << ", " << c.length;
  }
}

TEST(State, LoadLeavesThePresetInForce) {
  Effect fx;
  fx.host.inputLatency = 256;
  fx.SetPreset(1);
  // Without this check the test could pass with a preset that had not taken hold.
  ASSERT_EQ(fx.Length(), 256.0);
  fx.host.SetStream(Chunk(0, 441, kSamples, 0));
  fx.T().LoadState(fx.e);
  EXPECT_EQ(fx.Length(), 441.0);
  // Differs from setting "Delay Value" by SetParameter, which returns the preset to 0. Here preset
  // 1 stays although the length is no longer its 256.
  EXPECT_EQ(fx.Preset(), 1);
}

// Save, load into a fresh effect, save again: the same bytes.
TEST(State, SaveLoadSaveGivesTheSameBytes) {
  // The counts are ones that survive the conversion; 3 samples in msec would come back as 2 and
  // save differently. Across rates it is the count that is kept, not the time: 480 samples are 10
  // msec at 48000 and about 10.88 at 44100.
  const struct {
    int32_t rateSaved, rateLoaded;
    int32_t unit;
    double length;
    uint8_t bypass;
  } cases[] = {
      {44100, 44100, kSamples, 12345, 0},
      {44100, 44100, kMsec, 441, 1},
      {44100, 44100, kCm, 441, 2},
      {48000, 44100, kMsec, 480, 255},
      {44100, 48000, kSamples, 2147483647, 0},
      {44100, 44100, kSamples, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", length " << c.length);
    Effect first(c.rateSaved);
    // The length goes in before the unit, so that it is taken as samples.
    first.SetLength(c.length);
    first.SetUnit(c.unit);
    first.SetBypass(c.bypass);
    first.T().SaveState(first.e);

    Effect second(c.rateLoaded);
    second.host.SetStream(first.host.stream);
    second.T().LoadState(second.e);
    // Empties the stream before the second save. Otherwise the bytes just loaded would still be
    // there to match.
    second.host.SetStream({});
    second.T().SaveState(second.e);
    EXPECT_EQ(Hex(second.host.stream), Hex(first.host.stream));
  }
}

// A stream that ends early, or a host that reports a failed read: all four reads are made and
// nothing else happens.
TEST(State, ShortReadsLeaveEverythingAsItWas) {
  const Bytes chunk = Chunk(0, 441, kMsec, 1);
  struct Case {
    size_t delivered;               // bytes the stream holds
    std::optional<int32_t> answer;  // what every read answers, when not the bytes delivered
  };
  // 0, 4, 8 and 12 end between two fields, 1 and 6 inside one. In the last three rows all 13 bytes
  // are there but the answer is wrong: 3 is too few for a word and too many for the bypass byte,
  // so a test for a positive answer would not do.
  const Case cases[] = {{0, {}}, {4, {}},  {8, {}}, {12, {}}, {1, {}},
                        {6, {}}, {13, -1}, {13, 0}, {13, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delivered << " bytes, answer "
                                    << (c.answer ? std::to_string(*c.answer) : "delivered"));
    Effect fx;
    fx.host.active = 1;
    fx.host.SetStream(Bytes(chunk.begin(), chunk.begin() + long(c.delivered)));
    fx.host.readAnswer = c.answer;
    fx.T().LoadState(fx.e);
    EXPECT_TRUE(SameRequests(fx.host.Take(), {Read(4), Read(4), Read(4), Read(1)}));
    // With 12 bytes the three words arrive whole and only the bypass is missing, yet the unit must
    // stay. Nothing may therefore be applied until the last read has succeeded.
    EXPECT_EQ(fx.Unit(), kSamples);
    EXPECT_EQ(fx.Length(), 1.0);
    EXPECT_EQ(fx.Bypass(), 0);
  }
}

}  // namespace
