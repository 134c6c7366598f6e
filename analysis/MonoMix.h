// One mono stream out of interleaved frames, for measuring: one channel, or the mean of all;
// and the channels' levels, to tell when the mean loses what a channel holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavlin::analysis {

// Writes `frames` mono frames to `out`: channel `channel` (1-based) of `in`, or the mean of
// its `channels` channels for 0.
void MixDown(const float* in, int64_t frames, int channels, int channel, float* out);

// The mean square of each channel and of their mean, over every frame added.
class ChannelLevels {
 public:
  explicit ChannelLevels(int channels) : sums_(size_t(channels), 0.0) {}
  void Add(const float* in, int64_t frames);
  double Channel(int c) const;  // 0-based
  double Mix() const;
  int Strongest() const;  // 0-based
  // The mean is weaker than the strongest channel by more than two unrelated channels' mean
  // would be (half the power): channels that cancel, or one that holds the sound alone.
  bool MixIsWeak() const;

 private:
  void AddTwo(const float* in, int64_t frames);
  std::vector<double> sums_;
  double mix_ = 0.0;
  int64_t frames_ = 0;
};

}  // namespace tavlin::analysis
