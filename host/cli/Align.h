// `tavlin-host align`: the offset of the same sound in recordings, measured from the recordings,
// and, on request, the recordings lined up through the module.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "AlignInputs.h"
#include "HostError.h"
#include "OffsetSearch.h"

namespace tavlin::host {

struct AlignOptions {
  // REF then the OTHERs; one multi-channel file alone measures its channels against channel 1.
  std::vector<std::string> inputs;
  std::string maxLag;        // as --delay, or seconds ("1s"); empty: every lag the files allow
  std::string start;         // REF measured from here (as --max-lag); empty: its first frame
  std::string duration;      // REF measured for this long; empty: to its end
  std::string band;          // "LO-HI" in Hz; empty: every frequency
  int channel = 0;           // 1-based channel measured in every file; 0 mixes the channels
  bool json = false;         // one JSON object instead of a line per OTHER
  bool quiet = false;        // no notes on standard error
  std::string plot;          // SVG of the correlation curves, if not empty
  std::string applyDir;      // write every input lined up into this folder, if not empty
  bool fixPolarity = false;  // with applyDir: invert the inputs measured as inverted
  bool keepLength = false;   // with applyDir: outputs as long as their inputs
  bool force = false;        // with applyDir: apply unreliable measurements too
  bool noResample = false;   // with applyDir: delays only, drift left in (ends off)
  int rate = 0;              // with applyDir: the outputs' rate; 0: REF's
  bool noEdit = false;       // with applyDir: refuse an answer in segments instead of editing
  int stream = 0;            // the audio stream of camera and phone files (1-based); 0: the first
  std::string modulePath;
};

// One OTHER (or channel) as measured against REF: which stream it was, and what the search found.
struct AlignedInput {
  std::string file;
  int channel = 0;             // 1-based channel of `file` measured, 0 for the channels mixed
  bool channelChosen = false;  // the mix was weak: `channel`, the strongest, was measured
  analysis::OffsetResult offset;
};

// Measures, prints (text or JSON) to `out`, writes the plot and applies the offsets, naming
// each file written on `log` (not with JSON or quiet). Throws AlignUsageError for a bad option
// value and HostError for failed work, naming the file or option; nothing is written into the
// apply folder unless every measurement is in hand, and either every output takes its name
// there or none does.
// What one run measured, before its readouts: the inputs as opened and read (which say how often
// each was read), and the answers.
struct AlignMeasurement {
  std::vector<Input> inputs;
  std::vector<AlignedInput> results;
};
AlignMeasurement MeasureAlign(const AlignOptions& options, std::ostream& log);

std::vector<AlignedInput> RunAlign(const AlignOptions& options, std::ostream& out,
                                   std::ostream& log);

// --apply with `results` as a measurement would have given them (one per OTHER, in order): what
// RunAlign does once it has measured, for a result known in advance.
void ApplyMeasured(const AlignOptions& options, const std::vector<AlignedInput>& results,
                   std::ostream& log);

// A bad value on the command line (exit status 2), as opposed to failed work (HostError).
class AlignUsageError : public HostError {
 public:
  using HostError::HostError;
};

}  // namespace tavlin::host
