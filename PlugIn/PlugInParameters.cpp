// The five parameters: their descriptors, setting and reading them, and the pin type.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "Change.h"
#include "FormatFlags.h"
#include "PlugIn.h"

namespace dsp = tavlin::dsp;

namespace {

constexpr int32_t kPinTypeBytes = int32_t(sizeof(PinTypeRecord));
// A mask of which one bit is enough: ApplyPinType drops a record only when its flags hold neither.
constexpr uint32_t kPinTypeAccepted = FormatFlags::FormatGeneral | FormatFlags::Format8Byte;

// The names are short constants; the field has room for 279 characters and its terminator.
void CopyText(char (&field)[kParameterTextBytes], const char* text) {
  // Writes at most 279 characters and never the last byte, so the terminator of a full field is
  // the zero that Begin left there.
  std::strncpy(field, text, kParameterTextBytes - 1);
}

// The cell is an address inside the effect object, not a copy of the wire value.
struct Choice {
  const char* name;
  const int32_t* cell;
};

// The records of one OpRegisterParameter request. Everything is cleared before each parameter,
// so no byte the host receives is left over from the one before or without a value.
struct DescriptorScratch {
  static constexpr size_t kMaxChoices = size_t(std::max(dsp::kUnitCount, kPresetCount));

  ParameterDescriptor descriptor;
  EnumList list;
  EnumItem items[kMaxChoices];
  SwitchLabels labels;
  NumberRange range;

