// Module files that are not quite modules of this interface, for the loader's error paths.
// FAKE_WITHOUT_LOAD_EFFECT: exports GetInfoEffect only. FAKE_INTERFACE=N: reports interface N.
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
  return nullptr;
}
#endif
