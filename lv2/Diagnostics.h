// What a test host can ask the bridge about its own work, through extension_data.
#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>

#define TAVLIN_LV2_URI_MONO "urn:tavlin:lv2:delay-mono"
#define TAVLIN_LV2_URI_STEREO "urn:tavlin:lv2:delay-stereo"
#define TAVLIN_LV2_STATE_KEY_PREFIX "urn:tavlin:lv2:state#channel"
#define TAVLIN_LV2_DIAGNOSTICS_URI "urn:tavlin:lv2#diagnostics"

namespace tavlin::lv2 {

struct Diagnostics {
  uint64_t runRequests = 0;      // requests the module's effects made inside run()
  uint64_t runRebuilds = 0;      // delay lines the module rebuilt inside run() (allocations)
  uint64_t processRequests = 0;  // requests the effects made from inside Process
  uint64_t swaps = 0;            // prepared effects swapped in for a new delay length
  uint64_t inPlace = 0;          // changes applied to the playing effects, the length unchanged
  uint64_t inRunChanges = 0;     // changes prepared inside run(): the host gave no worker
  uint64_t failed = 0;           // changes that could not be prepared (no memory)
  int64_t lengthInForce = 0;     // [samples]
};

// Read between two run() calls, from the thread that calls run().
struct DiagnosticsInterface {
  void (*read)(LV2_Handle instance, Diagnostics* out);
};

}  // namespace tavlin::lv2
