// The five parameters: the descriptor records the host receives, compared byte for byte with
// strings written out here (offsets of the build's binary interface), and the requests of
// SetParameter, GetParameter and PinTypeChanged.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "LoadedModule.h"

namespace {

using namespace tavlin::test;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPointer = sizeof(void*);
#if INTPTR_MAX == INT32_MAX
// With 4-byte pointers, the extension address at 296 ends the descriptor at 300 bytes, and the
// items address at 12 ends the list at 16. An item holds its cell address at 280 and runs on to
// 288, so its last four bytes are expected to be zero.
constexpr size_t kDescriptorBytes = 300, kEnumListBytes = 16, kItemsOffset = 12, kItemBytes = 288;
constexpr size_t kBypassOffset = 20;
#else
// With 8-byte pointers, the items address moves from 12 to 16, which leaves four zero bytes after
// the count at 8. The address at 296 now ends the descriptor at 304.
constexpr size_t kDescriptorBytes = 304, kEnumListBytes = 24, kItemsOffset = 16, kItemBytes = 296;
constexpr size_t kBypassOffset = 28;
#endif

// Overwrites four bytes in place and does not grow the vector, so the caller must have sized it to
// at least at + 4.
void Put32(Bytes& b, size_t at, int32_t v) {
  const Bytes le = Le32(v);
  std::copy(le.begin(), le.end(), b.begin() + at);
}
// The terminating zero is not copied. It comes from the buffer, which the builders below fill with
// zeros first.
void PutText(Bytes& b, size_t at, const char* text) {
  std::memcpy(b.data() + at, text, std::strlen(text));
}
// Copies the address in the machine's own byte order, 4 or 8 bytes according to the build. The
// vector must already reach that far.
void PutAddress(Bytes& b, size_t at, intptr_t address) {
  std::memcpy(b.data() + at, &address, kPointer);
}

// A descriptor as the host must receive it, the extension address left for the caller.
Bytes Descriptor(const char* name, int32_t kind, int32_t valueSize, int32_t id) {
  // The zero fill is part of the expectation: the rest of the name field, the gaps and an
  // extension address that is not filled in must all arrive as zero. "Pin Type" is compared in
  // that state, so its address has to be 0.
  Bytes d(kDescriptorBytes, 0);
  PutText(d, 0, name);
  d[280] = 1;
  Put32(d, 284, kind);
  // The size follows the type of the value: 60 for the pin record, 1 for the bypass byte, 8 for
  // the double of "Delay Value", 4 for the two enumerations.
  Put32(d, 288, valueSize);
  Put32(d, 292, id);
  return d;
}

Bytes SwitchLabels() {
  // The second word repeats the block's own length, 572, as EnumList does with its 16 or 24. The
  // two labels start 280 bytes apart, at 8 and 288.
  Bytes s(572, 0);
  Put32(s, 0, 4);
  Put32(s, 4, 572);
  PutText(s, 8, "ON");
  PutText(s, 288, "OFF");
  return s;
}

Bytes NumberRange() {
  // The block holds no address, so the same 32 bytes are expected from a 32-bit and a 64-bit
  // build.
  return {0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF,
          0xDF, 0x41, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xDF, 0xC1};
}

// The items address stays zero here. The caller writes it at kItemsOffset once it knows where the
// host found the items.
Bytes EnumList(int32_t count) {
  Bytes l(kEnumListBytes, 0);
  Put32(l, 0, 2);
  Put32(l, 4, int32_t(kEnumListBytes));
  Put32(l, 8, count);
  return l;
}

// The caller adds the address of the value cell at 280. An item points at its value and does not
// contain it.
Bytes EnumItem(const char* name) {
  Bytes item(kItemBytes, 0);
  PutText(item, 0, name);
  return item;
}

// Byte strings compared with the first differing offset named.
::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // If one string is the beginning of the other, the loop stops at the shorter length, and that is
  // the offset reported.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Shows up to eight bytes before the difference and eight from it on: offset 284 gives 276 to
  // 291, offset 3 gives 0 to 10. The test for at < 8 keeps the unsigned subtraction from wrapping,
  // and the clamps keep the iterators inside the shorter string.
  auto around = [&](const Bytes& b) {
    const size_t from = at < 8 ? 0 : at - 8;
    return Hex(Bytes(b.begin() + long(std::min(from, b.size())),
                     b.begin() + long(std::min(at + 8, b.size()))));
  };
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   " << around(actual) << "\n  expected: " << around(expected);
}

