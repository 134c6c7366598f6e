/*
 * Puts command-line handling into the program's own words on top of CLI11. The Add functions
 * declare options bound to strings, counts and switches of the caller, which must therefore
 * outlive the parse. After a successful parse a subcommand passes itself to CheckLeftovers, which
 * reports the words nothing claimed. After a failed one ParseErrorText turns the library's
 * exception into a short message. Both lean on the same helpers, which list names, tell values
 * from switches and find a near miss.
 */
#include "CommandLine.h"

#include <algorithm>
#include <sstream>

#include "ModuleLookup.h"

namespace tavlin::host {

namespace {

// Counts the single-letter insertions, deletions and replacements that turn `a` into `b`, keeping
// one row of the usual table. Swapped neighbours cost 2: "--dealy" is 2 away from "--delay".
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` saves the previous row's value at j - 1, which the pass over this row has already
    // overwritten.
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

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(40); }
  std::string make_option_opts(const CLI::Option* option) const override {
    // Flags and positionals get no text here, so nothing of the library's default notes is shown.
    return TakesValue(*option) ? " " + ValueName(*option) : "";
  }
  // A positional argument in the usage line: its name (which says "..." where it repeats).
  std::string make_option_usage(const CLI::Option* option) const override {
    return option->get_required() ? option->get_name() : "[" + option->get_name() + "]";
  }
};

// The option `name` ("--delay", "-t") of `app` or of the subcommand being parsed.
const CLI::Option* FindOption(const CLI::App& program, const std::string& name) {
  // The subcommand being read, whose option it is (two subcommands may have an option of one
  // name), then the program's own.
  std::vector<const CLI::App*> apps;
  for (const CLI::App* sub : program.get_subcommands({})) {
    if (sub->parsed()) apps.push_back(sub);
  }
  // Added last, so that an option of the parsed subcommand wins over one of the same name in the
  // program.
  apps.push_back(&program);
  for (const CLI::App* app : apps) {
    for (const CLI::Option* option : app->get_options()) {
      if (option->check_name(name)) return option;
    }
  }
  return nullptr;
}

}  // namespace

CLI::Option* AddValue(CLI::App* app, const std::string& names, std::string& value,
                      const std::string& valueName, const std::string& help) {
  // TakeLast makes a repeated option legal; by default the library refuses a second value for a
  // single string.
  return app->add_option(names, value, help)
      ->type_name(valueName)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* AddCount(CLI::App* app, const std::string& names, int& value,
                      const std::string& help) {
  return app->add_option(names, value, help)
      ->check(CLI::PositiveNumber)
      ->type_name(kNumber)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* AddFlag(CLI::App* app, const std::string& names, bool& value,
                     const std::string& help) {
  return app->add_flag(names, value, help);
}

// A flag expects at most 0 values, which is what sets it apart from a named option with a value.
bool TakesValue(const CLI::Option& option) {
  return !option.get_positional() && option.get_expected_max() > 0;
}

// The library appends the description of a check after a colon, so the name is cut there. Without
// a colon, find answers npos and the whole name stays.
std::string ValueName(const CLI::Option& option) {
  const std::string name = option.get_type_name();
  return name.substr(0, name.find(':'));
}

// The default is stored before the option is declared, so it simply remains when --module is not
// given.
void AddModuleOption(CLI::App* app, std::string& modulePath) {
  // --module wins over TAVLIN_MODULE, which wins over the module beside the program.
  modulePath = DefaultModule().path;
  AddValue(app, "--module", modulePath, kFile,
           "Module file (default: $TAVLIN_MODULE, else the Tavlin.so installed or built beside "
           "the program)");
}

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() { return std::make_shared<HelpFormatter>(); }

// A name that begins with `word` is returned at once, even if an earlier name was close. Otherwise
// the smallest distance wins, and the first name in `known` wins a tie.
std::string Closest(const std::string& word, const std::vector<std::string>& known) {
  if (word.size() == 2 && word[0] == '-') return "";
  std::string best;
  // One more than the largest distance allowed, because the test below is a strict less-than. A
  // word of 7 letters allows 2 and starts at 3; one of 12 allows 4 and starts at 5.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string& k : known) {
    if (k.size() == 2 && k[0] == '-') continue;  // -q is no near miss of -V
    // Three letters are needed because a bare "--" would be a prefix of every long option.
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

// The empty filter lists every declared subcommand; calling without an argument would list just
// the parsed ones.
std::vector<std::string> SubcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    // The library keeps names without their dashes. They are put back so that the names compare
    // with words as typed.
    for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : option->get_snames()) names.push_back("-" + n);
  }
  return names;
}

// Relies on allow_extras being set on `sub`; otherwise the library throws for leftovers before
// this can run.
void CheckLeftovers(const CLI::App& sub) {
  std::vector<std::string> extras = sub.remaining();
  // After "--" every word is an argument, whatever it begins with.
  const auto end = std::find(extras.begin(), extras.end(), "--");
  // Counted before the erase, which invalidates `end`. For "--foo -- -x" it is 1: "--foo" is
  // examined as an option, while "-x" moves to index 1 and counts as an argument.
  const size_t options = static_cast<size_t>(end - extras.begin());
  if (end != extras.end()) extras.erase(end);
  if (extras.empty()) return;
  for (size_t k = 0; k < options; ++k) {
    const std::string& extra = extras[k];
    // A lone "-" is an argument, not an option.
    if (extra.size() < 2 || extra[0] != '-') continue;
    // "--dely=10ms" is looked up and reported as "--dely".
    const std::string name = extra.substr(0, extra.find('='));
    throw UsageError(sub.get_name() + ": unknown option '" + name + "'" +
                     Suggestion(name, OptionNames(sub)));
  }
  std::string list;
  for (const std::string& extra : extras) list += (list.empty() ? "" : " ") + extra;
  throw UsageError(sub.get_name() + ": unexpected argument" + (extras.size() > 1 ? "s" : "") +
                   ": " + list);
}

// Tests run from the specific to the general: a refused value, a missing value, a misused switch,
// a missing positional, then a catch-all. Each later test relies on the earlier ones having
// returned.
std::string ParseErrorText(const CLI::App& program, const CLI::ParseError& error) {
  // The library's texts name the option: "--delay: 1 required TEXT missing", "The value maybe
  // is not an allowed value for --bypass". The first word that is an option's name is the one.
  std::istringstream words(error.what());
  std::string name;
  const CLI::Option* option = nullptr;
  for (std::string word; option == nullptr && words >> word;) {
    // Cuts the punctuation the library attaches, so "--delay:" is looked up as "--delay".
    name = word.substr(0, word.find_first_of(":="));
    if (name.size() > 1 && name[0] == '-') option = FindOption(program, name);
  }
  const bool badValue = dynamic_cast<const CLI::ValidationError*>(&error) != nullptr ||
                        dynamic_cast<const CLI::ConversionError*>(&error) != nullptr;
  if (option != nullptr && TakesValue(*option) && badValue) {
    const std::vector<std::string>& given = option->results();
    // The last value is quoted because TakeLast makes that the one in effect.
    const std::string value = given.empty() ? "" : " " + given.back();
    // A count (AddCount): a channel, a stream, a rate.
    if (ValueName(*option) == kNumber) return name + value + ": expected a whole number, 1 or more";
    return name + value + ": not a valid " + ValueName(*option);
  }
  if (option != nullptr && TakesValue(*option)) {
    return name + " needs a value: " + ValueName(*option);
  }
  if (option != nullptr) return name + " is a switch: give it alone";
  // No option was named in the text, so the missing item is looked for among the required
  // positionals of the parsed subcommands.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // A positional argument: the subcommand names all it needs.
    for (const CLI::App* sub : program.get_subcommands()) {
      std::string needed;
      for (const CLI::Option* positional : sub->get_options()) {
        if (positional->get_positional() && positional->get_required()) {
          needed += (needed.empty() ? "" : " and ") + positional->get_name();
        }
      }
      if (!needed.empty()) return sub->get_name() + " needs " + needed;
    }
    return "an argument is missing";
  }
  return "the command line could not be read";
}

}  // namespace tavlin::host
