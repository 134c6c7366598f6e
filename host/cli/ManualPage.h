// The manual page tavlin-host(1), made from the same declarations as --help: the program's
// options and each subcommand's, with their help text, between sections of fixed text.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>

namespace tavlin::host {

// Writes the page in roff (the man macros) to `out`.
void WriteManualPage(const CLI::App& program, std::ostream& out);

}  // namespace tavlin::host