// Takes the object's extent from the allocator, so e must be the start of a malloc block. The
// usable size can exceed the size asked for, which makes the upper bound slightly loose.
bool InsideObject(const QVEffect* e, intptr_t address, size_t bytes) {
  const auto begin = reinterpret_cast<intptr_t>(e);
  const auto size = intptr_t(malloc_usable_size(const_cast<QVEffect*>(e)));
  return address >= begin && address + intptr_t(bytes) <= begin + size;
}

TEST(Parameters, RegisterSendsFiveDescriptorsByteForByte) {
  Effect fx;
  for (int round = 0; round < 2; ++round) {  // nothing is remembered: all five again
    SCOPED_TRACE(round);
    // The second round again expects exactly five records, so those of the first must be gone by
    // then.
    fx.host.Clear();
    fx.T().RegisterParameters(fx.e);
    // The log fixes only the number and kind of the requests. What they pointed at is compared
    // below, from the copies in registrations.
    const Expected registration{Op::OpRegisterParameter, 0, 0, AnyData};
    ASSERT_TRUE(SameRequests(fx.host.log, std::vector<Expected>(5, registration)));
    const auto& regs = fx.host.registrations;
    ASSERT_EQ(regs.size(), 5u);

    // 1: "Pin Type", no extension.
    EXPECT_TRUE(SameBytes(regs[0].descriptor, Descriptor("Pin Type", 10, 60, 3)));

    // 2: "ByPass", after a longer name: nothing of "Pin Type" is left.
    Bytes bypass = Descriptor("ByPass", 9, 1, 4);
    // The address cannot be known beforehand, so the received one is copied into the expected
    // record. It has to be tested against 0 first, because a missing address would match the zero
    // fill.
    ASSERT_NE(regs[1].extension, 0);
    PutAddress(bypass, 296, regs[1].extension);
    EXPECT_TRUE(SameBytes(regs[1].descriptor, bypass));
    EXPECT_TRUE(SameBytes(regs[1].extensionBytes, SwitchLabels()));

    // 4: "Delay Value" and its range.
    Bytes value = Descriptor("Delay Value", 7, 8, 2);
    ASSERT_NE(regs[3].extension, 0);
    PutAddress(value, 296, regs[3].extension);
    EXPECT_TRUE(SameBytes(regs[3].descriptor, value));
    EXPECT_TRUE(SameBytes(regs[3].extensionBytes, NumberRange()));

    // 3 and 5: the enumerations, items contiguous, each pointing at a cell inside the effect.
    const struct {
      // Index in order of registration, which is not the id: "Delay Type" comes third, at index 2,
      // but has id 1.
      size_t at;
      const char* name;
      int32_t id;
      std::vector<const char*> items;
      // What the item's cell must hold, which need not be its position: "Custom" is the last of
      // four presets and stands for 0.
      std::vector<int32_t> cells;
    } enums[] = {
        {2, "Delay Type", 1, {"msec", "samples", "cm"}, {0, 1, 2}},
        {4,
         "Delay Preset",
         5,
         {"Use Input+Output Latency", "Use Output Latency", "Use Input Latency", "Custom"},
         {3, 2, 1, 0}},
    };
    for (const auto& en : enums) {
      SCOPED_TRACE(en.name);
      const Registration& reg = regs[en.at];
      Bytes descriptor = Descriptor(en.name, 4, 4, en.id);
      ASSERT_NE(reg.extension, 0);
      PutAddress(descriptor, 296, reg.extension);
      EXPECT_TRUE(SameBytes(reg.descriptor, descriptor));
      Bytes list = EnumList(int32_t(en.items.size()));
      ASSERT_NE(reg.items, 0);
      PutAddress(list, kItemsOffset, reg.items);
      EXPECT_TRUE(SameBytes(reg.extensionBytes, list));
      // Fatal on a mismatch, since the loop below indexes itemBytes by the expected count.
      ASSERT_EQ(reg.itemBytes.size(), en.items.size());
      for (size_t k = 0; k < en.items.size(); ++k) {
        SCOPED_TRACE(en.items[k]);
        const intptr_t cell = reg.cellAddresses[k];
        EXPECT_TRUE(InsideObject(fx.e, cell, 4)) << "the value cell is not in the effect";
        // The cells are read through an int32_t pointer at the end of this test, which needs this
        // alignment.
        EXPECT_EQ(cell % 4, 0);
        Bytes item = EnumItem(en.items[k]);
        PutAddress(item, 280, cell);
        EXPECT_TRUE(SameBytes(reg.itemBytes[k], item));
        EXPECT_EQ(reg.cellValues[k], en.cells[k]);
      }
    }
  }
  // The cells stay valid, unchanged, while the effect lives, whatever is set meanwhile.
  const auto cells = fx.host.registrations[4].cellAddresses;
  // Unit, preset and length all change here, and preset 3 is itself one of the values in the
  // cells. Choosing it must not write to them.
  fx.SetUnit(kCm);
  fx.SetPreset(3);
  fx.SetLength(5);
  const int32_t expected[] = {3, 2, 1, 0};
  // Reads the effect's memory through the recorded addresses, not the host's earlier copy in
  // cellValues, so fx must still be alive.
  for (size_t k = 0; k < 4; ++k)
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(cells[k]), expected[k]);
}

