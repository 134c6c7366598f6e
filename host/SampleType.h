// The sample types the host carries, as one table: the element width, the pin flags that make
// the module step elements of that width, and the name. Everything else (which libsndfile call
// reads a type, which file encodings map to it) looks its type up here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "FormatFlags.h"

namespace tavlin::host {

enum class SampleType { Int16, Int32, Float32, Float64 };

struct SampleTraits {
  SampleType type;
  int bytes;          // element width
  uint32_t pinFlags;  // FormatFlags whose width, as the module derives it, is `bytes`
  bool floating;
  const char* name;
};

// Indexed by SampleType. Each pin flag value carries bit 0 or bit 1, which a pin type needs to
// be accepted: 16-bit 0x09, 32-bit integer 0x05, 32-bit float 0x21, 64-bit float 0x02 (the
// 8-byte pass).
inline constexpr std::array<SampleTraits, 4> kSampleTraits = {{
    {SampleType::Int16, 2, FormatFlags::FormatGeneral | FormatFlags::FormatWidth2, false,
     "16-bit integer"},
    {SampleType::Int32, 4, FormatFlags::FormatGeneral | FormatFlags::FormatWidth4, false,
     "32-bit integer"},
    {SampleType::Float32, 4, FormatFlags::FormatGeneral | FormatFlags::FormatWidth4Alt, true,
     "32-bit float"},
    {SampleType::Float64, 8, FormatFlags::Format8Byte, true, "64-bit float"},
}};

constexpr const SampleTraits& TraitsOf(SampleType type) {
  return kSampleTraits[static_cast<size_t>(type)];
}

static_assert(TraitsOf(SampleType::Int16).type == SampleType::Int16 &&
                  TraitsOf(SampleType::Int32).type == SampleType::Int32 &&
                  TraitsOf(SampleType::Float32).type == SampleType::Float32 &&
                  TraitsOf(SampleType::Float64).type == SampleType::Float64,
              "kSampleTraits is indexed by SampleType");

// The pin flags for an element of `bytes` bytes (2, 4 or 8) that carries only bit patterns:
// several samples of one frame moved as one element. 0 for other widths.
constexpr uint32_t PinFlagsForWidth(int bytes) {
  return bytes == 2   ? TraitsOf(SampleType::Int16).pinFlags
         : bytes == 4 ? TraitsOf(SampleType::Int32).pinFlags
         : bytes == 8 ? TraitsOf(SampleType::Float64).pinFlags
                      : 0;
}

}  // namespace tavlin::host
