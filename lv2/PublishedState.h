// The stored state of every channel, written by the audio thread and read by save() in another
// thread, without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "EffectSet.h"
#include "StateChunk.h"

namespace tavlin::lv2 {

// A sequence counter guards the bytes: the writer makes it odd while it writes and even again
// after; a reading counts only when it saw one even value before and after the bytes.
class PublishedState {
 public:
  using Chunks = uint8_t[kMaxChannels][kStateChunkBytes];

  // Writes the chunks of `channels` channels. One writer at a time.
  void Write(int channels, const Chunks& chunks) {
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int c = 0; c < channels; ++c) {
      for (int b = 0; b < kStateChunkBytes; ++b) {
        bytes_[c][b].store(chunks[c][b], std::memory_order_relaxed);
      }
      if (betweenChannels_ != nullptr) betweenChannels_(hookData_);
    }
    valid_.store(channels, std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
  }

  // One attempt: the channels read (0 when nothing was ever written), or -1 when a write was
  // under way or happened meanwhile.
  int TryRead(Chunks& chunks) const {
    const uint32_t s1 = sequence_.load(std::memory_order_acquire);
    if ((s1 & 1) != 0) return -1;
    const int channels = valid_.load(std::memory_order_relaxed);
    for (int c = 0; c < channels; ++c) {
      for (int b = 0; b < kStateChunkBytes; ++b) {
        chunks[c][b] = bytes_[c][b].load(std::memory_order_relaxed);
      }
      if (betweenChannels_ != nullptr) betweenChannels_(hookData_);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) == s1 ? channels : -1;
  }

  // Reads until one attempt sees a whole write.
  int Read(Chunks& chunks) const {
    for (;;) {
      const int channels = TryRead(chunks);
      if (channels >= 0) return channels;
    }
  }

  // For tests: called between two channels of every write and every reading, so that a test
  // can put one inside the other. Null in the plug-in.
  void SetHookForTests(void (*hook)(void*), void* data) {
    betweenChannels_ = hook;
    hookData_ = data;
  }

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<int> valid_{0};
  std::atomic<uint8_t> bytes_[kMaxChannels][kStateChunkBytes] = {};
  void (*betweenChannels_)(void*) = nullptr;
  void* hookData_ = nullptr;
};

}  // namespace tavlin::lv2
