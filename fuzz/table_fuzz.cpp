// A host that calls anything in any order.
//
// The input is a sequence of operations on one or two effects created with LoadEffect: any of
// the 26 slots of the table, with arguments drawn from the input (ids in and out of range, reals
// that are NaN, infinite, huge or negative, pin type records with any flags, blocks of any
// length, width and overlap, every runFlag state), plus changes of what the host answers (sample
// rate, latencies, pin type, OpIsActive, the state stream, short or failed reads, an exception
// out of one request). Destroy ends an effect only as its last operation; the next operation on
// that side creates a new one.
//
// After every operation the target checks what must hold whatever the host does, and traps on a
// violation:
//   - every change bracket is closed when the operation returns, never nested deeper than two,
//     and no OpEndChange comes without its OpBeginChange; after an exception of the host only
//     the OpEndChange of the brackets still open follows, and nothing at all once the host has
//     thrown at one of those (then a bracket may stay open);
//   - requests come only from the effect being called, with known opcodes and sane arguments;
//     OpReportParameter only from SetParameter with quiet 0;
//   - Process and Destroy make no host request, and Process allocates and frees nothing;
//   - Process writes only inside its output block; the other operations write only the bytes of
//     the caller's records that are theirs to write, and never the host's fields of the effect;
//   - the delay length, read back in samples (a quiet switch of the unit outside the checked
//     sequence, undone afterwards), is a whole number in [0, 2147483647], and the ring fields
//     agree with each other.
// AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer watch everything else.
//
// Decoding uses only the integral reads of FuzzedDataProvider (taken from the end of the
// input), so that fuzz/make_corpus.py can write inputs by hand. TAVLIN_FUZZ_STATS=1 prints at
// exit how often each slot ran; TAVLIN_FUZZ_TRACE=1 prints every operation (for replaying one
// input).
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "EffectTable.h"
#include "HostCallback.h"
#include "ParameterRecords.h"
#include "PinFormat.h"
#include "PinTypeRecord.h"
#include "PlugIn.h"
#include "QVEffect.h"
#include "SampleBlock.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/Limits.h"

extern "C" QVEffect* LoadEffect(HostCallback callback, uintptr_t hostContext, uintptr_t hostTag);

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "\n*** invariant violated: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

void Check(bool holds, const char* what) {
  if (!holds) Violation(what);
}

// ---- Allocation counter --------------------------------------------------------------------

thread_local bool tCountHeap = false;
thread_local size_t tHeapCalls = 0;

void OnMalloc(const volatile void*, size_t) {
  if (tCountHeap) ++tHeapCalls;
}
void OnFree(const volatile void* p) {
  if (tCountHeap && p != nullptr) ++tHeapCalls;
}

// ---- Statistics ----------------------------------------------------------------------------

constexpr int kSlots = 26;
std::array<uint64_t, kSlots> gSlotRuns{};
uint64_t gRingSteps = 0;     // Process calls that found a ring in use
uint64_t gOverlapSteps = 0;  // ... of which with overlapping input and output
uint64_t gHostThrows = 0;
uint64_t gRingsBuilt = 0;  // operations after which a ring existed
bool gTrace = false;       // TAVLIN_FUZZ_TRACE=1: print each operation as it runs

const char* const kSlotNames[kSlots] = {
    "Destroy",           "GetName",         "Activate",        "Process",       "Deactivate",
    "GetPinName",        "RelayRequest129", "RelayRequest130", "RelayRequest2", "RelayRequest3",
    "SetParameter",      "GetParameter",    "GetPinFormat",    "Extension13",   "Extension14",
    "Extension15",       "Extension16",     "SaveState",       "LoadState",     "SampleRateChanged",
    "LatencyChanged",    "Extension21",     "PinTypeChanged",  "Extension23",   "StepParameter",
    "RegisterParameters"};

void PrintStats() {
  std::fprintf(stderr, "tavlin_fuzz: operations run per slot\n");
  int reached = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    std::fprintf(stderr, "  %2d %-19s %llu\n", slot, kSlotNames[slot],
                 static_cast<unsigned long long>(gSlotRuns[slot]));
    reached += gSlotRuns[slot] > 0 ? 1 : 0;
  }
  std::fprintf(stderr,
               "tavlin_fuzz: %d of %d slots reached; ring steps %llu (overlapping %llu), "
               "operations with a ring %llu, host exceptions %llu\n",
               reached, kSlots, static_cast<unsigned long long>(gRingSteps),
               static_cast<unsigned long long>(gOverlapSteps),
               static_cast<unsigned long long>(gRingsBuilt),
               static_cast<unsigned long long>(gHostThrows));
}

// ---- Decoding ------------------------------------------------------------------------------

struct HostFailure {};  // what the host throws when told to

class Input {
 public:
  Input(const uint8_t* bytes, size_t size) : data_(bytes, size) {}
  bool More() { return data_.remaining_bytes() > 0; }
  uint8_t Byte() { return data_.ConsumeIntegral<uint8_t>(); }
  // 0 .. n-1 from one byte (n <= 256).
  int Pick(int n) { return data_.ConsumeIntegralInRange<int>(0, n - 1); }
  bool Bool() { return Pick(2) == 1; }
  int32_t Int32() { return data_.ConsumeIntegral<int32_t>(); }
  uint64_t Word64() { return data_.ConsumeIntegral<uint64_t>(); }

