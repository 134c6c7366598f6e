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

// One block through a ring of `length` elements (length > 0) of `width` bytes.
//
// The ring holds the last `length` elements that entered, oldest first when read from element
// writeIndex to the end and then from element 0 (0 <= writeIndex < length). The block's
// `count` output elements are the ring's oldest elements followed by the start of the input,
// each input element coming out `length` elements after it went in; the newest `length`
// elements of the stream are left in the ring.
//
// Separate input and output: at most four memcpy calls, at most twice the block's bytes moved,
// all reads of the ring before its writes. The same block as input and output is stepped in
// place; partially overlapping blocks are first moved into place with memmove. The ring must
// overlap neither block. count <= 0 does nothing.
//
// Inline: this is the whole per-call cost of the delay line besides the copies themselves.
inline void StepRing(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                     const unsigned char* input, unsigned char* output, int32_t count) noexcept {
  if (count <= 0 || length <= 0 || width <= 0) return;
  const size_t w = size_t(width);
  const size_t blockBytes = size_t(count) * w;
  if (Overlaps(input, blockBytes, output, blockBytes)) {
    CopyBlock(input, output, blockBytes);
    StepRingInPlace(ring, length, width, writeIndex, output, count);
    return;
  }
  const int64_t d = length;
  const int64_t n = count;
  const int64_t at = writeIndex;
  if (at + n <= d) {
    // The block fits before the end of the ring.
    std::memcpy(output, ring + size_t(at) * w, blockBytes);
    std::memcpy(ring + size_t(at) * w, input, blockBytes);
    writeIndex = at + n == d ? 0 : int32_t(at + n);
  } else if (d <= n) {
    // The block is at least as long as the delay: the whole ring goes out, the block's last
    // `length` elements stay.
    const size_t tail = size_t(d - at) * w;
    std::memcpy(output, ring + size_t(at) * w, tail);
    std::memcpy(output + tail, ring, size_t(at) * w);
    std::memcpy(output + size_t(d) * w, input, size_t(n - d) * w);
    std::memcpy(ring, input + size_t(n - d) * w, size_t(d) * w);
    writeIndex = 0;
  } else {
    // The block wraps around the end of the ring.
    const size_t tail = size_t(d - at) * w;
    const size_t head = blockBytes - tail;
    std::memcpy(output, ring + size_t(at) * w, tail);
    std::memcpy(output + tail, ring, head);
    std::memcpy(ring + size_t(at) * w, input, tail);
    std::memcpy(ring, input + tail, head);
    writeIndex = int32_t(at + n - d);
  }
}

}  // namespace tavlin::dsp
