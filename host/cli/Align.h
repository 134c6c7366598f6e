// `tavlin-host align`: the offset of the same sound in recordings, measured from the recordings,
// and, on request, the recordings lined up through the module.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "HostError.h"

namespace tavlin::host {

struct AlignOptions {
  // REF then the OTHERs; one multi-channel file alone measures its channels against channel 1.
  std::vector<std::string> inputs;
  std::string maxLag = "1s";  // as --delay, or seconds ("1s"); checked against the files' rate
  int channel = 0;            // 1-based channel measured in every file; 0 mixes the channels
  bool json = false;          // one JSON object instead of a line per OTHER
  std::string plot;           // SVG of the correlation curves, if not empty
  std::string applyDir;       // write every input lined up into this folder, if not empty
  bool fixPolarity = false;   // with applyDir: invert the inputs measured as inverted
  bool keepLength = false;    // with applyDir: outputs as long as their inputs
  bool force = false;         // with applyDir: apply unreliable measurements too
  std::string modulePath;
};

struct AlignMeasurement {
  std::string file;
  int channel = 0;  // 1-based channel of `file` measured, 0 for the channels mixed
  int64_t lag = 0;  // samples; positive: the sound comes later in `file` than in the reference
  double lagMs = 0.0;
  double lagCm = 0.0;
  double confidence = 0.0;
  int polarity = 1;
  bool reliable = false;
  bool silent = false;
  bool atRangeEnd = false;  // the peak is on the largest lag searched
  int64_t secondLag = 0;    // the highest other peak, for the reason of a verdict
  double peakToNoise = 0.0;
};

// Measures, prints (text or JSON) to `out`, writes the plot and applies the offsets, naming
// each file written on `log` (not with JSON: `out` then holds the one object alone). Throws
// AlignUsageError for a bad option value and HostError for failed work, naming the file or
// option; nothing is written into the apply folder unless every measurement is in hand.
std::vector<AlignMeasurement> RunAlign(const AlignOptions& options, std::ostream& out,
                                       std::ostream& log);

// A bad value on the command line (exit status 2), as opposed to failed work (HostError).
class AlignUsageError : public HostError {
 public:
  using HostError::HostError;
};

}  // namespace tavlin::host
