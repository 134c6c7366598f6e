// The table of the resampling module (tavlin-resample.so), which the program loads with dlopen
// the first time a stream is resampled: libsoxr (and the OpenMP runtime it brings) is then
// loaded only by a run that uses it, and its start-up work is not every run's. Both sides are
// built together; the version guards against a stray older module.
#pragma once

#include <cstddef>
#include <string>

namespace tavlin::host {

constexpr int kResampleModuleVersion = 1;
constexpr const char* kResampleModuleFile = "tavlin-resample.so";
constexpr const char* kResampleEntry = "tavlin_resample_module";

struct ResampleModule {
  int version;
  // A resampler of interleaved float frames, `ratio` input frames per output frame, at libsoxr's
  // very high quality with linear phase; nullptr with `error` said.
  void* (*create)(double ratio, unsigned channels, std::string& error);
  // As soxr_process: `in` nullptr once the input has ended, to drain the rest.
  bool (*process)(void* resampler, const float* in, size_t inFrames, size_t* taken, float* out,
                  size_t outFrames, size_t* made, std::string& error);
  void (*destroy)(void* resampler);
};

}  // namespace tavlin::host
