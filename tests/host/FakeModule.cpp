// Module files that are not quite modules of this interface, for the loader's error paths.
// FAKE_WITHOUT_LOAD_EFFECT: exports GetInfoEffect only. FAKE_INTERFACE=N: reports interface N.
// FAKE_LOAD_EFFECT_THROWS: LoadEffect throws something that is not a std::exception.
#include <cstdint>
#include <cstring>

#include "HostCallback.h"

extern "C" __attribute__((visibility("default"))) void GetInfoEffect(char* name,
                                                                     int32_t* interfaceNumber,
                                                                     int32_t*) {
  std::memcpy(name, "Fake\0\0\0\0\0\0\0\0", 12);
  *interfaceNumber = FAKE_INTERFACE;
}

#ifndef FAKE_WITHOUT_LOAD_EFFECT
extern "C" __attribute__((visibility("default"))) QVEffect* LoadEffect(HostCallback, uintptr_t,
                                                                       uintptr_t) {
#ifdef FAKE_LOAD_EFFECT_THROWS
  throw 42;
#else
  return nullptr;
#endif
}
#endif
