// The two functions a module of this interface exports, under their plain names.
#pragma once

#include <cstdint>

#include "HostCallback.h"

extern "C" {
// Describes the plug-in without creating anything; makes no host request.
//   name: 12-byte field owned by the caller; receives the name, then zero bytes
//   interfaceNumber: receives 75
//   info: EffectInfo (five or more int32 words) or null; words 0, 1 and 4 are set to 1
// A null name or interfaceNumber is skipped.
typedef void (*GetInfoEffectFn)(char* name, int32_t* interfaceNumber, int32_t* info);

// Creates one effect. The object's memory comes from malloc; the host owns the object until it
// ends it with table->Destroy (flags bit 0 set: the module frees the memory; clear: the caller
// frees it with free). Construction makes exactly one request, OpGetSampleRate with index 1
// and data 1, through `callback` with the new object as the effect.
// Result: the effect, or null when no memory could be had (then nothing is asked of the host).
// An exception thrown by the callback during construction passes to the caller after the
// memory has been released; it is the only exception that ever leaves the module.
typedef QVEffect* (*LoadEffectFn)(HostCallback callback, uintptr_t hostContext, uintptr_t hostTag);
}

inline constexpr const char* kGetInfoEffectSymbol = "GetInfoEffect";
inline constexpr const char* kLoadEffectSymbol = "LoadEffect";
