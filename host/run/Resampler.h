// A stream of interleaved float frames read on another clock, through libsoxr at its very high
// quality with linear phase: output frame n is the input at position start + n * ratio (in
// input frames), start anywhere, fractions included. The rate converter of `process -r` and the
// drift and rate correction of `align --apply`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tavlin::host {

class Resampler {
 public:
  // Fills `into` with up to `frames` frames; fewer only at the end. May throw.
  using Source = std::function<int64_t(float* into, int64_t frames)>;

  // `ratio`: input frames per output frame (44100/48000 to take 44.1 kHz to 48 kHz; 1 + 60e-6 to
  // take a clock 60 ppm fast onto the nominal one). Before the input's first frame and after its
  // last, the input is silence. `frames`: the output's length (-1: until the input has been
  // resampled whole). Throws HostError when the resampler cannot be made.
  Resampler(int channels, double ratio, double start, int64_t frames, Source source);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Up to `frames` output frames into `into`; fewer only at the end.
  int64_t Read(float* into, int64_t frames);

  // Input frames read so far (the whole input once the output has ended).
  int64_t InputFrames() const { return inputFrames_; }
  // The start position the output has, within |ratio - 1| / 2 frames of the one asked for (the
  // resampler's own phase places the fraction, so no interpolation of ours is involved).
  double PlacedStart() const { return placedStart_; }

  // Output frames a whole input of `inputFrames` gives from `start` at `ratio`.
  static int64_t OutputFrames(int64_t inputFrames, double ratio, double start);

 private:
  int64_t Produce(float* into, int64_t frames);  // from the resampler, before the length limit
  int64_t Feed(float* into, int64_t frames);     // the input as fed: leading silence, then source

  struct State;
  std::unique_ptr<State> state_;
  int channels_;
  Source source_;
  int64_t limit_;
  int64_t delivered_ = 0;
  int64_t inputFrames_ = 0;
  int64_t leadingSilence_ = 0;  // zero frames fed before the input's first
  int64_t skipInput_ = 0;       // input frames dropped before the first one fed
  int64_t dropOutput_ = 0;      // output frames the phase trick makes and drops
  double placedStart_ = 0.0;
  bool sourceEnded_ = false;
  bool flushed_ = false;
  bool outputEnded_ = false;
  std::vector<float> input_;  // fed and not yet taken
  size_t inputAt_ = 0;        // frames of input_ taken
  size_t inputHeld_ = 0;      // frames in input_
};

}  // namespace tavlin::host
