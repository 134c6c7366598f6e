// The units the delay length is shown and entered in, and the conversions between a length in
// samples and a value in each unit. 64-bit IEEE arithmetic, each operation rounded, strictly in
// the order written at each conversion.
#pragma once

#include <cstdint>
#include <optional>

#include "tavlin/dsp/Limits.h"

namespace tavlin::dsp {

// The unit's wire value is its number here: "Delay Type" and the stored state carry it.
enum class Unit : int32_t { Msec = 0, Samples = 1, Cm = 2 };

// Everything that differs between the units. The conversions take and give values before
// flooring; WholeLength turns a result into a length.
struct UnitInfo {
  Unit unit;
  const char* name;  // the text of the choice, as the host shows it
  // The short name an amount is written with ("10ms"), which also names the unit's LV2 length
  // port (delay_ms).
  const char* symbol;
  const char* example;  // an amount in the unit, for help and messages
  const char* note;     // what the unit measures, where its name does not say; "" otherwise
  double step;          // one step of "Delay Value" in this unit
  // True for a time or a distance, which goes through the sample rate (and has no value at a
  // rate that is not positive); false for samples, which are taken as they are.
  bool throughRate;
  // A value entered in the unit, in samples.
  double (*toSamples)(double value, int32_t rate);
  // A length in samples, in the unit. No test of the rate.
  double (*fromSamples)(double samples, int32_t rate);
  // The length that keeps the same time or distance when the rate goes from oldRate to
  // newRate. No test of the rates.
  double (*rescaled)(double samples, int32_t oldRate, int32_t newRate);
};

namespace conversion {
// msec: (v × rate) / 1000; (s / rate) × 1000; (((s / old) × 1000) / 1000) × new.
double MsecToSamples(double value, int32_t rate);
double SamplesToMsec(double samples, int32_t rate);
double RescaledMsec(double samples, int32_t oldRate, int32_t newRate);
// cm: (v × rate) / 34370; ((s / rate) × 343.7) × 100;
// ((((s / old) × 343.7) × 100) × new) / 34370.
double CmToSamples(double value, int32_t rate);
double SamplesToCm(double samples, int32_t rate);
double RescaledCm(double samples, int32_t oldRate, int32_t newRate);
// samples: the value itself, whatever the rates.
double SamplesToSamples(double samples, int32_t rate);
double RescaledSamples(double samples, int32_t oldRate, int32_t newRate);
}  // namespace conversion

// The units in the order of their values.
inline constexpr UnitInfo kUnits[] = {
    {Unit::Msec, "msec", "ms", "10ms", "", 0.5, true, &conversion::MsecToSamples,
     &conversion::SamplesToMsec, &conversion::RescaledMsec},
    {Unit::Samples, "samples", "samples", "480samples", "", 1.0, false,
     &conversion::SamplesToSamples, &conversion::SamplesToSamples, &conversion::RescaledSamples},
    {Unit::Cm, "cm", "cm", "343.7cm", "the distance sound travels, at 343.7 m/s", 1.0, true,
     &conversion::CmToSamples, &conversion::SamplesToCm, &conversion::RescaledCm},
};
inline constexpr int kUnitCount = int(sizeof kUnits / sizeof kUnits[0]);

// Every name an amount's unit may be written with (in any case): each unit's symbol first,
// then the other spellings people type. `scale` turns a number written so into the unit's; a
// spelling of another scale says what it means and gives an example.
struct UnitSpelling {
  const char* name;
  Unit unit;
  double scale;
  const char* meaning = "";  // for another scale: "seconds"
  const char* example = "";  // for another scale: "1.5s"
};
inline constexpr UnitSpelling kUnitSpellings[] = {
    {"ms", Unit::Msec, 1.0},
    {"msec", Unit::Msec, 1.0},
    {"s", Unit::Msec, 1000.0, "seconds", "1.5s"},
    {"samples", Unit::Samples, 1.0},
    {"sample", Unit::Samples, 1.0},
    {"cm", Unit::Cm, 1.0},
};

// The one test of a unit's wire value: its row, or null for a value that names no unit.
constexpr const UnitInfo* FindUnit(int32_t value) {
  return value >= 0 && value < kUnitCount ? &kUnits[value] : nullptr;
}
constexpr const UnitInfo& InfoOf(Unit unit) { return kUnits[int32_t(unit)]; }

static_assert(
    [] {
      for (int k = 0; k < kUnitCount; ++k) {
        if (int(kUnits[k].unit) != k) return false;
      }
      return true;
    }(),
    "kUnits lists the units in the order of their values");

constexpr bool SameName(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(
    [] {
      for (const UnitInfo& u : kUnits) {
        bool spelt = false;
        for (const UnitSpelling& s : kUnitSpellings) {
          spelt = spelt || (s.unit == u.unit && s.scale == 1.0 && SameName(s.name, u.symbol));
        }
        if (!spelt) return false;
      }
      return true;
    }(),
    "every unit's symbol is one of its spellings");

// A value entered in a unit, in samples before flooring. A rate of 0 gives 0 samples.
double ValueToSamples(Unit unit, double value, int32_t rate);
// The shown value of a length: msec and cm answer 0 for a rate of 0 and follow the formula for
// any other rate, negative ones included.
double ShownValue(Unit unit, double samples, int32_t rate);
// A sample count expressed in a unit for entering it again; nullopt where that would divide by
// a rate of 0 or less (msec, cm).
std::optional<double> SamplesInUnit(Unit unit, double samples, int32_t rate);
// The length kept across a rate change, before flooring; nullopt for an old rate of 0 or less
// in msec and cm. The result goes through WholeLength.
std::optional<double> RescaledLength(Unit unit, double samples, int32_t oldRate, int32_t newRate);
// Turns a conversion result into a length: floor, negative to 0, saturated at kMaxLength (so an
// infinity saturates too); nullopt for a value that is not a number.
std::optional<double> WholeLength(double x);

}  // namespace tavlin::dsp
