/*
 * Picks the element type for each sample type and runs one loop over the interleaved samples.
 * Floats go through as unsigned integers of their width, so no floating-point operation touches a
 * NaN's bits.
 */
#include "Invert.h"

#include <cstddef>
#include <limits>

namespace tavlin::host {

namespace {

template <class Element, bool kFloating>
void InvertAs(const void* in, void* out, int64_t frames, const std::vector<bool>& flip) {
  const auto* from = static_cast<const Element*>(in);
  auto* to = static_cast<Element*>(out);
  const size_t channels = flip.size();
  const size_t count = static_cast<size_t>(frames) * channels;
  for (size_t i = 0; i < count; ++i) {
    const Element v = from[i];
    if (!flip[i % channels]) {
      to[i] = v;
    } else if constexpr (kFloating) {
      // Flips the top bit alone: 0x3F800000 (1.0) becomes 0xBF800000 (-1.0).
      to[i] = v ^ static_cast<Element>(Element{1} << (sizeof(Element) * 8 - 1));
    } else {
      // An Int16 of -32768 has no positive counterpart and becomes 32767; inverted again it gives
      // -32767, so this one value does not round-trip.
      to[i] = v == std::numeric_limits<Element>::min() ? std::numeric_limits<Element>::max()
                                                       : static_cast<Element>(-v);
    }
  }
}

}  // namespace

void Invert(SampleType type, const void* in, void* out, int64_t frames,
            const std::vector<bool>& flip) {
  switch (type) {
    case SampleType::Int16:
      return InvertAs<int16_t, false>(in, out, frames, flip);
    case SampleType::Int32:
      return InvertAs<int32_t, false>(in, out, frames, flip);
    case SampleType::Float32:
      return InvertAs<uint32_t, true>(in, out, frames, flip);
    case SampleType::Float64:
      return InvertAs<uint64_t, true>(in, out, frames, flip);
  }
}

}  // namespace tavlin::host
