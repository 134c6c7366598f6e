// The chunks of WAV, RF64, W64 and AIFF that libsndfile does not carry: read from an input,
// and appended to an output after its samples (where every reader of these containers looks
// for them), the container's size then set to the file's.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "AudioFormat.h"
#include "ChunkWalk.h"
#include "HostError.h"
#include "MetadataFormats.h"
#include "Text.h"

namespace tavlin::host::metadata {

namespace {

// --- walking the chunks ---------------------------------------------------------------------

struct Item {
  std::string id;  // four characters, or a W64 name of another pattern as its 16 bytes
  int64_t at = 0;  // the body
  int64_t size = 0;
  bool toEnd = false;  // samples that run to the end of the file, whatever their size said
};

struct Walk {
  const ChunkRules* rules = nullptr;  // nullptr: not a container of chunks
  std::vector<Item> items;
  int64_t end = 0;               // after the last chunk (with its padding)
  std::vector<std::string> cut;  // names of chunks that run past the end of the file
  bool Is(ChunkMetadata kind) const { return rules != nullptr && rules->metadata == kind; }
};

Walk WalkChunks(int fd) {
  Walk walk;
  const int64_t fileSize = FileSize(fd);
  const std::string head = ReadBytes(fd, 0, 40);
  if (head.size() < 12) return walk;
  walk.rules = ChunkRulesOf(head);
  if (walk.rules == nullptr) return walk;
  const ChunkRules& r = *walk.rules;
  const ReadAt read = [fd](int64_t at, int64_t n) { return ReadBytes(fd, at, n); };
  ChunkWalk chunks(read, fileSize, r);
  int64_t rf64Data = -1;
  walk.end = -1;
  for (int n = 0; n < kMaxItems; ++n) {
    WalkedChunk* c = chunks.Next();
    if (c == nullptr) break;
    Item item;
    item.id = c->id;
    item.at = c->body;
    int64_t size = c->size;
    const bool samples = item.id == r.samplesId;
    if (r.metadata == ChunkMetadata::Caf) {
      // A size of -1: the data chunk runs to the end of the file.
      item.toEnd = c->said == UINT64_MAX;
      // Data of no more than its edit count: the size of a stream's header (sox writes 4),
      // the samples follow to the end.
      if (samples && c->said <= uint64_t(r.samplesSkip)) {
        size = fileSize - c->body;
        item.toEnd = true;
      }
    } else if (r.sizeBytes == 4) {
      // RF64: ds64's size, or the smaller of the two where the chunk's own is neither RF64's
      // "see ds64", nor ds64's low 32 bits, nor with ds64's 0 (a pipe's): as the header check
      // reads them.
      if (r.sizesInDs64 && samples && rf64Data >= 0) {
        const bool both = c->said != 0xFFFFFFFFu && !r.IsUnknownSize(c->said) && rf64Data != 0 &&
                          (uint64_t(rf64Data) & 0xFFFFFFFFu) != c->said;
        size = both ? std::min(size, rf64Data) : rf64Data;
      }
      // Samples of no size (or SSND's offset and block size alone) with bytes after them: a
      // stream's header, as common tools write to a pipe; the samples run to the end.
      if (samples && (size == 0 || size == r.samplesSkip) && c->body + size < fileSize) {
        size = fileSize - c->body;
        item.toEnd = true;
      }
    }
    if (samples && !item.toEnd && size > r.samplesSkip && c->body + size < fileSize) {
      size = SamplesEnd(read, fileSize, r, c->body + size) - c->body;
    }
    // A chunk that runs past the file (a stream's "unknown" size) ends the walk with it; one
    // other than the samples is then cut short, and named.
    const bool cut = item.at + size > fileSize;
    item.size = cut ? fileSize - item.at : size;
    if (cut && !samples) {
      walk.cut.push_back(item.id.size() == 4 ? item.id + " chunk{s} (cut short)"
                                             : "W64 chunk{s} (cut short)");
      walk.end = c->at;
      break;
    }
    if (r.sizesInDs64 && item.id == "ds64" && item.size >= 16) {
      rf64Data = int64_t(std::min<uint64_t>(r.Number(ReadBytes(fd, item.at + 8, 8).data(), 8),
                                            uint64_t(fileSize)));
    }
    c->size = item.size;
    walk.items.push_back(item);
    if (cut) break;
  }
  if (walk.end < 0) walk.end = std::min(chunks.End(), fileSize);
  return walk;
}

bool Has(const Walk& walk, const std::string& id) {
  return std::any_of(walk.items.begin(), walk.items.end(),
                     [&](const Item& i) { return i.id == id; });
}

std::string Text(std::string_view bytes, std::vector<std::string>& notes, const std::string& what) {
  bool repaired = false;
  std::string text = ValidUtf8(bytes, true, repaired);
  if (repaired) notes.push_back(what + " is not UTF-8: read as Latin-1");
  return text;
}

// Body of `item`, or empty (and named in meta.unread) when it is too large to carry.
bool Body(int fd, const Item& item, Metadata& meta, std::string& body) {
  if (item.size > kMaxItemBytes) {
    meta.unread.push_back(item.id.size() == 4 ? item.id + " chunk{s} (over 16 MiB)"
                                              : "W64 chunk{s} (over 16 MiB)");
    return false;
  }
  body = ReadBytes(fd, item.at, item.size);
  return true;
}

// The cue point of `id` (`index`: where each id is in meta.cues), made when it is new.
CuePoint& CueOf(Metadata& meta, std::map<uint32_t, size_t>& index, uint32_t id) {
  const auto [it, added] = index.try_emplace(id, meta.cues.size());
  if (added) {
    meta.cues.push_back({});
    meta.cues.back().id = id;
    meta.cues.back().position = -1;  // until a cue chunk gives it
  }
  return meta.cues[it->second];
}

// The sub-chunks of a LIST body after its 4-byte type: id, body.
// An item that runs past the list's end ends it, and is named in `unread`.
std::vector<std::pair<std::string, std::string_view>> SubChunks(std::string_view body,
                                                                const ChunkRules& r,
                                                                std::vector<std::string>& unread) {
  std::vector<std::pair<std::string, std::string_view>> out;
  for (size_t at = 4; at + 8 <= body.size() && out.size() < size_t(kMaxItems);) {
    const uint32_t size = r.U32(body.data() + at + 4);
    if (size > body.size() - at - 8) {
      unread.push_back("LIST " + std::string(body.substr(0, 4)) + " item{s} (cut short)");
      break;
    }
    out.emplace_back(std::string(body.substr(at, 4)), body.substr(at + 8, size));
    at += 8 + size + size % 2;
  }
  return out;
}

// Structure and what libsndfile writes from the samples: never copied.
bool Structural(const std::string& id) {
  static const std::set<std::string> ids = {"fmt ", "data", "fact", "PEAK", "ds64", "JUNK", "junk",
                                            "pad ", "PAD ", "FLLR", "COMM", "SSND", "FVER", "levl",
                                            "desc", "free", "pakt", "kuki", "chan", "peak"};
  return ids.count(id) != 0;
}

// --- chunks written -------------------------------------------------------------------------

void PutChunk(std::string& out, const ChunkRules& r, const std::string& id, std::string_view body) {
  out += id;  // four characters: Wave64, whose ids are GUIDs, gets no chunks (WriteRiff)
  r.PutNumber(out, body.size() + (r.sizeCountsHeader ? uint64_t(r.HeaderBytes()) : 0), r.sizeBytes);
  out += body;
  out.append(size_t(r.Padding(int64_t(r.HeaderBytes() + body.size()))), '\0');
}

// A RIFF sub-chunk: id, size, the text with its NUL, padded to even.
void PutText(std::string& out, const ChunkRules& r, const std::string& id, std::string_view text) {
  std::string body(text);
  body.push_back('\0');
  out += id;
  r.Put32(out, uint32_t(body.size()));
  out += body;
  if (body.size() % 2 != 0) out.push_back('\0');
}

uint32_t Clamp32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

// Appends `chunks` (already laid out) at the end of the walked file and sets the container's
// size.
void Append(int fd, const Walk& walk, const std::string& chunks, const std::string& name) {
  if (chunks.empty()) return;
  const ChunkRules& r = *walk.rules;
  const int64_t at = walk.end;
  // Samples that ran to the end of the file get their size, now that chunks follow them (RF64's
  // lives in ds64, which the library wrote).
  for (const Item& item : walk.items) {
    if (!item.toEnd || r.sizesInDs64 || r.sizeCountsHeader) continue;
    std::string size;
    r.PutNumber(size, r.sizeBytes == 4 ? Clamp32(item.size) : uint64_t(item.size), r.sizeBytes);
    WriteBytes(fd, item.at - r.sizeBytes, size, name);
  }
  std::string bytes(size_t(r.Padding(at)), '\0');
  bytes += chunks;
  const int64_t total = at + int64_t(bytes.size());
  if (r.appendWithin4GiB && total - 8 > int64_t{UINT32_MAX}) {
    throw HostError("cannot write " + name + ": its metadata would take it past 4 GiB");
  }
  WriteBytes(fd, at, bytes, name);
  std::string size;
  if (r.fileSizeAt >= 0) {
    r.PutNumber(size, uint64_t(total - r.fileSizeLess), r.fileSizeBytes);
    WriteBytes(fd, r.fileSizeAt, size, name);
  } else if (r.sizesInDs64 && !walk.items.empty() && walk.items.front().id == "ds64") {
    // The RIFF size lives in ds64, the first chunk.
    r.PutNumber(size, uint64_t(total - 8), 8);
    WriteBytes(fd, walk.items.front().at, size, name);
  }
}

}  // namespace

// --- RIFF family ----------------------------------------------------------------------------

void ReadRiff(int fd, Metadata& meta, std::vector<std::string>& notes) {
  const Walk walk = WalkChunks(fd);
  meta.unread.insert(meta.unread.end(), walk.cut.begin(), walk.cut.end());
  if (!walk.Is(ChunkMetadata::Riff)) return;
  const ChunkRules& r = *walk.rules;
  std::map<uint32_t, size_t> cueIndex;
  for (const Item& item : walk.items) {
    if (Structural(item.id)) continue;
    std::string body;
    if (!Body(fd, item, meta, body)) continue;
    if (item.id == "LIST" && body.compare(0, 4, "INFO") == 0) {
      for (const auto& [id, text] : SubChunks(body, r, meta.unread)) {
        const std::string key = KeyOfInfo(id);
        if (key.empty()) {
          meta.unread.push_back("INFO " + id + " text{s}");
          continue;
        }
        meta.tags.push_back({key, Text(text, notes, "the " + id + " text")});
      }
    } else if (item.id == "LIST" && body.compare(0, 4, "adtl") == 0) {
      for (const auto& [id, part] : SubChunks(body, r, meta.unread)) {
        if (part.size() < 4) continue;
        CuePoint& cue = CueOf(meta, cueIndex, r.U32(part.data()));
        if (id == "labl") cue.label = Text(part.substr(4), notes, "a cue label");
        if (id == "note") cue.note = Text(part.substr(4), notes, "a cue note");
        if (id == "ltxt") cue.region = std::string(part.substr(4));
      }
    } else if (item.id == "cue ") {
      const size_t count =
          body.size() >= 4 ? std::min<size_t>(r.U32(body.data()), (body.size() - 4) / 24) : 0;
      for (size_t k = 0; k < count; ++k) {
        const char* p = body.data() + 4 + 24 * k;
        CuePoint& cue = CueOf(meta, cueIndex, r.U32(p));
        if (cue.position >= 0) {
          meta.unread.push_back("cue point{s} with the id of another");
          continue;
        }
        cue.position = r.U32(p + 20);
      }
    } else if (item.id == "smpl" && body.size() >= 36) {
      Instrument inst;
      inst.samplerHeader = body.substr(0, 36);
      inst.baseNote = int(std::min<uint32_t>(r.U32(body.data() + 12), 127));
      inst.detune = int(std::lround(r.U32(body.data() + 16) / 4294967296.0 * 100.0));
      const size_t count = std::min<size_t>(r.U32(body.data() + 28), (body.size() - 36) / 24);
      for (size_t k = 0; k < count; ++k) {
        const char* p = body.data() + 36 + 24 * k;
        Loop loop;
        const uint32_t type = r.U32(p + 4);
        loop.mode = type == 1   ? Loop::Mode::Alternating
                    : type == 2 ? Loop::Mode::Backward
                                : Loop::Mode::Forward;
        loop.start = r.U32(p + 8);
        loop.end = int64_t{r.U32(p + 12)} + 1;  // smpl names the last frame played
        loop.count = r.U32(p + 20);
        inst.loops.push_back(loop);
      }
      meta.instrument = inst;
    } else {
      meta.riffChunks.push_back({item.id, std::move(body)});
    }
  }
  // Cues in labels only, with no point, mark nothing.
  std::erase_if(meta.cues, [&](const CuePoint& c) {
    if (c.position >= 0) return false;
    if (!c.label.empty() || !c.note.empty() || !c.region.empty()) {
      meta.unread.push_back("cue label{s} of no cue point");
    }
    return true;
  });
}

void WriteRiff(int fd, const Metadata& meta, int rate, const std::string& name) {
  const Walk walk = WalkChunks(fd);
  if (!walk.Is(ChunkMetadata::Riff)) return;
  const ChunkRules& r = *walk.rules;
  // Readers of Wave64 (libsndfile and ffmpeg among them) take every byte after the data
  // chunk's header as samples, whatever its size says: chunks after the samples would be
  // heard. Nothing is added; reading back names what is not kept.
  if (r.samplesRunToTheEnd) return;
  std::string out;
  std::string info = "INFO";
  for (const Tag& tag : meta.tags) {
    const std::string id = InfoOfKey(tag.key);
    if (!id.empty()) PutText(info, r, id, tag.value);
  }
  if (info.size() > 4 && !Has(walk, "LIST")) PutChunk(out, r, "LIST", info);

  // libsndfile reads the samples of a RIFX file that has a cue chunk in the wrong byte order:
  // RIFX gets none, and reading back names them.
  std::vector<const CuePoint*> cues;
  for (const CuePoint& c : meta.cues) {
    if (c.position <= int64_t{UINT32_MAX} && !r.bigEndian) cues.push_back(&c);
  }
  if (!cues.empty() && !Has(walk, "cue ")) {
    std::string body;
    r.Put32(body, uint32_t(cues.size()));
    std::string adtl = "adtl";
    for (const CuePoint* c : cues) {
      r.Put32(body, c->id);
      r.Put32(body, uint32_t(c->position));
      body += "data";
      r.Put32(body, 0);
      r.Put32(body, 0);
      r.Put32(body, uint32_t(c->position));
      std::string idBytes;
      r.Put32(idBytes, c->id);
      if (!c->label.empty()) PutText(adtl, r, "labl", idBytes + c->label);
      if (!c->note.empty()) PutText(adtl, r, "note", idBytes + c->note);
      if (!c->region.empty()) {
        const std::string part = idBytes + c->region;
        adtl += "ltxt";
        r.Put32(adtl, uint32_t(part.size()));
        adtl += part;
        if (part.size() % 2 != 0) adtl.push_back('\0');
      }
    }
    PutChunk(out, r, "cue ", body);
    if (adtl.size() > 4) PutChunk(out, r, "LIST", adtl);
  }

  if (meta.instrument && !Has(walk, "smpl")) {
    const Instrument& inst = *meta.instrument;
    std::string body = inst.samplerHeader;
    if (body.size() != 36) {
      body.clear();
      r.Put32(body, 0);  // manufacturer
      r.Put32(body, 0);  // product
      r.Put32(body, rate > 0 ? uint32_t(1e9 / rate) : 0);
      r.Put32(body, uint32_t(std::clamp(inst.baseNote, 0, 127)));
      r.Put32(body, uint32_t(std::lround(std::clamp(inst.detune, 0, 99) / 100.0 * 4294967295.0)));
      r.Put32(body, 0);  // SMPTE format
      r.Put32(body, 0);  // SMPTE offset
      r.Put32(body, 0);
      r.Put32(body, 0);
    }
    body.replace(28, 8, std::string(8, '\0'));
    std::string count;
    r.Put32(count, uint32_t(inst.loops.size()));
    body.replace(28, 4, count);
    for (size_t k = 0; k < inst.loops.size(); ++k) {
      const Loop& loop = inst.loops[k];
      r.Put32(body, uint32_t(k));
      r.Put32(body, uint32_t(loop.mode));
      r.Put32(body, Clamp32(loop.start));
      r.Put32(body, Clamp32(loop.end - 1));
      r.Put32(body, 0);
      r.Put32(body, loop.count);
    }
    PutChunk(out, r, "smpl", body);
  }

  for (const Chunk& chunk : meta.riffChunks) {
    if (chunk.id.size() == 16 && r.idBytes != 16) continue;
    if (Has(walk, chunk.id) && chunk.id != "LIST") continue;
    PutChunk(out, r, chunk.id, chunk.bytes);
  }
  Append(fd, walk, out, name);
}

// --- AIFF -----------------------------------------------------------------------------------

namespace {

// AIFF's text chunks and the names they carry: one each, ANNO as often as there are comments.
constexpr struct {
  const char* id;
  const char* key;
} kAiffTexts[] = {
    {"NAME", "TITLE"}, {"AUTH", "ARTIST"}, {"(c) ", "COPYRIGHT"}, {"ANNO", "COMMENT"}};

Loop::Mode AiffMode(uint32_t playMode) {
  return playMode == 2 ? Loop::Mode::Alternating : Loop::Mode::Forward;
}

}  // namespace

void ReadAiff(int fd, Metadata& meta, std::vector<std::string>& notes) {
  const Walk walk = WalkChunks(fd);
  meta.unread.insert(meta.unread.end(), walk.cut.begin(), walk.cut.end());
  if (!walk.Is(ChunkMetadata::Aiff)) return;
  struct Marker {
    uint32_t id;
    int64_t position;
    std::string name;
  };
  std::vector<Marker> markers;
  std::string inst;
  for (const Item& item : walk.items) {
    if (Structural(item.id)) continue;
    std::string body;
    if (!Body(fd, item, meta, body)) continue;
    bool text = false;
    for (const auto& t : kAiffTexts) {
      if (item.id == t.id) {
        meta.tags.push_back({t.key, Text(body, notes, "the " + item.id + " text")});
        text = true;
      }
    }
    if (text) continue;
    if (item.id == "MARK" && body.size() >= 2) {
      const size_t count = Be16(body.data());
      for (size_t at = 2, k = 0; k < count && at + 7 <= body.size(); ++k) {
        const size_t length = static_cast<unsigned char>(body[at + 6]);
        const std::string_view name = std::string_view(body).substr(at + 7, length);
        markers.push_back({Be16(body.data() + at), Be32(body.data() + at + 2),
                           Text(name, notes, "a marker name")});
        at += 7 + length + (length % 2 == 0 ? 1 : 0);
      }
    } else if (item.id == "INST" && body.size() >= 20) {
      inst = body;
    } else if (item.id == "COMT" && body.size() >= 2) {
      // Comments with a time and a marker each: their texts are comments like ANNO's.
      const size_t count = Be16(body.data());
      for (size_t at = 2, k = 0; k < count && at + 8 <= body.size(); ++k) {
        const size_t length = std::min<size_t>(Be16(body.data() + at + 6), body.size() - at - 8);
        meta.tags.push_back(
            {"COMMENT", Text(std::string_view(body).substr(at + 8, length), notes, "a comment")});
        if (const uint32_t stamp = Be32(body.data() + at); stamp != 0)
          meta.commentStamps.emplace_back(meta.tags.back().value, stamp);
        at += 8 + length + length % 2;
      }
    } else {
      meta.aiffChunks.push_back({item.id, std::move(body)});
    }
  }
  std::set<uint32_t> loopMarkers;
  if (!inst.empty()) {
    Instrument instrument;
    instrument.baseNote = static_cast<signed char>(inst[0]);
    instrument.detune = static_cast<signed char>(inst[1]);
    instrument.keyLow = static_cast<unsigned char>(inst[2]);
    instrument.keyHigh = static_cast<unsigned char>(inst[3]);
    instrument.velocityLow = static_cast<unsigned char>(inst[4]);
    instrument.velocityHigh = static_cast<unsigned char>(inst[5]);
    instrument.gain = static_cast<int16_t>(Be16(inst.data() + 6));
    for (size_t at : {size_t{8}, size_t{14}}) {
      const uint32_t mode = Be16(inst.data() + at);
      const uint32_t begin = Be16(inst.data() + at + 2), end = Be16(inst.data() + at + 4);
      auto find = [&](uint32_t id) {
        for (const Marker& m : markers) {
          if (m.id == id) return m.position;
        }
        return int64_t{-1};
      };
      if (mode == 0 || find(begin) < 0 || find(end) < 0) continue;
      loopMarkers.insert(begin);
      loopMarkers.insert(end);
      Loop loop;
      loop.mode = AiffMode(mode);
      loop.start = find(begin);
      loop.end = find(end);
      instrument.loops.push_back(loop);
    }
    meta.instrument = instrument;
  }
  for (const Marker& m : markers) {
    if (loopMarkers.count(m.id) != 0) continue;
    CuePoint cue;
    cue.id = m.id;
    cue.position = m.position;
    cue.label = m.name;
    meta.cues.push_back(cue);
  }
}

void WriteAiff(int fd, const Metadata& meta, const std::string& name) {
  const Walk walk = WalkChunks(fd);
  if (!walk.Is(ChunkMetadata::Aiff)) return;
  std::string out;
  // Comments with a time stamp go into a COMT chunk, the others into ANNO chunks.
  std::vector<std::pair<std::string, uint32_t>> stamps = meta.commentStamps;
  std::vector<const Tag*> stamped;
  std::string comt;
  const auto stampOf = [&](const Tag& tag) -> uint32_t {
    if (tag.key != "COMMENT" || Has(walk, "COMT")) return 0;
    for (auto it = stamps.begin(); it != stamps.end(); ++it) {
      if (it->first != tag.value || tag.value.size() > 0xffff) continue;
      const uint32_t stamp = it->second;
      stamps.erase(it);
      return stamp;
    }
    return 0;
  };
  uint32_t comments = 0;
  for (const Tag& tag : meta.tags) {
    const uint32_t stamp = comments < 0xffff ? stampOf(tag) : 0;
    if (stamp == 0) continue;
    stamped.push_back(&tag);
    PutBe32(comt, stamp);
    PutBe16(comt, 0);  // no marker
    PutBe16(comt, uint32_t(tag.value.size()));
    comt += tag.value;
    if (tag.value.size() % 2 != 0) comt.push_back('\0');
    ++comments;
  }
  if (comments > 0) {
    std::string body;
    PutBe16(body, comments);
    PutChunk(out, *walk.rules, "COMT", body + comt);
  }
  for (const auto& t : kAiffTexts) {
    for (const Tag& tag : meta.tags) {
      if (tag.key != t.key || Has(walk, t.id)) continue;
      if (std::find(stamped.begin(), stamped.end(), &tag) != stamped.end()) continue;
      PutChunk(out, *walk.rules, t.id, tag.value);
      if (std::strcmp(t.id, "ANNO") != 0) break;
    }
  }
  // Markers: the cue points, then the two ends of each loop INST can hold (sustain, release).
  std::string marks;
  uint32_t count = 0;
  auto mark = [&](int64_t position, std::string_view text) {
    const std::string_view shown = text.substr(0, 255);
    PutBe16(marks, ++count);
    PutBe32(marks, Clamp32(position));
    marks.push_back(char(shown.size()));
    marks += shown;
    if (shown.size() % 2 == 0) marks.push_back('\0');
    return count;
  };
  for (const CuePoint& c : meta.cues) {
    if (c.position <= int64_t{UINT32_MAX} && count < 0x7fff - 4) mark(c.position, c.label);
  }
  std::string inst;
  if (meta.instrument) {
    const Instrument& i = *meta.instrument;
    for (int v : {i.baseNote, i.detune, i.keyLow, i.keyHigh, i.velocityLow, i.velocityHigh}) {
      inst.push_back(char(v));
    }
    PutBe16(inst, uint32_t(int16_t(i.gain)));
    for (size_t k = 0; k < 2; ++k) {
      if (k < i.loops.size() && i.loops[k].end <= int64_t{UINT32_MAX}) {
        const Loop& loop = i.loops[k];
        PutBe16(inst, loop.mode == Loop::Mode::Alternating ? 2 : 1);
        PutBe16(inst, mark(loop.start, "beg loop"));
        PutBe16(inst, mark(loop.end, "end loop"));
      } else {
        inst.append(6, '\0');
      }
    }
  }
  if (count > 0 && !Has(walk, "MARK")) {
    std::string body;
    PutBe16(body, count);
    PutChunk(out, *walk.rules, "MARK", body + marks);
  }
  if (!inst.empty() && !Has(walk, "INST")) PutChunk(out, *walk.rules, "INST", inst);
  for (const Chunk& chunk : meta.aiffChunks) {
    if (!Has(walk, chunk.id)) PutChunk(out, *walk.rules, chunk.id, chunk.bytes);
  }
  Append(fd, walk, out, name);
}

// --- CAF ------------------------------------------------------------------------------------

namespace {

// CAF's text keys and their Vorbis-comment names; others go as the name in lower case.
constexpr struct {
  const char* caf;
  const char* key;
} kCafKeys[] = {{"title", "TITLE"},         {"artist", "ARTIST"},
                {"album", "ALBUM"},         {"comments", "COMMENT"},
                {"comment", "COMMENT"},     {"genre", "GENRE"},
                {"year", "DATE"},           {"recorded date", "DATE"},
                {"copyright", "COPYRIGHT"}, {"track number", "TRACKNUMBER"},
                {"composer", "COMPOSER"},   {"encoding application", "ENCODER"},
                {"software", "ENCODER"}};

std::string CafKeyOf(const std::string& key) {
  for (const auto& k : kCafKeys) {
    if (key == k.key) return k.caf;
  }
  return LowerCase(key);
}

std::string KeyOfCaf(const std::string& caf) {
  for (const auto& k : kCafKeys) {
    if (caf == k.caf) return k.key;
  }
  std::string upper = caf;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

constexpr size_t kCafMarker = 28;  // type, position (double), id, SMPTE time, channel

}  // namespace

void ReadCaf(int fd, Metadata& meta, std::vector<std::string>& notes) {
  const Walk walk = WalkChunks(fd);
  meta.unread.insert(meta.unread.end(), walk.cut.begin(), walk.cut.end());
  if (!walk.Is(ChunkMetadata::Caf)) return;
  std::map<uint32_t, std::string> strings;
  std::string marks;
  for (const Item& item : walk.items) {
    if (Structural(item.id)) continue;
    std::string body;
    if (!Body(fd, item, meta, body)) continue;
    if (item.id == "info" && body.size() >= 4) {
      std::string_view rest = std::string_view(body).substr(4);
      for (uint32_t k = 0, n = Be32(body.data()); k < n; ++k) {
        const size_t keyEnd = rest.find('\0');
        const size_t valueEnd = keyEnd == rest.npos ? rest.npos : rest.find('\0', keyEnd + 1);
        if (valueEnd == rest.npos) break;
        const std::string key = Text(rest.substr(0, keyEnd), notes, "a CAF text name");
        meta.tags.push_back({KeyOfCaf(key), Text(rest.substr(keyEnd + 1, valueEnd - keyEnd - 1),
                                                 notes, "the CAF " + key + " text")});
        rest.remove_prefix(valueEnd + 1);
      }
    } else if (item.id == "strg" && body.size() >= 4) {
      const size_t count = std::min<size_t>(Be32(body.data()), (body.size() - 4) / 12);
      const std::string_view texts = std::string_view(body).substr(4 + 12 * count);
      for (size_t k = 0; k < count; ++k) {
        const uint64_t offset = Be64(body.data() + 4 + 12 * k + 4);
        if (offset >= texts.size()) continue;
        strings.emplace(Be32(body.data() + 4 + 12 * k),
                        Text(texts.substr(offset), notes, "a marker name"));
      }
    } else if (item.id == "mark" && body.size() >= 8) {
      marks = body;
    } else {
      meta.cafChunks.push_back({item.id, std::move(body)});
    }
  }
  const size_t count =
      marks.empty() ? 0 : std::min<size_t>(Be32(marks.data() + 4), (marks.size() - 8) / kCafMarker);
  for (size_t k = 0; k < count; ++k) {
    const char* p = marks.data() + 8 + kCafMarker * k;
    const uint64_t bits = Be64(p + 4);
    double position = 0;
    std::memcpy(&position, &bits, sizeof position);
    if (!(position >= 0 && position < 9.0e18)) continue;
    CuePoint cue;
    cue.id = Be32(p + 12);
    cue.position = std::llround(position);
    if (const auto it = strings.find(cue.id); it != strings.end()) cue.label = it->second;
    meta.cues.push_back(cue);
  }
}

void WriteCaf(int fd, const Metadata& meta, const std::string& name) {
  const Walk walk = WalkChunks(fd);
  if (!walk.Is(ChunkMetadata::Caf)) return;
  std::string out;
  if (!meta.tags.empty() && !Has(walk, "info")) {
    std::string info;
    PutBe32(info, uint32_t(meta.tags.size()));
    for (const Tag& tag : meta.tags) {
      info += CafKeyOf(tag.key);
      info.push_back('\0');
      info += tag.value;
      info.push_back('\0');
    }
    PutChunk(out, *walk.rules, "info", info);
  }
  if (!meta.cues.empty() && !Has(walk, "mark")) {
    std::string marks, ids, texts;
    PutBe32(marks, 0);  // no SMPTE time
    PutBe32(marks, uint32_t(meta.cues.size()));
    PutBe32(ids, uint32_t(meta.cues.size()));
    for (size_t k = 0; k < meta.cues.size(); ++k) {
      const double position = double(meta.cues[k].position);
      uint64_t bits = 0;
      std::memcpy(&bits, &position, sizeof bits);
      PutBe32(marks, 0);  // a generic marker
      PutBe64(marks, bits);
      PutBe32(marks, uint32_t(k + 1));
      marks.append(8, '\0');
      PutBe32(marks, 0);  // every channel
      PutBe32(ids, uint32_t(k + 1));
      PutBe64(ids, texts.size());
      texts += meta.cues[k].label;
      texts.push_back('\0');
    }
    PutChunk(out, *walk.rules, "strg", ids + texts);
    PutChunk(out, *walk.rules, "mark", marks);
  }
  for (const Chunk& chunk : meta.cafChunks) {
    if (!Has(walk, chunk.id)) PutChunk(out, *walk.rules, chunk.id, chunk.bytes);
  }
  Append(fd, walk, out, name);
}

}  // namespace tavlin::host::metadata
