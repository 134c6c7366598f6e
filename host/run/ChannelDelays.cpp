#include "ChannelDelays.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "HostError.h"
#include "StateFile.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

namespace {

// The host's buffers (interleaved frames and channel planes) stay within this many bytes.
constexpr int64_t kBufferBudget = int64_t{32} << 20;
// Frames per read aim at this many bytes, so that libsndfile moves large pieces.
constexpr int64_t kReadBytes = int64_t{1} << 20;
// The module makes no delay line larger than this.
using tavlin::dsp::kMaxRingBytes;

const char* PresetChoice(LatencyPreset preset) {
  switch (preset) {
    case LatencyPreset::Input:
      return "Use Input Latency";
    case LatencyPreset::Output:
      return "Use Output Latency";
    case LatencyPreset::InputOutput:
      return "Use Input+Output Latency";
    case LatencyPreset::None:
      break;
  }
  return "Custom";
}

// The sample type whose element is `bytes` wide, for an effect that moves whole frames.
SampleType TypeOfWidth(int bytes) {
  return bytes == 2 ? SampleType::Int16 : bytes == 4 ? SampleType::Int32 : SampleType::Float64;
}

// Memory the delay lines may take: what the kernel says is available (MemAvailable), within
// the process's own limits.
uint64_t AvailableMemory() {
  uint64_t bytes = UINT64_MAX;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        bytes = uint64_t(kib) * 1024;
        break;
      }
    }
    std::fclose(f);
  }
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      bytes = std::min<uint64_t>(bytes, limit.rlim_cur);
    }
  }
  return bytes;
}

std::string Gibibytes(uint64_t bytes) {
  constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kBytesPerGiB);
  return text;
}

}  // namespace

ChannelDelays::ChannelDelays(const Factory& make, const HostSettings& settings, int channels,
                             const std::vector<ChannelSetting>& perChannel, LatencyPreset preset,
                             bool bypass, int storedBytes)
    : channels_(channels),
      width_(ElementBytes(settings.sampleType)),
      delays_(static_cast<size_t>(channels)) {
  auto configure = [&](Effect& effect, const ChannelSetting& c, int channel) {
    effect.RegisterParameters();
    if (!c.state.empty() && effect.LoadState(c.state) != c.state.size()) {
      throw HostError("--load-state: the effect of channel " + std::to_string(channel + 1) +
                      " did not read its state whole");
    }
    if (c.amount) {
      effect.SetChoice("Delay Type", c.amount->ChoiceName());
      effect.SetNumber("Delay Value", c.amount->value);
    }
    if (preset != LatencyPreset::None) effect.SetChoice("Delay Preset", PresetChoice(preset));
    if (bypass) effect.SetSwitch("ByPass", true);
  };
  auto build = [&](const HostSettings& s, int channel) {
    std::unique_ptr<Effect> effect = make(s, static_cast<uintptr_t>(channel));
    configure(*effect, perChannel[static_cast<size_t>(channel)], channel);
    return effect;
  };

  // Channels that share every setting go through one effect that moves whole frames, as one
  // element or as several of 8, 4 or 2 bytes, delayed by as many elements a frame times the
  // frames: no splitting into channels and back.
  const bool same = std::all_of(perChannel.begin(), perChannel.end(), [&](const ChannelSetting& c) {
    const ChannelSetting& first = perChannel.front();
    return c.state == first.state && c.amount.has_value() == first.amount.has_value() &&
           (!c.amount ||
            (c.amount->value == first.amount->value && c.amount->unit == first.amount->unit));
  });
  for (const bool stored : {true, false}) {
    if (shared_ || !same || (stored && storedBytes <= 0)) continue;
    const int sampleBytes = stored ? storedBytes : width_;
    const int frameBytes = channels * sampleBytes;
    const int element = frameBytes % 8 == 0   ? 8
                        : frameBytes % 4 == 0 ? 4
                        : frameBytes % 2 == 0 ? 2
                                              : 0;
    if (element == 0 || (!stored && channels == 1)) continue;
    const int perFrame = frameBytes / element;
    HostSettings wide = settings;
    wide.sampleType = TypeOfWidth(element);
    auto given = build(wide, 0);
    const int64_t d = given->StoredLengthSamples();
    if (uint64_t(d) * uint64_t(frameBytes) > kMaxRingBytes) break;
    if (perFrame == 1) {
      effects_.push_back(std::move(given));
    } else {
      // The same effect, its length counted in elements.
      auto lane = make(wide, 0);
      lane->RegisterParameters();
      lane->SetChoice("Delay Type", "samples");
      lane->SetNumber("Delay Value", static_cast<double>(d * perFrame));
      if (bypass) lane->SetSwitch("ByPass", true);
      if (lane->StoredLengthSamples() != d * perFrame) {
        throw HostError("the module stored " + std::to_string(lane->StoredLengthSamples()) +
                        " samples when set to " + std::to_string(d * perFrame));
      }
      effects_.push_back(std::move(lane));
      settingsEffect_ = std::move(given);
    }
    std::fill(delays_.begin(), delays_.end(), d);
    shared_ = true;
    raw_ = stored;
    width_ = sampleBytes;
    elementWidth_ = element;
    elementsPerFrame_ = perFrame;
    laneDelays_ = {d * perFrame};
  }
  if (!shared_) {
    for (int c = 0; c < channels; ++c) {
      auto effect = build(settings, c);
      const int64_t d = effect->StoredLengthSamples();
      delays_[static_cast<size_t>(c)] = d;
      if (uint64_t(d) * uint64_t(width_) > kMaxRingBytes) {
        // Refused here: the module would copy straight through.
        throw HostError(
            "a delay of " + std::to_string(d) + " samples (channel " + std::to_string(c + 1) +
            ") is longer than the module's delay line can hold (" +
            std::to_string(kMaxRingBytes / uint64_t(width_)) + " samples of this format)");
      }
      effects_.push_back(std::move(effect));
    }
    laneDelays_ = delays_;
  }
  watch_.assign(laneDelays_.size(), Watch{});
  // All delay lines are made when the effects are activated: refused before, when the machine
  // cannot hold them.
  const uint64_t need = RingBytes();
  const uint64_t have = AvailableMemory();
  if (need > have) {
    throw HostError("the delay lines of " + std::to_string(channels) + " channel(s) need " +
                    Gibibytes(need) + ", more than the " + Gibibytes(have) +
                    " of memory this machine has available");
  }
  for (auto& e : effects_) e->Activate();
}

