// The resampling module: libsoxr behind the table of ResampleModule.h.
#include "ResampleModule.h"

#include <soxr.h>

namespace tavlin::host {

namespace {

void* Create(double ratio, unsigned channels, std::string& error) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Very high quality, linear phase, and the precise clock for ratios that are no fraction of
  // small numbers (a drift of a few ppm).
  const soxr_quality_spec_t quality =
      soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, SOXR_HI_PREC_CLOCK);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t failed = nullptr;
  soxr_t soxr = soxr_create(ratio, 1.0, channels, &failed, &io, &quality, &runtime);
  if (failed != nullptr || soxr == nullptr) {
    error = failed != nullptr ? failed : "no reason given";
    if (soxr != nullptr) soxr_delete(soxr);
    return nullptr;
  }
  return soxr;
}

bool Process(void* resampler, const float* in, size_t inFrames, size_t* taken, float* out,
             size_t outFrames, size_t* made, std::string& error) {
  const soxr_error_t failed =
      soxr_process(static_cast<soxr_t>(resampler), in, inFrames, taken, out, outFrames, made);
  if (failed != nullptr) error = failed;
  return failed == nullptr;
}

void Destroy(void* resampler) { soxr_delete(static_cast<soxr_t>(resampler)); }

const ResampleModule kModule{kResampleModuleVersion, Create, Process, Destroy};

}  // namespace

}  // namespace tavlin::host

extern "C" __attribute__((visibility("default"))) const tavlin::host::ResampleModule*
tavlin_resample_module() {
  return &tavlin::host::kModule;
}
