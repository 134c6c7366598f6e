// GetInfoEffect and LoadEffect as a host calls them, and the object LoadEffect makes, read as
// raw bytes at the offsets of the binary interface.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "LoadedModule.h"

namespace {

using namespace tavlin::test;

// Gives a buffer in which every byte is the marker `b`, so a byte that the module leaves alone can
// be told from one it wrote, a written zero included.
template <size_t N>
std::array<uint8_t, N> Filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

// The name field must come back as six letters and six zeros with the four bytes after it still
// 0xEE. Of the seven info words only 0, 1 and 4 become 1; the others keep their 9.
TEST(GetInfoEffect, WritesNameInterfaceNumberAndThreeInfoWords) {
  auto name = Filled<16>(0xEE);  // 12-byte field and four bytes past it
  int32_t interfaceNumber = 0;
  int32_t info[7] = {9, 9, 9, 9, 9, 9, 9};
  // The second round starts from what the first one left in the buffers and must give the same
  // answer.
  for (int call = 0; call < 2; ++call) {
    Module::Get().getInfo(reinterpret_cast<char*>(name.data()), &interfaceNumber, info);
    const std::array<uint8_t, 16> expectedName = {'T', 'a', 'v', 'l', 'i',  'n',  0,    0,
                                                  0,   0,   0,   0,   0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(name, expectedName);
    EXPECT_EQ(interfaceNumber, 75);
    const int32_t expectedInfo[7] = {1, 1, 9, 9, 1, 9, 9};
    EXPECT_EQ(0, std::memcmp(info, expectedInfo, sizeof info));
  }
}

TEST(GetInfoEffect, NullArgumentsAreSkipped) {
  auto name = Filled<12>(0xEE);
  int32_t interfaceNumber = 0;
  Module::Get().getInfo(reinterpret_cast<char*>(name.data()), &interfaceNumber, nullptr);
  EXPECT_EQ(0, std::memcmp(name.data(), "Tavlin\0\0\0\0\0", 12));
  EXPECT_EQ(interfaceNumber, 75);

  int32_t info[5] = {9, 9, 9, 9, 9};
  interfaceNumber = 0;
  Module::Get().getInfo(nullptr, &interfaceNumber, info);
  EXPECT_EQ(interfaceNumber, 75);
  // Three words of 1 add up to 3; left untouched they would give 27.
  EXPECT_EQ(info[0] + info[1] + info[4], 3);

  // Marked afresh, because the name written by the first call would otherwise satisfy the
  // comparison below.
  name.fill(0xEE);
  Module::Get().getInfo(reinterpret_cast<char*>(name.data()), nullptr, nullptr);
  EXPECT_EQ(0, std::memcmp(name.data(), "Tavlin\0\0\0\0\0", 12));
  Module::Get().getInfo(nullptr, nullptr, nullptr);
}

TEST(LoadEffect, ConstructionAsksTheSampleRateOnceThroughTheNewObject) {
  RecordingHost host;
  host.sampleRate = 48000;
  QVEffect* e = Module::Get().load(&RecordingHost::Callback, host.Context(), 0x51);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(SameRequests(host.log, {{Op::OpGetSampleRate, 1, 1}}));
  // The request made during construction already carries the pointer that load returns afterwards.
  EXPECT_EQ(host.log[0].effect, e);
  // Flags 0 ends the effect but leaves its memory to the caller, hence the free after it. The
  // order matters, since Destroy is reached through the object's own table.
  e->table->Destroy(e, 0);
  std::free(e);
  EXPECT_EQ(host.log.size(), 1u) << "Destroy asked the host";
}

// A second callback, so that two effects can be told apart by the function they call.
int secondCallbackCalls = 0;
// Counts the call and then forwards it, so the request still lands in the log of the effect's
// host.
int32_t SecondCallback(QVEffect* e, int32_t opcode, int32_t index, intptr_t data) {
  ++secondCallbackCalls;
  return RecordingHost::Callback(e, opcode, index, data);
}

TEST(LoadEffect, TwoEffectsUseTheirOwnCallbacks) {
  RecordingHost first, second;
  // The counter outlives a single test run, so it is set back before the counts below are
  // compared.
  secondCallbackCalls = 0;
  QVEffect* a = Module::Get().load(&RecordingHost::Callback, first.Context(), 1);
  QVEffect* b = Module::Get().load(&SecondCallback, second.Context(), 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Only the construction of `b` came this way; that of `a` went straight to the recording
  // callback.
  EXPECT_EQ(secondCallbackCalls, 1);
  ASSERT_TRUE(SameRequests(first.log, {{Op::OpGetSampleRate, 1, 1}}));
  ASSERT_TRUE(SameRequests(second.log, {{Op::OpGetSampleRate, 1, 1}}));
  EXPECT_EQ(first.log[0].effect, a);
  EXPECT_EQ(second.log[0].effect, b);
  EXPECT_EQ(a->hostCallback, &RecordingHost::Callback);
  EXPECT_EQ(b->hostCallback, &SecondCallback);

  // Each keeps asking through its own callback.
  first.Clear();
  // Clearing the logs does not touch the counter, so the one request below takes it from 1 to 2.
  second.Clear();
  PinFormat format{};
  b->table->GetPinFormat(b, 0, 0, &format);
  EXPECT_TRUE(first.log.empty());
  EXPECT_EQ(second.log.size(), 1u);
  EXPECT_EQ(secondCallbackCalls, 2);
  for (QVEffect* e : {a, b}) {
    e->table->Destroy(e, 0);
    std::free(e);
  }
}

// Reads a T at a byte offset from the start of the object. Copying the bytes avoids the alignment
// and aliasing rules that a dereferenced cast would have to meet; the caller must keep offset plus
// size inside the object.
template <class T>
T At(const QVEffect* e, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(e) + offset, sizeof v);
  return v;
}

TEST(LoadEffect, FieldsLieAtTheirOffsets) {
  RecordingHost host;
  const uintptr_t context = host.Context();
  const uintptr_t tag = uintptr_t(0x12345678);
  QVEffect* e = Module::Get().load(&RecordingHost::Callback, context, tag);
  ASSERT_NE(e, nullptr);
#if INTPTR_MAX == INT32_MAX
  constexpr size_t kCallback = 4, kBypass = 20, kContext = 24, kWord1 = 28, kWord2 = 32, kTag = 36,
                   kWord3 = 40;
#else
  // With 8-byte pointers the bypass byte at 28 is followed by three bytes of padding, so that the
  // context starts at 32. The two 4-byte words at 40 and 44 then put the tag at 48 without a gap.
  constexpr size_t kCallback = 8, kBypass = 28, kContext = 32, kWord1 = 40, kWord2 = 44, kTag = 48,
                   kWord3 = 56;
#endif
  const auto* table = At<void* const*>(e, 0);
  ASSERT_NE(table, nullptr);
  for (int slot = 0; slot < 26; ++slot) EXPECT_NE(table[slot], nullptr) << "slot " << slot;
  EXPECT_EQ(At<HostCallback>(e, kCallback), &RecordingHost::Callback);
  EXPECT_EQ(At<uint8_t>(e, kBypass), 0);
  EXPECT_EQ(At<uintptr_t>(e, kContext), context);
  EXPECT_EQ(At<int32_t>(e, kWord1), 0);
  EXPECT_EQ(At<int32_t>(e, kWord2), 0);
  EXPECT_EQ(At<uintptr_t>(e, kTag), tag);
  EXPECT_EQ(At<int32_t>(e, kWord3), 2);
  e->table->Destroy(e, 0);
  std::free(e);
}

TEST(LoadEffect, NewEffectStartsWithOneSampleInSamplesAndKeepsAnyRate) {
  for (int32_t rate : {44100, 0, -48000}) {
    SCOPED_TRACE(rate);
    Effect fx(rate);
    EXPECT_EQ(fx.Unit(), kSamples);
    EXPECT_EQ(Bits(fx.Value()), Bits(1.0));
    EXPECT_EQ(fx.Bypass(), 0);
    EXPECT_EQ(fx.Preset(), 0);
    // The rate is kept as the host answered it: it is what the msec value is shown with.
    fx.SetUnit(kMsec);
    // The order of operations matters because the comparison is exact: 1000.0 / rate can round
    // differently. At 44100 one sample is about 0.0227 msec, at -48000 about -0.0208, and rate 0
    // must give 0 instead of a division by zero.
    const double shown = rate == 0 ? 0.0 : (1.0 / rate) * 1000.0;
    EXPECT_EQ(Bits(fx.Value()), Bits(shown));
    // No ring before Activate: a block goes straight through.
    const uint64_t in[3] = {11, 22, 33};
    // A ring of one element would give 0, 11, 22 here instead of the input.
    uint64_t out[3] = {};
    EXPECT_EQ(ProcessBlock(fx.e, 0x02, in, out, 3), 1);
    EXPECT_EQ(0, std::memcmp(in, out, sizeof in));
  }
}

TEST(LoadEffect, WithoutACallbackMakesNoEffect) {
  // Context and tag are nonzero, so the missing callback alone decides the result.
  EXPECT_EQ(Module::Get().load(nullptr, 0x1234, 0x5678), nullptr);
}

TEST(LoadEffect, ExceptionOfTheCallbackDuringConstructionReachesTheCaller) {
  RecordingHost host;
  host.throwOn = int32_t(Op::OpGetSampleRate);
  // The exception leaves load before the assignment takes place, so this null stays and there is
  // no object for the test to destroy.
  QVEffect* e = nullptr;
  EXPECT_THROW(e = Module::Get().load(&RecordingHost::Callback, host.Context(), 0), HostFailure);
  EXPECT_EQ(e, nullptr);
  // The request that threw is logged too, and nothing may be asked after it.
  EXPECT_EQ(host.log.size(), 1u);
  // That the memory was released is shown by the allocation tests and, in the sanitizer
  // build, by the leak check at exit.
}

}  // namespace
