#include "dsp/DelayRing.h"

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
    std::rotate(block, block + At(n - d, width), block + At(n, width));
    // oldRing[0, d) -> oldRing[w, d) + oldRing[0, w)
    std::rotate(block, block + At(w, width), block + At(d, width));
    writeIndex = 0;
  } else {
    // The block wraps around the end of the ring: two exchanges.
    const int64_t tail = d - w;
    SwapBytes(block, ring + At(w, width), At(tail, width));
    SwapBytes(block + At(tail, width), ring, At(n - tail, width));
    writeIndex = int32_t(n - tail);
  }
}

}  // namespace tavlin::dsp
