#include "ChannelDelays.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "HostError.h"
#include "StateFile.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/Limits.h"
#include "tavlin/dsp/ParameterIds.h"

namespace tavlin::host {

namespace {

// The host's buffers (interleaved frames in and out, and channel planes) stay within this many
// bytes.
constexpr int64_t kBufferBudget = int64_t{32} << 20;
// Frames per read aim at this many bytes, so that libsndfile moves large pieces.
constexpr int64_t kReadBytes = int64_t{1} << 20;
// Room in each buffer besides its frames: its start moved up to 64 bytes, and what the steps
// on 3-byte samples touch past the end.
constexpr int64_t kSlack = 128;
// The module makes no delay line larger than this.
using tavlin::dsp::kMaxRingBytes;
using tavlin::dsp::NameOf;
using tavlin::dsp::ParameterId;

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

// The pin flags of a lane whose elements are `bytes` wide and carry only bit patterns.
uint32_t LaneFlags(int bytes) {
  return bytes == 1 ? FormatFlags::FormatGeneral | FormatFlags::FormatWidth1
                    : PinFlagsForWidth(bytes);
}

// Sets up `lane`, an effect on the elements of a sample or frame, to `elements` of them.
void SetLength(Effect& lane, int64_t elements, bool bypass) {
  lane.RegisterParameters();
  lane.SetChoice(NameOf(ParameterId::ParamDelayType), dsp::InfoOf(dsp::Unit::Samples).name);
  lane.SetNumber(NameOf(ParameterId::ParamDelayValue), static_cast<double>(elements));
  if (bypass) lane.SetSwitch(NameOf(ParameterId::ParamByPass), true);
  if (lane.StoredLengthSamples() != elements) {
    throw HostError("the module stored " + std::to_string(lane.StoredLengthSamples()) +
                    " samples when set to " + std::to_string(elements));
  }
}

// Memory the delay lines may take, and what bounds it.
struct Room {
  uint64_t bytes = UINT64_MAX;
  bool limited = false;  // by the process's own limits (ulimit -v, -d)
};

// Pages of the process's address space (0) or of its data and stack (5), from statm.
uint64_t PagesInUse(int field) {
  uint64_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long value[6] = {};
    if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &value[0], &value[1], &value[2], &value[3],
                    &value[4], &value[5]) == 6) {
      pages = value[field];
    }
    std::fclose(f);
  }
  return pages;
}

// What the kernel says is available (MemAvailable), within what the process's own limits
// leave: each limit less what the process uses already and what it will still take besides
// the delay lines (its buffers, its threads' stacks).
Room AvailableMemory() {
  Room room;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        room.bytes = uint64_t(kib) * 1024;
        break;
      }
    }
    std::fclose(f);
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t besides = uint64_t(kBufferBudget) + (uint64_t{64} << 20);
  for (const auto& [resource, field] : {std::pair{RLIMIT_AS, 0}, std::pair{RLIMIT_DATA, 5}}) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const uint64_t used = PagesInUse(field) * page + besides;
    const uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    if (left < room.bytes) room = Room{left, true};
  }
  return room;
}

std::string Gibibytes(uint64_t bytes) {
  constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kBytesPerGiB);
  return text;
}

}  // namespace

namespace {

// The widest element of 8, 4 or 2 bytes that `bytes` divides into; 0 for none.
int WidestElement(int bytes) {
  return bytes % 8 == 0 ? 8 : bytes % 4 == 0 ? 4 : bytes % 2 == 0 ? 2 : 0;
}

// One shared effect on whole frames of `sampleBytes` a sample, if they divide into elements.
std::optional<LaneLayout> SharedLayout(int channels, int sampleBytes, bool raw) {
  const int frameBytes = channels * sampleBytes;
  const int element = WidestElement(frameBytes);
  if (element == 0) return std::nullopt;
  return LaneLayout{true, raw, sampleBytes, element, frameBytes / element};
}

// True when every channel is set up alike: the same state and the same amount, or none.
bool SameSettings(const std::vector<ChannelSetting>& perChannel) {
  const ChannelSetting& first = perChannel.front();
  return std::all_of(perChannel.begin(), perChannel.end(), [&](const ChannelSetting& c) {
    return c.state == first.state && c.amount.has_value() == first.amount.has_value() &&
           (!c.amount ||
            (c.amount->value == first.amount->value && c.amount->unit == first.amount->unit));
  });
}

}  // namespace

