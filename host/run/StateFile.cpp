/*
 * Converts between per-channel effect states and the bytes of a state file. Encoding writes the
 * header and per-channel layout even for a single state, and checks nothing. Decoding picks the
 * layout by size, then checks header, count and each state's fields, so the caller gets one
 * checked state per channel or a HostError.
 */
#include "StateFile.h"

#include <cstring>
#include <iterator>

#include "HostError.h"
#include "StateChunk.h"
#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::host {

namespace {

constexpr char kStatesMagic[4] = {'T', 'v', 'l', 'C'};
constexpr size_t kHeaderBytes = 8;
constexpr int kMaxChannels = 1024;  // libsndfile opens no file with more

// Appends the lowest byte first whatever the machine's own byte order: 258 becomes 2, 1, 0, 0.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One 13-byte state, checked: the fields as the module writes them. `where` names the file
// and, in the per-channel layout, the channel.
ChannelState CheckedState(const uint8_t* from, const std::string& where) {
  const StateChunk chunk = DecodeStateChunk(from);
  if (tavlin::dsp::FindUnit(chunk.unit) == nullptr) {
    throw HostError(where + ": unit " + std::to_string(chunk.unit) +
                    " is none of the module's (0 msec, 1 samples, 2 cm)");
  }
  if (chunk.lengthSamples < 0) {
    throw HostError(where + ": length " + std::to_string(chunk.lengthSamples) +
                    " samples is negative");
  }
  if (chunk.bypass > 1) {
    throw HostError(where + ": bypass byte " + std::to_string(chunk.bypass) +
                    " is neither 0 (off) nor 1 (on)");
  }
  return ChannelState{std::vector<uint8_t>(from, from + kStateChunkBytes), chunk.bypass != 0};
}

}  // namespace

// With 13-byte states this is 8 + 13 * 1024 = 13320 bytes.
size_t MaxChannelStateBytes() { return kHeaderBytes + size_t(kStateChunkBytes) * kMaxChannels; }

std::vector<uint8_t> EncodeChannelStates(const std::vector<std::vector<uint8_t>>& states) {
  std::vector<uint8_t> out(std::begin(kStatesMagic), std::end(kStatesMagic));
  PutLe32(out, static_cast<uint32_t>(states.size()));
  // Each state must be exactly 13 bytes, since the decoder finds them by position alone.
  for (const auto& s : states) out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::vector<ChannelState> DecodeChannelStates(const std::vector<uint8_t>& bytes, int channels,
                                              const std::string& where) {
  const size_t chunk = size_t(kStateChunkBytes);
  // Size alone settles this: the other layout takes 8 + 13n bytes (8, 21, 34), never 13.
  if (bytes.size() == chunk) {
    return std::vector<ChannelState>(size_t(channels), CheckedState(bytes.data(), where));
  }
  // The size test comes first so that a short file is neither read past its end nor wraps the
  // unsigned subtraction.
  const bool layout = bytes.size() >= kHeaderBytes &&
                      std::memcmp(bytes.data(), kStatesMagic, 4) == 0 &&
                      (bytes.size() - kHeaderBytes) % chunk == 0;
  if (!layout) {
    throw HostError(where + ": " + std::to_string(bytes.size()) + " bytes, expected the " +
                    std::to_string(chunk) +
                    "-byte state of a Tavlin effect or the states of several channels");
  }
  // Widened before shifting, as a byte of 128 or more shifted by 24 would overflow int.
  const uint32_t count = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
                         uint32_t(bytes[7]) << 24;
  const size_t held = (bytes.size() - kHeaderBytes) / chunk;
  // This match keeps the loop below inside the buffer: 34 bytes hold (34 - 8) / 13 = 2 states.
  if (count != held) {
    throw HostError(where + ": says " + std::to_string(count) + " channels but holds " +
                    std::to_string(held));
  }
  if (count != static_cast<uint32_t>(channels)) {
    throw HostError(where + ": holds the states of " + std::to_string(count) +
                    " channels, INPUT has " + std::to_string(channels));
  }
  std::vector<ChannelState> states;
  for (uint32_t c = 0; c < count; ++c) {
    // Channels count from 1 in messages: c = 1 reads from byte 21 and is reported as channel 2.
    states.push_back(CheckedState(bytes.data() + kHeaderBytes + c * chunk,
                                  where + ", channel " + std::to_string(c + 1)));
  }
  return states;
}

}  // namespace tavlin::host