  void Begin(ParameterId id, ParameterKind kind, int32_t valueSize) {
    // Has to run before Enumeration, Switch or Number, since it wipes what they fill in. It also
    // nulls the extension, which is how "Pin Type" goes out with none.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    CopyText(descriptor.name, dsp::NameOf(id));
    descriptor.descriptorFlag = 1;
    descriptor.kind = int32_t(kind);
    // Agrees with what SetParameter reads: 1 byte for bypass, 4 for an enumeration, 8 for the
    // length.
    descriptor.valueSize = valueSize;
    descriptor.id = int32_t(id);
  }
  template <size_t N>
  void Enumeration(std::span<const Choice, N> choices) {
    // The extent is part of the type, so a list too long for the items stops the build instead of
    // writing past them.
    static_assert(N != std::dynamic_extent && N <= kMaxChoices, "more choices than items");
    list.extensionTag = int32_t(ExtensionTag::TagEnumList);
    list.extensionSize = int32_t(sizeof(EnumList));
    list.itemCount = int32_t(N);
    for (size_t k = 0; k < N; ++k) {
      CopyText(items[k].name, choices[k].name);
      items[k].valueCell = choices[k].cell;
    }
    // The list and the descriptor point into this same object, so a copy of it would still refer
    // to the original. The pointers hold until the next Begin or the return of RegisterParameters.
    list.items = items;
    descriptor.extension = &list;
  }
  void Switch() {
    labels.extensionTag = int32_t(ExtensionTag::TagSwitchLabels);
    labels.extensionSize = int32_t(sizeof(SwitchLabels));
    CopyText(labels.onText, "ON");
    CopyText(labels.offText, "OFF");
    descriptor.extension = &labels;
  }
  void Number() {
    range.extensionTag = int32_t(ExtensionTag::TagNumberRange);
    range.extensionSize = int32_t(sizeof(NumberRange));
    range.rangeFlag = 1;
    range.maxValue = dsp::kMaxLength;
    // Negative numbers are within the announced range, yet SetDelayFromValue enters them as 0: -5
    // is handled like 0.
    range.minValue = -dsp::kMaxLength;
    descriptor.extension = &range;
  }
};

template <class T>
T ReadValue(const void* value) {
  // Copied bytewise, so the host's pointer needs no particular alignment. The caller has already
  // ruled out null.
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

}  // namespace

void PlugIn::RegisterParameters() {
  std::array<Choice, dsp::kUnitCount> units{};
  for (int k = 0; k < dsp::kUnitCount; ++k) units[k] = {dsp::kUnits[k].name, &unitCells_[k]};
  // Presets lie in descending order of their values, "Custom" last.
  std::array<Choice, kPresetCount> presets{};
  for (int k = 0; k < kPresetCount; ++k) {
    // With a count of 4, k = 0, 1, 2, 3 takes entries 3, 2, 1, 0. Name and cell share the index,
    // so each name keeps its own value.
    const int from = kPresetCount - 1 - k;
    presets[k] = {kPresets[from].name, &presetCells_[from]};
  }
  DescriptorScratch s;
  auto send = [&] { Request(HostOpcode::OpRegisterParameter, 0, &s.descriptor); };

  s.Begin(ParameterId::ParamPinType, ParameterKind::KindPinType, kPinTypeBytes);
  send();
  s.Begin(ParameterId::ParamByPass, ParameterKind::KindSwitch, 1);
  s.Switch();
  send();
  s.Begin(ParameterId::ParamDelayType, ParameterKind::KindEnum, 4);
  s.Enumeration(std::span<const Choice, dsp::kUnitCount>(units));
  send();
  s.Begin(ParameterId::ParamDelayValue, ParameterKind::KindNumber, 8);
  s.Number();
  send();
  s.Begin(ParameterId::ParamDelayPreset, ParameterKind::KindEnum, 4);
  s.Enumeration(std::span<const Choice, kPresetCount>(presets));
  send();
}

// A nonzero quiet holds back only the reports; refreshes are still sent. An id outside the five
// does nothing.
void PlugIn::SetParameter(int32_t id, void* value, int32_t quiet) {
  if (value == nullptr) return;
  switch (static_cast<ParameterId>(id)) {
    case ParameterId::ParamDelayType: {
      const dsp::UnitInfo* unit = dsp::FindUnit(ReadValue<int32_t>(value));
      // A number that names no unit leaves the current one in force, and the report below then
      // tells the host that one.
      if (unit != nullptr && unit->unit != unit_) SetUnit(unit->unit);
      if (quiet == 0) Report(ParameterId::ParamDelayType, &unit_);
      return;
    }
    case ParameterId::ParamDelayValue: {
      const int32_t changed = SetDelayFromValue(ReadValue<double>(value));
      if (quiet == 0) {
        Report(ParameterId::ParamDelayType, &unit_);
        Report(ParameterId::ParamDelayValue, value);  // the value asked for, as the host sent it
      }
      if (changed == 1) {
        // LatencyChanged applies preset_ again, so a preset left in force would overwrite the
        // length just entered. Custom makes ApplyDelayPreset return early. A value that comes to
        // the current length changes nothing and keeps the preset.
        preset_ = int32_t(DelayPreset::Custom);
        Refresh(ParameterId::ParamDelayPreset);
      }
      return;
    }
    case ParameterId::ParamPinType:
      ApplyPinType(static_cast<PinTypeRecord*>(value));
      return;
    case ParameterId::ParamByPass: {
      Change change(*this);
      // The byte is stored as it came; Process takes any nonzero value as bypass and does not step
      // the ring meanwhile.
      bypass = ReadValue<uint8_t>(value);
      change.Close();
      Refresh(ParameterId::ParamByPass);
      if (quiet == 0) Report(ParameterId::ParamByPass, &bypass);
      return;
    }
    case ParameterId::ParamDelayPreset:
      ApplyDelayPreset(ReadValue<int32_t>(value));
      if (quiet == 0) Report(ParameterId::ParamDelayPreset, &preset_);
      return;
  }
}

// The result is 0 on every path, so it does not tell whether anything was written.
int32_t PlugIn::GetParameter(int32_t id, void* destination) {
  if (destination == nullptr) return 0;
  switch (static_cast<ParameterId>(id)) {
    case ParameterId::ParamDelayType:
      std::memcpy(destination, &unit_, sizeof unit_);
      break;
    case ParameterId::ParamDelayValue: {
      const double shown = GetDelayAsValue();
      std::memcpy(destination, &shown, sizeof shown);
      break;
    }
    case ParameterId::ParamPinType: {
      // The effect keeps no pin type of its own and asks the host each time. Zeroed first, so a
      // field the host leaves alone reads as 0.
      PinTypeRecord current{};
      Request(HostOpcode::OpGetPinType, 0, &current);
      std::memcpy(destination, &current, sizeof current);
      break;
    }
    case ParameterId::ParamByPass:
      std::memcpy(destination, &bypass, sizeof bypass);
      break;
    case ParameterId::ParamDelayPreset:
      std::memcpy(destination, &preset_, sizeof preset_);
      break;
  }
  return 0;
}

int32_t PlugIn::PinTypeChanged(int32_t, int32_t, PinTypeRecord* record) {
  ApplyPinType(record);
  return 0;
}

// Hands the host's record back to the host, unchanged and at the same address, when it names
// a sample type the delay line can carry. The ring keeps its width until its next rebuild.
void PlugIn::ApplyPinType(PinTypeRecord* record) {
  // PinTypeChanged passes its record on unchecked, so null is caught here.
  if (record == nullptr) return;
  const auto flags = ReadValue<uint32_t>(reinterpret_cast<const unsigned char*>(record) +
                                         offsetof(PinTypeRecord, formatFlags));
  if ((flags & kPinTypeAccepted) == 0) return;
  Change change(*this);
  Request(HostOpcode::OpSetPinTypeA, 0, record);
  Request(HostOpcode::OpSetPinTypeB, 0, record);
  change.Close();
  Refresh(ParameterId::ParamPinType);
}
