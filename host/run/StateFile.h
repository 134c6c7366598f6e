// The state file of `tavlin-host process`: what --save-state writes and --load-state reads.
//
// When every channel has the same settings it is one effect's 13-byte stored state (see
// StateChunk.h), which sets every channel. Otherwise: "TvlC", the channel count (4 bytes,
// little-endian), then each channel's 13-byte state in channel order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavlin::host {

// One channel's state as read from the file, its fields checked.
struct ChannelState {
  std::vector<uint8_t> bytes;  // the 13 bytes, for the effect's LoadState
  bool bypassed = false;
};

std::vector<uint8_t> EncodeChannelStates(const std::vector<std::vector<uint8_t>>& states);

// Answers one state per channel of `channels`. Throws HostError naming `where`: for any size
// but the two layouts, a channel count other than the file's, and a field no effect writes (a
// unit the module does not have, a negative length, a bypass byte other than 0 or 1), naming
// the field and, in the per-channel layout, the channel.
std::vector<ChannelState> DecodeChannelStates(const std::vector<uint8_t>& bytes, int channels,
                                              const std::string& where);

// The longest state file: the per-channel layout for the most channels libsndfile opens.
size_t MaxChannelStateBytes();

}  // namespace tavlin::host
