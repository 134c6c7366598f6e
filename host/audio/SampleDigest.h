// A digest of a stream of bytes that does not depend on how the stream is cut into pieces: for
// telling that the samples read back from an output are the ones written. Eight lanes of a
// Fletcher sum over 8-byte words (a running sum and the sum of the running sums, which sees a
// word changed and words moved), additions only, which the compiler runs in vector registers,
// so that it keeps up with memory; a multiply mixes the lanes at the end. Not for adversaries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavlin::host {

class SampleDigest {
 public:
  void Add(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += bytes;
    if (pendingBytes_ > 0) {
      const size_t n = std::min(bytes, kBlock - pendingBytes_);
      std::memcpy(pending_ + pendingBytes_, p, n);
      pendingBytes_ += n;
      p += n;
      bytes -= n;
      if (pendingBytes_ < kBlock) return;
      Block(pending_);
      pendingBytes_ = 0;
    }
    for (; bytes >= kBlock; p += kBlock, bytes -= kBlock) Block(p);
    std::memcpy(pending_, p, bytes);
    pendingBytes_ = bytes;
  }

  uint64_t Value() const {
    uint64_t h = total_ * kPrime;
    for (size_t lane = 0; lane < kLanes; ++lane) h = Mix(Mix(h ^ sums_[lane]) ^ sumOfSums_[lane]);
    for (size_t i = 0; i < pendingBytes_; ++i) h = Mix(h ^ pending_[i]);
    return h;
  }

 private:
  static constexpr size_t kBlock = 64;
  static constexpr size_t kLanes = kBlock / 8;
  static constexpr uint64_t kPrime = 0x9E3779B97F4A7C15u;
  static uint64_t Mix(uint64_t h) {
    h *= kPrime;
    return h ^ (h >> 29);
  }
  void Block(const unsigned char* p) {
    uint64_t words[kLanes];
    std::memcpy(words, p, sizeof words);
    for (size_t lane = 0; lane < kLanes; ++lane) {
      sums_[lane] += words[lane];
      sumOfSums_[lane] += sums_[lane];
    }
  }

  uint64_t sums_[kLanes] = {};
  uint64_t sumOfSums_[kLanes] = {};
  unsigned char pending_[kBlock] = {};
  size_t pendingBytes_ = 0;
  uint64_t total_ = 0;
};

}  // namespace tavlin::host
