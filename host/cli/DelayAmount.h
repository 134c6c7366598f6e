// The delay amount of the command line: a number with its unit ("10ms", "480samples", "343.7cm").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Amount.h"
#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::host {

// An amount as written: its number, and the row of dsp::kUnitSpellings its unit is spelt by
// (the number is not yet scaled by it).
struct WrittenAmount {
  double number = 0.0;
  const dsp::UnitSpelling* spelling = nullptr;
};
// Reads AMOUNT as ParseDelayAmount does, with the same refusals, but for its range.
WrittenAmount ReadAmount(const std::string& text, const std::string& option);

// Parses AMOUNT: digits with an optional fraction ("10", "0.5", ".5", "10."), directly followed
// by a unit in any case, by one of its names in dsp::kUnitSpellings ("s" is seconds, taken as
// ms). Throws HostError naming `option` and the text for an empty, negative or malformed
// number, an unknown or missing unit, or a value too large for the module's range.
DelayAmount ParseDelayAmount(const std::string& text, const std::string& option);

// Parses --delay's list: amounts separated by commas, one per channel in channel order ("2ms,0,
// 343.7cm"); a plain 0 needs no unit. Throws HostError as ParseDelayAmount, also for an empty
// item.
std::vector<DelayAmount> ParseDelayList(const std::string& text, const std::string& option);

// Parses a whole number of the command line in [min, max]. Throws HostError with one short line
// naming `option` and the text: not a whole number, or the bound it passes.
// "ms", "s", "samples", "cm": every unit's symbol in the unit table's order, each followed by
// its spellings of another scale; and the same as text, "ms, s, samples or cm".
std::vector<std::string> UnitSymbols();
// True when `word` (in any case) is one of the names a unit is written with.
bool IsUnitName(const std::string& word);
std::string UnitSymbolsText();
// "10ms, 1.5s, 480samples or 343.7cm" (`last` " or "), or with ", " before the last one: an
// amount in each unit and each spelling of another scale.
std::string UnitExamplesText(const std::string& last);

int64_t ParseWholeNumber(const std::string& text, const std::string& option, int64_t min,
                         int64_t max);

}  // namespace tavlin::host
