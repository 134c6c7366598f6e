// What the module allocates and releases, seen by a counter of the whole process's heap calls
// (the module's own calls bind to the counting allocator of this executable). Each test counts
// something the module must allocate or release, so that a counter that saw nothing would fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "AllocationCounter.h"
#include "LoadedModule.h"
#include "StreamModel.h"

namespace {

using namespace tavlin::test;

QVEffect* Load(RecordingHost& host) {
  return Module::Get().load(&RecordingHost::Callback, host.Context(), 0);
}

// Loads the module before anything is counted: dlopen allocates.
class Allocation : public testing::Test {
 protected:
  void SetUp() override { Module::Get(); }
};

// The request is exactly length × width bytes: a host that counts what the effect allocates
// sees the ring and nothing else, up to a ring of exactly 1 GiB.
TEST_F(Allocation, ActivateMakesOneRingOfLengthTimesWidth) {
  const struct {
    int32_t pinFlags;
    double length;
    size_t bytes;  // 0: no ring
  } cases[] = {
      {0x02, 441, 441 * 8},   {0x41, 441, 441 * 8},
      {0x61, 441, 441 * 8},   {0x05, 441, 441 * 4},
      {0x19, 441, 441 * 2},   {0x11, 3, 3},
      {0x02, 1, 8},           {0x02, 134217728.0, size_t{1} << 30},  // 2^27 × 8 bytes
      {0x01, 441, 0},         {0x02, 0, 0},
      {0x02, 134217729.0, 0},  // 8 bytes above the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pin flags 0x" << std::hex << c.pinFlags << std::dec
                                    << ", length " << c.length);
    Effect fx;
    fx.host.SetPinFlags(c.pinFlags);
    fx.SetLength(c.length);
    alloc::Start();
    fx.T().Activate(fx.e);
    const auto first = alloc::Stop();
    EXPECT_EQ(first.allocations, c.bytes ? 1u : 0u);
    EXPECT_EQ(first.bytes, c.bytes);
    EXPECT_EQ(first.frees, 0u);
    // A second Activate releases the first ring before making the next.
    alloc::Start();
    fx.T().Activate(fx.e);
    const auto second = alloc::Stop();
    EXPECT_EQ(second.allocations, c.bytes ? 1u : 0u);
    if (c.bytes) {
      EXPECT_TRUE(second.Freed(first.lastAllocated));
    }
    alloc::Start();
    fx.T().Deactivate(fx.e);
    const auto released = alloc::Stop();
    EXPECT_EQ(released.allocations, 0u);
    EXPECT_EQ(released.frees, c.bytes ? 1u : 0u);
    if (c.bytes) {
      EXPECT_TRUE(released.Freed(second.lastAllocated));
    }
  }
}

TEST_F(Allocation, ProcessNeverAllocates) {
  for (int32_t length : {1, 64, 441}) {
    SCOPED_TRACE(length);
    Effect fx;
    fx.host.active = 1;
    fx.SetLength(length);
    alloc::Start();
    fx.T().Activate(fx.e);
    ASSERT_EQ(alloc::Stop().allocations, 1u) << "the counter does not see the module";

    // Every block and buffer is made before counting starts.
    DelayModel model(length, 8);
    std::vector<std::vector<unsigned char>> inputs, outputs;
    for (int32_t n : BlockLengths(length, 5, 60)) {
      inputs.push_back(model.NextInput(n));
      outputs.emplace_back(inputs.back().size() + 8);
    }
    alloc::Start();
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int32_t n = int32_t(inputs[i].size() / 8);
      const int32_t flags = i % 3 == 0 ? 0x41 : 0x02;
      ProcessBlock(fx.e, flags, inputs[i].data(), outputs[i].data(), n);
      ProcessBlock(fx.e, flags, inputs[i].data(), inputs[i].data(), n);  // in place
      if (i % 7 == 3) {
        uint8_t bypass = i % 2 == 0 ? 1 : 0;
        fx.T().SetParameter(fx.e, kByPass, &bypass, 1);
      }
    }
    const auto during = alloc::Stop();
    EXPECT_EQ(during.allocations, 0u);
    EXPECT_EQ(during.frees, 0u);
  }
}

TEST_F(Allocation, DestroyReleasesTheRingAndTheObjectOnlyWithBitZero) {
  for (int32_t flags : {0, 1, 3, -1, 2}) {
    for (bool activated : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << ", activated " << activated);
      RecordingHost host;
      host.active = 1;
      QVEffect* e = Load(host);
      ASSERT_NE(e, nullptr);
      alloc::Start();
      if (activated) e->table->Activate(e);
      const auto made = alloc::Stop();
      alloc::Start();
      e->table->Destroy(e, flags);
      const auto ended = alloc::Stop();
      const bool releasesObject = (flags & 1) != 0;
      EXPECT_EQ(ended.frees, size_t(activated) + size_t(releasesObject));
      EXPECT_EQ(ended.Freed(e), releasesObject);
      if (activated) {
        EXPECT_TRUE(ended.Freed(made.lastAllocated)) << "the ring was kept";
      }
      EXPECT_EQ(ended.allocations, 0u);
      if (!releasesObject) std::free(e);
    }
  }
}

TEST_F(Allocation, ExceptionDuringConstructionReleasesTheObject) {
  RecordingHost host;
  host.throwOn = int32_t(Op::OpGetSampleRate);
  alloc::Counts counts;
  bool thrown = false;
  alloc::Start();
  try {
    Load(host);
  } catch (const HostFailure&) {
    counts = alloc::Stop();  // before the exception object itself is released
    thrown = true;
  }
  if (!thrown) counts = alloc::Stop();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(counts.allocations, 1u);
  EXPECT_EQ(counts.frees, 1u);
  EXPECT_TRUE(counts.Freed(counts.lastAllocated));
}

TEST_F(Allocation, NoMemoryForTheObjectGivesNullWithoutAskingTheHost) {
  if (!alloc::CanFail()) {
    GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail a single call; the release "
                    "and abi32 runs cover this case";
  }
  RecordingHost host;
  alloc::Start();
  alloc::FailNext(1);
  QVEffect* e = Load(host);
  alloc::Stop();
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(host.log.empty());
}

TEST_F(Allocation, NoMemoryForTheRingMeansStraightCopy) {
  if (!alloc::CanFail()) {
    GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail a single call; the release "
                    "and abi32 runs cover this case";
  }
  Effect fx;
  fx.host.active = 1;
  fx.SetLength(4);
  alloc::Start();
  alloc::FailNext(1);
  fx.T().Activate(fx.e);
  alloc::Stop();
  const uint64_t in[3] = {7, 8, 9};
  uint64_t out[3] = {};
  EXPECT_EQ(ProcessBlock(fx.e, 0x02, in, out, 3), 1);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[2], 9u);
  // A later rebuild that succeeds brings the ring back.
  fx.T().Activate(fx.e);
  EXPECT_EQ(ProcessBlock(fx.e, 0x02, in, out, 3), 1);
  EXPECT_EQ(out[0], 0u);
}

}  // namespace