  // An int32 argument: small, a value at a limit or of meaning, or any.
  int32_t IntArg() {
    static constexpr int32_t kValues[] = {0,
                                          1,
                                          2,
                                          3,
                                          4,
                                          5,
                                          6,
                                          -1,
                                          -2,
                                          7,
                                          441,
                                          44100,
                                          48000,
                                          96000,
                                          192000,
                                          1 << 30,
                                          std::numeric_limits<int32_t>::max(),
                                          std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max() - 1,
                                          std::numeric_limits<int32_t>::min() + 1,
                                          65536,
                                          -48000};
    switch (Pick(3)) {
      case 0:
        return Pick(8) - 2;
      case 1:
        return kValues[Pick(int(std::size(kValues)))];
      default:
        return Int32();
    }
  }

  // A real argument: whole, of meaning, at the edges of the number line, or any bit pattern.
  double RealArg() {
    static constexpr double kValues[] = {0.0,
                                         -0.0,
                                         0.5,
                                         1.0,
                                         1.5,
                                         10.0,
                                         10.7,
                                         10.9,
                                         441.0,
                                         441.7,
                                         480.0,
                                         48000.0,
                                         0.06802721088435373,
                                         343.7,
                                         2147483647.0,
                                         2147483648.0,
                                         4294967296.0,
                                         2147483646.5,
                                         -1.0,
                                         -5.0,
                                         -2147483648.0,
                                         1e300,
                                         -1e300,
                                         1e-300,
                                         5e-324,
                                         std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::lowest(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::quiet_NaN(),
                                         1e6,
                                         0.999999,
                                         1e-7};
    // Rings near the 1 GiB cap are left to the seed that asks for one: under the sanitizers
    // each costs a few hundred milliseconds, and the fuzzer learns nothing new from the next.
    switch (Pick(4)) {
      case 0:
        return double(Pick(256)) - 8.0;
      case 1:
        return kValues[Pick(int(std::size(kValues)))];
      case 2: {
        const uint64_t bits = Word64();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
      }
      default:
        return double(Int32());
    }
  }

  // Format flags: the ones that mean something, any low byte, or any word.
  int32_t FlagsArg() {
    static constexpr int32_t kValues[] = {0x05,
                                          0x02,
                                          0x03,
                                          0x01,
                                          0x09,
                                          0x11,
                                          0x21,
                                          0x41,
                                          0x19,
                                          0x61,
                                          0x00,
                                          0x80,
                                          0x85,
                                          0x04,
                                          0x07,
                                          0xFF,
                                          0x06,
                                          0x7F,
                                          int32_t(0x80000005)};
    switch (Pick(3)) {
      case 0:
        return kValues[Pick(int(std::size(kValues)))];
      case 1:
        return Byte();
      default:
        return Int32();
    }
  }

  // An element count: small, of meaning, negative, or up to 64 Ki elements.
  int32_t CountArg() {
    static constexpr int32_t kValues[] = {0,
                                          1,
                                          2,
                                          3,
                                          4,
                                          7,
                                          64,
                                          255,
                                          256,
                                          441,
                                          442,
                                          1024,
                                          4096,
                                          48000,
                                          -1,
                                          -7,
                                          std::numeric_limits<int32_t>::min()};
    switch (Pick(4)) {
      case 0:
        return Pick(256);
      case 1:
        return kValues[Pick(int(std::size(kValues)))];
      case 2:
        return Pick(256) * 256 + Pick(256);
      default:
        return Int32() % 65536;
    }
  }

 private:
  FuzzedDataProvider data_;
};

// ---- Guarded buffers -----------------------------------------------------------------------

// Caller memory with guard bytes on both sides and a copy of its initial content, so that any
// byte written where it should not be shows.
class Guarded {
 public:
  static constexpr size_t kGuard = 32;
  Guarded(size_t size, uint8_t seed) : size_(size), bytes_(size + 2 * kGuard) {
    // A pattern of prime period, so that no block of elements repeats it by chance.
    constexpr size_t kPeriod = 251;
    unsigned char pattern[kPeriod];
    for (size_t i = 0; i < kPeriod; ++i) pattern[i] = uint8_t(seed + i * 131u);
    for (size_t at = 0; at < bytes_.size(); at += kPeriod) {
      std::memcpy(bytes_.data() + at, pattern, std::min(kPeriod, bytes_.size() - at));
    }
    before_ = bytes_;
  }
  unsigned char* Data() { return bytes_.data() + kGuard; }
  size_t Size() const { return size_; }
  // Every byte outside [from, from + count) of the payload, guards included, is as it was.
  bool UnchangedOutside(size_t from, size_t count) const {
    return UnchangedOutside({{from, count}});
  }
  // The same for several ranges, each {offset, length}, in ascending order.
  bool UnchangedOutside(std::initializer_list<std::pair<size_t, size_t>> ranges) const {
    size_t at = 0;
    for (const auto& [from, count] : ranges) {
      if (!SameBetween(at, kGuard + from)) return false;
      at = kGuard + from + count;
    }
    return SameBetween(at, bytes_.size());
  }
  bool Unchanged() const { return bytes_ == before_; }
  bool SameBetween(size_t from, size_t to) const {
    return from >= to || std::memcmp(bytes_.data() + from, before_.data() + from, to - from) == 0;
  }
  void Snapshot() { before_ = bytes_; }

