// A recording held in memory, as the align search reads recordings: for the align benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "OffsetSearch.h"

namespace tavlin::testing_material {

// Reads `samples` from its start, once. The samples must outlive it.
class VectorSource : public analysis::FrameSource {
 public:
  explicit VectorSource(const std::vector<float>& samples) : s_(samples) {}
  int64_t Read(float* dest, int64_t frames) override {
    const int64_t n = std::min<int64_t>(frames, int64_t(s_.size()) - at_);
    std::copy_n(s_.data() + at_, n, dest);
    at_ += n;
    return n;
  }

 private:
  const std::vector<float>& s_;
  int64_t at_ = 0;
};

// Opens a new VectorSource over `samples` each time it is read from the start. The samples must
// outlive it.
class VectorRecording : public analysis::Recording {
 public:
  explicit VectorRecording(const std::vector<float>& samples) : s_(samples) {}
  int64_t Frames() const override { return int64_t(s_.size()); }
  std::unique_ptr<analysis::FrameSource> Open() override {
    return std::make_unique<VectorSource>(s_);
  }
  void ReadAt(int64_t from, int64_t frames, float* dest) override {
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t k = from + i;
      dest[i] = k >= 0 && k < int64_t(s_.size()) ? s_[size_t(k)] : 0.0f;
    }
  }

 private:
  const std::vector<float>& s_;
};

}  // namespace tavlin::testing_material