int64_t ChannelDelays::LongestDelay() const {
  return *std::max_element(delays_.begin(), delays_.end());
}
int64_t ChannelDelays::ShortestDelay() const {
  return *std::min_element(delays_.begin(), delays_.end());
}

uint64_t ChannelDelays::RingBytes() const {
  uint64_t total = 0;
  for (int64_t d : delays_) total += uint64_t(d) * uint64_t(width_);
  return total;
}

std::string ChannelDelays::SizeBuffers(int32_t block) {
  // Interleaved frames in and out, and for separate effects the channel planes beside them.
  const int64_t frameBytes = int64_t{channels_} * width_ * (shared_ ? 2 : 3);
  const int64_t most = std::max<int64_t>(1, kBufferBudget / frameBytes);
  // A block counts elements of one effect: a shared effect's frame is several of them.
  const int64_t perFrame = shared_ ? elementsPerFrame_ : 1;
  std::string note;
  block_ = block;
  if (block_ / perFrame > most) {
    block_ = static_cast<int32_t>(most * perFrame);
    note = "--block " + std::to_string(block) + ": made " + std::to_string(block_) +
           " elements, so that the buffers of " + std::to_string(channels_) +
           " channel(s) stay within " + std::to_string(kBufferBudget >> 20) + " MiB";
  }
  // Whole blocks of whole frames per read, near kReadBytes.
  const int64_t readFrames =
      std::max<int64_t>(1, std::min(most, kReadBytes / (int64_t{channels_} * width_)));
  const int64_t blockFrames = std::max<int64_t>(1, block_ / perFrame);
  chunk_ = std::max<int64_t>(1, std::min(most, std::max(blockFrames, readFrames)) / blockFrames) *
           blockFrames;
  const size_t words = static_cast<size_t>((chunk_ * channels_ * width_ + 7) / 8);
  interleaved_ = std::make_unique_for_overwrite<uint64_t[]>(words);
  // Cleared: what a faulty module leaves unwritten must not carry old memory into the file.
  output_ = std::make_unique<uint64_t[]>(words);
  planes_ = shared_ ? nullptr : std::make_unique_for_overwrite<uint64_t[]>(words);
  return note;
}

void ChannelDelays::ZeroFrames(int64_t frames) {
  std::memset(interleaved_.get(), 0, static_cast<size_t>(frames * channels_ * width_));
}

void ChannelDelays::ProcessPlane(Effect& effect, const void* in, void* out, uint32_t flags,
                                 int64_t count) {
  const auto* from = static_cast<const char*>(in);
  auto* to = static_cast<char*>(out);
  const int64_t step = ElementBytes(effect.Host().settings.sampleType);
  for (int64_t at = 0; at < count; at += block_) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(block_, count - at));
    SampleBlock input{const_cast<char*>(from + at * step), static_cast<int32_t>(flags), 0, n};
    SampleBlock output{to + at * step, static_cast<int32_t>(flags), 0, n};
    effect.Process(input, output);
  }
}

int ChannelDelays::ChannelOfElement(int64_t element) const {
  if (!shared_) return 0;
  const int64_t byte = (element % elementsPerFrame_) * elementWidth_;
  return static_cast<int>(byte / width_);
}

