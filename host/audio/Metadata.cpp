// Which reader and writer each container gets, libsndfile's own share, the positions moved by
// the delay, and the comparison of what was meant for an output with what it holds.
#include "Metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "HostError.h"
#include "MetadataFormats.h"

namespace tavlin::host {

namespace {

using namespace metadata;

enum class Way { Riff, Aiff, Caf, Flac, Tagged, Library };

Way WayOf(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
      return Way::Riff;
    case SF_FORMAT_AIFF:
      return Way::Aiff;
    case SF_FORMAT_CAF:
      return Way::Caf;
    case SF_FORMAT_FLAC:
      return Way::Flac;
    case SF_FORMAT_MPEG:
      return Way::Tagged;
    case SF_FORMAT_OGG: {
      const int sub = format & SF_FORMAT_SUBMASK;
      return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS ? Way::Tagged : Way::Library;
    }
    default:
      return Way::Library;
  }
}

// libsndfile's string kinds and their Vorbis-comment names.
constexpr struct {
  int kind;
  const char* key;
} kLibraryStrings[] = {
    {SF_STR_TITLE, "TITLE"},   {SF_STR_COPYRIGHT, "COPYRIGHT"}, {SF_STR_SOFTWARE, "ENCODER"},
    {SF_STR_ARTIST, "ARTIST"}, {SF_STR_COMMENT, "COMMENT"},     {SF_STR_DATE, "DATE"},
    {SF_STR_ALBUM, "ALBUM"},   {SF_STR_LICENSE, "LICENSE"},     {SF_STR_TRACKNUMBER, "TRACKNUMBER"},
    {SF_STR_GENRE, "GENRE"}};

// What libsndfile reads of a container this layer does not read itself.
void ReadThroughLibrary(SNDFILE* file, Metadata& meta, std::vector<std::string>& notes) {
  for (const auto& s : kLibraryStrings) {
    if (const char* text = sf_get_string(file, s.kind)) {
      bool repaired = false;
      meta.tags.push_back({s.key, ValidUtf8(text, true, repaired)});
      if (repaired)
        notes.push_back(std::string("the ") + s.key + " text is not UTF-8: read as Latin-1");
    }
  }
  uint32_t count = 0;
  if (sf_command(file, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE && count > 0) {
    count = std::min<uint32_t>(count, kMaxItems);
    std::vector<uint8_t> raw(offsetof(SF_CUES, cue_points) + count * sizeof(SF_CUE_POINT));
    if (sf_command(file, SFC_GET_CUE, raw.data(), static_cast<int>(raw.size())) == SF_TRUE) {
      uint32_t got = 0;
      std::memcpy(&got, raw.data(), sizeof got);
      for (uint32_t k = 0; k < std::min(got, count); ++k) {
        SF_CUE_POINT point;
        std::memcpy(&point, raw.data() + offsetof(SF_CUES, cue_points) + k * sizeof point,
                    sizeof point);
        CuePoint cue;
        cue.id = uint32_t(point.indx);
        cue.position = point.sample_offset;
        bool repaired = false;
        cue.label = ValidUtf8(std::string_view(point.name, strnlen(point.name, sizeof point.name)),
                              true, repaired);
        meta.cues.push_back(cue);
      }
    }
  }
  SF_INSTRUMENT inst{};
  if (sf_command(file, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
    Instrument out;
    out.baseNote = inst.basenote;
    out.detune = inst.detune;
    out.gain = inst.gain;
    out.keyLow = inst.key_lo;
    out.keyHigh = inst.key_hi;
    out.velocityLow = inst.velocity_lo;
    out.velocityHigh = inst.velocity_hi;
    for (int k = 0; k < std::min(inst.loop_count, 16); ++k) {
      Loop loop;
      loop.mode = inst.loops[k].mode == SF_LOOP_ALTERNATING ? Loop::Mode::Alternating
                  : inst.loops[k].mode == SF_LOOP_BACKWARD  ? Loop::Mode::Backward
                                                            : Loop::Mode::Forward;
      loop.start = inst.loops[k].start;
      loop.end = inst.loops[k].end;
      loop.count = inst.loops[k].count;
      out.loops.push_back(loop);
    }
    meta.instrument = out;
  }
}

// --- channel layout -------------------------------------------------------------------------

// The Vorbis comment in which FLAC files carry a WAVEX channel mask.
constexpr const char* kMaskTag = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";

// libsndfile's speaker of each WAVEX mask bit, in bit order. Its WAVEX reader and writer take
// LEFT, RIGHT and CENTER for the front three; its CAF and AIFF layouts are Apple's, whose
// surround pair (REAR_LEFT, REAR_RIGHT) stands where the side pair of WAVEX does.
constexpr int kWavexSpeakers[] = {SF_CHANNEL_MAP_LEFT,
                                  SF_CHANNEL_MAP_RIGHT,
                                  SF_CHANNEL_MAP_CENTER,
                                  SF_CHANNEL_MAP_LFE,
                                  SF_CHANNEL_MAP_REAR_LEFT,
                                  SF_CHANNEL_MAP_REAR_RIGHT,
                                  SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
                                  SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
                                  SF_CHANNEL_MAP_REAR_CENTER,
                                  SF_CHANNEL_MAP_SIDE_LEFT,
                                  SF_CHANNEL_MAP_SIDE_RIGHT,
                                  SF_CHANNEL_MAP_TOP_CENTER,
                                  SF_CHANNEL_MAP_TOP_FRONT_LEFT,
                                  SF_CHANNEL_MAP_TOP_FRONT_CENTER,
                                  SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
                                  SF_CHANNEL_MAP_TOP_REAR_LEFT,
                                  SF_CHANNEL_MAP_TOP_REAR_CENTER,
                                  SF_CHANNEL_MAP_TOP_REAR_RIGHT};
constexpr int kBits = int(std::size(kWavexSpeakers));

int SpeakerOfBit(int bit, bool apple) {
  if (apple && bit == 9) return SF_CHANNEL_MAP_REAR_LEFT;
  if (apple && bit == 10) return SF_CHANNEL_MAP_REAR_RIGHT;
  if (apple && (bit == 4 || bit == 5)) return SF_CHANNEL_MAP_INVALID;  // no Apple speaker
  return kWavexSpeakers[bit];
}

// Nothing said beyond what the channel count says: mono's centre, stereo's pair.
uint32_t Meaningful(uint32_t mask) { return mask == 0x4 || mask == 0x3 ? 0 : mask; }

// The mask of libsndfile's `map`; 0 when a speaker has no bit or the channels are not in the
// order of their bits, as a mask requires.
uint32_t MaskOfMap(const std::vector<int>& map, bool apple) {
  uint32_t mask = 0;
  int last = -1;
  for (int speaker : map) {
    if (speaker == SF_CHANNEL_MAP_MONO) speaker = SF_CHANNEL_MAP_CENTER;
    if (speaker == SF_CHANNEL_MAP_FRONT_LEFT) speaker = SF_CHANNEL_MAP_LEFT;
    if (speaker == SF_CHANNEL_MAP_FRONT_RIGHT) speaker = SF_CHANNEL_MAP_RIGHT;
    if (speaker == SF_CHANNEL_MAP_FRONT_CENTER) speaker = SF_CHANNEL_MAP_CENTER;
    int bit = -1;
    for (int b = 0; b < kBits && bit < 0; ++b) {
      if (SpeakerOfBit(b, apple) == speaker) bit = b;
    }
    if (bit <= last) return 0;
    mask |= uint32_t{1} << bit;
    last = bit;
  }
  return mask;
}

// The map of `mask` for `channels`; empty when the mask does not name that many speakers.
std::vector<int> MapOfMask(uint32_t mask, int channels, bool apple) {
  if ((mask >> kBits) != 0) return {};
  std::vector<int> map;
  for (int b = 0; b < kBits; ++b) {  // mutate: skip (no bits above kBits here)
    if ((mask >> b & 1) == 0) continue;
    const int speaker = SpeakerOfBit(b, apple);
    if (speaker == SF_CHANNEL_MAP_INVALID) return {};
    map.push_back(speaker);
  }
  if (int(map.size()) != channels) return {};
  return map;
}

bool AppleLayout(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_CAF || major == SF_FORMAT_AIFF;
}

// The layout libsndfile reads of `file` (WAVEX, RF64, CAF, AIFF).
uint32_t LibraryMask(SNDFILE* file) {
  SF_INFO info{};
  if (sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info) != 0 || info.channels < 1 ||
      info.channels > kBits) {
    return 0;
  }
  std::vector<int> map(size_t(info.channels), 0);
  if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) !=
      SF_TRUE) {
    return 0;
  }
  return Meaningful(MaskOfMap(map, AppleLayout(info.format)));
}

