// The base of every effect: the fields the host sees and the defaults of the 26 operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "EffectTable.h"
#include "HostCallback.h"

// Fields in this order, at the offsets asserted below; a derived effect appends its own after
// sizeof(QVEffect). The native build's tail padding is a named field, so that no derived
// field is placed inside it.
//
// There are no C++ virtual functions: the first word is the explicit 26-slot table, filled by
// EffectTableFor<Derived> (EffectDispatch.h), whose entries call the derived class's member
// functions of the same names. A derived class "overrides" an operation by declaring a member
// function with its name and signature; the others resolve to the defaults here.
struct QVEffect {
  const EffectTable* table;   // the table of the object's class
  HostCallback hostCallback;  // every request the effect makes of the host
  uint8_t hostArea[12];       // the host's; the effect never reads or writes it
  uint8_t bypass;             // nonzero: bypassed
  uintptr_t hostContext;      // kept as given; never read by the effect
  int32_t hostWord1;          // 0; never read by the effect
  int32_t hostWord2;          // 0; never read by the effect
  uintptr_t hostTag;          // kept as given; never read by the effect
  int32_t hostWord3;          // 2; never read by the effect
#if INTPTR_MAX != INT32_MAX
  uint8_t tailPadding[4] = {};  // rounds the record up to its 8-byte alignment; never used
#endif

  // Stores the arguments and the initial values; makes no request of the host. hostArea is
  // cleared. `ops` is the table of the class being constructed.
  QVEffect(const EffectTable& ops, HostCallback callback, uintptr_t context, uintptr_t tag) noexcept
      : table(&ops),
        hostCallback(callback),
        hostArea{},
        bypass(0),
        hostContext(context),
        hostWord1(0),
        hostWord2(0),
        hostTag(tag),
        hostWord3(2) {}

  QVEffect(const QVEffect&) = delete;
  QVEffect& operator=(const QVEffect&) = delete;

  // The defaults. Apart from the relays every one ignores its arguments.
  void GetName(char*) {}
  void Activate() {}
  int32_t Process(SampleBlock**, SampleBlock**, uint8_t*) { return 1; }
  void Deactivate() {}
  uint8_t GetPinName(int32_t, int32_t, char*) { return 0; }
  // The relays make exactly one host request and return its result as it comes.
  int32_t RelayRequest129() { return Host(HostOpcode::OpRequest129, 0, intptr_t{0}); }
  int32_t RelayRequest130() { return Host(HostOpcode::OpRequest130, 0, intptr_t{0}); }
  int32_t RelayRequest2(int32_t index, intptr_t data) {
    return Host(HostOpcode::OpRequest2, index, data);
  }
  int32_t RelayRequest3(int32_t index, intptr_t data) {
    return Host(HostOpcode::OpRequest3, index, data);
  }
  void SetParameter(int32_t, void*, int32_t) {}
  int32_t GetParameter(int32_t, void*) { return 0; }
  int32_t GetPinFormat(int32_t, int32_t, PinFormat*) { return 0; }
  int32_t Extension13() { return 0; }
  int32_t Extension14(intptr_t) { return 0; }
  int32_t Extension15(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
    return 1;
  }
  int32_t Extension16(intptr_t, intptr_t) { return 1; }
  void SaveState() {}
  void LoadState() {}
  void SampleRateChanged(int32_t, int32_t) {}
  void LatencyChanged(int32_t, int32_t) {}
  void Extension21(intptr_t, intptr_t, intptr_t) {}
  int32_t PinTypeChanged(int32_t, int32_t, PinTypeRecord*) { return 0; }
  int32_t Extension23(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                      intptr_t, intptr_t, intptr_t, intptr_t) {
    return 0;
  }
  int32_t StepParameter(int32_t, int32_t, int32_t, double*) { return 0; }
  void RegisterParameters() {}

  // Ended only through slot 0 (Destroy); the QVEffect part does no work of its own.
  ~QVEffect() = default;

 protected:
  // One request of the host on behalf of this effect.
  int32_t Host(HostOpcode op, int32_t index, intptr_t data) {
    return hostCallback(this, static_cast<int32_t>(op), index, data);
  }
  int32_t Host(HostOpcode op, int32_t index, const void* data) {
    return Host(op, index, reinterpret_cast<intptr_t>(data));
  }
};

#if INTPTR_MAX == INT32_MAX
static_assert(offsetof(QVEffect, table) == 0);
static_assert(offsetof(QVEffect, hostCallback) == 4);
static_assert(offsetof(QVEffect, hostArea) == 8);
static_assert(offsetof(QVEffect, bypass) == 20);
static_assert(offsetof(QVEffect, hostContext) == 24);
static_assert(offsetof(QVEffect, hostWord1) == 28);
static_assert(offsetof(QVEffect, hostWord2) == 32);
static_assert(offsetof(QVEffect, hostTag) == 36);
static_assert(offsetof(QVEffect, hostWord3) == 40);
static_assert(sizeof(QVEffect) == 44);
#else
static_assert(offsetof(QVEffect, table) == 0);
static_assert(offsetof(QVEffect, hostCallback) == 8);
static_assert(offsetof(QVEffect, hostArea) == 16);
static_assert(offsetof(QVEffect, bypass) == 28);
static_assert(offsetof(QVEffect, hostContext) == 32);
static_assert(offsetof(QVEffect, hostWord1) == 40);
static_assert(offsetof(QVEffect, hostWord2) == 44);
static_assert(offsetof(QVEffect, hostTag) == 48);
static_assert(offsetof(QVEffect, hostWord3) == 56);
static_assert(offsetof(QVEffect, tailPadding) == 60);
static_assert(sizeof(QVEffect) == 64);
#endif
