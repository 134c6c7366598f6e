// The one error type of the host layer: a message fit to show the user as it is.
#pragma once

#include <stdexcept>
#include <string>

namespace tavlin::host {

// Thrown by the loader, the effect handle and the command line for anything the user can act
// on: a file that is missing or not a module, an effect that could not be made, a module that
// broke the interface. The message names the file, option or operation concerned.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavlin::host
