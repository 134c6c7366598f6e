// tavlin-host: the Tavlin module on audio files.
//
//   tavlin-host info [--module PATH]
//   tavlin-host process INPUT OUTPUT (--delay AMOUNT | --preset P | --load-state FILE) [options]
//   tavlin-host demo [DIR]
//   tavlin-host align REF OTHER... | FILE [options]
//
// Exit status: 0 done, 1 the work failed (message on standard error), 2 bad command line.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "Align.h"
#include "Demo.h"
#include "HostError.h"
#include "Info.h"
#include "ProcessFile.h"

namespace {

using namespace tavlin::host;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavlin-host: runs audio files through the Tavlin delay module", "tavlin-host"};
  app.require_subcommand(1, 1);
  app.set_help_all_flag("--help-all", "Help for every subcommand");

  const std::string defaultModule = DefaultModulePath();
  std::string modulePath = defaultModule;
  const std::string moduleHelp = "Module file (default: the Tavlin.so built beside the program)";

  CLI::App* info = app.add_subcommand("info", "Describe the module: name, pins, parameters");
  info->add_option("--module", modulePath, moduleHelp);

  ProcessOptions options;
  std::string delayText;
  std::string presetText;
  CLI::App* process = app.add_subcommand("process", "Delay an audio file");
  process->add_option("INPUT", options.input, "Audio file to read")->required();
  process->add_option("OUTPUT", options.output, "Audio file to write (same format)")->required();
  CLI::Option* delay = process->add_option(
      "--delay", delayText, "Delay AMOUNT with its unit: 10ms, 480samples, 343.7cm");
  CLI::Option* preset =
      process->add_option("--preset", presetText, "Take the delay from the host's latency")
          ->check(CLI::IsMember({"input", "output", "input+output"}));
  delay->excludes(preset);
  CLI::Option* inLatency =
      process->add_option("--input-latency", options.inputLatency, "Input latency in samples")
          ->check(CLI::NonNegativeNumber);
  CLI::Option* outLatency =
      process->add_option("--output-latency", options.outputLatency, "Output latency in samples")
          ->check(CLI::NonNegativeNumber);
  inLatency->needs(preset);
  outLatency->needs(preset);
  process->add_flag("--bypass", options.bypass, "Switch the effect to bypass");
  process->add_option("--block", options.block, "Elements per Process call (default 512)")
      ->check(CLI::Range(1, 1 << 20));
  process->add_option("--load-state", options.loadState,
                      "Restore the effect's stored state from FILE before processing");
  process->add_option("--save-state", options.saveState,
                      "Write the effect's stored state to FILE after processing");
  process->add_flag("--keep-length", options.keepLength,
                    "Output as long as the input (default: longer by the delay)");
  process->add_option("--module", modulePath, moduleHelp);
  process->add_flag("--quiet", options.quiet, "No progress line");

  std::string demoFolder;
  CLI::App* demo = app.add_subcommand("demo", "Delay a click signal by 10 ms and measure it");
  demo->add_option("DIR", demoFolder, "Folder for the files (default: a new one here)");
  demo->add_option("--module", modulePath, moduleHelp);

  AlignOptions alignOptions;
  CLI::App* align = app.add_subcommand(
      "align", "Measure the offset of OTHER recordings against REF, and line them up");
  align->add_option("REF OTHER...", alignOptions.inputs,
                    "REF then the OTHERs, or one multi-channel FILE (channels against channel 1)")
      ->required();
  align->add_option("--max-lag", alignOptions.maxLag,
                    "Largest offset searched, each way: 1s (default), 500ms, 4800samples, 343.7cm");
  align->add_option("--channel", alignOptions.channel,
                    "Measure channel N of every file (default: the channels mixed)")
      ->check(CLI::PositiveNumber);
  align->add_flag("--json", alignOptions.json, "One JSON object on standard output");
  align->add_option("--plot", alignOptions.plot, "SVG of the correlation around the peaks");
  align->add_option("--apply", alignOptions.applyDir,
                    "Write every input into DIR through the module, lined up with the latest");
  align->add_flag("--fix-polarity", alignOptions.fixPolarity, "With --apply: invert inverted inputs");
  align->add_flag("--keep-length", alignOptions.keepLength,
                  "With --apply: outputs as long as their inputs");
  align->add_flag("--force", alignOptions.force, "With --apply: apply unreliable offsets too");
  align->add_option("--module", modulePath, moduleHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "tavlin-host: " << e.what() << "\n"
              << "Run 'tavlin-host --help' for usage.\n";
    return kUsage;
  }

  try {
    if (info->parsed()) {
      PrintInfo(modulePath, std::cout);
      return 0;
    }
    if (demo->parsed()) {
      RunDemo(demoFolder, modulePath, std::cout);
      return 0;
    }
    if (align->parsed()) {
      alignOptions.modulePath = modulePath;
      try {
        RunAlign(alignOptions, std::cout, std::cerr);
      } catch (const AlignUsageError& e) {
        std::cerr << "tavlin-host: " << e.what() << "\n";
        return kUsage;
      }
      return 0;
    }
    // process
    if (delay->count() > 0) {
      try {
        options.delay = ParseDelayAmount(delayText, "--delay");
      } catch (const HostError& e) {
        std::cerr << "tavlin-host: " << e.what() << "\n";
        return kUsage;
      }
    }
    if (presetText == "input") options.preset = LatencyPreset::Input;
    if (presetText == "output") options.preset = LatencyPreset::Output;
    if (presetText == "input+output") options.preset = LatencyPreset::InputOutput;
    if (!options.delay && options.preset == LatencyPreset::None && options.loadState.empty()) {
      std::cerr << "tavlin-host: process needs --delay AMOUNT, --preset P or --load-state FILE\n";
      return kUsage;
    }
    options.modulePath = modulePath;
    ProcessFile(options);
    return 0;
  } catch (const HostError& e) {
    std::cerr << "tavlin-host: " << e.what() << "\n";
    return kFailed;
  } catch (const std::exception& e) {
    std::cerr << "tavlin-host: " << e.what() << "\n";
    return kFailed;
  }
}
