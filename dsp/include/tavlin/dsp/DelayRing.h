// The ring arithmetic of the delay line: raw elements moved as contiguous byte ranges.
// Knows nothing of the host; the effect, the tests, the benchmark and the fuzz target share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavlin/dsp/Limits.h"

namespace tavlin::dsp {

// Bytes of a ring of `length` elements of `width` bytes, without overflow in any build.
constexpr uint64_t RingBytes(int64_t length, int64_t width) {
  return (length <= 0 || width <= 0) ? 0 : uint64_t(length) * uint64_t(width);
}

// Whether the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
inline bool Overlaps(const void* a, size_t aBytes, const void* b, size_t bBytes) noexcept {
  if (aBytes == 0 || bBytes == 0) return false;
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  return x < y + bBytes && y < x + aBytes;
}

// Copies `bytes` bytes from input to output; the blocks may overlap.
void CopyBlock(const unsigned char* input, unsigned char* output, size_t bytes) noexcept;

// The ring step for a block whose output is its own input (same memory): swaps and rotations
// of byte ranges, no allocation, cost in proportion to the block.
void StepRingInPlace(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                     unsigned char* block, int32_t count) noexcept;

// The part of StepRing below that is out of line: blocks that overlap, blocks that reach or
// wrap around the end of the ring, and blocks at least as long as the ring. Takes any block.
void StepRingAcross(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                    const unsigned char* input, unsigned char* output, int32_t count) noexcept;

// A block that ends before the end of the ring, separate from its output: output <- ring slot,
// then ring slot <- input, `bytes` bytes each.
void StepRingFits(unsigned char* slot, const unsigned char* input, unsigned char* output,
                  size_t bytes) noexcept;

// A block shorter than the ring that reaches or passes its end (writeIndex + count >= length),
// separate from its output: up to the end of the ring, then the rest from its start.
void StepRingWrapping(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                      const unsigned char* input, unsigned char* output, int32_t count) noexcept;

// One block through a ring of `length` elements (length > 0) of `width` bytes.
//
// The ring holds the last `length` elements that entered, oldest first when read from element
// writeIndex to the end and then from element 0 (0 <= writeIndex < length). The block's
// `count` output elements are the ring's oldest elements followed by the start of the input,
// each input element coming out `length` elements after it went in; the newest `length`
// elements of the stream are left in the ring.
//
// Separate input and output: at most four memcpy calls, at most twice the block's bytes moved,
// each part of the ring read before it is written. The same block as input and output is
// stepped in place; partially overlapping blocks are first moved into place with memmove. The
// ring must overlap neither block. count <= 0 does nothing.
//
// A block that ends before the end of the ring, the usual case, is one call with nothing kept
// across it: the caller saves no registers for the two copies. The rest goes out of line too.
inline void StepRing(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                     const unsigned char* input, unsigned char* output, int32_t count) noexcept {
  if (count <= 0 || length <= 0 || width <= 0) return;
  const size_t blockBytes = size_t(count) * size_t(width);
  const int32_t at = writeIndex;
  const bool apart = !Overlaps(input, blockBytes, output, blockBytes);
  if (count < length - at && apart) {
    writeIndex = at + count;
    StepRingFits(ring + size_t(at) * size_t(width), input, output, blockBytes);
    return;
  }
  if (count < length && apart) {
    StepRingWrapping(ring, length, width, writeIndex, input, output, count);
    return;
  }
  StepRingAcross(ring, length, width, writeIndex, input, output, count);
}

}  // namespace tavlin::dsp
