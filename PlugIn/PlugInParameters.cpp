// The five parameters: their descriptors, setting and reading them, and the pin type.
#include <cstring>

#include "PlugIn.h"

namespace {

constexpr int32_t kPinTypeBytes = int32_t(sizeof(PinTypeRecord));
constexpr double kLargestValue = 2147483647.0;
constexpr uint32_t kPinTypeAccepted = FormatFlags::FormatGeneral | FormatFlags::Format8Byte;

// The names are short constants; the field has room for 279 characters and its terminator.
void CopyText(char (&field)[kParameterTextBytes], const char* text) {
  std::strncpy(field, text, kParameterTextBytes - 1);
}

struct Choice {
  const char* name;
  const int32_t* cell;
};

// The records of one OpRegisterParameter request. Everything is cleared before each parameter,
// so no byte the host receives is left over from the one before or without a value.
struct DescriptorScratch {
  ParameterDescriptor descriptor;
  EnumList list;
  EnumItem items[4];
  SwitchLabels labels;
  NumberRange range;

  void Begin(const char* name, ParameterId id, ParameterKind kind, int32_t valueSize) {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    CopyText(descriptor.name, name);
    descriptor.descriptorFlag = 1;
    descriptor.kind = int32_t(kind);
    descriptor.valueSize = valueSize;
    descriptor.id = int32_t(id);
  }
  void Enumeration(const Choice* choices, int32_t count) {
    list.extensionTag = int32_t(ExtensionTag::TagEnumList);
    list.extensionSize = int32_t(sizeof(EnumList));
    list.itemCount = count;
    for (int32_t k = 0; k < count; ++k) {
      CopyText(items[k].name, choices[k].name);
      items[k].valueCell = choices[k].cell;
    }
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
    range.maxValue = kLargestValue;
    range.minValue = -kLargestValue;
    descriptor.extension = &range;
  }
};

template <class T>
T ReadValue(const void* value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

}  // namespace

void PlugIn::RegisterParameters() {
  const Choice units[] = {
      {"msec", &unitCells[UnitMsec]},
      {"samples", &unitCells[UnitSamples]},
      {"cm", &unitCells[UnitCm]},
  };
  // Presets lie in descending order of their values, "Custom" last.
  const Choice presets[] = {
      {"Use Input+Output Latency", &unitCells[kCustomCell + PresetInputOutputLatency]},
      {"Use Output Latency", &unitCells[kCustomCell + PresetOutputLatency]},
      {"Use Input Latency", &unitCells[kCustomCell + PresetInputLatency]},
      {"Custom", &unitCells[kCustomCell + PresetCustom]},
  };
  DescriptorScratch s;
  auto send = [&] { Request(HostOpcode::OpRegisterParameter, 0, &s.descriptor); };

  s.Begin("Pin Type", ParameterId::ParamPinType, ParameterKind::KindPinType, kPinTypeBytes);
  send();
  s.Begin("ByPass", ParameterId::ParamByPass, ParameterKind::KindSwitch, 1);
  s.Switch();
  send();
  s.Begin("Delay Type", ParameterId::ParamDelayType, ParameterKind::KindEnum, 4);
  s.Enumeration(units, 3);
  send();
  s.Begin("Delay Value", ParameterId::ParamDelayValue, ParameterKind::KindNumber, 8);
  s.Number();
  send();
  s.Begin("Delay Preset", ParameterId::ParamDelayPreset, ParameterKind::KindEnum, 4);
  s.Enumeration(presets, 4);
  send();
}

void PlugIn::SetParameter(int32_t id, void* value, int32_t quiet) {
  if (value == nullptr) return;
  switch (static_cast<ParameterId>(id)) {
    case ParameterId::ParamDelayType: {
      const auto unit = ReadValue<int32_t>(value);
      if (unit != delayUnit && unit >= UnitMsec && unit <= UnitCm) {
        BeginChange();
        delayUnit = unit;
        EndChange();
        Refresh(ParameterId::ParamDelayType);
        Refresh(ParameterId::ParamDelayValue);  // the same length, shown in another unit
      }
      if (quiet == 0) Report(ParameterId::ParamDelayType, &delayUnit);
      return;
    }
    case ParameterId::ParamDelayValue: {
      const int32_t changed = SetDelayFromValue(ReadValue<double>(value));
      if (quiet == 0) {
        Report(ParameterId::ParamDelayType, &delayUnit);
        Report(ParameterId::ParamDelayValue, value);  // the value asked for, as the host sent it
      }
      if (changed == 1) {
        delayPreset = unitCells[kCustomCell];
        Refresh(ParameterId::ParamDelayPreset);
      }
      return;
    }
    case ParameterId::ParamPinType:
      ApplyPinType(static_cast<PinTypeRecord*>(value));
      return;
    case ParameterId::ParamByPass:
      BeginChange();
      bypass = ReadValue<uint8_t>(value);
      EndChange();
      Refresh(ParameterId::ParamByPass);
      if (quiet == 0) Report(ParameterId::ParamByPass, &bypass);
      return;
    case ParameterId::ParamDelayPreset:
      ApplyDelayPreset(ReadValue<int32_t>(value));
      if (quiet == 0) Report(ParameterId::ParamDelayPreset, &delayPreset);
      return;
  }
}

int32_t PlugIn::GetParameter(int32_t id, void* destination) {
  if (destination == nullptr) return 0;
  switch (static_cast<ParameterId>(id)) {
    case ParameterId::ParamDelayType:
      std::memcpy(destination, &delayUnit, sizeof delayUnit);
      break;
    case ParameterId::ParamDelayValue: {
      const double shown = GetDelayAsValue();
      std::memcpy(destination, &shown, sizeof shown);
      break;
    }
    case ParameterId::ParamPinType: {
      PinTypeRecord current{};
      Request(HostOpcode::OpGetPinType, 0, &current);
      std::memcpy(destination, &current, sizeof current);
      break;
    }
    case ParameterId::ParamByPass:
      std::memcpy(destination, &bypass, sizeof bypass);
      break;
    case ParameterId::ParamDelayPreset:
      std::memcpy(destination, &delayPreset, sizeof delayPreset);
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
  if (record == nullptr) return;
  const auto flags = ReadValue<uint32_t>(reinterpret_cast<const unsigned char*>(record) +
                                         offsetof(PinTypeRecord, formatFlags));
  if ((flags & kPinTypeAccepted) == 0) return;
  BeginChange();
  Request(HostOpcode::OpSetPinTypeA, 0, record);
  Request(HostOpcode::OpSetPinTypeB, 0, record);
  EndChange();
  Refresh(ParameterId::ParamPinType);
}
