// `tavlin-host align` as a subcommand of the program: the options Align.cpp declares, shown with
// the kind of value each takes, and the run.
#include <iostream>
#include <memory>

#include "Align.h"
#include "Commands.h"
#include "ModuleLookup.h"

namespace tavlin::host {

namespace {

// The kind of value of each option that takes one, as help and the manual show it.
constexpr std::pair<const char*, const char*> kValueNames[] = {
    {"--max-lag", kAmount}, {"--start", kAmount}, {"--duration", kAmount}, {"--band", "LO-HI"},
    {"--channel", kNumber}, {"--plot", kFile},    {"--apply", kDir},       {"--module", kFile},
};

}  // namespace

Subcommand DeclareAlign(CLI::App& program) {
  auto options = std::make_shared<AlignOptions>();
  CLI::App* app = AddAlignCommand(program, *options,
                                  "Module file (default: $TAVLIN_MODULE, else the Tavlin.so "
                                  "installed or built beside the program)");
  for (const auto& [name, kind] : kValueNames) {
    if (CLI::Option* option = app->get_option_no_throw(name)) {
      option->type_name(kind)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  return {app, [app, options] {
            CheckLeftovers(*app);
            if (options->modulePath.empty()) options->modulePath = DefaultModule().path;
            try {
              RunAlign(*options, std::cout, std::cerr);
            } catch (const AlignUsageError& e) {
              throw UsageError(e.what());
            }
          }};
}

}  // namespace tavlin::host
