// A module that is the real Tavlin.so except that the effects made for the host tags in
// STRAIGHT_TAGS (a bit mask: bit N is tag N) copy their input straight to their output, as an
// effect without its delay line does. Loads the real module from TAVLIN_MODULE_PATH.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "EffectTable.h"
#include "FormatFlags.h"
#include "QVEffect.h"
#include "SampleBlock.h"
#include "TavlinModule.h"

namespace {

using GetInfoFn = void (*)(char*, int32_t*, int32_t*);
using LoadFn = QVEffect* (*)(HostCallback, uintptr_t, uintptr_t);

void* RealModule() {
  static void* handle = dlopen(TAVLIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// The element width the module derives from a block's flags.
int32_t Width(uint32_t flags) {
  using namespace FormatFlags;
  if (flags & Format8Byte) return 8;
  if (flags & FormatWidth4) return 4;
  if (flags & FormatWidth2) return 2;
  if (flags & FormatWidth8) return 8;
  if (flags & FormatWidth4Alt) return 4;
  return 1;
}

int32_t CopyStraight(QVEffect*, SampleBlock** inputs, SampleBlock** outputs, uint8_t*) {
  const SampleBlock& in = *inputs[0];
  if (in.count > 0) {
    std::memmove(outputs[0]->data, in.data,
                 size_t(in.count) * size_t(Width(static_cast<uint32_t>(in.formatFlags))));
  }
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetInfoEffect(char* name, int32_t* number,
                                                                     int32_t* extra) {
  reinterpret_cast<GetInfoFn>(dlsym(RealModule(), "GetInfoEffect"))(name, number, extra);
}

extern "C" __attribute__((visibility("default"))) QVEffect* LoadEffect(HostCallback callback,
                                                                       uintptr_t context,
                                                                       uintptr_t tag) {
  QVEffect* effect =
      reinterpret_cast<LoadFn>(dlsym(RealModule(), "LoadEffect"))(callback, context, tag);
  if (effect != nullptr && tag < 64 && ((uint64_t{STRAIGHT_TAGS} >> tag) & 1) != 0) {
    static EffectTable straight = *effect->table;
    straight.Process = CopyStraight;
    effect->table = &straight;
  }
  return effect;
}
