/*
 * Plays the host for an effect under test: it logs each request, answers it from settable fields
 * and can throw HostFailure at a chosen point. Callback finds the host through the effect and
 * hands over to Answer, which logs first, then tracks change brackets, then throws or answers.
 * State written by the effect collects in stream and is read back from there, while Register
 * copies parameter descriptors and what they point to. SameRequests compares a log with the
 * expected list, and the small byte helpers build and print the data.
 */
#include "RecordingHost.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "AllocationCounter.h"
#include "QVEffect.h"

namespace tavlin::test {
namespace {

constexpr size_t kPointer = sizeof(void*);

// Record offsets of this build (32-bit addresses in the i386 build, 64-bit natively).
constexpr size_t kDescriptorBytes = 296 + kPointer;  // 300 or 304
constexpr size_t kKindOffset = 284;
constexpr size_t kExtensionOffset = 296;
// The count sits at offset 8 in both layouts. With 8-byte pointers the items pointer moves from 12
// to 16 for alignment, so the list takes 16 + 8 = 24 bytes instead of 12 + 4 = 16.
constexpr size_t kEnumListBytes = kPointer == 4 ? 16 : 24;
constexpr size_t kItemsOffset = kPointer == 4 ? 12 : 16;
// Two pointer widths follow offset 280: 280 + 2 × 4 = 288, or 280 + 2 × 8 = 296.
constexpr size_t kItemBytes = kPointer == 4 ? 288 : 296;
constexpr size_t kValueCellOffset = 280;

intptr_t PointerAt(const uint8_t* bytes, size_t offset) {
  intptr_t p = 0;
  // Copied rather than read through a cast, since the offset need not be aligned for a pointer.
  // There is no bounds check: the caller's buffer must hold kPointer bytes from the offset on.
  std::memcpy(&p, bytes + offset, kPointer);
  return p;
}

int32_t Int32At(const uint8_t* bytes, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, bytes + offset, 4);
  return v;
}

std::vector<uint8_t> CopyOf(intptr_t address, size_t bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + bytes);
}

// Bytes behind the value pointer of OpReportParameter, by parameter id.
size_t ValueBytes(int32_t id) {
  switch (id) {
    case 1:
      return 4;
    case 2:
      return 8;
    case 3:
      return 60;
    case 4:
      return 1;
    case 5:
      return 4;
    default:
      // An unknown id gives 0, so its report is logged with an empty payload and nothing is read
      // through the pointer.
      return 0;
  }
}

// Keeps hostCalls raised while the host answers. The destructor lowers it even when Answer leaves
// by throwing, and counting up and down lets calls nest.
struct HostScope {
  HostScope() { ++alloc::hostCalls; }
  ~HostScope() { --alloc::hostCalls; }
};

}  // namespace

std::string OpcodeName(int32_t opcode) {
  switch (static_cast<Op>(opcode)) {
    case Op::OpRequest2:
      return "OpRequest2";
    case Op::OpRequest3:
      return "OpRequest3";
    case Op::OpSetPinTypeA:
      return "OpSetPinTypeA";
    case Op::OpSetPinTypeB:
      return "OpSetPinTypeB";
    case Op::OpGetPinType:
      return "OpGetPinType";
    case Op::OpGetLatency:
      return "OpGetLatency";
    case Op::OpGetSampleRate:
      return "OpGetSampleRate";
    case Op::OpWriteState:
      return "OpWriteState";
    case Op::OpReadState:
      return "OpReadState";
    case Op::OpIsActive:
      return "OpIsActive";
    case Op::OpRegisterParameter:
      return "OpRegisterParameter";
    case Op::OpRefreshParameter:
      return "OpRefreshParameter";
    case Op::OpRequest129:
      return "OpRequest129";
    case Op::OpRequest130:
      return "OpRequest130";
    case Op::OpBeginChange:
      return "OpBeginChange";
    case Op::OpEndChange:
      return "OpEndChange";
    case Op::OpReportParameter:
      return "OpReportParameter";
  }
  return "opcode " + std::to_string(opcode);
}

