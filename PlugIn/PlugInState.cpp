// The stored state: length in samples, unit and bypass, 13 bytes in the host's stream.
#include "Change.h"
#include "PlugIn.h"
#include "StateChunk.h"

namespace dsp = tavlin::dsp;

void PlugIn::SaveState() {
  const StateChunk chunk{0, lengthSamples_, int32_t(unit_), bypass};
  uint8_t bytes[kStateChunkBytes];
  EncodeStateChunk(chunk, bytes);
  for (int k = 0; k < kStateFields; ++k) {
    Request(HostOpcode::OpWriteState, kStateFieldBytes[k], bytes + kStateFieldOffsets[k]);
  }
}

void PlugIn::LoadState() {
  uint8_t bytes[kStateChunkBytes] = {};
  bool whole = true;
  for (int k = 0; k < kStateFields; ++k) {
    const int32_t delivered =
        Request(HostOpcode::OpReadState, kStateFieldBytes[k], bytes + kStateFieldOffsets[k]);
    if (delivered < kStateFieldBytes[k]) whole = false;
  }
  // A stream that ended early is ignored as a whole: no field that did not arrive is used.
  if (!whole) return;
  const StateChunk chunk = DecodeStateChunk(bytes);

  if (const dsp::UnitInfo* unit = dsp::FindUnit(chunk.unit)) {
    if (unit->unit != unit_) SetUnit(unit->unit);
    // Expressed in the stored unit and entered again; with a rate that is not positive there
    // is no value in msec or cm, and the length stays as it was.
    if (const auto value = dsp::SamplesInUnit(unit_, double(chunk.lengthSamples), sampleRate_)) {
      SetDelayFromValue(*value);
    }
  }
  bypass = chunk.bypass;
  Refresh(ParameterId::ParamByPass);
}