// The mask a FLAC file's comment says; 0 when there is none or it is no number.
uint32_t TagMask(const std::vector<Tag>& tags) {
  for (const Tag& tag : tags) {
    if (tag.key != kMaskTag) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(tag.value.c_str(), &end, 0);
    if (end == tag.value.c_str() || *end != '\0' || mask > 0xffffffffUL) return 0;
    return Meaningful(uint32_t(mask));
  }
  return 0;
}

std::string MaskText(uint32_t mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", mask);
  return text;
}

// `meta` as an output of `format` carries it: a FLAC output says its layout in the comment
// `flac` writes; any other output says it in its own way, or not at all, never in that comment.
Metadata ForOutput(const Metadata& meta, Way way) {
  Metadata out = meta;
  // Made for the samples of one FLAC file: other containers find their places their own way.
  if (way != Way::Flac) out.seekTable = false;
  // A time stamp has a place in AIFF's comments only.
  if (way != Way::Aiff) {
    for (size_t k = 0; k < out.commentStamps.size(); ++k)
      out.unread.push_back("AIFF comment time stamp{s}");
    out.commentStamps.clear();
  }
  if (meta.channelMask == 0) return out;
  const auto isMask = [](const Tag& t) { return t.key == kMaskTag; };
  if (way != Way::Flac) {
    out.tags.erase(std::remove_if(out.tags.begin(), out.tags.end(), isMask), out.tags.end());
  } else if (std::none_of(out.tags.begin(), out.tags.end(), isMask)) {
    out.tags.push_back({kMaskTag, MaskText(meta.channelMask)});
  }
  return out;
}

