// What the lag meter and the offset search share of FFTW: buffers it allocates (aligned, as its
// transforms want them) and transform lengths.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <memory>

namespace tavlin::analysis {

inline int64_t NextPowerOfTwo(int64_t n) {
  int64_t p = 1;
  while (p < n) p *= 2;
  return p;
}

template <class T>
struct FftwFree {
  void operator()(T* p) const { fftwf_free(p); }
};

}  // namespace tavlin::analysis
