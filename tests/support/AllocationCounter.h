// Counts the heap allocations of the whole process, the loaded module's included.
//
// The counting itself lives in AllocationCounter.cpp, linked only into executables built with
// ENABLE_EXPORTS: there malloc, calloc, realloc, free and operator new are defined in the
// executable, and the module's calls bind to them. Under AddressSanitizer, whose runtime owns
// malloc, the sanitizer's allocation hooks do the counting instead. Either way the counter sees
// the module's own calls, which the tests show with a positive control.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavlin::test::alloc {

// Nonzero while the recording host answers a request: what the host allocates then is the
// host's, not the effect's, and is not counted.
inline int hostCalls = 0;

struct Counts {
  size_t allocations = 0;
  size_t frees = 0;     // frees of non-null pointers
  size_t bytes = 0;     // bytes asked for by all allocations counted (calloc: n × size)
  size_t lastSize = 0;  // size of the last allocation counted
  const void* lastAllocated = nullptr;
  static constexpr size_t kKept = 16;
  const void* freed[kKept] = {};  // the first kKept pointers freed
  bool Freed(const void* p) const;
};

// Starts a counting window (and clears the counts).
void Start();
// Ends the window and returns what it saw.
Counts Stop();

// True when the next allocations can be made to fail (not under AddressSanitizer).
bool CanFail();
// The next `n` allocations fail (return null) while a window is open.
void FailNext(size_t n);

}  // namespace tavlin::test::alloc