std::ostream& operator<<(std::ostream& os, const Request& r) {
  // The stream keeps std::hex until told otherwise; without std::dec the index of the next request
  // in a listing would print in hex.
  return os << OpcodeName(r.opcode) << "(index " << r.index << ", data 0x" << std::hex << r.data
            << std::dec << ")";
}

std::ostream& operator<<(std::ostream& os, const Expected& r) {
  os << OpcodeName(static_cast<int32_t>(r.opcode)) << "(index " << r.index << ", data ";
  if (r.anyData) return os << "any)";
  return os << "0x" << std::hex << r.data << std::dec << ")";
}

RecordingHost::RecordingHost() {
  // Each byte starts as 0xC0 plus its position, so byte 3 is 0xC3; the flags then overwrite bytes
  // 4 to 7.
  for (size_t i = 0; i < pinRecord.size(); ++i) pinRecord[i] = uint8_t(0xC0 + i);
  SetPinFlags(0x02);
}

RecordingHost::~RecordingHost() {
  // Brackets are judged at the end of the host's life, when every OpBeginChange should have met
  // its OpEndChange.
  if (!checkBrackets) return;
  for (const auto& f : faults) ADD_FAILURE() << "change brackets: " << f;
  if (depth != 0) ADD_FAILURE() << "change brackets: " << depth << " left open";
}

void RecordingHost::SetPinFlags(int32_t flags) { std::memcpy(pinRecord.data() + 4, &flags, 4); }

std::vector<Request> RecordingHost::Take() {
  std::vector<Request> taken;
  taken.swap(log);
  return taken;
}

int32_t RecordingHost::Callback(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data) {
  HostScope scope;
  // The host of an effect is found through the effect's hostContext, as passed to LoadEffect.
  auto* host = reinterpret_cast<RecordingHost*>(effect->hostContext);
  return host->Answer(effect, opcode, index, data);
}

int32_t RecordingHost::Answer(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data) {
  Request r{effect, opcode, index, data, {}};
  const auto op = static_cast<Op>(opcode);
  // For this opcode index is the byte count. The bytes are copied now because the log may be read
  // after the effect has reused its buffer.
  if (op == Op::OpWriteState && data != 0 && index > 0) r.payload = CopyOf(data, size_t(index));
  if (op == Op::OpReportParameter && data != 0) r.payload = CopyOf(data, ValueBytes(index));
  // The position is taken before the push, so the first request of an empty log is 0, and Take
  // starts the numbering again. A request that throws is logged too.
  const size_t position = log.size();
  log.push_back(r);

  // Three ways to fail: on a given opcode, at a given log position, or, with keepThrowing, on
  // everything after the first throw.
  const bool throws = (throwOn && *throwOn == opcode) || (throwAt && position == *throwAt) ||
                      (keepThrowing && firstThrow.has_value());
  switch (op) {
    case Op::OpBeginChange:
      // A begin that throws opens no level, so no end is owed for it. An end that throws still
      // closes its level below.
      if (throws) break;
      if (++depth > deepest) deepest = depth;
      if (depth > 2) faults.push_back("more than two levels");
      break;
    case Op::OpEndChange:
      if (--depth < 0) {
        faults.push_back("OpEndChange without OpBeginChange");
        // Back to zero, so that one stray end is one fault and the pairs after it still balance.
        depth = 0;
      }
      break;
    default:
      break;
  }
  if (throws) {
    if (!firstThrow) firstThrow = position;
    throw HostFailure();
  }

  switch (op) {
    case Op::OpGetSampleRate:
      return sampleRate;
    case Op::OpGetLatency:
      return index == 0 ? inputLatency : outputLatency;
    case Op::OpIsActive:
      return active;
    case Op::OpGetPinType:
      if (data != 0) std::memcpy(reinterpret_cast<void*>(data), pinRecord.data(), pinRecord.size());
      return 0;
    case Op::OpWriteState:
      if (data != 0 && index > 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(data);
        stream.insert(stream.end(), p, p + index);
        return index;
      }
      return 0;
    case Op::OpReadState: {
      size_t n = 0;
      if (data != 0 && index > 0) {
        // Reads at most what is left: with 10 bytes in stream and readPosition 8, a request for 4
        // copies 2, and the next one gets 0. The inner min keeps the unsigned subtraction from
        // wrapping if readPosition lies past the end.
        n = std::min(size_t(index), stream.size() - std::min(readPosition, stream.size()));
        if (n > 0) std::memcpy(reinterpret_cast<void*>(data), stream.data() + readPosition, n);
        readPosition += n;
      }
      // readAnswer replaces only the returned count; the bytes are copied and the position moves
      // on all the same.
      return readAnswer ? *readAnswer : int32_t(n);
    }
    case Op::OpRegisterParameter:
      Register(data);
      return 0;
    case Op::OpRequest2:
    case Op::OpRequest3:
    case Op::OpRequest129:
    case Op::OpRequest130:
      return relayAnswer;
    default:
      return 0;
  }
}