ChannelPlan PlanChannels(int channels, const std::vector<DelayAmount>& amounts,
                         const std::vector<bool>& invert, bool bypass, const std::string& file) {
  const size_t count = static_cast<size_t>(channels);
  if (amounts.size() > count) {
    throw HostError("--delay gives " + std::to_string(amounts.size()) + " amounts, but " + file +
                    " has " + std::to_string(channels) + " channel(s)");
  }
  if (invert.size() > count) {
    throw HostError("polarity given for " + std::to_string(invert.size()) + " channels, but " +
                    file + " has " + std::to_string(channels) + " channel(s)");
  }
  ChannelPlan plan;
  plan.settings.assign(count, ChannelSetting{});
  plan.bypassed.assign(count, bypass);
  for (size_t c = 0; c < count && !amounts.empty(); ++c) {
    plan.settings[c].amount = amounts.size() == 1 ? amounts.front()
                              : c < amounts.size()
                                  ? amounts[c]
                                  : DelayAmount{0.0, DelayAmount::Unit::Samples, "0"};
  }
  plan.flip.assign(count, false);
  for (size_t c = 0; c < count && !invert.empty(); ++c) {
    plan.flip[c] = invert.size() == 1 ? invert.front() : c < invert.size() ? invert[c] : false;
  }
  return plan;
}

void AddStates(ChannelPlan& plan, const std::vector<ChannelState>& states) {
  for (size_t c = 0; c < states.size() && c < plan.settings.size(); ++c) {
    plan.settings[c].state = states[c].bytes;
    if (states[c].bypassed) plan.bypassed[c] = true;
  }
}

LanePlan PlanLanes(int channels, int typeBytes, int storedBytes, bool sameSettings) {
  LanePlan plan;
  // Channels that share every setting go through one effect that moves whole frames: their
  // stored bytes where offered, else frames of the sample type (for more than one channel;
  // one channel of the sample type is its own lane anyway).
  if (sameSettings && storedBytes > 0) plan.shared = SharedLayout(channels, storedBytes, true);
  if (sameSettings && !plan.shared && channels > 1) {
    plan.shared = SharedLayout(channels, typeBytes, false);
  }
  // An effect per channel, on a plane of the channel's samples: as stored when offered (a
  // sample of 2, 4 or 8 bytes as one element, one of 1 or 3 bytes as that many elements of one
  // byte), else of the file's sample type.
  const bool raw = storedBytes > 0;
  const int sampleBytes = raw ? storedBytes : typeBytes;
  const int element = sampleBytes == 1 || sampleBytes == 3 ? 1 : sampleBytes;
  plan.separate = LaneLayout{false, raw, sampleBytes, element, sampleBytes / element};
  return plan;
}

// Makes the effects of the channels as the command line set them up.
struct ChannelDelays::Maker {
  const Factory& make;
  const std::vector<ChannelSetting>& perChannel;
  LatencyPreset preset;
  bool bypass;

  // Channel `channel`'s effect on elements of `settings`, set up with its setting.
  std::unique_ptr<Effect> Configured(const HostSettings& settings, int channel) const {
    std::unique_ptr<Effect> effect = make(settings, static_cast<uintptr_t>(channel));
    const ChannelSetting& c = perChannel[static_cast<size_t>(channel)];
    effect->RegisterParameters();
    if (!c.state.empty() && effect->LoadState(c.state) != c.state.size()) {
      throw HostError("--load-state: the effect of channel " + std::to_string(channel + 1) +
                      " did not read its state whole");
    }
    if (c.amount) {
      effect->SetChoice(NameOf(ParameterId::ParamDelayType), c.amount->ChoiceName());
      effect->SetNumber(NameOf(ParameterId::ParamDelayValue), c.amount->value);
    }
    if (preset != LatencyPreset::None)
      effect->SetChoice(NameOf(ParameterId::ParamDelayPreset), PresetChoice(preset));
    if (bypass) effect->SetSwitch(NameOf(ParameterId::ParamByPass), true);
    return effect;
  }
};

ChannelDelays::ChannelDelays(const Factory& make, const HostSettings& settings, int channels,
                             const std::vector<ChannelSetting>& perChannel, LatencyPreset preset,
                             bool bypass, int storedBytes)
    : channels_(channels),
      width_(ElementBytes(settings.sampleType)),
      delays_(static_cast<size_t>(channels)) {
  const Maker maker{make, perChannel, preset, bypass};
  const LanePlan plan = PlanLanes(channels, width_, storedBytes, SameSettings(perChannel));
  if (!plan.shared || !BuildShared(maker, settings, *plan.shared)) {
    BuildSeparate(maker, settings, plan.separate);
  }
  watch_.assign(laneDelays_.size(), Watch{});
  CheckMemory();
  for (auto& e : effects_) e->Activate();
}

