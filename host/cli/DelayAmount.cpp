#include "DelayAmount.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "HostError.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

// The names a unit is given on the command line, in lower case: the module's own ("msec",
// "samples", "cm") and the short forms people type.
struct UnitName {
  const char* name;
  DelayAmount::Unit unit;
};
constexpr UnitName kUnitNames[] = {
    {"ms", DelayAmount::Unit::Msec},         {"msec", DelayAmount::Unit::Msec},
    {"samples", DelayAmount::Unit::Samples}, {"sample", DelayAmount::Unit::Samples},
    {"cm", DelayAmount::Unit::Cm},
};

const UnitName* FindUnitName(const std::string& lower) {
  for (const UnitName& u : kUnitNames) {
    if (lower == u.name) return &u;
  }
  return nullptr;
}

}  // namespace

DelayAmount ParseDelayAmount(const std::string& text, const std::string& option) {
  const std::string where = option + " " + text + ": ";
  size_t i = 0;
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (!text.empty() && text[0] == '-') {
    throw HostError(where + "a delay cannot be negative");
  }
  if (digits == 0) {
    throw HostError(where + "expected a number with a unit, e.g. 10ms, 480samples or 343.7cm");
  }
  const std::string number = text.substr(0, i);
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  DelayAmount amount{std::strtod(number.c_str(), nullptr), DelayAmount::Unit::Samples, text};
  if (const auto* known = FindUnitName(unit)) {
    amount.unit = known->unit;
  } else if (unit.empty()) {
    throw HostError(where + "missing unit (ms, samples or cm)");
  } else if (unit == "s") {
    // sox reads "s" as samples, most other programs as seconds: neither is guessed.
    throw HostError(where + "\"s\" is ambiguous: write " + number +
                    "samples for samples, or for seconds the time in ms (1 s = 1000ms)");
  } else {
    throw HostError(where + "unknown unit \"" + text.substr(i) + "\" (use ms, samples or cm)");
  }
  // The module's range for "Delay Value".
  if (!(amount.value <= tavlin::dsp::kMaxLength)) throw HostError(where + "too large");
  return amount;
}

int64_t ParseWholeNumber(const std::string& text, const std::string& option, int64_t min,
                         int64_t max) {
  const std::string where = option + " " + text + ": ";
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (end != last || (error != std::errc{} && error != std::errc::result_out_of_range)) {
    throw HostError(where + "not a whole number");
  }
  const bool negative = *first == '-';
  if (value > max || (error != std::errc{} && !negative)) {
    throw HostError(where + "too large (at most " + std::to_string(max) + ")");
  }
  if (value < min || error != std::errc{}) {
    throw HostError(where + "too small (at least " + std::to_string(min) + ")");
  }
  return value;
}

std::vector<DelayAmount> ParseDelayList(const std::string& text, const std::string& option) {
  std::vector<DelayAmount> amounts;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (item.empty()) {
      throw HostError(option + " " + text + ": an empty amount in the list (give 0 for none)");
    }
    if (item == "0") {
      amounts.push_back({0.0, DelayAmount::Unit::Samples, item});
    } else {
      amounts.push_back(ParseDelayAmount(item, option));
    }
    if (comma == std::string::npos) return amounts;
    from = comma + 1;
  }
}

}  // namespace tavlin::host
