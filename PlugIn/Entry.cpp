// The module's two exported functions.
#include <cstdlib>
#include <new>

#include "EffectInfo.h"
#include "PlugIn.h"

#define TAVLIN_EXPORT extern "C" __attribute__((visibility("default")))

TAVLIN_EXPORT void GetInfoEffect(char* name, int32_t* interfaceNumber, int32_t* info) {
  if (name != nullptr) WriteEffectName(name);
  if (interfaceNumber != nullptr) *interfaceNumber = kInterfaceNumber;
  if (info != nullptr) {
    info[0] = 1;
    info[1] = 1;
    info[4] = 1;
  }
}

TAVLIN_EXPORT QVEffect* LoadEffect(HostCallback callback, uintptr_t hostContext,
                                   uintptr_t hostTag) {
  // Without a callback there is no host to serve the effect; nothing is created.
  if (callback == nullptr) return nullptr;
  void* memory = std::malloc(sizeof(PlugIn));
  if (memory == nullptr) return nullptr;
  try {
    return new (memory) PlugIn(callback, hostContext, hostTag);
  } catch (...) {
    // Only the host's callback can throw here; the exception is the host's to see.
    std::free(memory);
    throw;
  }
}
