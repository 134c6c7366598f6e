// Which reader and writer each container gets, libsndfile's own share, the positions moved by
// the delay, and the comparison of what was meant for an output with what it holds.
#include "Metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  if (WayOf(format) != Way::Library) return;
  for (const auto& s : kLibraryStrings) {
    for (const Tag& tag : meta.tags) {
      if (tag.key != s.key) continue;
      sf_set_string(file, s.kind, tag.value.c_str());
      break;
    }
  }
}

std::vector<std::string> FinishMetadata(int fd, int format, int rate, const Metadata& meta,
                                        const std::string& name) {
  const Way way = WayOf(format);
  if (way == Way::Riff) WriteRiff(fd, meta, rate, name);
  if (way == Way::Aiff) WriteAiff(fd, meta, name);
  if (way == Way::Caf) WriteCaf(fd, meta, name);
  if (way == Way::Flac || way == Way::Tagged) WriteTagged(fd, format, meta, name);
  // What the output holds now, read as an input would be.
  std::vector<std::string> notes;
  SNDFILE* file = nullptr;
  if (way == Way::Library) {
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
