// Which module file tavlin-host runs when no --module is given, and the --version text.
#pragma once

#include <string>

namespace tavlin::host {

// Where the module came from, for --version and messages.
struct ModuleChoice {
  std::string path;
  std::string source;  // "TAVLIN_MODULE", "installed beside the program", ...
};

// The module of a run without --module (which, given, wins over all of these):
//   1. $TAVLIN_MODULE, when set and not empty, as given (a missing file is then an error, not a
//      reason to look elsewhere);
//   2. the installed layout beside the program: <bin>/../lib/tavlin/Tavlin.so (the folders as
//      configured at build time);
//   3. the build folder's layout: <build>/host/tavlin-host runs <build>/Tavlin.so.
// When no file is found at 2 or 3, the installed path, so that the loader's message names it.
ModuleChoice DefaultModule();

// `tavlin-host --version`: the program's version, the module interface and libsndfile, then
// the default module's path, where it was found and what it says of itself (or why it could
// not be loaded). Loads the module, creates no effect.
std::string VersionText();

}  // namespace tavlin::host
