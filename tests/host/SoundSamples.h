// A sound file's samples as bit patterns, read through libsndfile so that they arrive unchanged:
// what the tests of the command line compare, bit for bit, against what they wrote.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavlin::testing_sound {

// How samples of a format are read so that they arrive unchanged.
enum class Access { Short, Int, Float, Double };

// A file's samples as bit patterns widened to 64 bits, with its description.
struct Audio {
  SF_INFO info{};
  std::vector<uint64_t> samples;  // interleaved
  uint64_t At(int64_t frame, int channel) const {
    return samples[static_cast<size_t>(frame * info.channels + channel)];
  }
};

inline Audio ReadAudio(const std::string& path, Access access) {
  Audio audio;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return audio;
  }
  const size_t n = static_cast<size_t>(audio.info.frames * audio.info.channels);
  audio.samples.resize(n);
  auto readAs = [&](auto sample, auto read) {
    std::vector<decltype(sample)> raw(n);
    EXPECT_EQ(read(file, raw.data(), audio.info.frames), audio.info.frames);
    for (size_t i = 0; i < n; ++i) {
      uint64_t bits = 0;
      std::memcpy(&bits, &raw[i], sizeof raw[i]);
      audio.samples[i] = bits;
    }
  };
  switch (access) {
    case Access::Short:
      readAs(short{}, sf_readf_short);
      break;
    case Access::Int:
      readAs(int{}, sf_readf_int);
      break;
    case Access::Float:
      readAs(float{}, sf_readf_float);
      break;
    case Access::Double:
      readAs(double{}, sf_readf_double);
      break;
  }
  sf_close(file);
  return audio;
}

}  // namespace tavlin::testing_sound
