// A delay amount as the module takes it: a number in one of its units, with the text it was
// given as (for messages).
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
  const char* ChoiceName() const { return tavlin::dsp::InfoOf(unit).name; }
};

}  // namespace tavlin::host
