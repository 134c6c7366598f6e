// A scriptable host for driving an effect through its table the way a real host does.
//
// Every request an effect makes is logged (opcode, index, data, and the bytes behind data where
// the request carries a record or value), and answered from values the test sets beforehand.
// The callback finds the host of an effect through the effect's hostContext, so each effect
// made with LoadEffect(&RecordingHost::Callback, uintptr_t(&host), tag) has a host of its own.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostCallback.h"

namespace tavlin::test {

using Op = HostOpcode;

// What the recording host throws when a test asks it to.
struct HostFailure : std::runtime_error {
  HostFailure() : std::runtime_error("host callback failure") {}
};

// One request as the host saw it.
struct Request {
  QVEffect* effect = nullptr;
  int32_t opcode = 0;
  int32_t index = 0;
  intptr_t data = 0;
  // A copy of what data pointed at during the request, for the requests that carry bytes:
  // OpWriteState (the bytes taken), OpReportParameter (the value in the parameter's layout).
  std::vector<uint8_t> payload;
};

// A copy of one OpRegisterParameter request, read at the record offsets of this build, as a
// host that keeps the parameters would have to take it during the request.
struct Registration {
  std::vector<uint8_t> descriptor;  // all bytes of the ParameterDescriptor
  intptr_t extension = 0;           // the address in its extension field
  std::vector<uint8_t> extensionBytes;
  intptr_t items = 0;  // EnumList only: the address of the first item
  std::vector<std::vector<uint8_t>> itemBytes;
  std::vector<intptr_t> cellAddresses;  // EnumList only: each item's valueCell
  std::vector<int32_t> cellValues;      // and what the cell held during the request
};

// An expected request. data may be left open (AnyData) for pointers the effect owns.
struct Expected {
  Op opcode;
  int32_t index = 0;
  intptr_t data = 0;
  bool anyData = false;
};

inline constexpr bool AnyData = true;

// Short names for the requests the tests expect most.
inline Expected Begin() { return {Op::OpBeginChange}; }
inline Expected End() { return {Op::OpEndChange}; }
inline Expected IsActive() { return {Op::OpIsActive}; }
inline Expected PinType() { return {Op::OpGetPinType, 0, 0, AnyData}; }
inline Expected Latency(int32_t which) { return {Op::OpGetLatency, which, 1}; }
inline Expected Refresh(int32_t id) { return {Op::OpRefreshParameter, id}; }
inline Expected Report(int32_t id) { return {Op::OpReportParameter, id, 0, AnyData}; }
inline Expected Report(int32_t id, const void* value) {
  return {Op::OpReportParameter, id, reinterpret_cast<intptr_t>(value)};
}
inline Expected Read(int32_t bytes) { return {Op::OpReadState, bytes, 0, AnyData}; }
inline Expected Write(int32_t bytes) { return {Op::OpWriteState, bytes, 0, AnyData}; }

std::string OpcodeName(int32_t opcode);
std::ostream& operator<<(std::ostream& os, const Request& r);
std::ostream& operator<<(std::ostream& os, const Expected& r);

class RecordingHost {
 public:
  RecordingHost();
  ~RecordingHost();
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  // The callback to hand to LoadEffect, with the host's address as hostContext.
  static int32_t Callback(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data);
  uintptr_t Context() { return reinterpret_cast<uintptr_t>(this); }

  // --- Answers ---
  int32_t sampleRate = 44100;  // OpGetSampleRate, whatever the index
  int32_t inputLatency = 0;    // OpGetLatency index 0
  int32_t outputLatency = 0;   // OpGetLatency index 1
  int32_t active = 0;          // OpIsActive
  int32_t relayAnswer = 0;     // OpRequest2, 3, 129, 130
  // OpGetPinType copies these 60 bytes into the effect's record. Bytes other than the flags word
  // carry a pattern, so that a copy of the whole record can be recognised.
  std::array<uint8_t, 60> pinRecord{};
  void SetPinFlags(int32_t flags);

  // The state stream: OpWriteState appends and answers the bytes taken; OpReadState delivers
  // from readPosition and answers the bytes delivered (fewer at the end of the stream).
  std::vector<uint8_t> stream;
  size_t readPosition = 0;
  std::optional<int32_t> readAnswer;  // when set, every OpReadState answers this instead
  void SetStream(std::vector<uint8_t> bytes) {
    stream = std::move(bytes);
    readPosition = 0;
  }

  // When set, a request with this opcode throws HostFailure (after being logged).
  std::optional<int32_t> throwOn;
  // When set, the request at this position of the log throws HostFailure (after being logged);
  // with keepThrowing, so does every request after it.
  std::optional<size_t> throwAt;
  bool keepThrowing = false;
  // Position in the log of the first request that threw, if any did.
  std::optional<size_t> firstThrow;

  // --- What the host saw ---
  std::vector<Request> log;
  std::vector<Registration> registrations;
  // Change brackets: depth now, deepest seen, and every rule broken (an end without a begin,
  // more than two levels). Where refreshes fall relative to the brackets is for each test's
  // expected sequence to say: a preset's inner refresh comes inside its outer bracket. An
  // OpBeginChange that throws opens no bracket; an OpEndChange that throws closes its own.
  int depth = 0;
  int deepest = 0;
  std::vector<std::string> faults;
  bool checkBrackets = true;  // the destructor reports faults and unclosed brackets

  // The log since the last Take, then empties it.
  std::vector<Request> Take();
  void Clear() {
    log.clear();
    registrations.clear();
  }

 private:
  int32_t Answer(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data);
  void Register(intptr_t data);
};

// Compares a log with an expected list of requests and explains the first difference.
::testing::AssertionResult SameRequests(const std::vector<Request>& actual,
                                        const std::vector<Expected>& expected);

// Little-endian helpers for building expected byte strings in tests.
std::vector<uint8_t> Le32(int32_t v);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace tavlin::test
