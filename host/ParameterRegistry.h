// The host's copy of the parameters an effect made known with OpRegisterParameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ParameterRecords.h"

namespace tavlin::host {

// One choice of an enumeration: its text and the value its cell held at registration.
struct EnumChoice {
  std::string name;
  int32_t value;
};

// One parameter, decoded and copied out of the effect's records (which are valid only during
// the request). Which optional parts are filled depends on the kind.
struct ParameterInfo {
  std::string name;
  int32_t id = 0;
  int32_t kind = 0;       // a ParameterKind code, as sent (unknown codes are kept)
  int32_t valueSize = 0;  // bytes behind the value pointer of Set/GetParameter
  uint8_t descriptorFlag = 0;
  std::vector<EnumChoice> choices;  // KindEnum, in the order of the item array
  std::optional<std::pair<std::string, std::string>> switchLabels;  // KindSwitch: on, off
  struct Range {
    double minValue;
    double maxValue;
    uint8_t rangeFlag;
    int32_t rangeOption;
  };
  std::optional<Range> range;  // KindNumber

  ParameterKind Kind() const { return static_cast<ParameterKind>(kind); }
  // The value of the choice named `choice`, if this is an enumeration that has one.
  std::optional<int32_t> ChoiceValue(std::string_view choice) const;
  // The name of the choice whose value is `value`, if any.
  const std::string* ChoiceName(int32_t value) const;
};

// Parameters by id, in the order of their first registration. Registering an id again (the
// effect sends all five on every RegisterParameters) replaces its entry in place.
class ParameterRegistry {
 public:
  // Decodes one descriptor. Everything is copied, the enumeration values are read through their
  // cells now. A record that breaks the layout (name without terminator, extension missing or
  // of the wrong tag or size, too many items) adds a line to `faults` and is kept only as far
  // as it could be read.
  void Register(const ParameterDescriptor& descriptor, std::vector<std::string>& faults);

  const std::vector<ParameterInfo>& All() const { return parameters_; }
  const ParameterInfo* FindId(int32_t id) const;
  const ParameterInfo* FindName(std::string_view name) const;
  void Clear() { parameters_.clear(); }

 private:
  std::vector<ParameterInfo> parameters_;
};

// Largest number of enumeration items the registry accepts from one descriptor.
inline constexpr int32_t kMaxEnumItems = 1024;

// Text of a kind code: "enum", "number", "switch", "pin type", or "kind N".
std::string KindName(int32_t kind);

}  // namespace tavlin::host
