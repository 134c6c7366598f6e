// The stored state of an effect in the host's state stream.
#pragma once

#include <cstdint>

// 13 bytes back to back in the stream, integers little-endian in every build, written with four
// OpWriteState requests and read with four OpReadState requests of 4, 4, 4 and 1 bytes. The
// struct names the fields; it is not itself the byte image (it has padding).
struct StateChunk {
  int32_t reserved;       // written 0; read and ignored
  int32_t lengthSamples;  // delay length in samples
  int32_t unit;           // a delay unit, 0 to 2; any other value is ignored with the length
  uint8_t bypass;         // stored unchanged; nonzero means bypassed
};

inline constexpr int kStateFieldBytes[4] = {4, 4, 4, 1};
inline constexpr int kStateChunkBytes = 13;
