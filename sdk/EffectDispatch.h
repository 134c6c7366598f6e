// Fills the 26-slot table of an effect class with C entry points.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "EffectTable.h"
#include "QVEffect.h"

// EffectTableFor<Effect>::table is the table of class Effect (QVEffect or a class derived from
// it). Slot k calls the member function of the same name on the Effect; where Effect declares
// none, the QVEffect default is found.
//
// These entries are where the host enters the module, so no C++ exception may pass them: an
// exception out of the host callback during an operation is caught here and the operation
// returns the QVEffect default result (relays: 0). Construction is not entered through the
// table; LoadEffect lets the host's exception through on purpose.
template <class Effect>
struct EffectTableFor {
  static Effect* Self(QVEffect* e) noexcept { return static_cast<Effect*>(e); }

  template <class Result, class Call>
  static Result Guarded(Result fallback, Call&& call) noexcept {
    try {
      return call();
    } catch (...) {
      return fallback;
    }
  }
  template <class Call>
  static void Guarded(Call&& call) noexcept {
    try {
      call();
    } catch (...) {
    }
  }

  // Slot 0: the object's destructor, then its memory when bit 0 of flags is set.
  static void Destroy(QVEffect* e, int32_t flags) noexcept {
    Self(e)->~Effect();
    if ((flags & 1) != 0) std::free(static_cast<void*>(e));
  }
  static void GetName(QVEffect* e, char* name) noexcept {
    Guarded([&] { Self(e)->GetName(name); });
  }
  static void Activate(QVEffect* e) noexcept {
    Guarded([&] { Self(e)->Activate(); });
  }
  static int32_t Process(QVEffect* e, SampleBlock** in, SampleBlock** out,
                         uint8_t* runFlag) noexcept {
    return Guarded(int32_t{1}, [&] { return Self(e)->Process(in, out, runFlag); });
  }
  static void Deactivate(QVEffect* e) noexcept {
    Guarded([&] { Self(e)->Deactivate(); });
  }
  static uint8_t GetPinName(QVEffect* e, int32_t a, int32_t pin, char* name) noexcept {
    return Guarded(uint8_t{0}, [&] { return Self(e)->GetPinName(a, pin, name); });
  }
  static int32_t RelayRequest129(QVEffect* e) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->RelayRequest129(); });
  }
  static int32_t RelayRequest130(QVEffect* e) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->RelayRequest130(); });
  }
  static int32_t RelayRequest2(QVEffect* e, int32_t index, intptr_t data) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->RelayRequest2(index, data); });
  }
  static int32_t RelayRequest3(QVEffect* e, int32_t index, intptr_t data) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->RelayRequest3(index, data); });
  }
  static void SetParameter(QVEffect* e, int32_t id, void* value, int32_t quiet) noexcept {
    Guarded([&] { Self(e)->SetParameter(id, value, quiet); });
  }
  static int32_t GetParameter(QVEffect* e, int32_t id, void* destination) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->GetParameter(id, destination); });
  }
  static int32_t GetPinFormat(QVEffect* e, int32_t a, int32_t pin, PinFormat* format) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->GetPinFormat(a, pin, format); });
  }
  static int32_t Extension13(QVEffect* e) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->Extension13(); });
  }
  static int32_t Extension14(QVEffect* e, intptr_t a) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->Extension14(a); });
  }
  static int32_t Extension15(QVEffect* e, intptr_t a, intptr_t b, intptr_t c, intptr_t d,
                             intptr_t f, intptr_t g, intptr_t h) noexcept {
    return Guarded(int32_t{1}, [&] { return Self(e)->Extension15(a, b, c, d, f, g, h); });
  }
  static int32_t Extension16(QVEffect* e, intptr_t a, intptr_t b) noexcept {
    return Guarded(int32_t{1}, [&] { return Self(e)->Extension16(a, b); });
  }
  static void SaveState(QVEffect* e) noexcept {
    Guarded([&] { Self(e)->SaveState(); });
  }
  static void LoadState(QVEffect* e) noexcept {
    Guarded([&] { Self(e)->LoadState(); });
  }
  static void SampleRateChanged(QVEffect* e, int32_t rate, int32_t flag) noexcept {
    Guarded([&] { Self(e)->SampleRateChanged(rate, flag); });
  }
  static void LatencyChanged(QVEffect* e, int32_t a, int32_t flag) noexcept {
    Guarded([&] { Self(e)->LatencyChanged(a, flag); });
  }
  static void Extension21(QVEffect* e, intptr_t a, intptr_t b, intptr_t c) noexcept {
    Guarded([&] { Self(e)->Extension21(a, b, c); });
  }
  static int32_t PinTypeChanged(QVEffect* e, int32_t a, int32_t b, PinTypeRecord* record) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->PinTypeChanged(a, b, record); });
  }
  static int32_t Extension23(QVEffect* e, intptr_t a, intptr_t b, intptr_t c, intptr_t d,
                             intptr_t f, intptr_t g, intptr_t h, intptr_t i, intptr_t j, intptr_t k,
                             intptr_t l) noexcept {
    return Guarded(int32_t{0},
                   [&] { return Self(e)->Extension23(a, b, c, d, f, g, h, i, j, k, l); });
  }
  static int32_t StepParameter(QVEffect* e, int32_t id, int32_t s2, int32_t s3,
                               double* value) noexcept {
    return Guarded(int32_t{0}, [&] { return Self(e)->StepParameter(id, s2, s3, value); });
  }
  static void RegisterParameters(QVEffect* e) noexcept {
    Guarded([&] { Self(e)->RegisterParameters(); });
  }

  // Designated initialisers must follow the declaration order, so the compiler checks that
  // every entry sits in its slot.
  static constexpr EffectTable table = {
      .Destroy = &Destroy,                        // 0
      .GetName = &GetName,                        // 1
      .Activate = &Activate,                      // 2
      .Process = &Process,                        // 3
      .Deactivate = &Deactivate,                  // 4
      .GetPinName = &GetPinName,                  // 5
      .RelayRequest129 = &RelayRequest129,        // 6
      .RelayRequest130 = &RelayRequest130,        // 7
      .RelayRequest2 = &RelayRequest2,            // 8
      .RelayRequest3 = &RelayRequest3,            // 9
      .SetParameter = &SetParameter,              // 10
      .GetParameter = &GetParameter,              // 11
      .GetPinFormat = &GetPinFormat,              // 12
      .Extension13 = &Extension13,                // 13
      .Extension14 = &Extension14,                // 14
      .Extension15 = &Extension15,                // 15
      .Extension16 = &Extension16,                // 16
      .SaveState = &SaveState,                    // 17
      .LoadState = &LoadState,                    // 18
      .SampleRateChanged = &SampleRateChanged,    // 19
      .LatencyChanged = &LatencyChanged,          // 20
      .Extension21 = &Extension21,                // 21
      .PinTypeChanged = &PinTypeChanged,          // 22
      .Extension23 = &Extension23,                // 23
      .StepParameter = &StepParameter,            // 24
      .RegisterParameters = &RegisterParameters,  // 25
  };
};

// A bare QVEffect replaces nothing: every slot answers its default. Tests use it to check the
// defaults; the module never creates one.
struct DefaultEffect : QVEffect {
  DefaultEffect(HostCallback callback, uintptr_t context, uintptr_t tag) noexcept
      : QVEffect(EffectTableFor<DefaultEffect>::table, callback, context, tag) {}
};
