// The effect object, its description of itself and its delay line.
#include "PlugIn.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tavlin/dsp/DelayRing.h"

namespace {

constexpr char kEffectName[kEffectNameBytes] = "Tavlin";  // six letters, six zero bytes
constexpr char kInputPinName[] = "Input";
constexpr char kDelayPinName[] = "Delay";
constexpr int32_t kPinFormatKind = 2;

// The ring's length in elements for a length in samples. delaySamples is kept a whole number in
// [0, 2147483647]; anything else (which only a host writing the field itself could cause)
// counts as no delay rather than reaching an integer conversion.
int32_t LengthInElements(double samples) {
  if (!(samples >= 0.0 && samples <= tavlin::dsp::kMaxLength)) return 0;
  return static_cast<int32_t>(samples);
}

// BlockWidthOf for every value of the low byte, the only bits Process looks at.
constexpr auto kBlockWidth = [] {
  std::array<int32_t, 256> widths{};
  for (uint32_t flags = 0; flags < widths.size(); ++flags) {
    widths[flags] = PlugIn::BlockWidthOf(flags);
  }
  return widths;
}();

}  // namespace

void WriteEffectName(char* name12) { std::memcpy(name12, kEffectName, sizeof kEffectName); }

PlugIn::PlugIn(HostCallback callback, uintptr_t context, uintptr_t tag)
    : QVEffect(EffectTableFor<PlugIn>::table, callback, context, tag),
      sampleRate(0),
      delayUnit(UnitSamples),
      delaySamples(1.0),
      delayBuffer(nullptr),
      writeIndex(0),
      delayPreset(PresetCustom),
      unitCells{UnitMsec,           UnitSamples,         UnitCm,
                PresetCustom,       PresetInputLatency,  PresetOutputLatency,
                PresetInputOutputLatency},
      ringLength(0),
      ringWidth(0) {
  // The one request of construction; the answer is kept as it comes.
  sampleRate = Request(HostOpcode::OpGetSampleRate, 1, intptr_t{1});
  bypass = 0;
}

PlugIn::~PlugIn() { ReleaseRing(); }

void PlugIn::GetName(char* name12) {
  if (name12 != nullptr) WriteEffectName(name12);
}

uint8_t PlugIn::GetPinName(int32_t, int32_t pin, char* name) {
  if (name != nullptr) {
    if (pin == 0) std::memcpy(name, kInputPinName, sizeof kInputPinName);
    if (pin == 1) std::memcpy(name, kDelayPinName, sizeof kDelayPinName);
  }
  return 1;
}

int32_t PlugIn::GetPinFormat(int32_t, int32_t pin, PinFormat* format) {
  if (pin != 0 && pin != 1) return -1;
  if (format == nullptr) return pin;
  const int32_t rate = Request(HostOpcode::OpGetSampleRate, 0, intptr_t{1});
  // Field by field: the bytes between them belong to the host.
  auto* bytes = reinterpret_cast<unsigned char*>(format);
  const uint8_t flag = 1;
  std::memcpy(bytes + offsetof(PinFormat, kind), &kPinFormatKind, 4);
  std::memcpy(bytes + offsetof(PinFormat, flag), &flag, 1);
  std::memcpy(bytes + offsetof(PinFormat, sampleRate), &rate, 4);
  std::memcpy(bytes + offsetof(PinFormat, sampleRate2), &rate, 4);
  return pin;
}

int32_t PlugIn::RelayRequest2(int32_t, intptr_t) { return table->RelayRequest129(this); }

int32_t PlugIn::RelayRequest3(int32_t, intptr_t) { return table->RelayRequest130(this); }

// ---- Delay line ----------------------------------------------------------------------------

void PlugIn::ReleaseRing() {
  std::free(delayBuffer);
  delayBuffer = nullptr;
  writeIndex = 0;
  ringLength = 0;
  ringWidth = 0;
}

void PlugIn::RebuildDelayBuffer() {
  ReleaseRing();
  PinTypeRecord pinType{};
  Request(HostOpcode::OpGetPinType, 0, &pinType);
  const auto flags = static_cast<uint32_t>(pinType.formatFlags);
  const int32_t width = (flags & FormatFlags::Format8Byte) != 0 ? 8 : ElementWidthOf(flags);
  if (double(width) * delaySamples > 0.0) {
    const int32_t length = LengthInElements(delaySamples);
    // A ring above the cap counts as an allocation that failed: no ring, straight copies.
    if (tavlin::dsp::RingBytes(length, width) <= tavlin::dsp::kMaxRingBytes) {
      void* ring = std::calloc(size_t(length), size_t(width));
      if (ring != nullptr) {
        delayBuffer = static_cast<unsigned char*>(ring);
        ringLength = length;
        ringWidth = width;
      }
    }
  }
  writeIndex = 0;
}

void PlugIn::Activate() { RebuildDelayBuffer(); }

void PlugIn::Deactivate() { ReleaseRing(); }

int32_t PlugIn::Process(SampleBlock** inputs, SampleBlock** outputs, uint8_t* runFlag) {
  if (runFlag != nullptr && (*runFlag & 1) == 0) return 1;
  if (inputs == nullptr || outputs == nullptr || inputs[0] == nullptr || outputs[0] == nullptr)
    return 1;
  const SampleBlock& in = *inputs[0];
  const SampleBlock& out = *outputs[0];
  if (in.data == nullptr || out.data == nullptr) return 1;

  const int32_t width = kBlockWidth[static_cast<uint32_t>(in.formatFlags) & 0xFF];
  if (width == 0 || in.count < 0) return 1;
  const uint64_t bytes = uint64_t(in.count) * uint64_t(width);
  if (bytes > uint64_t(PTRDIFF_MAX)) return 1;

  const auto* input = static_cast<const unsigned char*>(in.data);
  auto* output = static_cast<unsigned char*>(out.data);
  // The ring is stepped only as it was built: same length and elements no wider. Anything else
  // (a change the host let through without a rebuild) copies straight.
  const bool ringUsable = bypass == 0 && delayBuffer != nullptr &&
                          delaySamples == double(ringLength) && width <= ringWidth;
  if (ringUsable) {
    tavlin::dsp::StepRing(delayBuffer, ringLength, width, writeIndex, input, output, in.count);
  } else {
    tavlin::dsp::CopyBlock(input, output, size_t(bytes));
  }
  return 1;
}
