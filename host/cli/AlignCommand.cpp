// `tavlin-host align` as a subcommand of the program: its options, each declared with the kind
// of value it takes, and the run (Align.cpp).
#include <iostream>
#include <memory>

#include "Align.h"
#include "Commands.h"

namespace tavlin::host {

// Declares the align subcommand and turns its outcome into an exit status. Parsing writes straight
// into the fields of one AlignOptions, which the returned callback shares ownership of, so those
// fields outlive this function and still hold the parsed values when the callback runs. The
// callback first deals with leftover arguments, then measures through RunAlign, and only
// afterwards judges the results.
Subcommand DeclareAlign(CLI::App& program) {
  auto options = std::make_shared<AlignOptions>();
  AlignOptions& o = *options;
  CLI::App* app = program.add_subcommand(
      "align", "Measure the offset of OTHER recordings against REF, and line them up");
  app->add_option("REF OTHER...", o.inputs,
                  "REF then the OTHERs, or one multi-channel FILE (channels against channel 1)")
      ->required();
  AddValue(app, "--max-lag", o.maxLag, kAmount,
           "Largest offset searched, each way: 1s, 500ms, 4800samples, 343.7cm "
           "(default: every offset at which the files overlap)");
  AddValue(app, "--start", o.start, kAmount, "Measure REF from this time on (e.g. 90s)");
  AddValue(app, "--duration", o.duration, kAmount, "Measure this much of REF (e.g. 30s)");
  AddValue(app, "--band", o.band, "LO-HI", "Measure on the band LO-HI in Hz (e.g. 150-5000)");
  AddCount(app, "--channel", o.channel,
           "Measure channel N of every file (default: the channels mixed)");
  AddCount(app, "--stream", o.stream,
           "Audio stream N of camera and phone files (default: the first)");
  AddFlag(app, "--json", o.json, "One JSON object on standard output");
  AddFlag(app, "-q,--quiet", o.quiet, "No notes on standard error");
  AddValue(app, "--plot", o.plot, kFile, "SVG of the correlation around the peaks");
  AddValue(app, "--apply", o.applyDir, kDir,
           "Write every input into DIR through the module, lined up with the latest");
  AddFlag(app, "--fix-polarity", o.fixPolarity, "With --apply: invert inverted inputs");
  AddFlag(app, "--keep-length", o.keepLength, "With --apply: outputs as long as their inputs");
  AddFlag(app, "--force", o.force, "With --apply: apply unreliable offsets too");
  AddFlag(app, "--no-resample", o.noResample,
          "With --apply: delay only, leaving drift in (default: resample onto REF's clock)");
  AddFlag(app, "--no-edit", o.noEdit,
          "With --apply: refuse a lag that jumps (default: fill dropouts, cut what is extra)");
  AddCount(app, "--rate", o.rate, "With --apply: write the outputs at this rate (default: REF's)");
  AddModuleOption(app, o.modulePath);
  // Arguments that match no option are kept by the parser instead of failing the parse, which
  // leaves them for CheckLeftovers to judge before any work starts.
  app->allow_extras();
  return {app, [app, options] {
            CheckLeftovers(*app);
            try {
              const std::vector<AlignedInput> results = RunAlign(*options, std::cout, std::cerr);
              // Both options are needed: --force without --apply still ends in kUnreliable when a
              // measurement is weak.
              const bool forced = !options->applyDir.empty() && options->force;
              for (const AlignedInput& r : results) {
                // RunAlign has returned by now, so one unreliable result among several changes the
                // exit status only, not what was printed.
                if (!r.offset.reliable && !forced) return kUnreliable;
              }
              return 0;
            } catch (const AlignUsageError& e) {
              // Only bad option values are turned into usage errors; any other HostError passes
              // through to the caller unchanged.
              throw UsageError(e.what());
            }
          }};
}

}  // namespace tavlin::host