void ChannelDelays::Adopt(const LaneLayout& layout) {
  shared_ = layout.shared;
  raw_ = layout.raw;
  width_ = layout.sampleBytes;
  elementWidth_ = layout.elementBytes;
  lanePerFrame_ = layout.elementsPer;
}

bool ChannelDelays::BuildShared(const Maker& maker, const HostSettings& settings,
                                const LaneLayout& layout) {
  HostSettings wide = settings;
  wide.sampleType = TypeOfWidth(layout.elementBytes);
  auto given = maker.Configured(wide, 0);
  const int64_t d = given->StoredLengthSamples();
  const int frameBytes = channels_ * layout.sampleBytes;
  // A delay line of whole frames larger than the module makes: an effect per channel instead.
  if (uint64_t(d) * uint64_t(frameBytes) > kMaxRingBytes) return false;
  if (layout.elementsPer == 1) {
    effects_.push_back(std::move(given));
  } else {
    // The same effect, its length counted in elements.
    auto lane = maker.make(wide, 0);
    SetLength(*lane, d * layout.elementsPer, maker.bypass);
    effects_.push_back(std::move(lane));
    settingsEffects_.push_back(std::move(given));
  }
  std::fill(delays_.begin(), delays_.end(), d);
  laneDelays_ = {d * layout.elementsPer};
  Adopt(layout);
  return true;
}

void ChannelDelays::BuildSeparate(const Maker& maker, const HostSettings& settings,
                                  const LaneLayout& layout) {
  HostSettings lanes = settings;
  if (layout.raw && layout.elementBytes > 1) lanes.sampleType = TypeOfWidth(layout.elementBytes);
  for (int c = 0; c < channels_; ++c) {
    auto given = maker.Configured(lanes, c);
    const int64_t d = given->StoredLengthSamples();
    delays_[static_cast<size_t>(c)] = d;
    if (uint64_t(d) * uint64_t(layout.sampleBytes) > kMaxRingBytes) {
      // Refused here: the module would copy straight through.
      throw HostError("a delay of " + std::to_string(d) + " samples (channel " +
                      std::to_string(c + 1) +
                      ") is longer than the module's delay line can hold (" +
                      std::to_string(kMaxRingBytes / uint64_t(layout.sampleBytes)) +
                      " samples of this format)");
    }
    if (layout.elementsPer == 1) {
      effects_.push_back(std::move(given));
      continue;
    }
    // The same effect on single bytes, its length counted in them.
    auto lane = maker.make(lanes, static_cast<uintptr_t>(c));
    lane->Host().pinType.formatFlags = static_cast<int32_t>(LaneFlags(layout.elementBytes));
    SetLength(*lane, d * layout.elementsPer, maker.bypass);
    effects_.push_back(std::move(lane));
    settingsEffects_.push_back(std::move(given));
  }
  for (int64_t d : delays_) laneDelays_.push_back(d * layout.elementsPer);
  Adopt(layout);
}