 private:
  size_t size_;
  std::vector<unsigned char> bytes_;
  std::vector<unsigned char> before_;
};

// ---- The host ------------------------------------------------------------------------------

enum class ActiveAnswer { Never, Always, FollowsActivate, FromInput };
enum class ReadAnswer { Honest, Fail, Zero };

struct HostSide {
  // What the host answers.
  int32_t sampleRate = 48000;
  int32_t latency[2] = {0, 0};
  int32_t pinFlags = 0x05;
  ActiveAnswer activeAnswer = ActiveAnswer::FollowsActivate;
  ReadAnswer readAnswer = ReadAnswer::Honest;
  bool adoptPinType = true;
  int32_t relayAnswer = 0;
  bool relayFromInput = false;
  int32_t throwOn = 0;      // opcode on which the host throws; 0: none
  bool throwAgain = false;  // after that throw, the host throws at every request of the operation

  // What the host knows and counts.
  QVEffect* effect = nullptr;
  bool active = false;
  std::vector<uint8_t> stream;
  size_t readPosition = 0;
  int depth = 0;
  int requests = 0;
  bool threw = false;    // the host threw during the running operation
  bool stopped = false;  // ... and then again, at a closing OpEndChange: nothing more may come
  int32_t lastRelayAnswer = 0;
};

struct Session {
  Input* input = nullptr;
  HostSide hosts[2];
  int current = -1;          // side whose operation is running
  int currentSlot = -1;      // that operation's slot, -1 during construction
  int32_t currentQuiet = 0;  // the quiet argument of a running SetParameter
  bool probing = false;      // the length read-back: requests are not checked
  bool inProcess = false;
  bool inDestroy = false;
};

Session* gSession = nullptr;

constexpr uintptr_t kContextBase = 0x7A000;
constexpr uintptr_t kTagBase = 0x7B000;

size_t ParameterValueBytes(int32_t id) {
  switch (id) {
    case 1:
      return 4;
    case 2:
      return 8;
    case 3:
      return sizeof(PinTypeRecord);
    case 4:
      return 1;
    case 5:
      return 4;
    default:
      return 0;
  }
}

// Reads a descriptor as a host would, so that the sanitizers see every byte it points at.
void ReadDescriptor(const ParameterDescriptor* descriptor) {
  Check(descriptor != nullptr, "OpRegisterParameter without a descriptor");
  ParameterDescriptor copy;
  std::memcpy(&copy, descriptor, sizeof copy);
  Check(std::memchr(copy.name, 0, sizeof copy.name) != nullptr, "parameter name not terminated");
  Check(copy.id >= 1 && copy.id <= 5, "registered parameter id out of range");
  Check(size_t(copy.valueSize) == ParameterValueBytes(copy.id), "registered valueSize");
  switch (static_cast<ParameterKind>(copy.kind)) {
    case ParameterKind::KindEnum: {
      EnumList list;
      Check(copy.extension != nullptr, "enumeration without its list");
      std::memcpy(&list, copy.extension, sizeof list);
      Check(list.itemCount > 0 && list.itemCount <= 8, "enumeration item count");
      for (int32_t k = 0; k < list.itemCount; ++k) {
        EnumItem item;
        std::memcpy(&item, &list.items[k], sizeof item);
        Check(std::memchr(item.name, 0, sizeof item.name) != nullptr, "item name not terminated");
        Check(item.valueCell != nullptr, "item without a value cell");
        volatile int32_t cell = *item.valueCell;
        (void)cell;
      }
      break;
    }
    case ParameterKind::KindNumber: {
      NumberRange range;
      Check(copy.extension != nullptr, "number without its range");
      std::memcpy(&range, copy.extension, sizeof range);
      break;
    }
    case ParameterKind::KindSwitch: {
      SwitchLabels labels;
      Check(copy.extension != nullptr, "switch without its labels");
      std::memcpy(&labels, copy.extension, sizeof labels);
      break;
    }
    case ParameterKind::KindPinType:
      break;
    default:
      Violation("registered parameter of unknown kind");
  }
}

int32_t FuzzHost(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data) {
  Session& s = *gSession;
  const uintptr_t side = effect->hostContext - kContextBase;
  Check(side < 2, "request from an effect the host did not create");
  HostSide& h = s.hosts[side];
  const bool checked = !s.probing;
  if (checked) {
    Check(!s.inProcess, "Process made a host request");
    Check(!s.inDestroy, "Destroy made a host request");
    Check(int(side) == s.current, "request from an effect that is not being called");
    ++h.requests;
    if (h.threw) {
      Check(!h.stopped, "a request after the host threw at a closing OpEndChange");
      Check(opcode == int32_t(HostOpcode::OpEndChange),
            "a request other than a closing OpEndChange after the host threw");
    }
    if (h.throwOn == opcode || (h.threw && h.throwAgain)) {
      if (h.threw) h.stopped = true;
      h.throwOn = 0;
      h.threw = true;
      ++gHostThrows;
      // An OpBeginChange that throws opens no bracket; an OpEndChange that throws closes its own.
      if (opcode == int32_t(HostOpcode::OpEndChange)) {
        Check(h.depth > 0, "OpEndChange without OpBeginChange");
        --h.depth;
      }
      throw HostFailure{};
    }
  }
  const auto bytesAt = [data] { return reinterpret_cast<unsigned char*>(data); };
  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::OpGetSampleRate:
      Check(data == 1 && (index == 0 || index == 1), "OpGetSampleRate arguments");
      return h.sampleRate;
    case HostOpcode::OpGetLatency:
      Check(data == 1 && (index == 0 || index == 1), "OpGetLatency arguments");
      return h.latency[index];
    case HostOpcode::OpGetPinType: {
      Check(data != 0 && index == 0, "OpGetPinType arguments");
      PinTypeRecord record;
      std::memset(&record, 0xA5, sizeof record);
      record.formatFlags = h.pinFlags;
      std::memcpy(bytesAt(), &record, sizeof record);
      return 0;
    }
    case HostOpcode::OpSetPinTypeA:
    case HostOpcode::OpSetPinTypeB: {
      Check(data != 0 && index == 0, "pin type request arguments");
      PinTypeRecord record;
      std::memcpy(&record, bytesAt(), sizeof record);
      if (h.adoptPinType && checked) h.pinFlags = record.formatFlags;
      return 0;
    }
    case HostOpcode::OpWriteState: {
      Check(data != 0 && index > 0 && index <= 64, "OpWriteState arguments");
      if (h.stream.size() < 4096) h.stream.insert(h.stream.end(), bytesAt(), bytesAt() + index);
      return index;
    }
    case HostOpcode::OpReadState: {
      Check(data != 0 && index > 0 && index <= 64, "OpReadState arguments");
      if (h.readAnswer == ReadAnswer::Fail) return -1;
      if (h.readAnswer == ReadAnswer::Zero) return 0;
      const size_t left = h.stream.size() - h.readPosition;
      const size_t n = std::min(size_t(index), left);
      if (n > 0) std::memcpy(bytesAt(), h.stream.data() + h.readPosition, n);
      h.readPosition += n;
      return int32_t(n);
    }
    case HostOpcode::OpIsActive:
      Check(index == 0 && data == 0, "OpIsActive arguments");
      switch (h.activeAnswer) {
        case ActiveAnswer::Never:
          return 0;
        case ActiveAnswer::Always:
          return 1;
        case ActiveAnswer::FollowsActivate:
          return h.active ? 1 : 0;
        case ActiveAnswer::FromInput:
          return checked ? s.input->Byte() & 1 : 1;
      }
      return 0;
    case HostOpcode::OpRegisterParameter:
      Check(index == 0, "OpRegisterParameter index");
      ReadDescriptor(reinterpret_cast<const ParameterDescriptor*>(data));
      return 0;
    case HostOpcode::OpRefreshParameter:
      Check(index >= 1 && index <= 5 && data == 0, "OpRefreshParameter arguments");
      return 0;
    case HostOpcode::OpReportParameter: {
      if (checked) {
        Check(s.currentSlot == 10 && s.currentQuiet == 0,
              "OpReportParameter outside SetParameter with quiet 0");
      }
      Check(index >= 1 && index <= 5 && index != 3 && data != 0, "OpReportParameter arguments");
      unsigned char value[8];
      std::memcpy(value, bytesAt(), ParameterValueBytes(index));
      return 0;
    }
    case HostOpcode::OpBeginChange:
      Check(index == 0 && data == 0, "OpBeginChange arguments");
      if (checked) {
        ++h.depth;
        Check(h.depth <= 2, "change brackets nested deeper than two");
      }
      return 0;
    case HostOpcode::OpEndChange:
      Check(index == 0 && data == 0, "OpEndChange arguments");
      if (checked) {
        Check(h.depth > 0, "OpEndChange without OpBeginChange");
        --h.depth;
      }
      return 0;
    case HostOpcode::OpRequest2:
    case HostOpcode::OpRequest3:
    case HostOpcode::OpRequest129:
    case HostOpcode::OpRequest130: {
      const int32_t answer = h.relayFromInput && checked ? s.input->Int32() : h.relayAnswer;
      h.lastRelayAnswer = answer;
      return answer;
    }
  }
  Violation("request with an unknown opcode");
}

