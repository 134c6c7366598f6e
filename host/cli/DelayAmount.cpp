/*
 * Reads delay amounts and whole numbers from command-line text, and words the messages that refuse
 * them. ReadAmount splits a text into number and unit, ParseDelayAmount scales the result and
 * checks its range, and ParseDelayList applies that to each item between commas. Units are looked
 * up in the tables of tavlin::dsp, and the help texts are built from the same tables, so a unit
 * added there is both accepted and listed. Failures are thrown as HostError with the option and
 * the offending text.
 */
#include "DelayAmount.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "HostError.h"
#include "Text.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

// Matches exactly, so callers lower the case first. The answer points into the table, not to a
// copy.
const dsp::UnitSpelling* FindSpelling(const std::string& lower) {
  for (const dsp::UnitSpelling& u : dsp::kUnitSpellings) {
    if (lower == u.name) return &u;
  }
  return nullptr;
}

}  // namespace

WrittenAmount ReadAmount(const std::string& text, const std::string& option) {
  const std::string where = option + " " + text + ": ";
  size_t i = 0;
  // Digits are counted apart from the position, so that ".5" and "10." pass while "." alone is
  // refused.
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  // Must come before the digit test: "-5ms" has no leading digit and would otherwise get the
  // general message.
  if (!text.empty() && text[0] == '-') {
    throw HostError(where + "a delay cannot be negative");
  }
  if (digits == 0) {
    throw HostError(where + "expected a number with a unit, e.g. " + UnitExamplesText(" or "));
  }
  // Holds nothing but digits and at most one point. In "1e3ms" the number is therefore 1 and the
  // unit "e3ms", which is refused as unknown.
  const std::string number = text.substr(0, i);
  const std::string unit = LowerCase(text.substr(i));
  const dsp::UnitSpelling* known = FindSpelling(unit);
  if (known == nullptr && unit.empty()) {
    throw HostError(where + "missing unit (" + UnitSymbolsText() + ")");
  }
  if (known == nullptr) {
    throw HostError(where + "unknown unit \"" + text.substr(i) + "\" (use " + UnitSymbolsText() +
                    ")");
  }
  return {std::strtod(number.c_str(), nullptr), known};
}

// Scales the number to the base unit of its spelling: "1.5s" becomes 1500 in milliseconds. The
// range test is written as a negated "<=", so it refuses NaN as well as the infinity an overlong
// number turns into.
DelayAmount ParseDelayAmount(const std::string& text, const std::string& option) {
  const WrittenAmount written = ReadAmount(text, option);
  DelayAmount amount{written.number * written.spelling->scale, written.spelling->unit, text};
  // The module's range for "Delay Value".
  if (!(amount.value <= tavlin::dsp::kMaxLength))
    throw HostError(option + " " + text + ": too large");
  return amount;
}

namespace {

// "a, b or c" of one field of every unit, in the table's order, each followed by that field
// of the unit's spellings of another scale ("ms, s, samples or cm").
std::vector<std::string> UnitWords(const char* dsp::UnitInfo::*unitField,
                                   const char* dsp::UnitSpelling::*spellingField) {
  std::vector<std::string> words;
  for (const dsp::UnitInfo& u : dsp::kUnits) {
    words.push_back(u.*unitField);
    for (const dsp::UnitSpelling& s : dsp::kUnitSpellings) {
      // A spelling of scale 1 is just another name for the unit already listed, so it is skipped.
      if (s.unit == u.unit && s.scale != 1.0) words.push_back(s.*spellingField);
    }
  }
  return words;
}

std::string List(const std::vector<std::string>& words, const std::string& last) {
  std::string text;
  for (size_t k = 0; k < words.size(); ++k) {
    // `last` goes before the final word only: three words give "a, b or c", and a single word gets
    // no separator.
    if (k > 0) text += k + 1 == words.size() ? last : ", ";
    text += words[k];
  }
  return text;
}

}  // namespace

std::vector<std::string> UnitSymbols() {
  return UnitWords(&dsp::UnitInfo::symbol, &dsp::UnitSpelling::name);
}

bool IsUnitName(const std::string& word) { return FindSpelling(LowerCase(word)) != nullptr; }

std::string UnitSymbolsText() { return List(UnitSymbols(), " or "); }

std::string UnitExamplesText(const std::string& last) {
  return List(UnitWords(&dsp::UnitInfo::example, &dsp::UnitSpelling::example), last);
}

int64_t ParseWholeNumber(const std::string& text, const std::string& option, int64_t min,
                         int64_t max) {
  const std::string where = option + " " + text + ": ";
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over here.
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // Text after the digits leaves `end` short of `last`. Empty text does not, and is caught by its
  // error code. Out of range passes on, to be reported as a bound.
  if (end != last || (error != std::errc{} && error != std::errc::result_out_of_range)) {
    throw HostError(where + "not a whole number");
  }
  // The check above has refused empty text, so there is a character to read.
  const bool negative = *first == '-';
  // On overflow `value` stays 0, so the sign tells which bound was passed: twenty nines are too
  // large, and the same with a minus falls through to the next test.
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
    // For the last item `comma` is npos, which as a length means the rest of the text. After a
    // trailing comma that rest is empty and is refused below.
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (item.empty()) {
      throw HostError(option + " " + text + ": an empty amount in the list (give 0 for none)");
    }
    // Just the bare "0" is exempt from a unit; "0.0" goes through ParseDelayAmount and is refused
    // for lacking one.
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
