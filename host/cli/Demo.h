// `tavlin-host demo`: the module on a test signal, with the delay measured from the files.
#pragma once

#include <ostream>
#include <string>

namespace tavlin::host {

// Makes a click signal (48000 Hz, mono, 32-bit float), delays it by 10 ms through the module,
// writes input.wav, output.wav and waveforms.svg into `folder` (created; when empty, a new
// folder demo-YYYYMMDD-HHMMSS under the current one), reads output.wav back, finds the
// first click in both files and prints the delay it measured in samples, ms and cm.
// Returns the measured delay in samples. Throws HostError on any failure.
long RunDemo(const std::string& folder, const std::string& modulePath, std::ostream& out);

}  // namespace tavlin::host
