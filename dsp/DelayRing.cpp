#include "tavlin/dsp/DelayRing.h"

#include <algorithm>
#include <cstring>

namespace tavlin::dsp {
namespace {

// Byte offset of element `index` of `width` bytes.
size_t At(int64_t index, int32_t width) { return size_t(index) * size_t(width); }

// Exchanges two byte ranges that do not overlap, through a small buffer on the stack.
void SwapBytes(unsigned char* a, unsigned char* b, size_t bytes) noexcept {
  constexpr size_t kChunk = 4096;
  unsigned char scratch[kChunk];
  while (bytes > 0) {
    const size_t n = std::min(bytes, kChunk);
    std::memcpy(scratch, a, n);
    std::memcpy(a, b, n);
    std::memcpy(b, scratch, n);
    a += n;
    b += n;
    bytes -= n;
  }
}

// Rotates [first, first + bytes) left by `shift` bytes: the byte at first + shift comes first.
// The shorter side goes through the scratch buffer when it fits (three copies); otherwise
// block swaps shrink the problem by the shorter side each time. Every byte moves a bounded
// number of times, in runs of memcpy, never one at a time.
void RotateBytes(unsigned char* first, size_t shift, size_t bytes) noexcept {
  constexpr size_t kScratch = 4096;
  unsigned char scratch[kScratch];
  size_t left = shift;
  size_t right = bytes - shift;
  while (left != 0 && right != 0) {
    if (left <= kScratch) {
      std::memcpy(scratch, first, left);
      std::memmove(first, first + left, right);
      std::memcpy(first + right, scratch, left);
      return;
    }
    if (right <= kScratch) {
      std::memcpy(scratch, first + left, right);
      std::memmove(first + right, first, left);
      std::memcpy(first, scratch, right);
      return;
    }
    if (left <= right) {
      // [L | R1 R2], |R2| = |L|: swapping L and R2 puts L at its place at the end.
      SwapBytes(first, first + right, left);
      right -= left;
    } else {
      // [L1 L2 | R], |L1| = |R|: swapping L1 and R puts R at its place at the front.
      SwapBytes(first, first + left, right);
      first += right;
      left -= right;
    }
  }
}

}  // namespace

void CopyBlock(const unsigned char* input, unsigned char* output, size_t bytes) noexcept {
  if (bytes == 0 || input == output) return;
  if (Overlaps(input, bytes, output, bytes)) {
    std::memmove(output, input, bytes);
  } else {
    std::memcpy(output, input, bytes);
  }
}

void StepRingInPlace(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                     unsigned char* block, int32_t count) noexcept {
  if (count <= 0 || length <= 0 || width <= 0) return;
  const int64_t d = length;
  const int64_t n = count;
  const int64_t w = writeIndex;
  if (w + n <= d) {
    // The block fits before the end of the ring: trade places with ring [w, w + n).
    SwapBytes(block, ring + At(w, width), At(n, width));
    writeIndex = w + n == d ? 0 : int32_t(w + n);
  } else if (d <= n) {
    // The block holds the whole ring. The last d input elements become the ring; the block
    // becomes the old ring, oldest first, followed by the first n - d input elements.
    SwapBytes(ring, block + At(n - d, width), At(d, width));
    // block = input[0, n - d) + oldRing[0, d)  ->  oldRing[0, d) + input[0, n - d)
    RotateBytes(block, At(n - d, width), At(n, width));
    // oldRing[0, d) -> oldRing[w, d) + oldRing[0, w)
    RotateBytes(block, At(w, width), At(d, width));
    writeIndex = 0;
  } else {
    // The block wraps around the end of the ring: two exchanges.
    const int64_t tail = d - w;
    SwapBytes(block, ring + At(w, width), At(tail, width));
    SwapBytes(block + At(tail, width), ring, At(n - tail, width));
    writeIndex = int32_t(n - tail);
  }
}

void StepRingFits(unsigned char* slot, const unsigned char* input, unsigned char* output,
                  size_t bytes) noexcept {
  std::memcpy(output, slot, bytes);
  std::memcpy(slot, input, bytes);
}

void StepRingWrapping(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                      const unsigned char* input, unsigned char* output, int32_t count) noexcept {
  const size_t w = size_t(width);
  const size_t at = size_t(writeIndex);
  const size_t toEnd = size_t(length) - at;
  // The ring's first `rest` bytes are older than its tail and are not touched by the first two
  // copies.
  writeIndex = count - int32_t(toEnd);
  const size_t first = toEnd * w;
  const size_t rest = size_t(count) * w - first;
  std::memcpy(output, ring + at * w, first);
  std::memcpy(ring + at * w, input, first);
  std::memcpy(output + first, ring, rest);
  std::memcpy(ring, input + first, rest);
}

void StepRingAcross(unsigned char* ring, int32_t length, int32_t width, int32_t& writeIndex,
                    const unsigned char* input, unsigned char* output, int32_t count) noexcept {
  if (count <= 0 || length <= 0 || width <= 0) return;
  const size_t w = size_t(width);
  const size_t blockBytes = size_t(count) * w;
  if (Overlaps(input, blockBytes, output, blockBytes)) {
    CopyBlock(input, output, blockBytes);
    StepRingInPlace(ring, length, width, writeIndex, output, count);
    return;
  }
  if (count < length) {
    const size_t at = size_t(writeIndex);
    const size_t toEnd = size_t(length) - at;
    if (size_t(count) < toEnd) {
      writeIndex = int32_t(at) + count;
      StepRingFits(ring + at * w, input, output, blockBytes);
      return;
    }
    StepRingWrapping(ring, length, width, writeIndex, input, output, count);
    return;
  }
  // The block is at least as long as the delay: the whole ring goes out, oldest first, then
  // the block's first count - length elements; its last `length` elements stay.
  const size_t at = size_t(writeIndex);
  const size_t d = size_t(length);
  const size_t n = size_t(count);
  const size_t tail = (d - at) * w;
  std::memcpy(output, ring + at * w, tail);
  std::memcpy(output + tail, ring, at * w);
  std::memcpy(output + d * w, input, (n - d) * w);
  std::memcpy(ring, input + (n - d) * w, d * w);
  writeIndex = 0;
}

}  // namespace tavlin::dsp
