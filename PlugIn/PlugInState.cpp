// The stored state: length in samples, unit and bypass, 13 bytes in the host's stream.
#include "PlugIn.h"
#include "StateChunk.h"

namespace dsp = tavlin::dsp;

namespace {

void PutLittleEndian(unsigned char (&out)[4], int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t GetLittleEndian(const unsigned char (&in)[4]) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(in[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

}  // namespace

void PlugIn::SaveState() {
  unsigned char reserved[4] = {};
  unsigned char length[4];
  unsigned char unit[4];
  // The length is a whole number in [0, 2147483647], so the conversion is exact.
  PutLittleEndian(length, static_cast<int32_t>(delaySamples));
  PutLittleEndian(unit, delayUnit);
  const uint8_t bypassByte = bypass;
  Request(HostOpcode::OpWriteState, kStateFieldBytes[0], reserved);
  Request(HostOpcode::OpWriteState, kStateFieldBytes[1], length);
  Request(HostOpcode::OpWriteState, kStateFieldBytes[2], unit);
  Request(HostOpcode::OpWriteState, kStateFieldBytes[3], &bypassByte);
}

void PlugIn::LoadState() {
  unsigned char fields[4][4] = {};
  bool whole = true;
  for (int k = 0; k < 4; ++k) {
    const int32_t delivered = Request(HostOpcode::OpReadState, kStateFieldBytes[k], fields[k]);
    if (delivered < kStateFieldBytes[k]) whole = false;
  }
  // A stream that ended early is ignored as a whole: no field that did not arrive is used.
  if (!whole) return;
  const int32_t lengthSamples = GetLittleEndian(fields[1]);
  const int32_t unit = GetLittleEndian(fields[2]);
  const uint8_t bypassByte = fields[3][0];

  if (unit >= UnitMsec && unit <= UnitCm) {
    if (unit != delayUnit) {
      BeginChange();
      delayUnit = unit;
      EndChange();
      Refresh(ParameterId::ParamDelayType);
      Refresh(ParameterId::ParamDelayValue);
    }
    // Expressed in the stored unit and entered again; with a rate that is not positive there
    // is no value in msec or cm, and the length stays as it was.
    if (const auto value = dsp::SamplesInUnit(UnitOf(), double(lengthSamples), sampleRate)) {
      SetDelayFromValue(*value);
    }
  }
  bypass = bypassByte;
  Refresh(ParameterId::ParamByPass);
}
