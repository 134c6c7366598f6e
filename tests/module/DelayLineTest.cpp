// Activate, Process and Deactivate through the table: the stream delayed by the current length
// for each element width, bypass, runFlag, the early returns, the rebuild and release of the
// ring, and hosts that pass what they should not.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "LoadedModule.h"
#include "SampleBlock.h"
#include "StreamModel.h"

namespace {

using namespace tavlin::test;

// An active effect with a ring of `length` elements for the pin type `pinFlags`.
struct ActiveEffect {
  Effect fx;
  ActiveEffect(int32_t pinFlags, double length) {
    fx.host.SetPinFlags(pinFlags);
    fx.host.active = 1;
    fx.SetLength(length);
    fx.T().Activate(fx.e);
    fx.host.Clear();
  }
};

// Runs `input` (whole elements of `width` bytes) through Process into a guarded output that
// starts as `fill`, and returns the output bytes; the guards and the result are checked.
std::vector<unsigned char> Pass(Effect& fx, int32_t flags, int32_t width,
                                const std::vector<unsigned char>& input, bool inPlace = false,
                                uint8_t* runFlag = nullptr, uint8_t fill = 0x5C) {
  const int32_t count = int32_t(input.size() / size_t(width));
  Guarded in(input.size()), out(input.size(), fill);
  std::copy(input.begin(), input.end(), in.data());
  unsigned char* target = inPlace ? in.data() : out.data();
  EXPECT_EQ(ProcessBlock(fx.e, flags, in.data(), target, count, runFlag), 1);
  EXPECT_TRUE(in.Intact() && out.Intact()) << "Process wrote outside the blocks";
  if (!inPlace) {
    EXPECT_TRUE(std::equal(input.begin(), input.end(), in.data())) << "the input was changed";
  }
  return inPlace ? in.Bytes() : out.Bytes();
}

std::vector<unsigned char> Elements(std::initializer_list<uint64_t> values) {
  std::vector<unsigned char> bytes(values.size() * 8);
  size_t at = 0;
  for (uint64_t v : values) {
    std::memcpy(bytes.data() + at, &v, 8);
    at += 8;
  }
  return bytes;
}

TEST(DelayLine, DefaultLengthDelaysByOneElement) {
  Effect fx;
  fx.host.SetPinFlags(0x02);
  fx.T().Activate(fx.e);
  EXPECT_TRUE(SameRequests(fx.host.Take(), {PinType()}));
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({101, 102, 103})), Elements({0, 101, 102}));
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({104})), Elements({103}));
  EXPECT_TRUE(fx.host.log.empty()) << "Process asked the host";
}

struct StreamCase {
  const char* what;
  int32_t pinFlags;
  int32_t width;
  std::vector<int32_t> blockFlags;  // used in turn, block by block
};

// Random block lengths around the delay, separate and in-place blocks, bypass switched on and
// off and runFlag varied in the middle of the stream, all compared with the model.
TEST(DelayLine, StreamsOfMixedBlocksMatchTheModel) {
  const StreamCase cases[] = {
      {"1-byte", 0x11, 1, {0x11}},
      {"2-byte", 0x09, 2, {0x09, 0x19}},
      {"4-byte", 0x05, 4, {0x05, 0x21}},
      {"8-byte pass", 0x02, 8, {0x02}},
      {"general pass, 8 bytes", 0x41, 8, {0x41, 0x61}},
      {"both passes in turn", 0x02, 8, {0x02, 0x41}},
      {"both pass bits step once", 0x02, 8, {0x03}},
  };
  for (const auto& c : cases) {
    for (int32_t length : {1, 3, 64, 441}) {
      SCOPED_TRACE(testing::Message() << c.what << ", delay " << length);
      ActiveEffect line(c.pinFlags, length);
      Effect& fx = line.fx;
      DelayModel model(length, c.width);
      std::mt19937 random(uint32_t(length) * 7u + uint32_t(c.width));
      bool bypassed = false;
      size_t turn = 0;
      for (int32_t n : BlockLengths(length, uint32_t(length) + 11u, 60)) {
        const int32_t flags = c.blockFlags[turn++ % c.blockFlags.size()];
        const auto input = model.NextInput(n);
        const uint32_t dice = uint32_t(random() % 10);
        if (dice == 0) {
          bypassed = !bypassed;
          fx.SetBypass(bypassed ? 1 : 0);
        }
        uint8_t runFlags[] = {0x01, 0xFF, 0x00, 0xFE};
        uint8_t* runFlag = dice < 5 ? nullptr : &runFlags[dice % 4];
        const bool runs = runFlag == nullptr || (*runFlag & 1) != 0;
        const bool inPlace = random() % 2 == 0;
        const auto output = Pass(fx, flags, c.width, input, inPlace, runFlag);
        if (!runs) {
          // Bit 0 clear: nothing written, the ring stands still.
          EXPECT_EQ(output, inPlace ? input : std::vector<unsigned char>(input.size(), 0x5C));
        } else if (bypassed) {
          EXPECT_EQ(output, input) << "bypass copies the block and leaves the ring alone";
        } else {
          ASSERT_EQ(output, model.Feed(input)) << "block of " << n << ", flags " << flags;
        }
      }
      EXPECT_TRUE(fx.host.log.empty()) << "Process asked the host";
    }
  }
}

