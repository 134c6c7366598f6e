// tavlin-host: the Tavlin module on audio files.
//
//   tavlin-host info [--module PATH]
//   tavlin-host process INPUT OUTPUT (--delay AMOUNT | --preset P | --load-state FILE) [options]
//   tavlin-host demo [DIR]
//   tavlin-host align REF OTHER... | FILE [options]
//   tavlin-host help [SUBCOMMAND]
//
// Exit status: 0 done, 1 the work failed (message on standard error), 2 bad command line.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "Align.h"
#include "Demo.h"
#include "HostError.h"
#include "Info.h"
#include "ModuleLookup.h"
#include "ProcessFile.h"
#include "SafeFiles.h"

namespace {

using namespace tavlin::host;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A command-line mistake: said in one line, with the way to the usage.
int Usage(const std::string& message) {
  std::cerr << "tavlin-host: " << message << "\n"
            << "Run 'tavlin-host --help' for usage.\n";
  return kUsage;
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The closest of `known` to a mistyped `word`, or "" when none is close: a prefix of one name,
// or at most a third of the letters wrong (and at least two allowed).
std::string Closest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string& k : known) {
    if (word.size() >= 3 && k.starts_with(word)) return k;
    const size_t d = EditDistance(word, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

std::string Suggestion(const std::string& word, const std::vector<std::string>& known) {
  const std::string close = Closest(word, known);
  return close.empty() ? "" : "; did you mean '" + close + "'?";
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : option->get_snames()) names.push_back("-" + n);
  }
  return names;
}

// What was left over when `sub` was parsed, in the order given: an unknown option (with the
// nearest known one) or arguments beyond those it takes.
int Leftovers(const CLI::App& sub, const std::vector<std::string>& extras) {
  for (const std::string& extra : extras) {
    if (extra.size() < 2 || extra[0] != '-') continue;
    const std::string name = extra.substr(0, extra.find('='));
    return Usage(sub.get_name() + ": unknown option '" + name + "'" +
                 Suggestion(name, OptionNames(sub)));
  }
  std::string list;
  for (const std::string& extra : extras) list += (list.empty() ? "" : " ") + extra;
  return Usage(sub.get_name() + ": unexpected argument" + (extras.size() > 1 ? "s" : "") + ": " +
               list);
}

int Run(int argc, char** argv) {
  CLI::App app{"tavlin-host: runs audio files through the Tavlin delay module", "tavlin-host"};
  app.require_subcommand(0, 1);
  app.set_help_all_flag("--help-all", "Help for every subcommand");
  app.set_version_flag("--version", VersionText);

  // --module wins over TAVLIN_MODULE, which wins over the module beside the program.
  std::string modulePath = DefaultModule().path;
  const std::string moduleHelp =
      "Module file (default: $TAVLIN_MODULE, else the Tavlin.so installed or built beside the "
      "program)";

  CLI::App* info = app.add_subcommand("info", "Describe the module: name, pins, parameters");
  info->add_option("--module", modulePath, moduleHelp);

  ProcessOptions options;
  std::string delayText;
  std::string presetText;
  std::string blockText;
  std::string bitsText;
  std::string inLatencyText;
  std::string outLatencyText;
  CLI::App* process = app.add_subcommand("process", "Delay an audio file");
  process->allow_extras();
  process->add_option("INPUT", options.input, "Audio file to read; - is standard input")
      ->required();
  process
      ->add_option("OUTPUT", options.output,
                   "Audio file to write; its extension (or --type) gives the format, else the "
                   "input's; - is standard output")
      ->required();
  CLI::Option* delay = process->add_option(
      "--delay", delayText,
      "Delay AMOUNT with its unit: 10ms, 480samples, 343.7cm; or one per channel: 2ms,0,343.7cm");
  CLI::Option* preset =
      process->add_option("--preset", presetText, "Take the delay from the host's latency")
          ->check(CLI::IsMember({"input", "output", "input+output"}));
  delay->excludes(preset);
  CLI::Option* inLatency =
      process->add_option("--input-latency", inLatencyText, "Input latency in samples");
  CLI::Option* outLatency =
      process->add_option("--output-latency", outLatencyText, "Output latency in samples");
  inLatency->needs(preset);
  outLatency->needs(preset);
  process->add_flag("--bypass", options.bypass, "Switch the effect to bypass");
  CLI::Option* block = process->add_option(
      "--block", blockText, "Elements per Process call, 1 to 1048576 (default 4096)");
  process->add_option("--load-state", options.loadState,
                      "Restore the effect's stored state from FILE before processing");
  process->add_option("--save-state", options.saveState,
                      "Write the effect's stored state to FILE after processing");
  process->add_flag("--keep-length", options.keepLength,
                    "Output as long as the input (default: longer by the delay)");
  process->add_option("--module", modulePath, moduleHelp);
  process->add_flag("-q,--quiet", options.quiet, "No delay line, no progress line");
  process->add_option("--type", options.format.type,
                      "Output file type (wav, aiff, flac, caf, w64, rf64, au, ogg, opus, mp3, "
                      "...); default: from OUTPUT's extension, else the input's");
  CLI::Option* bits =
      process->add_option("--bits", bitsText, "Output bits per sample (8, 16, 24, 32, 64)");
  process->add_option("--encoding", options.format.encoding,
                      "Output encoding: signed-integer, unsigned-integer, floating-point, u-law, "
                      "a-law, ima-adpcm, ms-adpcm, gsm-full-rate");

  std::string demoFolder;
  CLI::App* demo = app.add_subcommand("demo", "Delay a click signal by 10 ms and measure it");
  demo->add_option("DIR", demoFolder, "Folder for the files (default: a new one here)");
  demo->add_option("--module", modulePath, moduleHelp);

  AlignOptions alignOptions;
  CLI::App* align = AddAlignCommand(app, alignOptions, moduleHelp);

  std::string topic;
  CLI::App* help = app.add_subcommand("help", "Help for a subcommand: tavlin-host help process");
  help->add_option("SUBCOMMAND", topic, "info, process, demo or align");

  // A first word that is neither an option nor a subcommand is a mistyped subcommand.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    const std::vector<std::string> names = SubcommandNames(app);
    if (std::find(names.begin(), names.end(), word) == names.end()) {
      return Usage("unknown subcommand '" + word + "'" + Suggestion(word, names));
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    // Before the subcommand: an option of the program's own that it does not have.
    std::vector<std::string> known = OptionNames(app);
    const std::vector<std::string> subs = SubcommandNames(app);
    known.insert(known.end(), subs.begin(), subs.end());
    const std::vector<std::string> extras = app.remaining();
    const std::string first = extras.empty() ? "" : extras.front();
    return Usage("unknown option '" + first + "'" + Suggestion(first, known));
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }

  if (app.get_subcommands().empty()) {
    return Usage("a subcommand is required: info, process, demo, align or help");
  }
  if (help->parsed()) {
    if (topic.empty()) {
      // app.help() would show the selected subcommand's, that is help's own.
      std::cout << app.get_formatter()->make_help(&app, "tavlin-host", CLI::AppFormatMode::Normal);
      return 0;
    }
    const std::vector<std::string> names = SubcommandNames(app);
    if (std::find(names.begin(), names.end(), topic) == names.end()) {
      return Usage("help: unknown subcommand '" + topic + "'" + Suggestion(topic, names));
    }
    std::cout << app.get_subcommand(topic)->help("tavlin-host");
    return 0;
  }
  if (info->parsed()) {
    PrintInfo(modulePath, std::cout);
    return 0;
  }
  if (demo->parsed()) {
    RunDemo(demoFolder, modulePath, std::cout);
    return 0;
  }
  if (align->parsed()) {
    if (!align->remaining().empty()) return Leftovers(*align, align->remaining());
    if (alignOptions.modulePath.empty()) alignOptions.modulePath = modulePath;
    try {
      RunAlign(alignOptions, std::cout, std::cerr);
    } catch (const AlignUsageError& e) {
      return Usage(e.what());
    }
    return 0;
  }

  // process
  if (!process->remaining().empty()) return Leftovers(*process, process->remaining());
  try {
    if (delay->count() > 0) options.delays = ParseDelayList(delayText, "--delay");
    if (bits->count() > 0) {
      options.format.bits = static_cast<int>(ParseWholeNumber(bitsText, "--bits", 1, 64));
    }
    CheckFormatRequest(options.format);
    if (block->count() > 0) {
      options.block = static_cast<int32_t>(ParseWholeNumber(blockText, "--block", 1, 1 << 20));
    }
    constexpr int64_t kMaxLatency = std::numeric_limits<int32_t>::max();
    if (inLatency->count() > 0) {
      options.inputLatency =
          static_cast<int32_t>(ParseWholeNumber(inLatencyText, "--input-latency", 0, kMaxLatency));
    }
    if (outLatency->count() > 0) {
      options.outputLatency = static_cast<int32_t>(
          ParseWholeNumber(outLatencyText, "--output-latency", 0, kMaxLatency));
    }
  } catch (const HostError& e) {
    return Usage(e.what());
  }
  if (presetText == "input") options.preset = LatencyPreset::Input;
  if (presetText == "output") options.preset = LatencyPreset::Output;
  if (presetText == "input+output") options.preset = LatencyPreset::InputOutput;
  if (options.delays.empty() && options.preset == LatencyPreset::None &&
      options.loadState.empty()) {
    return Usage("process needs --delay AMOUNT, --preset P or --load-state FILE");
  }
  options.modulePath = modulePath;
  ProcessFile(options);
  return 0;
}

// Reached when an exception cannot even be thrown (no memory left for it) or escapes where it
// may not: the last word, with no allocation and no destructor run.
[[noreturn]] void OnTerminate() {
  RemoveLiveTemporaries();
  static const char text[] = "tavlin-host: out of memory, or an internal failure\n";
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
  _exit(kFailed);
}

// Installed before any other static object of the program is made: the command-line
// library's own objects allocate, and under a tight memory limit that already fails.
struct EarlyTerminateHandler {
  EarlyTerminateHandler() { std::set_terminate(OnTerminate); }
};
[[gnu::init_priority(101)]] const EarlyTerminateHandler earlyTerminateHandler;

}  // namespace

int main(int argc, char** argv) {
  // Before any file is made: an interrupt from here on leaves no temporary behind.
  InstallCleanupHandlers();
  // Every failure ends in a message and exit 1, whatever was thrown and wherever (running out
  // of memory while the command line is parsed included); the outputs' temporaries are removed
  // on the way out. fputs, since it needs no memory of its own.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("tavlin-host: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fputs("tavlin-host: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (...) {
    std::fputs("tavlin-host: failed on an exception of unknown type\n", stderr);
  }
  return kFailed;
}
