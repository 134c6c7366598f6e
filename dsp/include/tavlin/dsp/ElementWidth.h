// How wide one element of a sample stream is, from the format flags that describe the stream
// (a pin type's, or a block's). The bit values are those of the host interface's FormatFlags;
// the effect checks at compile time that the two agree.
#pragma once

#include <cstdint>

namespace tavlin::dsp {

namespace format {
inline constexpr uint32_t kGeneralPass = 0x01;    // the general pass; width from the bits below
inline constexpr uint32_t kEightBytePass = 0x02;  // 8-byte elements, tested before any other bit
// The width bits in the order they are tested: the first one set decides. It is not the order
// of the bit numbers: 0x60 is 8 bytes wide, 0x18 is 2.
inline constexpr struct {
  uint32_t bit;
  int32_t width;
} kWidthOrder[] = {{0x04, 4}, {0x08, 2}, {0x40, 8}, {0x20, 4}, {0x10, 1}};
}  // namespace format

// The width of the general pass: the first width bit set, 0 when none is.
constexpr int32_t GeneralWidth(uint32_t flags) {
  for (const auto& w : format::kWidthOrder) {
    if ((flags & w.bit) != 0) return w.width;
  }
  return 0;
}

// The element width of a ring built for a pin type with these flags: 8 with the 8-byte bit,
// the general width otherwise (whether or not the general bit is set), 0 for none.
//
// The ring is sized for every element the pin can carry. A block, below, is stepped only on
// the pass its own bits select, so a pin type without either pass bit still gives its ring a
// width, while a block with the same flags is not processed at all.
constexpr int32_t PinWidth(uint32_t flags) {
  return (flags & format::kEightBytePass) != 0 ? 8 : GeneralWidth(flags);
}

// The element width of a block with these flags as it is stepped: 8 with the 8-byte bit (one
// step, whether or not the general bit is set too), the general width with the general bit
// alone, and 0 for a block that is not processed (neither bit, or no width bit).
constexpr int32_t BlockWidth(uint32_t flags) {
  if ((flags & format::kEightBytePass) != 0) return 8;
  if ((flags & format::kGeneralPass) != 0) return GeneralWidth(flags);
  return 0;
}

}  // namespace tavlin::dsp
