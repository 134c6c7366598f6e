// Polarity inversion of interleaved frames.
#pragma once

#include <cstdint>
#include <vector>

#include "SampleType.h"

namespace tavlin::host {

// From `in` into `out`, `frames` frames of `type` with `flip.size()` samples each: the channels
// whose flag is set are inverted, the others copied. Floats by their sign bit (exact, NaNs and
// zeros included), integers by negation with the most negative value going to the most
// positive.
void Invert(SampleType type, const void* in, void* out, int64_t frames,
            const std::vector<bool>& flip);

}  // namespace tavlin::host
