// What every subcommand of tavlin-host shares on the command line: how a subcommand is declared
// and run, the kinds of value an option takes as help and the manual show them, the --module
// option, and mistakes said in the program's own words.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "HostError.h"

namespace tavlin::host {

// A bad command line (exit status 2), as opposed to failed work (HostError, exit status 1).
class UsageError : public HostError {
 public:
  using HostError::HostError;
};

// The names a value is shown with in help and in the manual.
inline constexpr const char* kNumber = "NUMBER";
inline constexpr const char* kAmount = "AMOUNT";
inline constexpr const char* kFile = "FILE";
inline constexpr const char* kDir = "DIR";

// The exit status of an answer that the work gave but cannot vouch for (an offset align found
// unreliable); 1 is failed work and 2 a bad command line.
inline constexpr int kUnreliable = 3;

// A subcommand as its own file declares it: its options on `app`, and what runs once the
// command line is parsed, answering the exit status (0 done, kUnreliable). `run` throws
// UsageError for a bad value, HostError for failed work.
struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Every option of every subcommand is declared by one of these, which gives it its kind of value
// in the same call: a subcommand has no other place that names its options.
//
// Declares the option of a value: a string given once (the last one counts when it is given
// again), shown as `valueName`. Options are checked by the subcommand, in its own words.
CLI::Option* AddValue(CLI::App* app, const std::string& names, std::string& value,
                      const std::string& valueName, const std::string& help);
// The same for a whole number of at least 1, shown as NUMBER; the library refuses any other.
CLI::Option* AddCount(CLI::App* app, const std::string& names, int& value, const std::string& help);
CLI::Option* AddFlag(CLI::App* app, const std::string& names, bool& value, const std::string& help);

// True for an option that takes a value (not a flag, not a positional argument).
bool TakesValue(const CLI::Option& option);

// The kind of value `option` takes as help shows it ("NUMBER"), without the checks the library
// would append to it.
std::string ValueName(const CLI::Option& option);

// --module FILE, which every subcommand that loads the module takes; `modulePath` starts as
// the default module.
void AddModuleOption(CLI::App* app, std::string& modulePath);

// Help as the program shows it: each option on one line with the kind of value it takes, and
// nothing of the command-line library's own notes (REQUIRED, Excludes, Needs).
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

// The closest of `known` to a mistyped `word`, or "" when none is close: a prefix of one name,
// or at most a third of the letters wrong (and at least two allowed). A single-letter option
// (-V) is too short to be a typing slip of another one: it gets no suggestion.
std::string Closest(const std::string& word, const std::vector<std::string>& known);
// "; did you mean '--delay'?" or "".
std::string Suggestion(const std::string& word, const std::vector<std::string>& known);

// Every name the options of `app` answer to: "--delay", "-q", "--quiet", ...
std::vector<std::string> OptionNames(const CLI::App& app);
std::vector<std::string> SubcommandNames(const CLI::App& app);

// Throws UsageError for what was left over when `sub` was parsed, in the order given: an
// unknown option (with the nearest known one) or arguments beyond those it takes. The first
// "--" (the end of the options) is not an argument.
void CheckLeftovers(const CLI::App& sub);

// The text of a failed parse in the program's words: an option without its value, or given a
// value it does not take, names the option and what it takes.
std::string ParseErrorText(const CLI::App& program, const CLI::ParseError& error);

}  // namespace tavlin::host
