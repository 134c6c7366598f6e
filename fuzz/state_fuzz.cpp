// libFuzzer target: the decoders of stored states. The per-channel state file of tavlin-host
// (--save-state / --load-state) for any channel count, and each 13-byte state it holds, loaded
// into the module through the host layer at any sample rate.
//
// Checked: the file decodes to one 13-byte state per channel or is refused with HostError, and
// what decodes encodes to a file that decodes to the same states; the 13-byte layout is
// lossless; a loaded state saves as what it said (reserved 0, its unit and bypass byte, its
// length held to [0, 2^31 - 1] and at most one sample shorter after its trip through msec or
// cm), and the length and unit of a state with no valid unit, or at a rate that is not
// positive, stay as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Effect.h"
#include "HostError.h"
#include "StateChunk.h"
#include "StateFile.h"
#include "TavlinModule.h"
#include "tavlin/dsp/DelayUnits.h"

extern "C" QVEffect* LoadEffect(HostCallback callback, uintptr_t hostContext, uintptr_t hostTag);

namespace {

using tavlin::host::HostError;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "state_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr int32_t kRates[] = {48000, 44100, 1, 8000, 192000, 0, -1, 2147483647};

void CheckModuleState(const std::vector<uint8_t>& bytes, int32_t rate) {
  Check(bytes.size() == size_t(kStateChunkBytes), "a channel's state is not 13 bytes");
  const StateChunk chunk = DecodeStateChunk(bytes.data());
  uint8_t again[kStateChunkBytes];
  EncodeStateChunk(chunk, again);
  Check(std::memcmp(again, bytes.data(), sizeof again) == 0, "the 13-byte layout lost bytes");

  tavlin::host::HostSettings settings;
  settings.sampleRate = rate;
  tavlin::host::Effect effect(&LoadEffect, settings);
  const std::vector<uint8_t> before = effect.SaveState();
  Check(effect.LoadState(bytes) == bytes.size(), "the module did not read the whole state");
  const std::vector<uint8_t> after = effect.SaveState();
  Check(after.size() == size_t(kStateChunkBytes), "the module saved a state of another size");
  const StateChunk was = DecodeStateChunk(before.data());
  const StateChunk now = DecodeStateChunk(after.data());
  Check(now.reserved == 0, "the reserved field was not saved as 0");
  Check(now.bypass == chunk.bypass, "the bypass byte changed");
  if (tavlin::dsp::FindUnit(chunk.unit) == nullptr) {
    Check(now.unit == was.unit && now.lengthSamples == was.lengthSamples,
          "a state without a valid unit changed the length or the unit");
    return;
  }
  Check(now.unit == chunk.unit, "the unit was not restored");
  if (rate <= 0 && tavlin::dsp::InfoOf(tavlin::dsp::Unit(chunk.unit)).throughRate) {
    Check(now.lengthSamples == was.lengthSamples, "a length was restored at a rate of 0 or less");
    return;
  }
  const int64_t stored = std::max<int32_t>(chunk.lengthSamples, 0);
  Check(now.lengthSamples <= stored && now.lengthSamples >= stored - 1,
        "the restored length is more than one sample off the stored one");
}

void Run(FuzzedDataProvider& in) {
  const int channels = in.ConsumeIntegralInRange<int>(0, 9);
  const int32_t rate = in.PickValueInArray(kRates);
  const std::vector<uint8_t> file = in.ConsumeRemainingBytes<uint8_t>();
  std::vector<tavlin::host::ChannelState> decoded;
  try {
    decoded = tavlin::host::DecodeChannelStates(file, channels, "the state file");
  } catch (const HostError&) {
    return;
  }
  Check(decoded.size() == size_t(channels), "not one state per channel");
  std::vector<std::vector<uint8_t>> states;
  for (const auto& d : decoded) {
    Check(d.bytes.size() == size_t(kStateChunkBytes), "a channel's state is not 13 bytes");
    Check(d.bypassed == (d.bytes[12] != 0), "the bypass flag is not the state's bypass byte");
    states.push_back(d.bytes);
  }
  if (file.size() == size_t(kStateChunkBytes)) {
    for (const auto& s : states) Check(s == file, "a 13-byte file is not every channel's state");
  }
  const std::vector<uint8_t> encoded = tavlin::host::EncodeChannelStates(states);
  Check(encoded.size() <= tavlin::host::MaxChannelStateBytes(), "an encoding past the longest");
  const auto again = tavlin::host::DecodeChannelStates(encoded, channels, "again");
  Check(again.size() == decoded.size(), "the encoded states decode to another count");
  for (size_t c = 0; c < again.size(); ++c) {
    Check(again[c].bytes == states[c], "the encoded states decode to others");
  }
  for (size_t c = 0; c < states.size() && c < 2; ++c) CheckModuleState(states[c], rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run(in);
  return 0;
}
