// The record that GetInfoEffect fills in part.
#pragma once

#include <cstdint>

// Owned by the caller: 32-bit words, at least five. GetInfoEffect sets words 0, 1 and 4 to 1
// and touches nothing else.
struct EffectInfo {
  int32_t words[5];
};

static_assert(sizeof(EffectInfo) == 20);

// Length of the name fields of GetInfoEffect and GetName: the characters, then zero bytes up to
// the twelfth byte.
inline constexpr int kEffectNameBytes = 12;

// The interface number GetInfoEffect reports.
inline constexpr int32_t kInterfaceNumber = 75;