void RecordingHost::Register(intptr_t data) {
  Registration reg;
  if (data == 0) {
    // A null descriptor still adds an empty entry, so registrations match the requests one for
    // one.
    registrations.push_back(reg);
    return;
  }
  reg.descriptor = CopyOf(data, kDescriptorBytes);
  const uint8_t* d = reg.descriptor.data();
  reg.extension = PointerAt(d, kExtensionOffset);
  const int32_t kind = Int32At(d, kKindOffset);
  if (reg.extension != 0) {
    if (kind == 4) {
      reg.extensionBytes = CopyOf(reg.extension, kEnumListBytes);
      const int32_t count = Int32At(reg.extensionBytes.data(), 8);
      reg.items = PointerAt(reg.extensionBytes.data(), kItemsOffset);
      // Reads at most 16 items, whatever the count says. Item k starts k × kItemBytes after the
      // first, so item 2 lies at 592 with 8-byte pointers.
      for (int32_t k = 0; k < count && k < 16 && reg.items != 0; ++k) {
        auto item = CopyOf(reg.items + intptr_t(size_t(k) * kItemBytes), kItemBytes);
        const intptr_t cell = PointerAt(item.data(), kValueCellOffset);
        reg.cellAddresses.push_back(cell);
        // The cell's value is read at registration time, so later changes to it do not show here;
        // -1 stands for an item without a cell.
        reg.cellValues.push_back(cell != 0 ? *reinterpret_cast<const int32_t*>(cell) : -1);
        reg.itemBytes.push_back(std::move(item));
      }
    } else if (kind == 9) {
      reg.extensionBytes = CopyOf(reg.extension, 572);
    } else if (kind == 7) {
      reg.extensionBytes = CopyOf(reg.extension, 32);
    }
  }
  registrations.push_back(std::move(reg));
}

::testing::AssertionResult SameRequests(const std::vector<Request>& actual,
                                        const std::vector<Expected>& expected) {
  auto listing = [&] {
    std::ostringstream os;
    os << "\n  expected:";
    for (const auto& e : expected) os << "\n    " << e;
    os << "\n  actual:";
    for (const auto& a : actual) os << "\n    " << a;
    return os.str();
  };
  const size_t n = std::min(actual.size(), expected.size());
  // The common part is compared first, so a wrong request is reported by its index before any
  // difference in length. Effect and payload are not compared.
  for (size_t i = 0; i < n; ++i) {
    const auto& a = actual[i];
    const auto& e = expected[i];
    if (a.opcode != int32_t(e.opcode) || a.index != e.index || (!e.anyData && a.data != e.data)) {
      return ::testing::AssertionFailure() << "request " << i << " differs" << listing();
    }
  }
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " requests, expected " << expected.size() << listing();
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> Le32(int32_t v) {
  // Shifts work on the unsigned value, so negative numbers come out in two's complement: -2 gives
  // FE FF FF FF.
  const auto u = uint32_t(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::ostringstream os;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The width lasts for one output only and is set for each byte; the cast to int prints a
    // number instead of a character. Bytes 10 and 255 give "0a ff".
    os << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(bytes[i]);
  }
  return os.str();
}

}  // namespace tavlin::test