// All delay lines are made when the effects are activated: refused before, when the machine
// cannot hold them.
void ChannelDelays::CheckMemory() const {
  const uint64_t need = RingBytes();
  const Room have = AvailableMemory();
  if (need > have.bytes) {
    throw HostError("the delay lines of " + std::to_string(channels_) + " channel(s) need " +
                    Gibibytes(need) + ", more than the " + Gibibytes(have.bytes) +
                    (have.limited ? " of memory the process's limits leave it (ulimit -v, -d)"
                                  : " of memory this machine has available"));
  }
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

int64_t ChannelDelays::BufferBudget() { return kBufferBudget; }

std::string ChannelDelays::SizeBuffers(int32_t block, int inputs, int outputs) {
  // Interleaved frames in and out (each buffer), and for separate effects the channel planes
  // beside them.
  const int64_t buffers = inputs + outputs + (shared_ ? 0 : 1);
  const int64_t frameBytes = int64_t{channels_} * width_ * buffers;
  const int64_t most = std::max<int64_t>(1, kBufferBudget / frameBytes);
  // A block counts elements of one effect: a frame is several of a shared effect's, a sample
  // of 3 bytes three of its channel's.
  const int64_t perFrame = lanePerFrame_;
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
  // Each buffer with room for a start moved past a 64-byte boundary and for what the steps on
  // 3-byte samples touch past the end.
  const int64_t bytes = chunk_ * channels_ * width_;
  const auto make = [&](bool cleared) {
    const size_t words = static_cast<size_t>((bytes + kSlack) / 8);
    Buffer buffer;
    buffer.storage = cleared ? std::make_unique<uint64_t[]>(words)
                             : std::make_unique_for_overwrite<uint64_t[]>(words);
    buffer.Skew(0);
    bufferBytes_ += bytes;
    return buffer;
  };
  bufferBytes_ = 0;
  inputs_.clear();
  for (int i = 0; i < inputs; ++i) inputs_.push_back(make(false));
  // Cleared: what a faulty module leaves unwritten must not carry old memory into the file.
  outputs_.clear();
  for (int i = 0; i < outputs; ++i) outputs_.push_back(make(true));
  // The planes, each from a 64-byte boundary with room after it.
  planeBytes_ = (chunk_ * width_ + kSlack - 1) / 64 * 64;
  planes_ = Buffer{};
  if (!shared_) {
    const size_t words = static_cast<size_t>(planeBytes_ * channels_ + 64) / 8;
    planes_.storage = std::make_unique_for_overwrite<uint64_t[]>(words);
    planes_.Skew(0);
    bufferBytes_ += bytes;
  }
  return note;
}

void ChannelDelays::SkewBuffers(int inputSkew, int outputSkew) {
  if (!raw_) return;  // samples of the sample type stay aligned for it
  for (Buffer& b : inputs_) b.Skew(inputSkew);
  for (Buffer& b : outputs_) b.Skew(outputSkew);
}

void ChannelDelays::Buffer::Skew(int bytes) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(storage.get());
  data =
      reinterpret_cast<unsigned char*>((base + 63) / 64 * 64 + static_cast<uintptr_t>(bytes & 63));
}

void ChannelDelays::ZeroFrames(int64_t frames) {
  std::memset(Input(), 0, static_cast<size_t>(frames * channels_ * width_));
}

void ChannelDelays::ProcessPlane(Effect& effect, const void* in, void* out, int64_t count) {
  const auto* from = static_cast<const char*>(in);
  auto* to = static_cast<char*>(out);
  const int64_t step = elementWidth_;
  const auto flags = static_cast<int32_t>(LaneFlags(elementWidth_));
  for (int64_t at = 0; at < count; at += block_) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(block_, count - at));
    SampleBlock input{const_cast<char*>(from + at * step), flags, 0, n};
    SampleBlock output{to + at * step, flags, 0, n};
    effect.Process(input, output);
  }
}

int ChannelDelays::ChannelOfElement(int64_t element) const {
  if (!shared_) return 0;
  const int64_t byte = (element % lanePerFrame_) * elementWidth_;
  return static_cast<int>(byte / width_);
}

// `data` holds `count` elements of `lane`'s stream, one every `stride` elements, at any
// alignment. Before a run: finds the lane's first non-zero element; after: checks that only
// zero elements come out before it does, as itself, exactly the lane's delay later.
template <class Element>
void ChannelDelays::Check(size_t lane, const void* data, int64_t count, size_t stride,
                          bool beforeRun) {
  const auto at = [&](int64_t i) {
    Element v;
    std::memcpy(
        &v,
        static_cast<const unsigned char*>(data) + static_cast<size_t>(i) * stride * sizeof(Element),
        sizeof v);
    return v;
  };
  Watch& w = watch_[lane];
  if (w.done) return;
  if (beforeRun) {
    if (w.firstIn >= 0) return;
    for (int64_t i = 0; i < count; ++i) {
      const Element v = at(i);
      if (v != 0) {
        w.firstIn = elementsIn_ + i;
        w.value = v;
        break;
      }
    }
    return;
  }
  const int64_t expectedAt = w.firstIn < 0 ? -1 : w.firstIn + laneDelays_[lane];
  const int channel = static_cast<int>(lane) + ChannelOfElement(std::max<int64_t>(w.firstIn, 0));
  const std::string what = "channel " + std::to_string(channel + 1) + " was not delayed by " +
                           std::to_string(delays_[static_cast<size_t>(channel)]) + " samples: ";
  for (int64_t i = 0; i < count; ++i) {
    const int64_t element = elementsIn_ + i;
    const Element v = at(i);
    if (element == expectedAt) {
      if (v != static_cast<Element>(w.value)) {
        throw HostError(what + "its first sound came out changed at frame " +
                        std::to_string(element / lanePerFrame_));
      }
      w.done = true;
      return;
    }
    if (v != 0) {
      const int64_t after = w.firstIn < 0 ? 0 : (element - w.firstIn) / lanePerFrame_;
      throw HostError(what + "sound came out after " + std::to_string(after) +
                      " (the module copies straight when it cannot make its delay line)");
    }
  }
}

