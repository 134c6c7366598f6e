// The record that GetPinFormat fills in part.
#pragma once

#include <cstddef>
#include <cstdint>

// Owned by the caller, at least 20 bytes. GetPinFormat writes only kind, flag and the two rate
// words; hostWord0, the three bytes after flag and anything past the record are left alone.
struct PinFormat {
  int32_t hostWord0;    // not written
  int32_t kind;         // 2
  uint8_t flag;         // 1
  uint8_t hostPad[3];   // not written
  int32_t sampleRate;   // the rate the host reports now
  int32_t sampleRate2;  // the same rate again
};

static_assert(offsetof(PinFormat, kind) == 4);
static_assert(offsetof(PinFormat, flag) == 8);
static_assert(offsetof(PinFormat, sampleRate) == 12);
static_assert(offsetof(PinFormat, sampleRate2) == 16);
static_assert(sizeof(PinFormat) == 20);
