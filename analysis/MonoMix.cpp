#include "MonoMix.h"

#include <algorithm>

namespace tavlin::analysis {

void MixDown(const float* in, int64_t frames, int channels, int channel, float* out) {
  if (channels == 1) {
    std::copy_n(in, frames, out);
  } else if (channel > 0) {
    for (int64_t i = 0; i < frames; ++i) out[i] = in[i * channels + channel - 1];
  } else if (channels == 2) {
    for (int64_t i = 0; i < frames; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
  } else {
    const float scale = 1.0f / static_cast<float>(channels);
    for (int64_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += in[i * channels + c];
      out[i] = sum * scale;
    }
  }
}

void ChannelLevels::Add(const float* in, int64_t frames) {
  const size_t channels = sums_.size();
  const float scale = 1.0f / static_cast<float>(channels);
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const float v = in[size_t(i) * channels + c];
      sums_[c] += double(v) * v;
      sum += v;
    }
    sum *= scale;
    mix_ += double(sum) * sum;
  }
  frames_ += frames;
}

double ChannelLevels::Channel(int c) const {
  return frames_ > 0 ? sums_[size_t(c)] / double(frames_) : 0.0;
}
double ChannelLevels::Mix() const { return frames_ > 0 ? mix_ / double(frames_) : 0.0; }

int ChannelLevels::Strongest() const {
  return int(std::max_element(sums_.begin(), sums_.end()) - sums_.begin());
}

bool ChannelLevels::MixIsWeak() const {
  return sums_.size() > 1 && mix_ < 0.5 * sums_[size_t(Strongest())];
}

}  // namespace tavlin::analysis
