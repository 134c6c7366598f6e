/*
 * Answers the requests an effect makes of its host, using only the context whose address the
 * effect carries. Settings are read straight from that context, state bytes are copied to or from
 * its fixed buffers, and parameter notices are kept as bits to be collected later. Requests are
 * counted before they are told apart, so unknown ones count too.
 */
#include "HostContext.h"

#include <cstring>

#include "FormatFlags.h"
#include "HostCallback.h"

namespace tavlin::lv2 {

HostContext::HostContext() {
  // 32-bit float elements: the general pass with a 4-byte width.
  pinType.hostWord0 = 4;
  // These are the flags EffectSet::Create puts in the sample records, and the two must agree.
  pinType.formatFlags =
      static_cast<int32_t>(FormatFlags::FormatGeneral | FormatFlags::FormatWidth4Alt);
}

int32_t HostCallbackFor(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data) noexcept {
  if (effect == nullptr || effect->hostContext == 0) return 0;
  auto* host = reinterpret_cast<HostContext*>(effect->hostContext);
  // Checked before other fields are used; an address that does not lead to a context with this
  // mark gets 0.
  if (host->magic != HostContext::kMagic) return 0;
  void* pointer = reinterpret_cast<void*>(data);
  // Stays null outside run(), so the code below needs to test only this pointer.
  RunCounters* run = host->run != nullptr && host->run->inRun ? host->run : nullptr;
  if (run != nullptr) {
    ++run->requests;
    if (run->inProcess) ++run->processRequests;
  }

  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::OpGetSampleRate:
      return host->sampleRate;
    case HostOpcode::OpGetLatency:
      return index == 0 ? host->inputLatency : index == 1 ? host->outputLatency : 0;
    case HostOpcode::OpGetPinType:
      if (run != nullptr) ++run->rebuilds;
      if (pointer != nullptr) std::memcpy(pointer, &host->pinType, sizeof host->pinType);
      return 1;
    case HostOpcode::OpSetPinTypeA:
    case HostOpcode::OpSetPinTypeB:
      // The bridge hands the effect no pin type of its own; the float type stays.
      return 1;
    case HostOpcode::OpWriteState: {
      const int32_t room = static_cast<int32_t>(sizeof host->written) - host->writtenCount;
      // A write that does not fit is refused whole: with 10 bytes held, room is 6, and a write of
      // 8 returns 0 and leaves the count at 10.
      if (index < 0 || index > room || (index > 0 && pointer == nullptr)) return 0;
      if (index > 0) std::memcpy(host->written + host->writtenCount, pointer, size_t(index));
      host->writtenCount += index;
      return index;
    }
    case HostOpcode::OpReadState: {
      if (index < 0 || (index > 0 && pointer == nullptr)) return 0;
      const int32_t left = host->toReadCount - host->readPosition;
      const int32_t count = index < left ? index : left;
      if (count > 0) std::memcpy(pointer, host->toRead + host->readPosition, size_t(count));
      host->readPosition += count;
      return count;
    }
    case HostOpcode::OpIsActive:
      return host->active ? 1 : 0;
    case HostOpcode::OpRegisterParameter:
      return 1;  // the bridge knows the parameters by id
    case HostOpcode::OpRefreshParameter:
    case HostOpcode::OpReportParameter:
      // The range check keeps the shift within 32 bits; other ids are acknowledged but not
      // recorded.
      if (index >= 0 && index < 32) host->refreshed |= uint32_t{1} << index;
      return 1;
    case HostOpcode::OpBeginChange:
      ++host->bracketDepth;
      return 1;
    case HostOpcode::OpEndChange:
      // An end without a begin leaves the depth at 0, so the next begin still counts as 1.
      if (host->bracketDepth > 0) --host->bracketDepth;
      return 1;
    case HostOpcode::OpRequest2:
    case HostOpcode::OpRequest3:
    case HostOpcode::OpRequest129:
    case HostOpcode::OpRequest130:
      return 0;
  }
  return 0;
}

}  // namespace tavlin::lv2
