// The bit set that says how wide one element of a pin's sample stream is.
#pragma once

#include <cstdint>

// Carried in SampleBlock::formatFlags and in the second word of PinTypeRecord. Only the low
// seven bits mean anything; bit 7 and above are ignored.
//
// Width order: the first set bit in the order Format8Byte (8), FormatWidth4 (4),
// FormatWidth2 (2), FormatWidth8 (8), FormatWidth4Alt (4), FormatWidth1 (1) decides the
// element width. It is not the order of the bit numbers: 0x60 is 8 bytes wide, 0x18 is 2.
namespace FormatFlags {
// A block with this bit (and without Format8Byte) takes the general pass, whose width comes
// from bits 2 to 6. A pin type is accepted only with this bit or Format8Byte.
inline constexpr uint32_t FormatGeneral = 0x01;
// 8-byte elements; takes the 8-byte pass. Tested before every other width bit.
inline constexpr uint32_t Format8Byte = 0x02;
inline constexpr uint32_t FormatWidth4 = 0x04;
inline constexpr uint32_t FormatWidth2 = 0x08;
inline constexpr uint32_t FormatWidth1 = 0x10;
inline constexpr uint32_t FormatWidth4Alt = 0x20;
inline constexpr uint32_t FormatWidth8 = 0x40;
// The bits that the delay line examines at all.
inline constexpr uint32_t FormatExamined = 0x7F;
}  // namespace FormatFlags
