// The records with which an effect makes its parameters known (OpRegisterParameter).
#pragma once

#include <cstddef>
#include <cstdint>

// Ownership: the effect owns every record here. A descriptor, its extension and its items are
// valid only until the OpRegisterParameter request carrying them returns; the effect reuses the
// storage for the next parameter, so a host that keeps anything copies it during the request.
// The int32 value cells that EnumItem::valueCell points at are fields of the effect object and
// stay valid, with unchanged values, until the effect is destroyed.
//
// Text fields hold 8-bit characters and a terminating zero inside a fixed 280-byte field. The
// effect sends no byte without a defined value: everything it does not fill is zero.

inline constexpr int kParameterTextBytes = 280;

enum class ParameterKind : int32_t {
  KindEnum = 4,      // extension: EnumList
  KindNumber = 7,    // extension: NumberRange
  KindSwitch = 9,    // extension: SwitchLabels
  KindPinType = 10,  // no extension (extension is null)
};

// Which extension layout follows the common header.
enum class ExtensionTag : int32_t {
  TagNumberRange = 1,
  TagEnumList = 2,
  TagSwitchLabels = 4,
};

struct ParameterDescriptor {
  char name[kParameterTextBytes];  // zero-terminated, zero after the terminator
  uint8_t descriptorFlag;          // 1
  uint8_t pad[3];                  // zero
  int32_t kind;                    // a ParameterKind
  int32_t valueSize;               // bytes behind the value pointer of Set/GetParameter
  int32_t id;                      // the parameter's id
  void* extension;                 // EnumList, SwitchLabels, NumberRange, or null
};

struct EnumItem {
  char name[kParameterTextBytes];  // the text of the choice
  const int32_t* valueCell;        // cell inside the effect holding the value of this choice
  uint8_t unused[4];               // zero
};

// Items lie one after another without gaps: item k at items + k × sizeof(EnumItem).
struct EnumList {
  int32_t extensionTag;   // TagEnumList
  int32_t extensionSize;  // sizeof(EnumList) in this build, whatever the number of items
  int32_t itemCount;
  EnumItem* items;
};

struct SwitchLabels {
  int32_t extensionTag;               // TagSwitchLabels
  int32_t extensionSize;              // 572: the record runs 4 bytes past offText
  char onText[kParameterTextBytes];   // "ON"
  char offText[kParameterTextBytes];  // "OFF"
  uint8_t unused[4];                  // zero
};

struct NumberRange {
  int32_t extensionTag;   // TagNumberRange
  int32_t extensionSize;  // 32
  uint8_t rangeFlag;      // 1
  uint8_t pad[3];         // zero
  int32_t rangeOption;    // 0
  double maxValue;        // +2147483647.0
  double minValue;        // -2147483647.0 (not -2147483648.0)
};

static_assert(offsetof(ParameterDescriptor, name) == 0);
static_assert(offsetof(ParameterDescriptor, descriptorFlag) == 280);
static_assert(offsetof(ParameterDescriptor, kind) == 284);
static_assert(offsetof(ParameterDescriptor, valueSize) == 288);
static_assert(offsetof(ParameterDescriptor, id) == 292);
static_assert(offsetof(ParameterDescriptor, extension) == 296);
static_assert(offsetof(EnumItem, name) == 0);
static_assert(offsetof(EnumItem, valueCell) == 280);
static_assert(offsetof(EnumList, extensionTag) == 0);
static_assert(offsetof(EnumList, extensionSize) == 4);
static_assert(offsetof(EnumList, itemCount) == 8);
static_assert(offsetof(SwitchLabels, onText) == 8);
static_assert(offsetof(SwitchLabels, offText) == 288);
static_assert(sizeof(SwitchLabels) == 572);
static_assert(offsetof(NumberRange, rangeFlag) == 8);
static_assert(offsetof(NumberRange, rangeOption) == 12);
static_assert(offsetof(NumberRange, maxValue) == 16);
static_assert(offsetof(NumberRange, minValue) == 24);
static_assert(sizeof(NumberRange) == 32);
#if INTPTR_MAX == INT32_MAX
static_assert(sizeof(ParameterDescriptor) == 300);
static_assert(offsetof(EnumList, items) == 12);
static_assert(sizeof(EnumList) == 16);
static_assert(sizeof(EnumItem) == 288);
#else
static_assert(sizeof(ParameterDescriptor) == 304);
static_assert(offsetof(EnumList, items) == 16);
static_assert(sizeof(EnumList) == 24);
static_assert(sizeof(EnumItem) == 296);
#endif