// Every early return leaves the output, the ring and its position as they were: the stream
// afterwards goes on as though the call had not been made.
TEST(DelayLine, EarlyReturnsWriteNothingAndKeepTheRing) {
  struct Case {
    const char* what;
    int32_t flags;
    bool nullInput;
    bool nullOutput;
    int32_t count;
    uint8_t runFlag;  // bit 0 clear: not run
  };
  const Case cases[] = {
      {"null input data", 0x02, true, false, 3, 1},
      {"null output data", 0x02, false, true, 3, 1},
      {"flags 0x00", 0x00, false, false, 3, 1},
      {"flags 0x80", 0x80, false, false, 3, 1},
      {"general pass of width 0", 0x01, false, false, 3, 1},
      {"general pass of width 0 with bit 7", 0x81, false, false, 3, 1},
      {"a width bit without a pass bit", 0x04, false, false, 3, 1},
      {"runFlag clear", 0x02, false, false, 3, 0},
      {"runFlag with only other bits", 0x02, false, false, 3, 0xFE},
      {"negative count", 0x02, false, false, -3, 1},
      {"most negative count", 0x02, false, false, -2147483647 - 1, 1},
  };
  for (const auto& c : cases) {
    for (int bypass : {0, 1}) {
      for (double length : {3.0, 0.0}) {  // with a ring, and without one
        SCOPED_TRACE(testing::Message()
                     << c.what << ", bypass " << bypass << ", length " << length);
        ActiveEffect line(0x02, length);
        Effect& fx = line.fx;
        DelayModel model(int32_t(length), 8);
        EXPECT_EQ(Pass(fx, 0x02, 8, Elements({1, 2})), model.Feed(Elements({1, 2})));
        fx.SetBypass(uint8_t(bypass));
        Guarded in(64, 0x11), out(64, 0x22);
        uint8_t runFlag = c.runFlag;
        EXPECT_EQ(ProcessBlock(fx.e, c.flags, c.nullInput ? nullptr : in.data(),
                               c.nullOutput ? nullptr : out.data(), c.count, &runFlag),
                  1);
        EXPECT_EQ(out.Bytes(), std::vector<unsigned char>(64, 0x22));
        EXPECT_TRUE(in.Intact() && out.Intact());
        fx.SetBypass(0);
        EXPECT_EQ(Pass(fx, 0x02, 8, Elements({3, 4, 5})), model.Feed(Elements({3, 4, 5})));
      }
    }
  }
}

TEST(DelayLine, NullListsOrFirstEntriesAreNothingToProcess) {
  ActiveEffect line(0x02, 2);
  QVEffect* e = line.fx.e;
  Guarded in(16, 0x11), out(16, 0x22);
  SampleBlock input{in.data(), 0x02, 0, 2}, output{out.data(), 0x02, 0, 2};
  SampleBlock* inputs[1] = {&input};
  SampleBlock* outputs[1] = {&output};
  SampleBlock* none[1] = {nullptr};
  EXPECT_EQ(e->table->Process(e, nullptr, outputs, nullptr), 1);
  EXPECT_EQ(e->table->Process(e, inputs, nullptr, nullptr), 1);
  EXPECT_EQ(e->table->Process(e, none, outputs, nullptr), 1);
  EXPECT_EQ(e->table->Process(e, inputs, none, nullptr), 1);
  EXPECT_EQ(e->table->Process(e, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(out.Bytes(), std::vector<unsigned char>(16, 0x22));
}

// Without a ring (length 0) the block is copied byte for byte: count × W bytes, W chosen by the
// flags in the order bit 1, 2, 3, 6, 5, 4; bit 7 and above are not examined.
TEST(DelayLine, StraightCopyMovesTheWidthTheFlagsGive) {
  const struct {
    int32_t flags;
    size_t width;  // 0: nothing written
  } cases[] = {
      {0x02, 8},  {0x03, 8}, {0x06, 8}, {0x05, 4},  {0x09, 2}, {0x11, 1}, {0x21, 4},
      {0x41, 8},  {0x19, 2}, {0x61, 8}, {0x0D, 4},  {0x31, 4}, {0x51, 8}, {0x49, 2},
      {0x45, 4},  {0x25, 4}, {0x71, 8}, {0x79, 2},  {0x7D, 4}, {0x7F, 8}, {0x85, 4},
      {0x105, 4}, {0x01, 0}, {0x81, 0}, {0x100, 0}, {0x7C, 0},
  };
  for (double length : {0.0, 5.0}) {
    for (int bypass : {0, 1, 2}) {              // any nonzero byte bypasses
      if (length > 0 && bypass == 0) continue;  // a ring in use does not copy straight
      Effect fx;
      fx.host.active = 1;
      fx.SetLength(length);
      fx.T().Activate(fx.e);
      fx.SetBypass(uint8_t(bypass));
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << std::dec
                                        << ", length " << length << ", bypass " << bypass);
        Guarded in(40), out(40, 0x22);
        for (size_t i = 0; i < 40; ++i) in.data()[i] = uint8_t(i + 1);
        EXPECT_EQ(ProcessBlock(fx.e, c.flags, in.data(), out.data(), 5), 1);
        std::vector<unsigned char> expected(40, 0x22);
        for (size_t i = 0; i < 5 * c.width; ++i) expected[i] = uint8_t(i + 1);
        EXPECT_EQ(out.Bytes(), expected);
        EXPECT_TRUE(out.Intact());
      }
    }
  }
}