struct SetCase {
  const char* what;
  int32_t id;
  Bytes value;
  // Nonzero drops the Report from the expected requests. The Refresh stays, because the change
  // itself is still announced.
  int32_t quiet;
  std::vector<Expected> requests;
  std::vector<Bytes> reported;  // payload of each OpReportParameter, in order
};

// Requests of SetParameter on a new effect (1 sample, in samples, inactive, preset Custom).
TEST(Parameters, SetParameterRequestsFollowTheChange) {
  const Bytes two = Le32(2), one = Le32(1);
  // A refused unit is answered with the one in force: 3 goes in, and the report carries 1. Bypass
  // is not compared with the old value, so 0 over 0 still gives Begin, End and Refresh(4). Ids
  // outside 1 to 5 cause no request, even when not quiet.
  const SetCase cases[] = {
      {"unit changed", 1, two, 0, {Begin(), End(), Refresh(1), Refresh(2), Report(1)}, {two}},
      {"unit changed, quiet", 1, two, 1, {Begin(), End(), Refresh(1), Refresh(2)}, {}},
      {"unit unchanged", 1, one, 0, {Report(1)}, {one}},
      {"unit unchanged, quiet", 1, one, 1, {}, {}},
      {"unit out of range", 1, Le32(3), 0, {Report(1)}, {one}},
      {"unit negative, quiet", 1, Le32(-1), 1, {}, {}},
      {"bypass", 4, {2}, 0, {Begin(), End(), Refresh(4), Report(4)}, {{2}}},
      {"bypass unchanged", 4, {0}, 0, {Begin(), End(), Refresh(4), Report(4)}, {{0}}},
      {"bypass, quiet", 4, {1}, 1, {Begin(), End(), Refresh(4)}, {}},
      {"preset custom", 5, Le32(0), 0, {Report(5)}, {Le32(0)}},
      {"preset custom, quiet", 5, Le32(0), 1, {}, {}},
      {"unknown id 6", 6, Le32(1), 0, {}, {}},
      {"unknown id 0", 0, Le32(1), 0, {}, {}},
      {"unknown id -1", -1, Le32(1), 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx;
    Bytes value = c.value;
    // Pads each value to 64 bytes, so that a read wider than the value stays inside the buffer and
    // finds zeros.
    value.resize(64, 0);
    fx.T().SetParameter(fx.e, c.id, value.data(), c.quiet);
    const auto log = fx.host.Take();
    EXPECT_TRUE(SameRequests(log, c.requests));
    std::vector<Bytes> reported;
    for (const auto& r : log) {
      if (r.opcode != int32_t(Op::OpReportParameter)) continue;
      reported.push_back(r.payload);
      // Reports point at the effect's own field, never at the caller's value.
      EXPECT_TRUE(InsideObject(fx.e, r.data, r.payload.size()));
      if (r.index == kByPass) {
        EXPECT_EQ(r.data, reinterpret_cast<intptr_t>(fx.e) + intptr_t(kBypassOffset));
      }
    }
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(fx.Length(), 1.0) << "the length does not change";
  }
}

TEST(Parameters, DelayValueReportsTheCallersValueAndReturnsToCustom) {
  struct Case {
    const char* what;
    int32_t presetBefore;
    double value;
    int32_t quiet;
    std::vector<Expected> requests;  // with Report(2) standing for the caller's pointer
    int32_t presetAfter;
    double lengthAfter;
  };
  // What a changed length causes, quiet or not. The table adds the reports, if any, and then
  // Refresh(5).
  const std::vector<Expected> changed = {Begin(), IsActive(), End(), Refresh(2)};
  auto with = [](std::vector<Expected> head, std::vector<Expected> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Lengths are cut to whole samples before they are compared. 10.7 becomes 10, which differs from
  // the old length, so the preset falls back to 0. 384.5 becomes 384, the length preset 2 already
  // gave, so nothing changes and preset 2 stays.
  const Case cases[] = {
      {"changed", 0, 10.7, 0, with(changed, {Report(1), Report(2), Refresh(5)}), 0, 10},
      {"changed, quiet", 0, 10.7, 1, with(changed, {Refresh(5)}), 0, 10},
      {"changed under a preset, quiet", 2, 10, 1, with(changed, {Refresh(5)}), 0, 10},
      {"unchanged under a preset", 2, 384.5, 0, {Report(1), Report(2)}, 2, 384},
      {"unchanged under a preset, quiet", 2, 384.5, 1, {}, 2, 384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx;
    // Has to precede SetPreset, which takes the latency at the moment the preset is applied.
    fx.host.outputLatency = 384;
    fx.SetPreset(c.presetBefore);
    double value = c.value;
    fx.T().SetParameter(fx.e, kDelayValue, &value, c.quiet);
    auto expected = c.requests;
    for (auto& r : expected) {
      // The address of value exists only inside this loop, so the placeholder is replaced here.
      // Unlike the other reports, this one must carry the caller's own pointer.
      if (r.opcode == Op::OpReportParameter && r.index == 2) r = Report(2, &value);
    }
    const auto log = fx.host.Take();
    EXPECT_TRUE(SameRequests(log, expected));
    for (const auto& r : log) {
      if (r.opcode != int32_t(Op::OpReportParameter)) continue;
      if (r.index == 1) {
        EXPECT_EQ(r.payload, Le32(kSamples));
      }
    }
    EXPECT_EQ(value, c.value) << "the caller's value was changed";
    EXPECT_EQ(fx.Preset(), c.presetAfter);
    EXPECT_EQ(fx.Value(), c.lengthAfter);
  }
}

TEST(Parameters, PresetIsAppliedAndReported) {
  Effect fx;
  fx.host.inputLatency = 256;
  int32_t preset = 1;
  fx.T().SetParameter(fx.e, kDelayPreset, &preset, 0);
  const auto log = fx.host.Take();
  // Both latencies are requested, although preset 1 uses only the input's 256. The inner Begin to
  // Refresh(2) is the length change seen in the test above, nested in the preset's own Begin and
  // End, hence the second Refresh(2).
  EXPECT_TRUE(SameRequests(log, {Begin(), Latency(0), Latency(1), Begin(), IsActive(), End(),
                                 Refresh(2), End(), Refresh(2), Refresh(5), Report(5)}));
  EXPECT_EQ(log.back().payload, Le32(1));
  EXPECT_EQ(fx.Length(), 256.0);
}

TEST(Parameters, PinTypeIsHandedOnOnlyWithBitZeroOrOne) {
  // Only the two lowest bits count: 0x7C and 0x100 have neither and are ignored, while 0x101 and
  // 0x83 pass in spite of their higher bits.
  for (int32_t flags : {0x00, 0x04, 0x80, 0x100, 0x7C, 0x01, 0x02, 0x03, 0x101, 0x83}) {
    const bool applied = (flags & 0x03) != 0;
    for (int route = 0; route < 3; ++route) {  // SetParameter quiet 0 and 1, PinTypeChanged
      SCOPED_TRACE(testing::Message()
                   << "flags 0x" << std::hex << flags << std::dec << ", route " << route);
      Effect fx;
      fx.host.active = 1;
      uint8_t record[60] = {};
      std::memcpy(record + 4, &flags, 4);
      const auto data = reinterpret_cast<intptr_t>(record);
      if (route < 2) {
        // The route number doubles as the quiet argument. Both values expect the same requests,
        // since a pin type is not reported back.
        fx.T().SetParameter(fx.e, kPinType, record, route);
      } else {
        EXPECT_EQ(fx.T().PinTypeChanged(fx.e, 7, 8, reinterpret_cast<PinTypeRecord*>(record)), 0);
      }
      // Both requests carry the address of the caller's record. The 7 and 8 given to
      // PinTypeChanged appear in neither.
      const std::vector<Expected> handedOn = {
          Begin(), {Op::OpSetPinTypeA, 0, data}, {Op::OpSetPinTypeB, 0, data}, End(), Refresh(3)};
      EXPECT_TRUE(SameRequests(fx.host.Take(), applied ? handedOn : std::vector<Expected>{}));
    }
  }
}

TEST(Parameters, NullValuesAreNothingToSetOrGet) {
  Effect fx;
  // Covers the five ids and one unknown id on either side. Quiet is 0, so a report would show up
  // in the log.
  for (int32_t id = 0; id <= 6; ++id) {
    fx.T().SetParameter(fx.e, id, nullptr, 0);
    EXPECT_EQ(fx.T().GetParameter(fx.e, id, nullptr), 0);
  }
  EXPECT_EQ(fx.T().PinTypeChanged(fx.e, 0, 0, nullptr), 0);
  EXPECT_TRUE(SameRequests(fx.host.Take(), {}));
  EXPECT_EQ(fx.Unit(), kSamples);
  EXPECT_EQ(fx.Length(), 1.0);
  EXPECT_EQ(fx.Bypass(), 0);
}

TEST(Parameters, GetParameterWritesExactlyTheValueOfEachId) {
  Effect fx;
  // A value other than 0 or 1 shows that the byte comes back as it was set, not reduced to a flag.
  fx.SetBypass(2);
  const double one = 1.0;
  Bytes oneBytes(8);
  std::memcpy(oneBytes.data(), &one, 8);
  const struct {
    int32_t id;
    Bytes written;
    std::vector<Expected> requests;
  } cases[] = {
      {1, Le32(1), {}},
      {2, oneBytes, {}},
      {3, Bytes(fx.host.pinRecord.begin(), fx.host.pinRecord.end()), {PinType()}},
      {4, {2}, {}},
      {5, Le32(0), {}},
      {0, {}, {}},
      {6, {}, {}},
      {-1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (int call = 0; call < 2; ++call) {  // "Pin Type" asks the host on every call
      // The filler exposes a write that is too long: for bypass, one byte changes and 79 must
      // still be 0xEE. For an unknown id all 80 must, though the call still returns 0.
      Bytes destination(80, 0xEE);
      EXPECT_EQ(fx.T().GetParameter(fx.e, c.id, destination.data()), 0);
      Bytes expected = c.written;
      expected.resize(80, 0xEE);
      EXPECT_TRUE(SameBytes(destination, expected));
      EXPECT_TRUE(SameRequests(fx.host.Take(), c.requests));
    }
  }
}

}  // namespace
