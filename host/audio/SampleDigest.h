// A digest of a stream of bytes that does not depend on how the stream is cut into pieces: for
// telling that the samples read back from an output are the ones written. Four lanes of a
// multiply-and-mix over 8-byte words, so that it runs at memory speed; not for adversaries.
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
    for (uint64_t lane : lanes_) h = Mix(h ^ lane);
    for (size_t i = 0; i < pendingBytes_; ++i) h = Mix(h ^ pending_[i]);
    return h;
  }

 private:
  static constexpr size_t kBlock = 32;
  static constexpr uint64_t kPrime = 0x9E3779B97F4A7C15u;
  static uint64_t Mix(uint64_t h) {
    h *= kPrime;
    return h ^ (h >> 29);
  }
  void Block(const unsigned char* p) {
    for (size_t lane = 0; lane < 4; ++lane) {
      uint64_t word = 0;
      std::memcpy(&word, p + 8 * lane, sizeof word);
      lanes_[lane] = Mix(lanes_[lane] ^ word);
    }
  }

  uint64_t lanes_[4] = {1, 2, 3, 4};
  unsigned char pending_[kBlock] = {};
  size_t pendingBytes_ = 0;
  uint64_t total_ = 0;
};

}  // namespace tavlin::host