// "3 cue points" from "cue point{s}" and 3; the name alone for one.
std::string Counted(const std::string& kind, size_t count) {
  const size_t at = kind.find("{s}");
  std::string text = kind.substr(0, at);
  if (at != std::string::npos) {
    if (count != 1) text.push_back('s');
    text.append(kind, at + 3);
  }
  if (count == 1) return text;
  std::string counted = std::to_string(count);
  counted.push_back(' ');
  counted.append(text);
  return counted;
}

std::string ChunkName(const Chunk& c) {
  if (c.id.size() != 4) return "W64 chunk{s}";
  if (c.id == "LIST" && c.bytes.size() >= 4) return "LIST " + c.bytes.substr(0, 4) + " chunk{s}";
  return c.id + " chunk{s}";
}

// Each of `wanted` that `got` does not hold (each of `got` matching once), by `name`; items
// match when `key` gives the same. In n log n: a file may hold a great many of them.
template <class T, class Key, class Name>
void Unmatched(const std::vector<T>& wanted, const std::vector<T>& got, Key key, Name name,
               std::vector<std::string>& lost) {
  std::map<decltype(key(got.front())), size_t> have;
  for (const T& g : got) ++have[key(g)];
  for (const T& w : wanted) {
    const auto it = have.find(key(w));
    if (it == have.end() || it->second == 0) {
      lost.push_back(name(w));
    } else {
      --it->second;
    }
  }
}