namespace {

// One sample of `B` bytes from `from` to `to`. A 3-byte sample moves as 4 bytes: the byte
// after it is read and written too (the next sample's, written in its turn, or room after the
// buffer's end).
template <int B>
inline void MoveSample(unsigned char* to, const unsigned char* from) {
  std::memcpy(to, from, B == 3 ? 4 : B);
}

#if defined(__x86_64__) || defined(__i386__)
// Stereo frames of 3-byte samples, four at a time (24 bytes), into the two planes (12 bytes
// each) and back, by byte shuffles on processors that have them (SSSE3). Into a plane go 16
// bytes where 12 are its, the 4 after them written again by the next four frames (or room
// after the plane's end); from a plane come 16 bytes where 12 are its. Answers the frames done
// (a multiple of 4).
__attribute__((target("ssse3"))) size_t SplitStereo3Shuffled(const unsigned char* in,
                                                             unsigned char* left,
                                                             unsigned char* right, size_t n) {
  const __m128i left0 = _mm_setr_epi8(0, 1, 2, 6, 7, 8, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m128i left1 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, -1, -1, -1, -1);
  const __m128i right0 = _mm_setr_epi8(3, 4, 5, 9, 10, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i right1 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, 8, 9, 13, 14, 15, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 6 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 6 * i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 3 * i),
                     _mm_or_si128(_mm_shuffle_epi8(a, left0), _mm_shuffle_epi8(b, left1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(right + 3 * i),
                     _mm_or_si128(_mm_shuffle_epi8(a, right0), _mm_shuffle_epi8(b, right1)));
  }
  return i;
}

__attribute__((target("ssse3"))) size_t JoinStereo3Shuffled(const unsigned char* left,
                                                            const unsigned char* right,
                                                            unsigned char* out, size_t n) {
  const __m128i low0 = _mm_setr_epi8(0, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1, -1, 6, 7, 8, -1);
  const __m128i low1 = _mm_setr_epi8(-1, -1, -1, 0, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1, -1, 6);
  const __m128i high0 =
      _mm_setr_epi8(-1, -1, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i high1 = _mm_setr_epi8(7, 8, -1, -1, -1, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + 3 * i));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6 * i),
                     _mm_or_si128(_mm_shuffle_epi8(l, low0), _mm_shuffle_epi8(r, low1)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6 * i + 16),
                     _mm_or_si128(_mm_shuffle_epi8(l, high0), _mm_shuffle_epi8(r, high1)));
  }
  return i;
}

const bool kShuffles = __builtin_cpu_supports("ssse3");
#endif

// As many frames as the processor takes four at a time; the caller moves the rest sample by
// sample.
size_t SplitStereo3Fastest(const unsigned char* in, unsigned char* left, unsigned char* right,
                           size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (kShuffles) return SplitStereo3Shuffled(in, left, right, n);
#endif
  return 0;
}

size_t JoinStereo3Fastest(const unsigned char* left, const unsigned char* right, unsigned char* out,
                          size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (kShuffles) return JoinStereo3Shuffled(left, right, out, n);
#endif
  return 0;
}

// Interleaved frames of `c` samples into `c` planes `stride` bytes apart, and back.
template <int B>
void Split(const unsigned char* in, unsigned char* planes, size_t stride, size_t n, size_t c) {
  if (c == 2) {
    // The common case, with the step known: the compiler turns it into shuffles.
    const size_t whole = B == 3 ? SplitStereo3Fastest(in, planes, planes + stride, n) : 0;
    for (size_t i = whole; i < n; ++i) {
      MoveSample<B>(planes + i * B, in + 2 * i * B);
      MoveSample<B>(planes + stride + i * B, in + (2 * i + 1) * B);
    }
    return;
  }
  // In tiles that stay in the cache, a channel at a time: each plane written in a run, the
  // interleaved frames read in steps of the channel count.
  constexpr size_t kTile = 2048;
  for (size_t t = 0; t < n; t += kTile) {
    const size_t end = std::min(n, t + kTile);
    for (size_t ch = 0; ch < c; ++ch) {
      unsigned char* plane = planes + ch * stride;
      for (size_t i = t; i < end; ++i) MoveSample<B>(plane + i * B, in + (i * c + ch) * B);
    }
  }
}

