#include "Resampler.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "HostError.h"
#include "ResampleModule.h"
#include "SideModule.h"

namespace tavlin::host {

namespace {

constexpr int64_t kChunk = 8192;
// The phase the resampler reaches after k output frames is k * ratio: the first frame kept is
// the k (up to this many) that brings it closest to the fraction asked for.
constexpr int64_t kMostDropped = int64_t{1} << 22;

// The resampling module beside the program (a build folder) or beside the installed module,
// loaded once, on first use.
const ResampleModule& Module() {
  static std::string error;
  static const ResampleModule* module =
      LoadSideModule<ResampleModule>(kResampleModuleFile, TAVLIN_RESAMPLE_FROM_BIN, kResampleEntry,
                                     kResampleModuleVersion, "resampling module", error);
  if (module == nullptr) throw HostError("cannot resample: " + error);
  return *module;
}

}  // namespace

struct Resampler::State {
  const ResampleModule* module = nullptr;
  void* resampler = nullptr;
  ~State() {
    if (resampler != nullptr) module->destroy(resampler);
  }
};

int64_t Resampler::OutputFrames(int64_t inputFrames, double ratio, double start) {
  const double n = std::ceil((double(inputFrames) - start) / ratio);
  return n > 0 ? int64_t(n) : 0;
}

Resampler::Resampler(int channels, double ratio, double start, int64_t frames, Source source)
    : state_(std::make_unique<State>()),
      channels_(channels),
      source_(std::move(source)),
      limit_(frames) {
  // Output frame k of the resampler is the fed stream at k * ratio. Dropping `k0` of them and
  // feeding P frames of silence first (or skipping -P input frames) makes output frame n the
  // input at n * ratio + k0 * ratio - P, so k0 is chosen to make k0 * ratio - start whole.
  int64_t best = 0;
  double bestError = 1.0;
  const bool unit = ratio == 1.0;
  for (int64_t k = 0; k <= (unit ? 0 : kMostDropped); ++k) {
    const double at = double(k) * ratio - start;
    const double error = std::fabs(at - std::round(at));
    if (error < bestError) {
      bestError = error;
      best = k;
      if (error < 1e-6) break;
    }
  }
  dropOutput_ = best;
  const int64_t lead = int64_t(std::llround(double(best) * ratio - start));
  placedStart_ = double(best) * ratio - double(lead);
  if (lead >= 0) {
    leadingSilence_ = lead;
  } else {
    skipInput_ = -lead;
  }
  if (limit_ < 0) limit_ = -1;
  state_->module = &Module();
  std::string error;
  state_->resampler = state_->module->create(ratio, unsigned(channels), error);
  if (state_->resampler == nullptr) {
    throw HostError("the resampler (libsoxr) cannot be made: " + error);
  }
  input_.resize(size_t(kChunk) * size_t(channels));
}

Resampler::~Resampler() = default;

int64_t Resampler::Feed(float* into, int64_t frames) {
  if (leadingSilence_ > 0) {
    const int64_t n = std::min(frames, leadingSilence_);
    std::fill_n(into, size_t(n) * size_t(channels_), 0.0f);
    leadingSilence_ -= n;
    return n;
  }
  while (skipInput_ > 0 && !sourceEnded_) {
    const int64_t n = std::min(frames, skipInput_);
    const int64_t got = source_(into, n);
    inputFrames_ += got;
    skipInput_ -= got;
    if (got < n) sourceEnded_ = true;
  }
  if (sourceEnded_) return 0;
  const int64_t got = source_(into, frames);
  inputFrames_ += got;
  if (got < frames) sourceEnded_ = true;
  return got;
}

int64_t Resampler::Produce(float* into, int64_t frames) {
  int64_t done = 0;
  while (done < frames && !flushed_) {
    if (inputAt_ == inputHeld_ && !sourceEnded_) {
      inputAt_ = 0;
      inputHeld_ = size_t(Feed(input_.data(), kChunk));
    }
    const bool end = inputAt_ == inputHeld_ && sourceEnded_;
    size_t taken = 0, made = 0;
    std::string error;
    if (!state_->module->process(state_->resampler,
                                 end ? nullptr : input_.data() + inputAt_ * size_t(channels_),
                                 end ? 0 : inputHeld_ - inputAt_, &taken, into + done * channels_,
                                 size_t(frames - done), &made, error)) {
      throw HostError("resampling failed (libsoxr): " + error);
    }
    inputAt_ += taken;
    done += int64_t(made);
    if (end && made == 0) flushed_ = true;
  }
  return done;
}

int64_t Resampler::Read(float* into, int64_t frames) {
  if (outputEnded_) return 0;
  std::vector<float> scratch;
  while (dropOutput_ > 0) {
    scratch.resize(size_t(std::min(dropOutput_, kChunk)) * size_t(channels_));
    const int64_t got = Produce(scratch.data(), std::min(dropOutput_, kChunk));
    dropOutput_ -= got;
    if (got == 0) dropOutput_ = 0;
  }
  if (limit_ >= 0) frames = std::min(frames, limit_ - delivered_);
  int64_t got = Produce(into, frames);
  if (limit_ >= 0 && got < frames) {  // the output runs on, in silence, to its length
    std::fill_n(into + got * channels_, size_t(frames - got) * size_t(channels_), 0.0f);
    got = frames;
  }
  delivered_ += got;
  if ((limit_ >= 0 && delivered_ >= limit_) || got == 0) {
    outputEnded_ = true;
    // The rest of the input is read, so that its length is known whole.
    std::vector<float> rest(size_t(kChunk) * size_t(channels_));
    while (!sourceEnded_) {
      const int64_t n = source_(rest.data(), kChunk);
      inputFrames_ += n;
      if (n < kChunk) sourceEnded_ = true;
    }
  }
  return got;
}

}  // namespace tavlin::host