std::vector<std::string> Missing(const Metadata& wanted, const Metadata& got) {
  std::vector<std::string> lost;
  Unmatched(
      wanted.tags, got.tags, [](const Tag& t) { return std::tie(t.key, t.value); },
      [](const Tag& t) { return t.key + " tag{s}"; }, lost);
  Unmatched(
      wanted.pictures, got.pictures, [](const Picture& p) { return std::tie(p.type, p.data); },
      [](const Picture& p) { return std::string(p.type == 3 ? "cover picture{s}" : "picture{s}"); },
      lost);
  // Cue points by position first, then their texts.
  Unmatched(
      wanted.cues, got.cues, [](const CuePoint& c) { return c.position; },
      [](const CuePoint&) { return std::string("cue point{s}"); }, lost);
  const auto text = [](auto field) {
    return [field](const CuePoint& c) { return std::tie(c.position, c.*field); };
  };
  for (const auto& [field, kind] :
       {std::pair{&CuePoint::label, "cue label{s}"}, std::pair{&CuePoint::note, "cue note{s}"},
        std::pair{&CuePoint::region, "cue region{s}"}}) {
    std::vector<std::string> texts;
    const char* const name = kind;  // a structured binding, which clang 14 cannot capture
    Unmatched(
        wanted.cues, got.cues, text(field), [name](const CuePoint&) { return std::string(name); },
        texts);
    // A point not there at all is named once, as a point.
    const size_t points = size_t(std::count(lost.begin(), lost.end(), "cue point{s}"));
    for (size_t k = points; k < texts.size(); ++k) lost.push_back(kind);
  }
  if (wanted.instrument) {
    const std::vector<Loop> none;
    const auto& gotLoops = got.instrument ? got.instrument->loops : none;
    if (!got.instrument) lost.push_back("instrument (note and ranges)");
    Unmatched(
        wanted.instrument->loops, gotLoops,
        [](const Loop& l) { return std::tie(l.start, l.end, l.mode); },
        [](const Loop&) { return std::string("loop{s}"); }, lost);
  }
  auto sameChunk = [](const Chunk& c) { return std::tie(c.id, c.bytes); };
  Unmatched(wanted.riffChunks, got.riffChunks, sameChunk, ChunkName, lost);
  Unmatched(wanted.aiffChunks, got.aiffChunks, sameChunk, ChunkName, lost);
  Unmatched(wanted.cafChunks, got.cafChunks, sameChunk, ChunkName, lost);
  if (!wanted.cueSheet.empty() && wanted.cueSheet != got.cueSheet) lost.push_back("cue sheet");
  if (wanted.channelMask != 0 && wanted.channelMask != got.channelMask)
    lost.push_back("channel layout (mask " + MaskText(wanted.channelMask) + ")");
  Unmatched(
      wanted.commentStamps, got.commentStamps, [](const auto& s) { return s; },
      [](const auto&) { return std::string("AIFF comment time stamp{s}"); }, lost);
  if (wanted.seekTable && !got.seekTable) lost.push_back("seek table (no room for it)");
  return lost;
}

}  // namespace

Metadata ReadMetadata(int fd, int format, SNDFILE* file, std::vector<std::string>& notes) {
  Metadata meta;
  switch (WayOf(format)) {
    case Way::Riff:
      ReadRiff(fd, meta, notes);
      break;
    case Way::Aiff:
      ReadAiff(fd, meta, notes);
      break;
    case Way::Caf:
      ReadCaf(fd, meta, notes);
      break;
    case Way::Flac:
      ReadFlac(fd, meta, notes);
      break;
    case Way::Tagged:
      ReadTagged(fd, format, meta);
      break;
    case Way::Library:
      if (file != nullptr) ReadThroughLibrary(file, meta, notes);
      break;
  }
  const Way way = WayOf(format);
  if (way == Way::Flac) {
    meta.channelMask = TagMask(meta.tags);
  } else if (file != nullptr && (way == Way::Riff || way == Way::Caf || way == Way::Aiff)) {
    meta.channelMask = LibraryMask(file);
  }
  return meta;
}

