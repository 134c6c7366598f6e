// The ring step against a plain model of a delay line: the stream delayed by D elements, and
// the ring holding the last D elements, oldest first from writeIndex. Every buffer has guard
// bytes on both sides, so a copy that runs past a block or the ring shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "StreamModel.h"
#include "tavlin/dsp/DelayRing.h"

namespace {

using tavlin::dsp::StepRing;
using tavlin::test::BlockLengths;
using tavlin::test::DelayModel;
using tavlin::test::Guarded;

std::vector<unsigned char> Rotated(const unsigned char* ring, int32_t length, int32_t width,
                                   int32_t writeIndex) {
  std::vector<unsigned char> all(ring + size_t(writeIndex) * width, ring + size_t(length) * width);
  all.insert(all.end(), ring, ring + size_t(writeIndex) * width);
  return all;
}

// Where the output lies relative to the input.
enum class Layout { Separate, SameBlock, OutputAfterInput, OutputBeforeInput };

void RunStream(Layout layout, int32_t width, int32_t length, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "width " << width << ", delay " << length << ", seed " << seed
                                  << ", layout " << int(layout));
  Guarded ring(size_t(length) * width);
  int32_t writeIndex = 0;
  DelayModel model(length, width);
  for (int32_t n : BlockLengths(length, seed)) {
    SCOPED_TRACE(testing::Message() << "block of " << n);
    const auto input = model.NextInput(n);
    const auto expected = model.Feed(input);
    const size_t bytes = input.size();
    // Partial overlap: the two blocks lie this many bytes apart (not a whole element for W > 1).
    const size_t shift = std::max<size_t>(1, bytes / 2 + 1);
    std::vector<unsigned char> output;
    switch (layout) {
      case Layout::Separate: {
        Guarded in(bytes), out(bytes, 0x5C);
        std::copy(input.begin(), input.end(), in.data());
        StepRing(ring.data(), length, width, writeIndex, in.data(), out.data(), n);
        ASSERT_TRUE(in.Intact() && out.Intact());
        ASSERT_TRUE(std::equal(input.begin(), input.end(), in.data())) << "input changed";
        output.assign(out.data(), out.data() + bytes);
        break;
      }
      case Layout::SameBlock: {
        Guarded block(bytes);
        std::copy(input.begin(), input.end(), block.data());
        StepRing(ring.data(), length, width, writeIndex, block.data(), block.data(), n);
        ASSERT_TRUE(block.Intact());
        output.assign(block.data(), block.data() + bytes);
        break;
      }
      case Layout::OutputAfterInput:
      case Layout::OutputBeforeInput: {
        Guarded both(bytes + shift);
        const bool after = layout == Layout::OutputAfterInput;
        unsigned char* in = both.data() + (after ? 0 : shift);
        unsigned char* out = both.data() + (after ? shift : 0);
        std::copy(input.begin(), input.end(), in);
        StepRing(ring.data(), length, width, writeIndex, in, out, n);
        ASSERT_TRUE(both.Intact());
        output.assign(out, out + bytes);
        break;
      }
    }
    ASSERT_TRUE(ring.Intact());
    ASSERT_EQ(output, expected);
    ASSERT_GE(writeIndex, 0);
    ASSERT_LT(writeIndex, length);
    ASSERT_EQ(Rotated(ring.data(), length, width, writeIndex), model.Held());
  }
}

