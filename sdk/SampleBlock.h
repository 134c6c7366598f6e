// The per-pin block record that Process receives.
#pragma once

#include <cstddef>
#include <cstdint>

// Owned by the host; one per pin and Process call, valid for that call only. Process receives
// a list of pointers to these records for its inputs and another for its outputs, one entry per
// pin, and uses the first entry of each.
//
// Of an input record the effect reads data, formatFlags and count; of an output record only
// data. The output is written with the input's count and element width, so the output's memory
// must hold count × width bytes. The effect never reads the third word or anything after count.
struct SampleBlock {
  void* data;           // first byte of the elements; null when the block carries no data
  int32_t formatFlags;  // FormatFlags bits of this block
  int32_t unused;       // not read by the effect
  int32_t count;        // number of elements; a negative count is nothing to process
};

#if INTPTR_MAX == INT32_MAX
static_assert(offsetof(SampleBlock, data) == 0);
static_assert(offsetof(SampleBlock, formatFlags) == 4);
static_assert(offsetof(SampleBlock, unused) == 8);
static_assert(offsetof(SampleBlock, count) == 12);
static_assert(sizeof(SampleBlock) == 16);
#else
static_assert(offsetof(SampleBlock, data) == 0);
static_assert(offsetof(SampleBlock, formatFlags) == 8);
static_assert(offsetof(SampleBlock, unused) == 12);
static_assert(offsetof(SampleBlock, count) == 16);
static_assert(sizeof(SampleBlock) == 24);
#endif