Metadata MoveMetadata(const Metadata& meta, int64_t shift, int64_t frames,
                      std::vector<std::string>& lost) {
  Metadata moved = meta;
  moved.cues.clear();
  for (CuePoint cue : meta.cues) {
    cue.position += shift;
    if (cue.position > frames) {
      lost.push_back("cue point{s} past the end");
    } else {
      moved.cues.push_back(cue);
    }
  }
  if (moved.instrument) {
    moved.instrument->loops.clear();
    for (Loop loop : meta.instrument->loops) {
      loop.start += shift;
      loop.end += shift;
      if (loop.end > frames) {
        lost.push_back("loop{s} past the end");
      } else {
        moved.instrument->loops.push_back(loop);
      }
    }
  }
  if (!meta.cueSheet.empty()) {
    moved.cueSheet = MoveCueSheet(meta.cueSheet, shift, frames, lost);
    if (moved.cueSheet.empty()) lost.push_back("cue sheet (not readable)");
  }
  return moved;
}

void SetLibraryMetadata(SNDFILE* file, int format, const Metadata& meta) {
  const Way way = WayOf(format);
  if (meta.channelMask != 0 && (way == Way::Riff || way == Way::Caf || way == Way::Aiff)) {
    SF_INFO info{};
    sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    // Where the container has no place for it, reading the output back names it.
    std::vector<int> map = MapOfMask(meta.channelMask, info.channels, AppleLayout(format));
    if (!map.empty())
      sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int)));
  }
  if (way != Way::Library) return;
  for (const auto& s : kLibraryStrings) {
    for (const Tag& tag : meta.tags) {
      if (tag.key != s.key) continue;
      sf_set_string(file, s.kind, tag.value.c_str());
      break;
    }
  }
}

std::vector<std::string> FinishMetadata(int fd, int format, int rate, const Metadata& given,
                                        const std::string& name) {
  const Way way = WayOf(format);
  const Metadata meta = ForOutput(given, way);
  if (way == Way::Riff) WriteRiff(fd, meta, rate, name);
  if (way == Way::Aiff) WriteAiff(fd, meta, name);
  if (way == Way::Caf) WriteCaf(fd, meta, name);
  if (way == Way::Flac || way == Way::Tagged) WriteTagged(fd, format, meta, name);
  // What the output holds now, read as an input would be.
  std::vector<std::string> notes;
  SNDFILE* file = nullptr;
  if (way == Way::Library ||
      (meta.channelMask != 0 && (way == Way::Riff || way == Way::Caf || way == Way::Aiff))) {
    SF_INFO info{};
    const int copy = dup(fd);
    if (copy >= 0 && lseek(copy, 0, SEEK_SET) == 0)
      file = sf_open_fd(copy, SFM_READ, &info, SF_TRUE);
    if (file == nullptr && copy >= 0) close(copy);
  }
  const Metadata got = ReadMetadata(fd, format, file, notes);
  if (file != nullptr) sf_close(file);
  std::vector<std::string> lost = meta.unread;
  for (std::string& item : Missing(meta, got)) lost.push_back(std::move(item));
  return lost;
}

namespace {

// `text` with its control characters (C0, DEL) as \xNN: chunk ids and tag names come from the
// file, and are shown on a terminal.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string JoinLost(const std::vector<std::string>& lost) {
  std::vector<std::pair<std::string, size_t>> kinds;
  std::map<std::string, size_t> index;
  for (const std::string& item : lost) {
    const auto [it, added] = index.try_emplace(item, kinds.size());
    if (added) kinds.emplace_back(item, 0);
    ++kinds[it->second].second;
  }
  // A line to read: the first kinds, then how many more.
  constexpr size_t kShown = 24;
  std::string text;
  for (size_t k = 0; k < std::min(kinds.size(), kShown); ++k) {
    if (!text.empty()) text += ", ";
    text += Escaped(Counted(kinds[k].first, kinds[k].second));
  }
  if (kinds.size() > kShown)
    text += " and " + std::to_string(kinds.size() - kShown) + " more kinds";
  return text;
}

}  // namespace tavlin::host
