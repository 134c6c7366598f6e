// The subcommands of tavlin-host, each declared with its options in its own file.
#pragma once

#include <CLI/CLI.hpp>

#include "CommandLine.h"

namespace tavlin::host {

Subcommand AddInfoCommand(CLI::App& program);     // Info.cpp
Subcommand AddProcessCommand(CLI::App& program);  // ProcessCommand.cpp
Subcommand AddDemoCommand(CLI::App& program);     // Demo.cpp
Subcommand AddAlignCommand(CLI::App& program);    // AlignCommand.cpp

}  // namespace tavlin::host
