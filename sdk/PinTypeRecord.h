// The host's description of a pin's sample type.
#pragma once

#include <cstddef>
#include <cstdint>

// 60 bytes in every build. Its layout is the host's, except formatFlags in the second word.
// The effect never builds one to hand on: it passes on, unchanged and at the same address, the
// records the host gives it, and obtains the current one with OpGetPinType into a record of its
// own that lives for the duration of that request.
struct PinTypeRecord {
  int32_t hostWord0;     // the host's; not read by the effect
  int32_t formatFlags;   // FormatFlags; only the low bits are examined
  uint8_t hostRest[52];  // the host's; not read by the effect
};

static_assert(offsetof(PinTypeRecord, formatFlags) == 4);
static_assert(sizeof(PinTypeRecord) == 60);
