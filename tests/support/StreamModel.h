// A plain model of a delay line and guard-padded buffers, for the tests of the ring step and of
// Process. Header-only: the ring tests use it without loading the module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace tavlin::test {

// `bytes` usable bytes with guard bytes on both sides, so that a write past either end shows.
class Guarded {
 public:
  static constexpr size_t kGuard = 24;
  static constexpr uint8_t kGuardByte = 0xA5;

  // Not inlined: with the sizes of a call site in view the compiler warns about bounds of
  // ranges it has mixed up with one another.
  [[gnu::noinline]] explicit Guarded(size_t bytes, uint8_t fill = 0) {
    storage_.insert(storage_.end(), kGuard, kGuardByte);
    storage_.insert(storage_.end(), bytes, fill);
    storage_.insert(storage_.end(), kGuard, kGuardByte);
  }
  unsigned char* data() { return storage_.data() + kGuard; }
  size_t size() const { return storage_.size() - 2 * kGuard; }
  std::vector<unsigned char> Bytes() { return {data(), data() + size()}; }
  bool Intact() const {
    auto guard = [](uint8_t b) { return b == kGuardByte; };
    return std::all_of(storage_.begin(), storage_.begin() + kGuard, guard) &&
           std::all_of(storage_.end() - kGuard, storage_.end(), guard);
  }

 private:
  std::vector<unsigned char> storage_;
};

// Element p of an input stream: never all zero, different from its neighbours in every byte.
inline void Encode(int64_t p, int32_t width, unsigned char* out) {
  out[0] = uint8_t(p % 251 + 1);
  for (int32_t j = 1; j < width; ++j) out[j] = uint8_t((uint64_t(p) * 2654435761u) >> (4 * j));
}

// The delay line as a queue of elements: D zero elements first, then the stream.
class DelayModel {
 public:
  DelayModel(int32_t length, int32_t width) : width_(width) { Reset(length); }

  // Starts again from D zero elements (a rebuild).
  void Reset(int32_t length) {
    queue_.assign(size_t(length), std::vector<unsigned char>(size_t(width_), 0));
  }

  // The next n elements of the stream, without feeding them.
  std::vector<unsigned char> NextInput(int32_t n) {
    std::vector<unsigned char> input(size_t(n) * size_t(width_));
    for (int32_t i = 0; i < n; ++i) Encode(next_++, width_, input.data() + size_t(i) * width_);
    return input;
  }
  // Feeds a block through the delay line and gives what must come out.
  std::vector<unsigned char> Feed(const std::vector<unsigned char>& input) {
    std::vector<unsigned char> output;
    output.reserve(input.size());
    for (size_t at = 0; at < input.size(); at += size_t(width_)) {
      std::vector<unsigned char> element(input.begin() + at, input.begin() + at + width_);
      if (queue_.empty()) {
        output.insert(output.end(), element.begin(), element.end());
        continue;
      }
      output.insert(output.end(), queue_.front().begin(), queue_.front().end());
      queue_.pop_front();
      queue_.push_back(std::move(element));
    }
    return output;
  }
  // The last D elements that entered, oldest first.
  std::vector<unsigned char> Held() const {
    std::vector<unsigned char> all;
    for (const auto& e : queue_) all.insert(all.end(), e.begin(), e.end());
    return all;
  }

 private:
  int32_t width_;
  int64_t next_ = 0;
  std::deque<std::vector<unsigned char>> queue_;
};

// Block lengths around a delay length, and 0, in a reproducible random order.
inline std::vector<int32_t> BlockLengths(int32_t length, uint32_t seed, int blocks = 40) {
  std::mt19937 random(seed);
  const int32_t picks[] = {0, 1, std::max(length - 1, 0), length, length + 1, 2 * length + 3};
  std::vector<int32_t> lengths;
  for (int i = 0; i < blocks; ++i) {
    if (random() % 3 == 0) {
      lengths.push_back(int32_t(random() % uint32_t(3 * length + 2)));
    } else {
      lengths.push_back(picks[random() % std::size(picks)]);
    }
  }
  return lengths;
}

}  // namespace tavlin::test