template <int B>
void Join(const unsigned char* planes, size_t stride, unsigned char* out, size_t n, size_t c) {
  if (B == 3 || c == 2) {
    // Frame by frame, so that the byte a 3-byte sample writes past itself is written again
    // in its turn.
    const size_t whole = B == 3 && c == 2 ? JoinStereo3Fastest(planes, planes + stride, out, n) : 0;
    for (size_t i = whole; i < n; ++i) {
      for (size_t ch = 0; ch < c; ++ch) {
        MoveSample<B>(out + (i * c + ch) * B, planes + ch * stride + i * B);
      }
    }
    return;
  }
  constexpr size_t kTile = 2048;
  for (size_t t = 0; t < n; t += kTile) {
    const size_t end = std::min(n, t + kTile);
    for (size_t ch = 0; ch < c; ++ch) {
      const unsigned char* plane = planes + ch * stride;
      for (size_t i = t; i < end; ++i) MoveSample<B>(out + (i * c + ch) * B, plane + i * B);
    }
  }
}

}  // namespace

template <class Element>
void ChannelDelays::RunShared(const void* from, unsigned char* to, int64_t frames) {
  const int64_t count = frames * lanePerFrame_;  // elements of the one lane
  if (checking_) Check<Element>(0, from, count, 1, true);
  // `from` may be at any alignment: the module moves bytes.
  ProcessPlane(*effects_.front(), from, to, count);
  if (checking_) Check<Element>(0, to, count, 1, false);
  elementsIn_ += count;
}

template <class Element, int B>
void ChannelDelays::RunPlanes(const void* from, unsigned char* to, int64_t frames) {
  const size_t c = static_cast<size_t>(channels_);
  const int64_t count = frames * lanePerFrame_;  // elements of each lane
  if (c == 1) {
    if (checking_) Check<Element>(0, from, count, 1, true);
    ProcessPlane(*effects_.front(), from, to, count);
    if (checking_) Check<Element>(0, to, count, 1, false);
    elementsIn_ += count;
    return;
  }
  // Channels with settings of their own: each sample to its channel's plane, through its
  // effect in place, and back into the output's frames.
  const size_t stride = static_cast<size_t>(planeBytes_);
  const size_t n = static_cast<size_t>(frames);
  Split<B>(static_cast<const unsigned char*>(from), planes_.data, stride, n, c);
  for (size_t ch = 0; ch < c; ++ch) {
    unsigned char* plane = planes_.data + ch * stride;
    if (checking_) Check<Element>(ch, plane, count, 1, true);
    ProcessPlane(*effects_[ch], plane, plane, count);
    if (checking_) Check<Element>(ch, plane, count, 1, false);
  }
  Join<B>(planes_.data, stride, to, n, c);
  elementsIn_ += count;
}

void ChannelDelays::Run(int64_t frames, int input, int output) {
  const void* from = Input(input);
  auto* to = static_cast<unsigned char*>(Output(output));
  if (shared_) {
    switch (elementWidth_) {
      case 2:
        return RunShared<uint16_t>(from, to, frames);
      case 4:
        return RunShared<uint32_t>(from, to, frames);
      default:
        return RunShared<uint64_t>(from, to, frames);
    }
  }
  switch (width_) {
    case 1:
      return RunPlanes<uint8_t, 1>(from, to, frames);
    case 2:
      return RunPlanes<uint16_t, 2>(from, to, frames);
    case 3:
      return RunPlanes<uint8_t, 3>(from, to, frames);
    case 4:
      return RunPlanes<uint32_t, 4>(from, to, frames);
    default:
      return RunPlanes<uint64_t, 8>(from, to, frames);
  }
}

std::vector<uint8_t> ChannelDelays::SaveState() {
  // The effects as set up, not the lanes on single elements that do their work.
  std::vector<std::vector<uint8_t>> states;
  for (auto& e : settingsEffects_.empty() ? effects_ : settingsEffects_) {
    states.push_back(e->SaveState());
  }
  const bool same =
      std::all_of(states.begin(), states.end(), [&](const auto& s) { return s == states.front(); });
  if (same) return states.front();
  return EncodeChannelStates(states);
}

void ChannelDelays::Deactivate() {
  for (auto& e : effects_) e->Deactivate();
}

}  // namespace tavlin::host
