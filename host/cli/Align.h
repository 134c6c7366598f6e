// `tavlin-host align`: the offset of the same sound in recordings, measured from the recordings,
// and, on request, the recordings lined up through the module.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "HostError.h"

namespace CLI {
class App;
}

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
  std::string modulePath;
};

struct AlignCandidate {
  int64_t lag = 0;
  double fraction = 0.0;
  double strength = 0.0;
};

struct AlignMeasurement {
  std::string file;
  int channel = 0;             // 1-based channel of `file` measured, 0 for the channels mixed
  bool channelChosen = false;  // the mix was weak: `channel`, the strongest, was measured
  int64_t lag = 0;  // samples; positive: the sound comes later in `file` than in the reference
  double lagFraction = 0.0;  // at the reference's frame 0, between samples
  double driftPpm = 0.0;
  double lagChange = 0.0;  // samples the lag moves over the overlap
  double offAtEnds = 0.0;  // samples `lag` is off at the ends of the overlap
  double lagMs = 0.0;
  double lagCm = 0.0;
  double confidence = 0.0;
  int polarity = 1;
  bool reliable = false;
  bool silent = false;
  bool atRangeEnd = false;  // the peak is on the largest lag searched
  double peakToNoise = 0.0;
  std::vector<AlignCandidate> candidates;
  std::string reason;  // empty when reliable
};

// Adds the align subcommand and its options to `app`, filling `options`.
CLI::App* AddAlignCommand(CLI::App& app, AlignOptions& options, const std::string& moduleHelp);

// Measures, prints (text or JSON) to `out`, writes the plot and applies the offsets, naming
// each file written on `log` (not with JSON or quiet). Throws AlignUsageError for a bad option
// value and HostError for failed work, naming the file or option; nothing is written into the
// apply folder unless every measurement is in hand, and either every output takes its name
// there or none does.
std::vector<AlignMeasurement> RunAlign(const AlignOptions& options, std::ostream& out,
                                       std::ostream& log);

// A bad value on the command line (exit status 2), as opposed to failed work (HostError).
class AlignUsageError : public HostError {
 public:
  using HostError::HostError;
};

}  // namespace tavlin::host
