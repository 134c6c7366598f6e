// tavlin-host: the Tavlin module on audio files.
//
//   tavlin-host info [--module PATH]
//   tavlin-host process INPUT OUTPUT (--delay AMOUNT | --preset P | --load-state FILE) [options]
//   tavlin-host demo [DIR]
//   tavlin-host align REF OTHER... | FILE [options]
//   tavlin-host help [SUBCOMMAND]
//
// Exit status: 0 done, 1 the work failed (message on standard error), 2 bad command line, 3 an
// answer that is unreliable (align).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "ErrorLines.h"
#include "HostError.h"
#include "ManualPage.h"
#include "ModuleLookup.h"
#include "SafeFiles.h"
#include "ValueWords.h"

namespace {

using namespace tavlin::host;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A command-line mistake: said in one line, with the way to the usage: the help of `topic`,
// the subcommand it was made in, or the program's.
int Usage(const std::string& message, const std::string& topic) {
  std::cerr << "tavlin-host: " << message << "\n"
            << "tavlin-host: run 'tavlin-host " << (topic.empty() ? "" : topic + " ")
            << "--help' for usage.\n";
  return kUsage;
}

// The program's own options and the subcommands, as help and the manual show them.
struct Program {
  CLI::App app{"tavlin-host: runs audio files through the Tavlin delay module", "tavlin-host"};
  std::vector<Subcommand> subcommands;
  CLI::App* help = nullptr;
  std::string topic;
  bool manual = false;
  std::string valueKind;  // --value-words: the completion's question
};

// The subcommand whose help a mistake points to: the one being parsed or run ("" for none, or
// for help, which has none of its own to show).
std::string TopicOf(const Program& p) {
  for (const Subcommand& sub : p.subcommands) {
    if (sub.app->parsed()) return sub.app->get_name();
  }
  return "";
}

void Declare(Program& p) {
  CLI::App& app = p.app;
  app.formatter(MakeHelpFormatter());
  app.require_subcommand(0, 1);
  app.allow_extras();
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_help_all_flag("--help-all", "Help for every subcommand");
  app.set_version_flag("-V,--version", VersionText,
                       "Print the program's version and the module it loads, and exit");
  // The manual page, made from these declarations at build time; not for users' help.
  app.add_flag("--manual-page", p.manual, "")->group("");
  // The words a kind of value may be, one a line, for the completion; not for users' help.
  app.add_option("--value-words", p.valueKind, "")->group("");
  for (auto add : {DeclareInfo, DeclareProcess, DeclareDemo, DeclareAlign}) {
    p.subcommands.push_back(add(app));
    p.subcommands.back().app->formatter(app.get_formatter());
  }
  p.help = app.add_subcommand("help", "Help for a subcommand: tavlin-host help process");
  p.help->allow_extras();
  p.help->add_option("SUBCOMMAND", p.topic, "info, process, demo or align");
}

// A first word that is neither an option nor a subcommand is a mistyped subcommand.
void CheckFirstWord(const Program& p, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return;
  const std::string word = argv[1];
  const std::vector<std::string> names = SubcommandNames(p.app);
  if (std::find(names.begin(), names.end(), word) == names.end()) {
    throw UsageError("unknown subcommand '" + word + "'" + Suggestion(word, names));
  }
}

// What was left over before any subcommand: an option the program does not have.
void CheckProgramLeftovers(const CLI::App& app) {
  const std::vector<std::string> extras = app.remaining(false);
  if (extras.empty()) return;
  std::vector<std::string> known = OptionNames(app);
  const std::vector<std::string> subs = SubcommandNames(app);
  known.insert(known.end(), subs.begin(), subs.end());
  const std::string& first = extras.front();
  if (first.starts_with("-")) {
    throw UsageError("unknown option '" + first + "'" + Suggestion(first, known));
  }
  throw UsageError("unexpected argument: " + first);
}

int ShowHelp(const Program& p) {
  CheckLeftovers(*p.help);
  if (p.topic.empty()) {
    // app.help() would show the selected subcommand's, that is help's own.
    std::cout << p.app.get_formatter()->make_help(&p.app, "tavlin-host",
                                                  CLI::AppFormatMode::Normal);
    return 0;
  }
  const std::vector<std::string> names = SubcommandNames(p.app);
  if (std::find(names.begin(), names.end(), p.topic) == names.end()) {
    throw UsageError("help: unknown subcommand '" + p.topic + "'" + Suggestion(p.topic, names));
  }
  std::cout << p.app.get_subcommand(p.topic)->help("tavlin-host");
  return 0;
}

int Run(int argc, char** argv) {
  Program p;
  Declare(p);
  try {
    CheckFirstWord(p, argc, argv);
    try {
      p.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      return p.app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
      return p.app.exit(e);
    } catch (const CLI::CallForVersion& e) {
      return p.app.exit(e);
    } catch (const CLI::ParseError& e) {
      // An unknown option says more than what is missing because of it.
      for (const CLI::App* sub : p.app.get_subcommands()) CheckLeftovers(*sub);
      throw UsageError(ParseErrorText(p.app, e));
    }
    CheckProgramLeftovers(p.app);
    if (p.manual) {
      WriteManualPage(p.app, std::cout);
      return 0;
    }
    if (!p.valueKind.empty()) {
      for (const std::string& word : ValueWords(p.valueKind)) std::cout << word << "\n";
      return 0;
    }
    if (p.help->parsed()) return ShowHelp(p);
    for (const Subcommand& sub : p.subcommands) {
      if (!sub.app->parsed()) continue;
      return sub.run();
    }
    throw UsageError("a subcommand is required: info, process, demo, align or help");
  } catch (const UsageError& e) {
    return Usage(e.what(), TopicOf(p));
  }
}

// Reached when an exception cannot even be thrown (no memory left for it) or escapes where it
// may not: the last word, with no allocation and no destructor run.
[[noreturn]] void OnTerminate() {
  RemoveLiveTemporaries();
  error_lines::Finish();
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
  // The libraries' own lines on standard error as this program's, whatever thread prints them.
  error_lines::Start();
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
