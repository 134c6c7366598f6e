// `tavlin-host info`: what a module says about itself, as the host layer decodes it.
#pragma once

#include <ostream>
#include <string>

namespace tavlin::host {

// Loads the module, makes one effect at 48000 Hz with 32-bit float pins and prints its name,
// interface number, pins and parameters (as registered, with their current values).
// Throws HostError when the module cannot be loaded or breaks the interface.
void PrintInfo(const std::string& modulePath, std::ostream& out);

}  // namespace tavlin::host
