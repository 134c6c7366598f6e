// The stored state of an effect in the host's state stream.
#pragma once

#include <cstdint>

// 13 bytes back to back in the stream, integers little-endian in every build, written with four
// OpWriteState requests and read with four OpReadState requests of 4, 4, 4 and 1 bytes (one per
// field, at kStateFieldOffsets). The struct holds the fields; it is not itself the byte image
// (it has padding): EncodeStateChunk and DecodeStateChunk convert.
struct StateChunk {
  int32_t reserved;       // written 0; read and ignored
  int32_t lengthSamples;  // delay length in samples
  int32_t unit;           // a delay unit, 0 to 2; any other value is ignored with the length
  uint8_t bypass;         // stored unchanged; nonzero means bypassed
};

inline constexpr int kStateFields = 4;
inline constexpr int kStateFieldBytes[kStateFields] = {4, 4, 4, 1};
inline constexpr int kStateFieldOffsets[kStateFields] = {0, 4, 8, 12};
inline constexpr int kStateChunkBytes = 13;

namespace state_chunk_detail {
inline void PutLe32(uint8_t* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int32_t GetLe32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(in[i]) << (8 * i);
  return static_cast<int32_t>(v);
}
}  // namespace state_chunk_detail

// Writes the 13 bytes of `chunk` to `bytes` (room for kStateChunkBytes).
inline void EncodeStateChunk(const StateChunk& chunk, uint8_t* bytes) {
  using namespace state_chunk_detail;
  PutLe32(bytes + kStateFieldOffsets[0], chunk.reserved);
  PutLe32(bytes + kStateFieldOffsets[1], chunk.lengthSamples);
  PutLe32(bytes + kStateFieldOffsets[2], chunk.unit);
  bytes[kStateFieldOffsets[3]] = chunk.bypass;
}

// Reads a chunk from its 13 bytes.
inline StateChunk DecodeStateChunk(const uint8_t* bytes) {
  using namespace state_chunk_detail;
  return StateChunk{GetLe32(bytes + kStateFieldOffsets[0]), GetLe32(bytes + kStateFieldOffsets[1]),
                    GetLe32(bytes + kStateFieldOffsets[2]), bytes[kStateFieldOffsets[3]]};
}

static_assert(kStateFieldOffsets[3] + kStateFieldBytes[3] == kStateChunkBytes);