// `data` holds `count` elements of every lane, interleaved (one lane: a stream), at any
// alignment (an input mapped from a file has its header's).
template <class Element>
void ChannelDelays::Check(const void* data, int64_t count, bool beforeRun) {
  const size_t lanes = watch_.size();
  const auto at = [&](int64_t i, size_t lane) {
    Element v;
    std::memcpy(&v,
                static_cast<const unsigned char*>(data) +
                    (static_cast<size_t>(i) * lanes + lane) * sizeof(Element),
                sizeof v);
    return v;
  };
  for (size_t lane = 0; lane < lanes; ++lane) {
    Watch& w = watch_[lane];
    if (w.done) continue;
    if (beforeRun) {
      if (w.firstIn >= 0) continue;
      for (int64_t i = 0; i < count; ++i) {
        const Element v = at(i, lane);
        if (v != 0) {
          w.firstIn = elementsIn_ + i;
          w.value = v;
          break;
        }
      }
      continue;
    }
    const int64_t expectedAt = w.firstIn < 0 ? -1 : w.firstIn + laneDelays_[lane];
    const int channel = static_cast<int>(lane) + ChannelOfElement(std::max<int64_t>(w.firstIn, 0));
    const std::string what = "channel " + std::to_string(channel + 1) + " was not delayed by " +
                             std::to_string(delays_[static_cast<size_t>(channel)]) + " samples: ";
    for (int64_t i = 0; i < count; ++i) {
      const int64_t frame = elementsIn_ + i;
      const Element v = at(i, lane);
      if (frame == expectedAt) {
        if (v != static_cast<Element>(w.value)) {
          throw HostError(what + "its first sound came out changed at frame " +
                          std::to_string(frame / elementsPerFrame_));
        }
        w.done = true;
        break;
      }
      if (v != 0) {
        const int64_t after = w.firstIn < 0 ? 0 : (frame - w.firstIn) / elementsPerFrame_;
        throw HostError(what + "sound came out after " + std::to_string(after) +
                        " (the module copies straight when it cannot make its delay line)");
      }
    }
  }
}

template <class Element>
void ChannelDelays::RunAs(const void* from, int64_t frames) {
  auto* out = reinterpret_cast<Element*>(output_.get());
  const size_t c = static_cast<size_t>(channels_);
  int64_t count = frames;  // elements of each lane
  if (checking_) Check<Element>(from, shared_ ? frames * elementsPerFrame_ : frames, true);
  if (shared_) {
    // `from` may be a mapped file at any alignment: the module moves bytes.
    count = frames * elementsPerFrame_;
    Effect& e = *effects_.front();
    ProcessPlane(e, from, out, PinFlagsFor(e.Host().settings.sampleType), count);
  } else if (c == 1) {
    ProcessPlane(*effects_.front(), from, out, PinFlagsForWidth(width_), frames);
  } else {
    // Always the aligned Input() here: only shared effects take stored bytes.
    const auto* in = static_cast<const Element*>(from);
    auto* planes = reinterpret_cast<Element*>(planes_.get());
    const size_t n = static_cast<size_t>(frames);
    // Channels with settings of their own: each sample to its channel's plane, through its
    // effect into the output's frames.
    // In tiles that stay in the cache, a channel at a time: each plane written (and read back)
    // in a run, the interleaved frames in steps of the channel count.
    constexpr size_t kTile = 2048;
    if (c == 2) {
      // The common case, with the step known: the compiler turns it into shuffles.
      for (size_t i = 0; i < n; ++i) {
        planes[i] = in[2 * i];
        planes[n + i] = in[2 * i + 1];
      }
    } else {
      for (size_t t = 0; t < n; t += kTile) {
        const size_t end = std::min(n, t + kTile);
        for (size_t ch = 0; ch < c; ++ch) {
          Element* plane = planes + ch * n;
          for (size_t i = t; i < end; ++i) plane[i] = in[i * c + ch];
        }
      }
    }
    for (size_t ch = 0; ch < c; ++ch) {
      ProcessPlane(*effects_[ch], planes + ch * n, planes + ch * n, PinFlagsForWidth(width_),
                   frames);
    }
    if (c == 2) {
      for (size_t i = 0; i < n; ++i) {
        out[2 * i] = planes[i];
        out[2 * i + 1] = planes[n + i];
      }
    } else {
      for (size_t t = 0; t < n; t += kTile) {
        const size_t end = std::min(n, t + kTile);
        for (size_t ch = 0; ch < c; ++ch) {
          const Element* plane = planes + ch * n;
          for (size_t i = t; i < end; ++i) out[i * c + ch] = plane[i];
        }
      }
    }
  }
  if (checking_) Check<Element>(out, count, false);
  elementsIn_ += count;
}

void ChannelDelays::Run(const void* from, int64_t frames) {
  switch (shared_ ? elementWidth_ : width_) {
    case 2:
      RunAs<uint16_t>(from, frames);
      break;
    case 4:
      RunAs<uint32_t>(from, frames);
      break;
    default:
      RunAs<uint64_t>(from, frames);
      break;
  }
}

std::vector<uint8_t> ChannelDelays::SaveState() {
  if (settingsEffect_) return settingsEffect_->SaveState();
  std::vector<std::vector<uint8_t>> states;
  for (auto& e : effects_) states.push_back(e->SaveState());
  const bool same =
      std::all_of(states.begin(), states.end(), [&](const auto& s) { return s == states.front(); });
  if (same) return states.front();
  return EncodeChannelStates(states);
}

void ChannelDelays::Deactivate() {
  for (auto& e : effects_) e->Deactivate();
}

}  // namespace tavlin::host