TEST(DelayLine, PinTypeWithoutAWidthMakesNoRing) {
  ActiveEffect line(0x01, 4);
  Effect& fx = line.fx;
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({1, 2, 3})), Elements({1, 2, 3}));
  EXPECT_EQ(Pass(fx, 0x01, 8, Elements({1, 2, 3})), std::vector<unsigned char>(24, 0x5C));
}

TEST(DelayLine, EveryRebuildStartsFromZeros) {
  ActiveEffect line(0x02, 2);
  Effect& fx = line.fx;
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({1, 2, 3})), Elements({0, 0, 1}));
  // A second Activate without Deactivate: a fresh ring.
  fx.T().Activate(fx.e);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({4, 5, 6})), Elements({0, 0, 4}));
  // A new length while active: rebuilt at once.
  fx.SetLength(3);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({7, 8, 9, 10})), Elements({0, 0, 0, 7}));
  // Deactivate drops the ring: straight copy, and again on a second Deactivate.
  fx.host.Clear();
  fx.T().Deactivate(fx.e);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({11, 12})), Elements({11, 12}));
  fx.T().Deactivate(fx.e);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({13})), Elements({13}));
  EXPECT_TRUE(fx.host.log.empty()) << "Deactivate asked the host";
  // A new length while inactive waits for Activate.
  fx.host.active = 0;
  fx.SetLength(1);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({14})), Elements({14}));
  fx.T().Activate(fx.e);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({15, 16})), Elements({0, 15}));
  // Bypass on and off: the ring resumes from what it held.
  fx.SetBypass(1);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({17, 18})), Elements({17, 18}));
  fx.SetBypass(0);
  EXPECT_EQ(Pass(fx, 0x02, 8, Elements({19})), Elements({16}));
}

// A host that changes the pin type or the length without letting the ring be rebuilt: Process
// stays inside the ring and the blocks (the sanitizer build checks the ring's bounds).
TEST(DelayLine, RingThatNoLongerFitsIsNeverOverrun) {
  struct Case {
    const char* what;
    int32_t pinFlags;
    double built;   // length when the ring was made
    double now;     // length set afterwards while the host says inactive
    int32_t flags;  // of the blocks
    int32_t width;
  };
  const Case cases[] = {
      {"block wider than the ring", 0x11, 4, 4, 0x02, 8},
      {"general pass wider than the ring", 0x09, 4, 4, 0x41, 8},
      {"length grown", 0x02, 4, 100, 0x02, 8},
      {"length shrunk", 0x02, 100, 4, 0x02, 8},
      {"length dropped to 0", 0x02, 4, 0, 0x02, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActiveEffect line(c.pinFlags, c.built);
    Effect& fx = line.fx;
    fx.host.active = 0;
    fx.SetLength(c.now);
    DelayModel model(0, c.width);
    for (int32_t n : {1, 3, 4, 5, 99, 100, 101, 250}) {
      const auto input = model.NextInput(n);
      // The ring is not stepped: the blocks are copied straight, separate or in place.
      EXPECT_EQ(Pass(fx, c.flags, c.width, input), input);
      EXPECT_EQ(Pass(fx, c.flags, c.width, input, true), input);
    }
  }
}

// A ring of exactly 1 GiB is made; rings beyond it, and products that a 32-bit size would wrap,
// make no ring: straight copy.
TEST(DelayLine, RingsBeyondOneGibibyteAreNotMade) {
  const struct {
    int32_t pinFlags;
    double length;
    bool made;
  } cases[] = {
      {0x02, 134217728.0, true},    // 2^27 × 8 bytes = 1 GiB
      {0x02, 134217729.0, false},   // 8 bytes more
      {0x02, 268435456.0, false},   // 2^28 × 8 bytes = 2 GiB
      {0x02, 536870912.0, false},   // 2^29 × 8 bytes = 2^32
      {0x05, 1073741825.0, false},  // × 4 bytes = 2^32 + 4
      {0x02, 2147483647.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ActiveEffect line(c.pinFlags, c.length);
    Effect& fx = line.fx;
    EXPECT_EQ(fx.Length(), c.length);
    const int32_t width = c.pinFlags == 0x02 ? 8 : 4;
    DelayModel model(0, width);
    const auto input = model.NextInput(7);
    // The ring's first elements are zeros; without a ring the block comes straight through.
    const auto expected = c.made ? std::vector<unsigned char>(input.size(), 0) : input;
    EXPECT_EQ(Pass(fx, c.pinFlags, width, input), expected);
  }
}

}  // namespace
