// `tavlin-host align`: its options, read into AlignOptions, and the run.
#include <charconv>
#include <iostream>
#include <memory>

#include "Align.h"
#include "Commands.h"
#include "ProcessFile.h"

namespace tavlin::host {

namespace {

struct AlignText {
  AlignOptions options;
  std::string channel;
};

int ParseChannel(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size() || error != std::errc{} || value < 1) {
    throw UsageError("--channel " + text + ": expected a channel number, 1 or more");
  }
  return value;
}

}  // namespace

Subcommand AddAlignCommand(CLI::App& program) {
  auto text = std::make_shared<AlignText>();
  AlignOptions& o = text->options;
  CLI::App* app = program.add_subcommand(
      "align", "Measure the offset of OTHER recordings against REF, and line them up");
  app->allow_extras();
  app->add_option("REF OTHER...", o.inputs,
                  "REF then the OTHERs, or one multi-channel FILE (channels against channel 1)")
      ->required();
  AddValue(app, "--max-lag", o.maxLag, kAmount,
           "Largest offset searched, each way: 1s (default), 500ms, 4800samples, 343.7cm");
  AddValue(app, "--channel", text->channel, kNumber,
           "Measure channel N of every file (default: the channels mixed)");
  AddFlag(app, "--json", o.json, "One JSON object on standard output");
  AddValue(app, "--plot", o.plot, kFile, "SVG of the correlation around the peaks");
  AddValue(app, "--apply", o.applyDir, kDir,
           "Write every input into DIR through the module, lined up with the latest");
  AddFlag(app, "--fix-polarity", o.fixPolarity, "With --apply: invert inverted inputs");
  AddFlag(app, "--keep-length", o.keepLength, "With --apply: outputs as long as their inputs");
  AddFlag(app, "--force", o.force, "With --apply: apply unreliable offsets too");
  AddModuleOption(app, o.modulePath);
  return {app, [app, text] {
            CheckLeftovers(*app);
            if (!text->channel.empty()) text->options.channel = ParseChannel(text->channel);
            try {
              RunAlign(text->options, std::cout, std::cerr);
            } catch (const AlignUsageError& e) {
              throw UsageError(e.what());
            }
          }};
}

}  // namespace tavlin::host
