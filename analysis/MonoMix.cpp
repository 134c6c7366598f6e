/*
 * Reduces interleaved frames to one mono stream, and keeps running sums of squares from which the
 * level of each channel and of their mean is read. Add can be called repeatedly with consecutive
 * pieces; it hands stereo to AddTwo, and both paths grow the same sums and frame count. The
 * readers divide by that count only when asked, so levels may be read between calls.
 */
#include "MonoMix.h"

#include <algorithm>

namespace tavlin::analysis {

void MixDown(const float* in, int64_t frames, int channels, int channel, float* out) {
  // A single channel is copied whatever `channel` says.
  if (channels == 1) {
    std::copy_n(in, frames, out);
  } else if (channel > 0) {
    // `channel` is 1-based: channel 2 of stereo reads in[1], in[3], in[5].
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
  // Float sums over pieces of 4096 frames (exact enough there), four frames at a time so that
  // the sums do not wait on each other; double across pieces.
  const size_t channels = sums_.size();
  if (channels == 2) {
    AddTwo(in, frames);
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  // Four lanes per channel, side by side: channel c owns part[c * 4] to part[c * 4 + 3].
  std::vector<float> part(channels * 4);
  for (int64_t from = 0; from < frames; from += 4096) {
    const int64_t to = std::min<int64_t>(frames, from + 4096);
    std::fill(part.begin(), part.end(), 0.0f);
    float mix[4] = {0, 0, 0, 0};
    for (int64_t i = from; i < to; ++i) {
      const size_t lane = size_t(i & 3);
      const float* f = in + size_t(i) * channels;
      float sum = 0.0f;
      for (size_t c = 0; c < channels; ++c) {
        part[c * 4 + lane] += f[c] * f[c];
        sum += f[c];
      }
      sum *= scale;
      mix[lane] += sum * sum;
    }
    for (size_t c = 0; c < channels; ++c) {
      for (size_t l = 0; l < 4; ++l) sums_[c] += part[c * 4 + l];
    }
    for (float m : mix) mix_ += m;
  }
  frames_ += frames;
}

void ChannelLevels::AddTwo(const float* in, int64_t frames) {
  for (int64_t from = 0; from < frames; from += 4096) {
    const int64_t to = std::min<int64_t>(frames, from + 4096);
    float l[4] = {0, 0, 0, 0}, r[4] = {0, 0, 0, 0}, m[4] = {0, 0, 0, 0};
    int64_t i = from;
    for (; i + 4 <= to; i += 4) {
      for (int k = 0; k < 4; ++k) {
        const float a = in[2 * (i + k)], b = in[2 * (i + k) + 1], mean = (a + b) * 0.5f;
        l[k] += a * a;
        r[k] += b * b;
        m[k] += mean * mean;
      }
    }
    // Only the last piece can leave frames here, three at most, since 4096 is a multiple of 4:
    // 4099 frames leave 3, all put in lane 0.
    for (; i < to; ++i) {
      const float a = in[2 * i], b = in[2 * i + 1], mean = (a + b) * 0.5f;
      l[0] += a * a;
      r[0] += b * b;
      m[0] += mean * mean;
    }
    for (int k = 0; k < 4; ++k) {
      sums_[0] += l[k];
      sums_[1] += r[k];
      mix_ += m[k];
    }
  }
  frames_ += frames;
}

double ChannelLevels::Channel(int c) const {
  return frames_ > 0 ? sums_[size_t(c)] / double(frames_) : 0.0;
}
double ChannelLevels::Mix() const { return frames_ > 0 ? mix_ / double(frames_) : 0.0; }

// On a tie the lowest index wins, so before any sound it is 0.
int ChannelLevels::Strongest() const {
  return int(std::max_element(sums_.begin(), sums_.end()) - sums_.begin());
}

bool ChannelLevels::MixIsWeak() const {
  // Raw sums compare directly because both cover the same frames. Sound in one of two channels
  // gives the mean a quarter of its power, 0.25 < 0.5, so weak; identical channels give 1, and
  // silence 0 < 0, so neither is.
  return sums_.size() > 1 && mix_ < 0.5 * sums_[size_t(Strongest())];
}

}  // namespace tavlin::analysis