// ---- Operations ----------------------------------------------------------------------------

// The host's fields of an effect as the host left them; the effect never writes them.
struct HostFields {
  const EffectTable* table;
  HostCallback callback;
  uint8_t area[12];
  uintptr_t context, tag;
  int32_t word1, word2, word3;
  explicit HostFields(const QVEffect* e)
      : table(e->table),
        callback(e->hostCallback),
        context(e->hostContext),
        tag(e->hostTag),
        word1(e->hostWord1),
        word2(e->hostWord2),
        word3(e->hostWord3) {
    std::memcpy(area, e->hostArea, sizeof area);
  }
  bool Same(const HostFields& o) const {
    return table == o.table && callback == o.callback && std::memcmp(area, o.area, 12) == 0 &&
           context == o.context && tag == o.tag && word1 == o.word1 && word2 == o.word2 &&
           word3 == o.word3;
  }
};

// The element width Process gives a block with these flags, 0 for a block it must not touch:
// written out here from the interface's description of the bits, apart from the effect's code.
int32_t BlockWidth(int32_t formatFlags) {
  const auto flags = uint32_t(formatFlags);
  if ((flags & 0x02) != 0) return 8;  // the 8-byte pass, whatever else is set
  if ((flags & 0x01) == 0) return 0;  // neither pass
  // The general pass: the first width bit set in this order.
  static constexpr std::pair<uint32_t, int32_t> kWidths[] = {
      {0x04, 4}, {0x08, 2}, {0x40, 8}, {0x20, 4}, {0x10, 1}};
  for (const auto& [bit, width] : kWidths) {
    if ((flags & bit) != 0) return width;
  }
  return 0;
}

