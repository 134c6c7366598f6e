// The ring arithmetic of the delay line: raw elements moved as contiguous byte ranges.
// Knows nothing of the host; the effect, the tests, the benchmark and the fuzz target share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavlin::dsp {

// Largest ring the delay line makes, in bytes; a bigger one counts as a failed allocation.
inline constexpr uint64_t kMaxRingBytes = uint64_t{1} << 30;

// Bytes of a ring of `length` elements of `width` bytes, without overflow in any build.
constexpr uint64_t RingBytes(int64_t length, int64_t width) {
  return (length <= 0 || width <= 0) ? 0 : uint64_t(length) * uint64_t(width);
}

// One block through a ring of `length` elements (length > 0) of `width` bytes.
//
// The ring holds the last `length` elements that entered, oldest first when read from element
// writeIndex to the end and then from element 0 (0 <= writeIndex < length). The block's
// `count` output elements are the ring's oldest elements followed by the start of the input,
// each input element coming out `length` elements after it went in; the newest `length`
// elements of the stream are left in the ring.
//
// Separate input and output: at most four memcpy calls, at most twice the block's bytes moved.
// Input and output the same block: swaps and rotations of byte ranges, no allocation, cost in
// proportion to the block. Partially overlapping blocks are first moved into place with
// memmove. The ring must overlap neither block. count <= 0 does nothing.
void StepRing(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
              const unsigned char* input, unsigned char* output, int32_t count) noexcept;

// Whether the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
bool Overlaps(const void* a, size_t aBytes, const void* b, size_t bBytes) noexcept;

// Copies count × width bytes from input to output; the blocks may overlap.
void CopyBlock(const unsigned char* input, unsigned char* output, size_t bytes) noexcept;

}  // namespace tavlin::dsp
