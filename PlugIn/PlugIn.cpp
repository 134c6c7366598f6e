// The effect object, its description of itself and its delay line.
#include "PlugIn.h"

#include <cstdlib>
#include <cstring>

#include "FormatFlags.h"
#include "tavlin/dsp/DelayRing.h"
#include "tavlin/dsp/ElementWidth.h"

namespace dsp = tavlin::dsp;

// The width rules read the bits of the host interface.
static_assert(dsp::format::kGeneralPass == FormatFlags::FormatGeneral);
static_assert(dsp::format::kEightBytePass == FormatFlags::Format8Byte);
static_assert(dsp::format::kWidthOrder[0].bit == FormatFlags::FormatWidth4);
static_assert(dsp::format::kWidthOrder[1].bit == FormatFlags::FormatWidth2);
static_assert(dsp::format::kWidthOrder[2].bit == FormatFlags::FormatWidth8);
static_assert(dsp::format::kWidthOrder[3].bit == FormatFlags::FormatWidth4Alt);
static_assert(dsp::format::kWidthOrder[4].bit == FormatFlags::FormatWidth1);

namespace {

constexpr char kEffectName[kEffectNameBytes] = "Tavlin";  // six letters, six zero bytes
constexpr char kInputPinName[] = "Input";
constexpr char kDelayPinName[] = "Delay";
constexpr int32_t kPinFormatKind = 2;

// A ring of up to kAlignedRingBytes starts on a cache line and is zero-filled here: the copies
// of the ring step then start where a host's block memory usually does, which measured faster
// than wherever the heap puts it. A larger ring comes zero-filled from calloc, as pages the
// system has not yet touched, so that a ring of up to 1 GiB costs nothing to clear until it is
// used. posix_memalign, unlike aligned_alloc, takes a size that is not a multiple of the
// alignment, so the request stays the ring's bytes.
constexpr size_t kRingAlignment = 64;
constexpr uint64_t kAlignedRingBytes = uint64_t{1} << 20;

}  // namespace

void WriteEffectName(char* name12) { std::memcpy(name12, kEffectName, sizeof kEffectName); }

PlugIn::PlugIn(HostCallback callback, uintptr_t context, uintptr_t tag)
    : QVEffect(EffectTableFor<PlugIn>::table, callback, context, tag),
      sampleRate_(0),
      unit_(dsp::Unit::Samples),
      lengthSamples_(1),
      preset_(int32_t(DelayPreset::Custom)),
      ring_(nullptr),
      ringLength_(0),
      ringWidth_(0),
      writeIndex_(0),
      openChanges_(0),
      hostGaveUp_(false),
      unitCells_{},
      presetCells_{} {
  for (int k = 0; k < dsp::kUnitCount; ++k) unitCells_[k] = int32_t(dsp::kUnits[k].unit);
  for (int k = 0; k < kPresetCount; ++k) presetCells_[k] = int32_t(kPresets[k].preset);
  // The one request of construction; the answer is kept as it comes.
  sampleRate_ = Request(HostOpcode::OpGetSampleRate, 1, intptr_t{1});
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

void PlugIn::ReleaseRing() noexcept {
  std::free(ring_);
  ring_ = nullptr;
  writeIndex_ = 0;
  ringLength_ = 0;
  ringWidth_ = 0;
}

void PlugIn::RebuildDelayBuffer() {
  ReleaseRing();
  PinTypeRecord pinType{};
  Request(HostOpcode::OpGetPinType, 0, &pinType);
  const int32_t width = dsp::PinWidth(static_cast<uint32_t>(pinType.formatFlags));
  // Negative only if something other than the effect wrote the field: no ring then.
  const int32_t length = lengthSamples_ > 0 ? lengthSamples_ : 0;
  const uint64_t bytes = dsp::RingBytes(length, width);
  // A ring above the cap counts as an allocation that failed: no ring, straight copies. The
  // request is the ring's bytes and nothing more, in either way of making it below.
  if (bytes == 0 || bytes > dsp::kMaxRingBytes) return;
  void* storage = nullptr;
  if (bytes <= kAlignedRingBytes) {
    if (posix_memalign(&storage, kRingAlignment, size_t(bytes)) != 0) return;
    std::memset(storage, 0, size_t(bytes));
  } else {
    storage = std::calloc(size_t(bytes), 1);
    if (storage == nullptr) return;
  }
  ring_ = static_cast<unsigned char*>(storage);
  ringLength_ = length;
  ringWidth_ = width;
}

void PlugIn::Activate() { RebuildDelayBuffer(); }

void PlugIn::Deactivate() { ReleaseRing(); }

int32_t PlugIn::Process(SampleBlock** inputs, SampleBlock** outputs, uint8_t* runFlag) {
  // Every check falls through on the path a host takes block after block; each early return
  // leaves the output untouched.
  if (inputs == nullptr || outputs == nullptr) return 1;
  const SampleBlock* in = inputs[0];
  const SampleBlock* out = outputs[0];
  if (in == nullptr || out == nullptr || (runFlag != nullptr && (*runFlag & 1) == 0)) return 1;
  const auto* input = static_cast<const unsigned char*>(in->data);
  auto* output = static_cast<unsigned char*>(out->data);
  const int32_t count = in->count;
  const int32_t width = dsp::BlockWidth(static_cast<uint32_t>(in->formatFlags));
  if (input == nullptr || output == nullptr || width == 0 || count <= 0) return 1;
  // At most 2^31 × 8 bytes: a size_t in the 64-bit build. In the i386 build a block that large
  // cannot be in memory, and its size is not wrapped into a small one.
  const uint64_t bytes = uint64_t(count) * uint64_t(width);
  if (sizeof(size_t) < sizeof(uint64_t) && bytes > uint64_t(PTRDIFF_MAX)) return 1;
  // The ring is stepped only as it was built: same length and elements no wider (no ring has
  // width 0). Anything else (a change the host let through without a rebuild) copies straight.
  if (bypass == 0 && width <= ringWidth_ && lengthSamples_ == ringLength_) {
    // The usual block, separate from its output and ending before the end of the ring: its two
    // copies here, the new position stored after them. Stored before them (as StepRing does),
    // the same copies measured 0.03 slower in 1 KiB blocks against procbench's floor, which
    // stores its position last. (A usable ring has a length and a width above 0.)
    const int32_t at = writeIndex_;
    if (count < ringLength_ - at && !dsp::Overlaps(input, size_t(bytes), output, size_t(bytes))) {
      unsigned char* slot = ring_ + size_t(at) * size_t(width);
      std::memcpy(output, slot, size_t(bytes));
      std::memcpy(slot, input, size_t(bytes));
      writeIndex_ = at + count;
      return 1;
    }
    dsp::StepRing(ring_, ringLength_, width, writeIndex_, input, output, count);
  } else {
    dsp::CopyBlock(input, output, size_t(bytes));
  }
  return 1;
}