class Fuzzer {
 public:
  explicit Fuzzer(Input& input) : in_(input) {
    session_.input = &input;
    gSession = &session_;
  }
  ~Fuzzer() { gSession = nullptr; }

  void Run() {
    for (int operations = 0; in_.More() && operations < 512; ++operations) {
      const uint8_t selector = in_.Byte();
      const int side = selector >> 7;
      const int op = (selector & 0x7F) % kOperations;
      Step(side, op);
    }
    // The end of the input ends every effect still there: one freed by the module, the other
    // released by the host.
    for (int side = 0; side < 2; ++side) {
      if (effects_[side] != nullptr) Destroy(side, side == 0 ? 1 : 0);
    }
  }

 private:
  // 0 .. 25 are the slots; then a change of the host's answers, of its state stream, and an
  // explicit creation.
  static constexpr int kHostChange = kSlots;
  static constexpr int kStreamChange = kSlots + 1;
  static constexpr int kCreate = kSlots + 2;
  static constexpr int kOperations = kSlots + 3;

  void Step(int side, int op) {
    if (op == kHostChange) return ChangeHost(session_.hosts[side]);
    if (op == kStreamChange) return ChangeStream(session_.hosts[side]);
    if (effects_[side] == nullptr && !Create(side)) return;
    if (op == kCreate) return;
    QVEffect* e = effects_[side];
    HostSide& h = session_.hosts[side];
    const HostFields fields(e);
    if (gTrace) std::fprintf(stderr, "tavlin_fuzz: effect %d: %s\n", side, kSlotNames[op]);
    session_.current = side;
    session_.currentSlot = op;
    h.requests = 0;
    h.threw = false;
    h.stopped = false;
    ++gSlotRuns[op];
    if (op == 0) return Destroy(side, DestroyFlags());
    Call(e, h, op);
    session_.currentSlot = -1;
    if (h.stopped) {
      h.depth = 0;  // the host threw at a closing OpEndChange: an outer bracket may stay open
    } else {
      Check(h.depth == 0, "change bracket left open");
    }
    if (h.threw) h.throwAgain = false;  // one operation's worth of throwing
    Check(fields.Same(HostFields(e)), "the effect wrote a field of the host");
    CheckLength(e);
    session_.current = -1;
  }

  bool Create(int side) {
    HostSide& h = session_.hosts[side];
    session_.current = side;
    session_.currentSlot = -1;
    h.requests = 0;
    h.threw = false;
    h.stopped = false;
    h.active = false;
    h.depth = 0;
    QVEffect* e = nullptr;
    try {
      e = LoadEffect(&FuzzHost, kContextBase + uintptr_t(side), kTagBase + uintptr_t(side));
    } catch (const HostFailure&) {
      Check(h.threw, "LoadEffect let an exception through that the host did not throw");
      session_.current = -1;
      return false;
    }
    Check(e != nullptr, "LoadEffect gave no effect");
    Check(h.requests == 1, "construction makes exactly one request");
    Check(e->bypass == 0 && e->hostWord1 == 0 && e->hostWord2 == 0 && e->hostWord3 == 2 &&
              e->hostContext == kContextBase + uintptr_t(side) &&
              e->hostTag == kTagBase + uintptr_t(side),
          "fields of a new effect");
    // The host keeps something of its own in hostArea; the effect must leave it alone.
    std::memset(e->hostArea, 0x5C + side, sizeof e->hostArea);
    effects_[side] = e;
    h.effect = e;
    session_.current = -1;
    CheckLength(e);
    return true;
  }

  int32_t DestroyFlags() {
    switch (in_.Pick(4)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return 2;
      default:
        return in_.Int32();
    }
  }

  void Destroy(int side, int32_t flags) {
    QVEffect* e = effects_[side];
    session_.current = side;
    session_.inDestroy = true;
    e->table->Destroy(e, flags);
    session_.inDestroy = false;
    if ((flags & 1) == 0) std::free(e);
    effects_[side] = nullptr;
    session_.hosts[side].effect = nullptr;
    session_.hosts[side].active = false;
    session_.current = -1;
  }

