// The delay amount of the command line: a number with its unit ("10ms", "480samples", "343.7cm").
#pragma once

#include <string>

#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::host {

struct DelayAmount {
  using Unit = tavlin::dsp::Unit;
  double value;
  Unit unit;
  std::string text;  // as given, for messages

  // The module's "Delay Type" choice for the unit: "msec", "samples", "cm".
  const char* ChoiceName() const;
};

// Parses AMOUNT: digits with an optional fraction ("10", "0.5", ".5", "10."), directly followed
// by ms, samples or cm. Throws HostError naming `option` and the text for an empty, negative or
// malformed number, an unknown or missing unit, or a value too large for the module's range.
DelayAmount ParseDelayAmount(const std::string& text, const std::string& option);

}  // namespace tavlin::host
