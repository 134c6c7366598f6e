/*
 * Counts the process's heap traffic between Start and Stop, and can make chosen allocations fail.
 * Outside AddressSanitizer, the replaced malloc family and operators new and delete report to
 * NoteAllocation and NoteFree and take memory from the C library's own allocator; under it, two
 * installed hooks feed the same functions. Both functions check the open window and hostCalls
 * before touching the shared counts. FailNext belongs after Start, which clears the number of
 * pending failures.
 */
#include "AllocationCounter.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace tavlin::test::alloc {
namespace {

bool counting = false;
size_t failing = 0;
Counts counts;

// Called for every allocation of the process; true when it is to fail.
bool NoteAllocation(const void* p, size_t size) {
  // Tested before the countdown, so an allocation outside a window or made while the host answers
  // neither counts nor uses up a pending failure.
  if (!counting || hostCalls != 0) return false;
  // A failed call stays out of the counts: after FailNext(2) the next two calls return true and
  // the third is the first one counted.
  if (failing > 0) {
    --failing;
    return true;
  }
  ++counts.allocations;
  counts.bytes += size;
  counts.lastSize = size;
  counts.lastAllocated = p;
  return false;
}

void NoteFree(const void* p) {
  if (!counting || hostCalls != 0 || p == nullptr) return;
  // Past kKept pointers only the number grows: the 17th free raises frees to 17 and leaves freed
  // as it is.
  if (counts.frees < Counts::kKept) counts.freed[counts.frees] = p;
  ++counts.frees;
}

}  // namespace

bool Counts::Freed(const void* p) const {
  // Both limits are needed: frees can exceed the kKept slots, and slots not yet used hold null.
  for (size_t i = 0; i < frees && i < kKept; ++i) {
    if (freed[i] == p) return true;
  }
  return false;
}

void Start() {
  counts = Counts{};
  failing = 0;
  counting = true;
}

Counts Stop() {
  counting = false;
  failing = 0;
  return counts;
}

void FailNext(size_t n) { failing = n; }

}  // namespace tavlin::test::alloc

#if defined(__SANITIZE_ADDRESS__)

// The sanitizer's allocator calls these for every allocation and release, whichever entry
// point (malloc, calloc, realloc, operator new) the caller used.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void MallocHook(const volatile void* p, size_t size) {
  tavlin::test::alloc::NoteAllocation(const_cast<const void*>(p), size);
}
void FreeHook(const volatile void* p) { tavlin::test::alloc::NoteFree(const_cast<const void*>(p)); }
// The initializer is there for its call, which installs the hooks during static initialization.
[[maybe_unused]] const int installed =
    __sanitizer_install_malloc_and_free_hooks(&MallocHook, &FreeHook);
}  // namespace

// The sanitizer's allocator cannot be told to fail one call.
bool tavlin::test::alloc::CanFail() { return false; }

#else

// The C library's own allocator, under its internal names.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

bool tavlin::test::alloc::CanFail() { return true; }

namespace {
using tavlin::test::alloc::NoteAllocation;
using tavlin::test::alloc::NoteFree;

void* Counted(void* p, size_t size) {
  // The block already exists when the failure is decided, so it goes straight back through
  // __libc_free, which leaves no free in the counts.
  if (NoteAllocation(p, size)) {
    __libc_free(p);
    return nullptr;
  }
  return p;
}
}  // namespace

// Exported from the executable (ENABLE_EXPORTS), so the module's calls bind here.
extern "C" {
void* malloc(size_t size) { return Counted(__libc_malloc(size), size); }
void* calloc(size_t n, size_t size) { return Counted(__libc_calloc(n, size), n * size); }
void* realloc(void* p, size_t size) {
  // Counted before the move, so that a failing realloc leaves the old block in place.
  if (NoteAllocation(p, size)) return nullptr;
  void* q = __libc_realloc(p, size);
  // A move shows as one free of the old address; a block resized in place shows none.
  if (q != p && p != nullptr && q != nullptr) NoteFree(p);
  return q;
}
void free(void* p) {
  NoteFree(p);
  __libc_free(p);
}
void* aligned_alloc(size_t alignment, size_t size) {
  return Counted(__libc_memalign(alignment, size), size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = Counted(__libc_memalign(alignment, size), size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* memalign(size_t alignment, size_t size) {
  return Counted(__libc_memalign(alignment, size), size);
}
}

void* operator new(size_t size) {
  // Zero becomes 1 because malloc(0) may return null, which would be taken for a failure here; the
  // counts then show 1 byte.
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t a) {
  // A zero size becomes one whole alignment unit: alignment 64 with size 0 asks for 64 bytes.
  void* p = aligned_alloc(size_t(a), size == 0 ? size_t(a) : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t a) { return operator new(size, a); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

#endif