  void ChangeHost(HostSide& h) {
    static constexpr int32_t kThrowable[] = {
        int32_t(HostOpcode::OpGetSampleRate),   int32_t(HostOpcode::OpGetPinType),
        int32_t(HostOpcode::OpIsActive),        int32_t(HostOpcode::OpBeginChange),
        int32_t(HostOpcode::OpEndChange),       int32_t(HostOpcode::OpRefreshParameter),
        int32_t(HostOpcode::OpReadState),       int32_t(HostOpcode::OpWriteState),
        int32_t(HostOpcode::OpGetLatency),      int32_t(HostOpcode::OpRegisterParameter),
        int32_t(HostOpcode::OpReportParameter), int32_t(HostOpcode::OpSetPinTypeA),
        int32_t(HostOpcode::OpSetPinTypeB),     int32_t(HostOpcode::OpRequest129)};
    switch (in_.Pick(8)) {
      case 0:
        h.sampleRate = in_.IntArg();
        break;
      case 1:
        h.latency[in_.Pick(2)] = in_.IntArg();
        break;
      case 2:
        h.pinFlags = in_.FlagsArg();
        break;
      case 3:
        h.activeAnswer = static_cast<ActiveAnswer>(in_.Pick(4));
        break;
      case 4:
        h.readAnswer = static_cast<ReadAnswer>(in_.Pick(3));
        break;
      case 5:
        h.adoptPinType = in_.Bool();
        break;
      case 6: {
        // The second half of the choices: then at every request after the first throw too.
        const int n = int(std::size(kThrowable));
        const int pick = in_.Pick(2 * n);
        h.throwOn = kThrowable[pick % n];
        h.throwAgain = pick >= n;
        break;
      }
      default:
        h.relayAnswer = in_.Int32();
        h.relayFromInput = in_.Bool();
        break;
    }
  }

  void ChangeStream(HostSide& h) {
    switch (in_.Pick(4)) {
      case 0:
        h.stream.clear();
        h.readPosition = 0;
        break;
      case 1:  // bytes of the input, garbage or a hand-made chunk
        for (int n = in_.Pick(32); n > 0; --n) h.stream.push_back(in_.Byte());
        break;
      case 2:  // cut short
        h.stream.resize(std::min(h.stream.size(), size_t(in_.Pick(16))));
        h.readPosition = std::min(h.readPosition, h.stream.size());
        break;
      default:  // read again from the start
        h.readPosition = 0;
        break;
    }
  }