void RunAllStreams(Layout layout) {
  for (int32_t width : {1, 2, 4, 8}) {
    // 700 elements: in place, rings and blocks of several kilobytes take the long rotations.
    for (int32_t length : {1, 2, 3, 7, 16, 61, 700}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        RunStream(layout, width, length, seed);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(DelayRing, SeparateBlocksGiveTheStreamDelayed) { RunAllStreams(Layout::Separate); }
TEST(DelayRing, InPlaceBlocksGiveTheStreamDelayed) { RunAllStreams(Layout::SameBlock); }
TEST(DelayRing, PartlyOverlappingBlocksGiveTheStreamDelayed) {
  RunAllStreams(Layout::OutputAfterInput);
  RunAllStreams(Layout::OutputBeforeInput);
}

// The three cases of the step, with the ring position each leaves behind.
TEST(DelayRing, RingPositionFollowsEachCase) {
  struct Case {
    int32_t length;
    std::vector<int32_t> blocks;
    std::vector<int32_t> positions;  // writeIndex after each block
  };
  const Case cases[] = {
      {4, {3, 3, 3, 3}, {3, 2, 1, 0}},  // fits, wraps, wraps, wraps to 0
      {4, {3, 6}, {3, 0}},              // a block longer than the delay resets to 0
      {4, {4, 4}, {0, 0}},              // exactly D at 0 stays at 0
      {4, {1, 4}, {1, 0}},              // exactly D at w > 0 ends at 0
      {4, {2, 2}, {2, 0}},              // w + n == D wraps to 0
      {5, {2, 0, 1}, {2, 2, 3}},        // an empty block moves nothing
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> ring(size_t(c.length) * 8);
    int32_t writeIndex = 0;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      std::vector<unsigned char> in(size_t(c.blocks[i]) * 8 + 1, 1), out(in.size());
      StepRing(ring.data(), c.length, 8, writeIndex, in.data(), out.data(), c.blocks[i]);
      EXPECT_EQ(writeIndex, c.positions[i]) << "delay " << c.length << ", block " << i;
    }
  }
}

TEST(DelayRing, NegativeOrEmptyBlockTouchesNothing) {
  Guarded ring(4 * 4, 0x11), in(16, 0x22), out(16, 0x33);
  for (int32_t count : {0, -1, -2147483647 - 1}) {
    int32_t writeIndex = 2;
    StepRing(ring.data(), 4, 4, writeIndex, in.data(), out.data(), count);
    EXPECT_EQ(writeIndex, 2);
    EXPECT_TRUE(std::all_of(out.data(), out.data() + 16, [](uint8_t b) { return b == 0x33; }));
    EXPECT_TRUE(std::all_of(ring.data(), ring.data() + 16, [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(ring.Intact() && out.Intact());
  }
}

TEST(DelayRing, CopyBlockMovesOverlappingRangesLikeMemmove) {
  for (int shift : {-5, -1, 0, 1, 5, 40}) {
    SCOPED_TRACE(shift);
    Guarded actual(64), expected(64);
    for (int i = 0; i < 64; ++i) actual.data()[i] = expected.data()[i] = uint8_t(i + 1);
    const int from = shift < 0 ? 10 : 0;
    const int to = from + shift;
    tavlin::dsp::CopyBlock(actual.data() + from, actual.data() + to, 20);
    std::memmove(expected.data() + to, expected.data() + from, 20);
    EXPECT_EQ(0, std::memcmp(actual.data(), expected.data(), 64));
    EXPECT_TRUE(actual.Intact());
  }
  Guarded out(8, 0x77);
  tavlin::dsp::CopyBlock(nullptr, out.data(), 0);
  EXPECT_TRUE(std::all_of(out.data(), out.data() + 8, [](uint8_t b) { return b == 0x77; }));
}

TEST(DelayRing, RingSizeIsComputedInSixtyFourBits) {
  using tavlin::dsp::kMaxRingBytes;
  using tavlin::dsp::RingBytes;
  EXPECT_EQ(kMaxRingBytes, uint64_t{1073741824});
  EXPECT_EQ(RingBytes(441, 8), uint64_t{3528});
  EXPECT_EQ(RingBytes(int64_t{1} << 27, 8), kMaxRingBytes);  // 1 GiB exactly is allowed
  EXPECT_GT(RingBytes(int64_t{1} << 28, 8), kMaxRingBytes);  // 2 GiB
  // Products that a 32-bit size_t would wrap to 0 and to 4.
  EXPECT_EQ(RingBytes(int64_t{1} << 29, 8), uint64_t{1} << 32);
  EXPECT_EQ(RingBytes(1073741825, 4), uint64_t{4294967300});
  EXPECT_EQ(RingBytes(2147483647, 8), uint64_t{17179869176});
  EXPECT_EQ(RingBytes(0, 8), 0u);
  EXPECT_EQ(RingBytes(-1, 8), 0u);
  EXPECT_EQ(RingBytes(5, 0), 0u);
}

}  // namespace
