// The one function through which an effect asks its host for anything.
#pragma once

#include <cstdint>

struct QVEffect;

// Opcodes of the host callback. The wire width is int32; every value is written out because
// hosts and effects agree on the numbers, not on the names.
//
// Each request is made only from inside an operation the host is executing on the same effect
// (construction inside LoadEffect included). The effect must never call the host from another
// thread, and never from Process.
enum class HostOpcode : int32_t {
  // index: first argument of RelayRequest2; data: its second argument. Result passed back.
  OpRequest2 = 2,
  // index: first argument of RelayRequest3; data: its second argument. Result passed back.
  OpRequest3 = 3,
  // index 0; data: a PinTypeRecord owned by the caller of the operation that hands it on.
  // The record is valid for the duration of the request only. Result not examined.
  OpSetPinTypeA = 6,
  OpSetPinTypeB = 7,
  // index 0; data: a 60-byte PinTypeRecord owned by the effect, which the host fills.
  // FormatFlags stand in its second word. Result not examined.
  OpGetPinType = 8,
  // index: 0 input latency, 1 output latency; data: the integer 1. Result: latency in samples.
  OpGetLatency = 10,
  // index: 1 during construction, 0 from GetPinFormat; data: the integer 1.
  // Result: samples per second.
  OpGetSampleRate = 11,
  // index: byte count; data: the source bytes, owned by the effect, valid during the request.
  // The host appends them to the state stream in call order. Result: bytes taken.
  OpWriteState = 13,
  // index: byte count; data: destination owned by the effect. The host copies the next bytes
  // of the state stream in the order they were written. Result: bytes delivered (fewer, 0 or
  // negative when the stream ends or fails).
  OpReadState = 14,
  // index 0; data null. Result: nonzero while the effect is active (Activate .. Deactivate).
  OpIsActive = 22,
  // index 0; data: a ParameterDescriptor with its extension, owned by the effect and valid only
  // during the request; a host that keeps anything copies it. Result not examined.
  OpRegisterParameter = 27,
  // index: parameter id; data null. Asks the host to read the parameter again. Sent after the
  // bracket of the change it follows has closed (inside an outer bracket where two nest).
  OpRefreshParameter = 29,
  // index 0; data null. Result passed back.
  OpRequest129 = 129,
  OpRequest130 = 130,
  // index 0; data null. Enclose a change of settings; brackets nest (two deep at most), so the
  // host counts them. Every OpBeginChange is closed before the operation returns.
  OpBeginChange = 131,
  OpEndChange = 132,
  // index: parameter id; data: pointer to the value in the parameter's layout, valid during the
  // request. Sent only by SetParameter with quiet 0.
  OpReportParameter = 134,
};

// The host's callback, handed to LoadEffect and kept in QVEffect::hostCallback.
//   effect: the effect making the request (during construction: the object being built, whose
//           QVEffect fields, hostContext included, are already set)
//   opcode: a HostOpcode value
//   index, data: as documented at each opcode; data is a pointer converted to intptr_t, 0 for
//           null, or the integer 1
// Result: a 32-bit value whose meaning depends on the opcode.
extern "C" {
typedef int32_t (*HostCallback)(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data);
}