  void Call(QVEffect* e, HostSide& h, int op) {
    const EffectTable& t = *e->table;
    switch (op) {
      case 1: {
        Guarded name(12, in_.Byte());
        t.GetName(e, in_.Pick(8) == 0 ? nullptr : reinterpret_cast<char*>(name.Data()));
        Check(name.UnchangedOutside(0, 12), "GetName wrote outside its 12 bytes");
        break;
      }
      case 2:
        t.Activate(e);
        h.active = true;
        break;
      case 3:
        Process(e);
        break;
      case 4:
        t.Deactivate(e);
        h.active = false;
        break;
      case 5: {
        Guarded name(6, in_.Byte());
        const int32_t ignored = in_.IntArg();
        const int32_t pin = in_.IntArg();
        t.GetPinName(e, ignored, pin,
                     in_.Pick(8) == 0 ? nullptr : reinterpret_cast<char*>(name.Data()));
        Check(name.UnchangedOutside(0, (pin == 0 || pin == 1) ? 6 : 0),
              "GetPinName wrote outside its name");
        break;
      }
      case 6:
        CheckRelay(h, t.RelayRequest129(e));
        break;
      case 7:
        CheckRelay(h, t.RelayRequest130(e));
        break;
      case 8: {
        const int32_t index = in_.IntArg();
        CheckRelay(h, t.RelayRequest2(e, index, intptr_t(in_.Int32())));
        break;
      }
      case 9: {
        const int32_t index = in_.IntArg();
        CheckRelay(h, t.RelayRequest3(e, index, intptr_t(in_.Int32())));
        break;
      }
      case 10:
        SetParameter(e);
        break;
      case 11: {
        const int32_t id = ParameterIdArg();
        Guarded destination(64, in_.Byte());
        const bool null = in_.Pick(8) == 0;
        const int32_t result = t.GetParameter(e, id, null ? nullptr : destination.Data());
        Check(result == 0, "GetParameter answers 0");
        Check(destination.UnchangedOutside(0, null ? 0 : ParameterValueBytes(id)),
              "GetParameter wrote past the value");
        break;
      }
      case 12: {
        Guarded format(sizeof(PinFormat), in_.Byte());
        const int32_t ignored = in_.IntArg();
        const int32_t pin = in_.IntArg();
        const bool null = in_.Pick(8) == 0;
        const int32_t result = t.GetPinFormat(
            e, ignored, pin, null ? nullptr : reinterpret_cast<PinFormat*>(format.Data()));
        const bool known = pin == 0 || pin == 1;
        // An exception out of the host ends the operation with the default result, 0.
        Check(result == (h.threw ? 0 : known ? pin : -1), "GetPinFormat result");
        // Only kind, flag and the two rate words are the effect's to write.
        if (known && !null) {
          Check(format.UnchangedOutside(
                    {{offsetof(PinFormat, kind), 5}, {offsetof(PinFormat, sampleRate), 8}}),
                "GetPinFormat wrote a byte of the host");
        } else {
          Check(format.Unchanged(), "GetPinFormat wrote a record it should leave alone");
        }
        break;
      }
      case 13:
        Check(t.Extension13(e) == 0, "Extension13 default");
        break;
      case 14:
        Check(t.Extension14(e, Word()) == 0, "Extension14 default");
        break;
      case 15: {
        intptr_t a[7];
        for (intptr_t& x : a) x = Word();
        Check(t.Extension15(e, a[0], a[1], a[2], a[3], a[4], a[5], a[6]) == 1,
              "Extension15 default");
        break;
      }
      case 16: {
        const intptr_t a = Word();
        Check(t.Extension16(e, a, Word()) == 1, "Extension16 default");
        break;
      }
      case 17:
        t.SaveState(e);
        break;
      case 18:
        t.LoadState(e);
        break;
      case 19: {
        const int32_t rate = in_.IntArg();
        t.SampleRateChanged(e, rate, FlagArg());
        break;
      }
      case 20: {
        const int32_t ignored = in_.IntArg();
        t.LatencyChanged(e, ignored, FlagArg());
        break;
      }
      case 21: {
        const intptr_t a = Word();
        const intptr_t b = Word();
        t.Extension21(e, a, b, Word());
        break;
      }
      case 22: {
        Guarded record(sizeof(PinTypeRecord), in_.Byte());
        const int32_t flags = in_.FlagsArg();
        std::memcpy(record.Data() + offsetof(PinTypeRecord, formatFlags), &flags, 4);
        record.Snapshot();
        const int32_t a = in_.IntArg();
        const int32_t b = in_.IntArg();
        const bool null = in_.Pick(8) == 0;
        const int32_t result = t.PinTypeChanged(
            e, a, b, null ? nullptr : reinterpret_cast<PinTypeRecord*>(record.Data()));
        Check(result == 0, "PinTypeChanged answers 0");
        Check(record.Unchanged(), "PinTypeChanged wrote into the host's record");
        break;
      }
      case 23: {
        intptr_t a[11];
        for (intptr_t& x : a) x = Word();
        Check(t.Extension23(e, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]) ==
                  0,
              "Extension23 default");
        break;
      }
      case 24: {
        int32_t id = 2, s2 = 1, s3 = 2;
        if (in_.Pick(4) == 0) {
          id = in_.IntArg();
          s2 = in_.IntArg();
          s3 = in_.IntArg();
        }
        Guarded value(8, in_.Byte());
        const double direction = in_.RealArg();
        std::memcpy(value.Data(), &direction, 8);
        value.Snapshot();
        const bool null = in_.Pick(8) == 0;
        const int32_t result = t.StepParameter(
            e, id, s2, s3, null ? nullptr : reinterpret_cast<double*>(value.Data()));
        Check(result == 0 || result == 1, "StepParameter result");
        Check(value.UnchangedOutside(0, result == 1 ? 8 : 0),
              "StepParameter wrote where it should not");
        break;
      }
      case 25:
        t.RegisterParameters(e);
        break;
      default:
        break;
    }
  }

  void CheckRelay(const HostSide& h, int32_t result) {
    if (h.threw) return;
    Check(h.requests == 1, "a relay makes exactly one request");
    Check(result == h.lastRelayAnswer, "a relay hands back the host's answer unchanged");
  }

  intptr_t Word() { return in_.Bool() ? intptr_t(in_.Int32()) : intptr_t(in_.Word64()); }

  int32_t FlagArg() {
    switch (in_.Pick(4)) {
      case 0:
        return 0;
      case 1:
      case 2:
        return 1;
      default:
        return in_.IntArg();
    }
  }

  int32_t ParameterIdArg() { return in_.Pick(4) != 0 ? 1 + in_.Pick(5) : in_.IntArg(); }

  void SetParameter(QVEffect* e) {
    const int32_t id = ParameterIdArg();
    Guarded value(64, in_.Byte());
    // The value in the layout of the id it goes with, mostly; any layout sometimes.
    const int layout = in_.Pick(4) == 0 ? in_.Pick(5) + 1 : id;
    switch (layout) {
      case 1:
      case 5: {
        const int32_t v = in_.IntArg();
        std::memcpy(value.Data(), &v, 4);
        break;
      }
      case 2: {
        const double v = in_.RealArg();
        std::memcpy(value.Data(), &v, 8);
        break;
      }
      case 3: {
        const int32_t flags = in_.FlagsArg();
        std::memcpy(value.Data() + offsetof(PinTypeRecord, formatFlags), &flags, 4);
        break;
      }
      default:
        value.Data()[0] = in_.Pick(3) == 0 ? in_.Byte() : uint8_t(in_.Pick(2));
        break;
    }
    value.Snapshot();
    const int32_t quiet = in_.Pick(4) == 0 ? in_.IntArg() : in_.Pick(2);
    const bool null = in_.Pick(16) == 0;
    session_.currentQuiet = quiet;
    e->table->SetParameter(e, id, null ? nullptr : value.Data(), quiet);
    Check(value.Unchanged(), "SetParameter wrote into the caller's value");
  }

  void Process(QVEffect* e) {
    const int32_t count = in_.CountArg();
    const int32_t flags = in_.FlagsArg();
    const int32_t width = BlockWidth(flags);
    const size_t room = count > 0 ? size_t(count) * 8 : 0;  // enough for any width
    const size_t blockBytes = count > 0 ? size_t(count) * size_t(width) : 0;
    const uint8_t seed = in_.Byte();

    // 0: separate blocks; 1: in place; 2, 3: the output a little after or before the input
    // in the same memory; 4: separate blocks back to back.
    const int layout = in_.Pick(5);
    size_t shift = 0;
    if (layout == 2 || layout == 3) {
      switch (in_.Pick(3)) {
        case 0:
          shift = size_t(in_.Pick(16)) + 1;
          break;
        case 1:
          shift = size_t(std::max(width, 1)) * (size_t(in_.Pick(16)) + 1);
          break;
        default:
          shift = std::max<size_t>(blockBytes / 2, 1);
          break;
      }
    }
    Guarded first(layout == 4 ? 2 * room : room + shift, seed);
    Guarded second(layout == 0 ? room : 0, uint8_t(seed + 1));
    unsigned char* inData = first.Data();
    unsigned char* outData = first.Data();
    Guarded* outMemory = &first;
    size_t outOffset = 0;
    switch (layout) {
      case 0:
        outData = second.Data();
        outMemory = &second;
        break;
      case 1:
        break;
      case 2:
        outData = inData + shift;
        outOffset = shift;
        break;
      case 3:
        inData = outData + shift;
        break;
      default:
        outData = inData + room;
        outOffset = room;
        break;
    }

    SampleBlock input{inData, flags, in_.Int32(), count};
    SampleBlock output{outData, in_.FlagsArg(), 0, in_.CountArg()};
    SampleBlock* inputs[1] = {&input};
    SampleBlock* outputs[1] = {&output};
    SampleBlock** inputList = inputs;
    SampleBlock** outputList = outputs;
    switch (in_.Pick(32)) {
      case 0:
        inputList = nullptr;
        break;
      case 1:
        outputList = nullptr;
        break;
      case 2:
        inputs[0] = nullptr;
        break;
      case 3:
        outputs[0] = nullptr;
        break;
      case 4:
        input.data = nullptr;
        break;
      case 5:
        output.data = nullptr;
        break;
      default:
        break;
    }
    uint8_t runByte = 1;
    uint8_t* runFlag = &runByte;
    switch (in_.Pick(4)) {
      case 0:
        runFlag = nullptr;
        break;
      case 1:
        runByte = 1;
        break;
      case 2:
        runByte = 0;
        break;
      default:
        runByte = in_.Byte();
        break;
    }
    const uint8_t runByteBefore = runByte;

    if (static_cast<const PlugIn*>(e)->Ring().data != nullptr && e->bypass == 0) {
      ++gRingSteps;
      if (layout != 0 && layout != 4) ++gOverlapSteps;
    }

    session_.inProcess = true;
    tHeapCalls = 0;
    tCountHeap = true;
    const int32_t result = e->table->Process(e, inputList, outputList, runFlag);
    tCountHeap = false;
    session_.inProcess = false;
    Check(tHeapCalls == 0, "Process allocated or freed memory");
    Check(result == 1, "Process answers 1");
    Check(outMemory->UnchangedOutside(outOffset, blockBytes), "Process wrote outside its output");
    if (outMemory != &first) Check(first.Unchanged(), "Process wrote into its input");
    Check(runByte == runByteBefore, "Process wrote the run flag");
  }

  // The length in samples, read outside the checked sequence: a quiet switch of the unit to
  // samples and back.
  void CheckLength(QVEffect* e) {
    const EffectTable& t = *e->table;
    session_.probing = true;
    int32_t unit = -1;
    t.GetParameter(e, int32_t(ParameterId::ParamDelayType), &unit);
    Check(tavlin::dsp::FindUnit(unit) != nullptr, "the unit is one of the unit table's");
    int32_t samples = int32_t(tavlin::dsp::Unit::Samples);
    if (unit != samples) t.SetParameter(e, int32_t(ParameterId::ParamDelayType), &samples, 1);
    double length = -1;
    t.GetParameter(e, int32_t(ParameterId::ParamDelayValue), &length);
    if (unit != samples) t.SetParameter(e, int32_t(ParameterId::ParamDelayType), &unit, 1);
    session_.probing = false;
    Check(std::isfinite(length) && length == std::floor(length) && length >= 0.0 &&
              length <= 2147483647.0,
          "the delay length is a whole number in [0, 2147483647]");
    int32_t after = -1;
    session_.probing = true;
    t.GetParameter(e, int32_t(ParameterId::ParamDelayType), &after);
    session_.probing = false;
    Check(after == unit, "the unit came back after the read-back");

    const PlugIn::RingView ring = static_cast<const PlugIn*>(e)->Ring();
    if (gTrace) {
      std::fprintf(stderr, "tavlin_fuzz:   length %.0f, ring %d x %d, unit %d\n", length,
                   ring.length, ring.width, unit);
    }
    if (ring.data != nullptr) {
      ++gRingsBuilt;
      Check(ring.length > 0 && ring.writeIndex >= 0 && ring.writeIndex < ring.length,
            "the ring position lies inside the ring");
      Check(ring.width == 1 || ring.width == 2 || ring.width == 4 || ring.width == 8,
            "the ring's element width");
      Check(uint64_t(ring.length) * uint64_t(ring.width) <= tavlin::dsp::kMaxRingBytes,
            "the ring stays within 1 GiB");
    } else {
      Check(ring.length == 0 && ring.width == 0 && ring.writeIndex == 0,
            "without a ring its length, width and position are 0");
    }
  }

  Input& in_;
  Session session_;
  QVEffect* effects_[2] = {nullptr, nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
  const char* stats = std::getenv("TAVLIN_FUZZ_STATS");
  if (stats != nullptr && stats[0] == '1') std::atexit(&PrintStats);
  const char* trace = std::getenv("TAVLIN_FUZZ_TRACE");
  gTrace = trace != nullptr && trace[0] == '1';
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  Fuzzer fuzzer(input);
  fuzzer.Run();
  return 0;
}
