// The subcommands of tavlin-host, each declared with its options in its own file.
#pragma once

#include <CLI/CLI.hpp>

#include "CommandLine.h"

namespace tavlin::host {

Subcommand DeclareInfo(CLI::App& program);     // Info.cpp
Subcommand DeclareProcess(CLI::App& program);  // ProcessCommand.cpp
Subcommand DeclareDemo(CLI::App& program);     // Demo.cpp
Subcommand DeclareAlign(CLI::App& program);    // AlignCommand.cpp

}  // namespace tavlin::host
