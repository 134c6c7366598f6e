#include "DelayAmount.h"

#include <cctype>
#include <cstdlib>

#include "HostError.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

const char* DelayAmount::ChoiceName() const { return tavlin::dsp::InfoOf(unit).name; }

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
  const std::string unit = text.substr(i);
  DelayAmount amount{std::strtod(number.c_str(), nullptr), DelayAmount::Unit::Samples, text};
  if (unit == "ms") {
    amount.unit = DelayAmount::Unit::Msec;
  } else if (unit == "samples") {
    amount.unit = DelayAmount::Unit::Samples;
  } else if (unit == "cm") {
    amount.unit = DelayAmount::Unit::Cm;
  } else if (unit.empty()) {
    throw HostError(where + "missing unit (ms, samples or cm)");
  } else {
    throw HostError(where + "unknown unit \"" + unit + "\" (use ms, samples or cm)");
  }
  // The module's range for "Delay Value".
  if (!(amount.value <= tavlin::dsp::kMaxLength)) throw HostError(where + "too large");
  return amount;
}

}  // namespace tavlin::host
