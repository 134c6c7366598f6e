/*
 * Turns the descriptors an effect sends into records that own their data, and finds those records
 * again by id or name. Register picks the extension layout by the parameter's kind, checks its tag
 * and size before using its contents, and reports what it cannot read as text lines. The lookups
 * scan the same vector that Register fills, so the pointers they return can dangle once a later
 * Register makes it grow, or after Clear.
 */
#include "ParameterRegistry.h"

#include <cstring>

namespace tavlin::host {

namespace {

// The text of a fixed 280-byte field, or nothing when it lacks its terminating zero.
std::optional<std::string> FieldText(const char (&field)[kParameterTextBytes]) {
  // The bounded search never reads past the field. At most 279 characters fit before the zero; a
  // result of 280 means none was found.
  const size_t length = strnlen(field, kParameterTextBytes);
  if (length == kParameterTextBytes) return std::nullopt;
  return std::string(field, length);
}

}  // namespace

std::optional<int32_t> ParameterInfo::ChoiceValue(std::string_view choice) const {
  // When two choices share a name, the first in item order wins.
  for (const EnumChoice& c : choices) {
    if (c.name == choice) return c.value;
  }
  return std::nullopt;
}

const std::string* ParameterInfo::ChoiceName(int32_t value) const {
  for (const EnumChoice& c : choices) {
    if (c.value == value) return &c.name;
  }
  return nullptr;
}

// A fault does not end the call: the entry is still stored, with the unreadable part left empty.
// For id 7, a bad name adds "parameter 7: name has no terminating zero".
void ParameterRegistry::Register(const ParameterDescriptor& d, std::vector<std::string>& faults) {
  ParameterInfo info;
  info.id = d.id;
  info.kind = d.kind;
  info.valueSize = d.valueSize;
  info.descriptorFlag = d.descriptorFlag;
  const std::string where = "parameter " + std::to_string(d.id);
  auto fault = [&](const std::string& what) { faults.push_back(where + ": " + what); };

  if (auto name = FieldText(d.name)) {
    info.name = *name;
  } else {
    fault("name has no terminating zero");
  }

  switch (info.Kind()) {
    case ParameterKind::KindEnum: {
      const auto* list = static_cast<const EnumList*>(d.extension);
      // The order of these tests matters: the count and item pointer mean something only once the
      // tag and size have matched. A count of 0 passes even with a null item pointer and gives no
      // choices.
      if (list == nullptr) {
        fault("enumeration without EnumList");
      } else if (list->extensionTag != int32_t(ExtensionTag::TagEnumList) ||
                 list->extensionSize != int32_t(sizeof(EnumList))) {
        fault("EnumList with tag " + std::to_string(list->extensionTag) + ", size " +
              std::to_string(list->extensionSize));
      } else if (list->itemCount < 0 || list->itemCount > kMaxEnumItems) {
        fault("EnumList with " + std::to_string(list->itemCount) + " items");
      } else if (list->itemCount > 0 && list->items == nullptr) {
        fault("EnumList without items");
      } else {
        for (int32_t k = 0; k < list->itemCount; ++k) {
          const EnumItem& item = list->items[k];
          auto text = FieldText(item.name);
          if (!text) {
            fault("choice " + std::to_string(k) + " has no terminating zero");
            // Leaves only the loop, so earlier choices stay: if item 2 of 5 is bad, items 0 and 1
            // are kept and 3 and 4 are not read.
            break;
          }
          if (item.valueCell == nullptr) {
            fault("choice \"" + *text + "\" without value cell");
            break;
          }
          info.choices.push_back({*text, *item.valueCell});
        }
      }
      break;
    }
    case ParameterKind::KindSwitch: {
      const auto* labels = static_cast<const SwitchLabels*>(d.extension);
      if (labels == nullptr) {
        fault("switch without SwitchLabels");
      } else if (labels->extensionTag != int32_t(ExtensionTag::TagSwitchLabels) ||
                 labels->extensionSize != int32_t(sizeof(SwitchLabels))) {
        fault("SwitchLabels with tag " + std::to_string(labels->extensionTag) + ", size " +
              std::to_string(labels->extensionSize));
      } else {
        auto on = FieldText(labels->onText);
        auto off = FieldText(labels->offText);
        // The labels are stored as a pair or not at all.
        if (on && off) {
          info.switchLabels.emplace(*on, *off);
        } else {
          fault("switch label has no terminating zero");
        }
      }
      break;
    }
    case ParameterKind::KindNumber: {
      const auto* range = static_cast<const NumberRange*>(d.extension);
      if (range == nullptr) {
        fault("number without NumberRange");
      } else if (range->extensionTag != int32_t(ExtensionTag::TagNumberRange) ||
                 range->extensionSize != int32_t(sizeof(NumberRange))) {
        fault("NumberRange with tag " + std::to_string(range->extensionTag) + ", size " +
              std::to_string(range->extensionSize));
      } else {
        info.range = ParameterInfo::Range{range->minValue, range->maxValue, range->rangeFlag,
                                          range->rangeOption};
      }
      break;
    }
    case ParameterKind::KindPinType:
      if (d.extension != nullptr) fault("pin type with an extension");
      break;
    default:
      fault("unknown kind " + std::to_string(d.kind));
      break;
  }

  for (ParameterInfo& existing : parameters_) {
    if (existing.id == info.id) {
      // The whole entry is replaced, faulty or not; nothing of the old one is merged in. The
      // return keeps the moved-from record from being appended as well.
      existing = std::move(info);
      return;
    }
  }
  parameters_.push_back(std::move(info));
}

const ParameterInfo* ParameterRegistry::FindId(int32_t id) const {
  for (const ParameterInfo& p : parameters_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const ParameterInfo* ParameterRegistry::FindName(std::string_view name) const {
  for (const ParameterInfo& p : parameters_) {
    // Names, unlike ids, may repeat; the earliest registered match is returned.
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string KindName(int32_t kind) {
  switch (static_cast<ParameterKind>(kind)) {
    case ParameterKind::KindEnum:
      return "enum";
    case ParameterKind::KindNumber:
      return "number";
    case ParameterKind::KindSwitch:
      return "switch";
    case ParameterKind::KindPinType:
      return "pin type";
  }
  // Reached only by codes outside the enumeration's cases, since the switch has no default.
  return "kind " + std::to_string(kind);
}

}  // namespace tavlin::host
