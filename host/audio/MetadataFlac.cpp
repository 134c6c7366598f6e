// FLAC's metadata blocks, read here so that each comment's bytes are checked before any
// library sees them; a cue sheet moved by the delay and put where the padding was; and the
// tags module (TagLib behind it), loaded when a file needs it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "HostError.h"
#include "MetadataFormats.h"
#include "MetadataTagsModule.h"
#include "SideModule.h"

namespace tavlin::host::metadata {

namespace {

// --- FLAC blocks ----------------------------------------------------------------------------

constexpr int kStreamInfo = 0, kPadding = 1, kApplication = 2, kSeekTable = 3, kVorbisComment = 4,
              kCueSheet = 5, kPicture = 6;

struct Block {
  int type;
  bool last;
  int64_t at;  // the body
  int64_t size;
};

// The metadata blocks after "fLaC" (after an ID3v2 tag some writers put first). Empty when
// the file is not FLAC.
std::vector<Block> FlacBlocks(int fd) {
  std::vector<Block> blocks;
  int64_t at = 0;
  std::string head = ReadBytes(fd, 0, 10);
  if (head.size() == 10 && head.compare(0, 3, "ID3") == 0) {
    // A syncsafe size: 7 bits a byte.
    int64_t size = 0;
    for (int k = 6; k < 10; ++k) size = size << 7 | (static_cast<unsigned char>(head[k]) & 0x7f);
    at = 10 + size;
    head = ReadBytes(fd, at, 4);
  }
  if (head.compare(0, 4, "fLaC") != 0) return blocks;
  at += 4;
  const int64_t fileSize = FileSize(fd);
  for (int n = 0; n < kMaxItems; ++n) {
    const std::string h = ReadBytes(fd, at, 4);
    if (h.size() < 4) break;
    Block b{static_cast<unsigned char>(h[0]) & 0x7f, (h[0] & 0x80) != 0, at + 4,
            Be24(h.data() + 1)};
    if (b.at + b.size > fileSize) break;
    blocks.push_back(b);
    at = b.at + b.size;
    if (b.last) break;
  }
  return blocks;
}

// Reads a length-prefixed field of `bytes` at `at`; false when it runs past the end.
bool Field(std::string_view bytes, size_t& at, bool bigEndian, std::string_view& out) {
  if (at + 4 > bytes.size()) return false;
  const uint32_t n = bigEndian ? Be32(bytes.data() + at) : Le32(bytes.data() + at);
  if (n > bytes.size() - at - 4) return false;
  out = bytes.substr(at + 4, n);
  at += 4 + n;
  return true;
}

void ReadComments(std::string_view body, Metadata& meta, std::vector<std::string>& notes) {
  size_t at = 0;
  std::string_view vendor;
  if (!Field(body, at, false, vendor) || at + 4 > body.size()) return;
  const uint32_t count = Le32(body.data() + at);
  at += 4;
  for (uint32_t k = 0; k < count; ++k) {
    std::string_view entry;
    if (!Field(body, at, false, entry)) break;
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      meta.unread.push_back("Vorbis comment{s} without a name (no NAME=)");
      continue;
    }
    std::string key(entry.substr(0, equals));
    bool validKey = true;
    for (char& c : key) {
      validKey = validKey && c >= 0x20 && c <= 0x7d;
      c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!validKey) {
      notes.push_back("a comment whose name is not plain ASCII is left out");
      continue;
    }
    bool repaired = false;
    std::string value = ValidUtf8(entry.substr(equals + 1), false, repaired);
    if (repaired) {
      notes.push_back("the " + key +
                      " comment is not UTF-8: the bytes that are not are replaced by U+FFFD");
    }
    meta.tags.push_back({key, std::move(value)});
  }
}

void ReadPicture(std::string_view body, Metadata& meta, std::vector<std::string>& notes) {
  Picture p;
  size_t at = 4;
  std::string_view mime, description, data;
  if (body.size() < 4 || !Field(body, at, true, mime) || !Field(body, at, true, description) ||
      at + 16 > body.size()) {
    return;
  }
  p.type = Be32(body.data());
  p.width = Be32(body.data() + at);
  p.height = Be32(body.data() + at + 4);
  p.depth = Be32(body.data() + at + 8);
  p.colors = Be32(body.data() + at + 12);
  at += 16;
  if (!Field(body, at, true, data)) return;
  bool repaired = false;
  p.mime = ValidUtf8(mime, true, repaired);
  p.description = ValidUtf8(description, false, repaired);
  if (repaired) notes.push_back("a picture's description is not UTF-8: repaired");
  p.data = std::string(data);
  meta.pictures.push_back(std::move(p));
}

// The comments of the output's VORBIS_COMMENT block put in the order of `tags`, which TagLib
// sorts by name. The same comments take the same room: the block is rewritten in place, and
// left as it is when TagLib wrote anything else.
void PutCommentsInOrder(int fd, const std::vector<Tag>& tags, const std::string& name) {
  for (const Block& b : FlacBlocks(fd)) {
    if (b.type != kVorbisComment) continue;
    const std::string body = ReadBytes(fd, b.at, b.size);
    size_t at = 0;
    std::string_view vendor;
    if (!Field(body, at, false, vendor)) return;
    std::string ordered = body.substr(0, at);
    PutLe32(ordered, uint32_t(tags.size()));
    for (const Tag& t : tags) {
      PutLe32(ordered, uint32_t(t.key.size() + 1 + t.value.size()));
      ordered += t.key + '=' + t.value;
    }
    if (ordered.size() == body.size() && ordered != body) WriteBytes(fd, b.at, ordered, name);
    return;
  }
}

// CRC-8 of a FLAC frame header: polynomial x^8 + x^2 + x + 1.
uint8_t HeaderCrc(const unsigned char* p, size_t n) {
  uint8_t crc = 0;
  for (size_t k = 0; k < n; ++k) {
    crc ^= p[k];
    for (int bit = 0; bit < 8; ++bit) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

struct FrameHead {
  int64_t number = -1;  // frame number (fixed block size) or first sample (variable)
  int64_t samples = 0;
};

// The frame header at `p` (at most `n` bytes there), checked by its CRC; number -1 when there
// is none.
FrameHead ParseFrameHead(const unsigned char* p, size_t n) {
  FrameHead head;
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8 || (p[3] & 1) != 0) return head;
  const int sizeCode = p[2] >> 4, rateCode = p[2] & 15;
  if (sizeCode == 0 || rateCode == 15) return head;
  // The frame number, coded as UTF-8 codes a character (up to 7 bytes).
  size_t at = 4;
  int extra = 0;
  int64_t number = p[at];
  if (p[at] >= 0x80) {
    int lead = 0;
    while (lead < 8 && (p[at] << lead & 0x80)) ++lead;
    if (lead < 2 || lead > 7) return head;
    extra = lead - 1;
    number = p[at] & (0x7F >> lead);
  }
  if (at + 1 + size_t(extra) + 3 > n) return head;
  for (int k = 1; k <= extra; ++k) {
    if ((p[at + size_t(k)] & 0xC0) != 0x80) return head;
    number = number << 6 | (p[at + size_t(k)] & 0x3F);
  }
  at += 1 + size_t(extra);
  int64_t samples = 0;
  if (sizeCode == 1) samples = 192;
  if (sizeCode >= 2 && sizeCode <= 5) samples = int64_t{576} << (sizeCode - 2);
  if (sizeCode >= 8) samples = int64_t{256} << (sizeCode - 8);
  if (sizeCode == 6) samples = int64_t{p[at++]} + 1;
  if (sizeCode == 7) {
    samples = (int64_t{p[at]} << 8 | p[at + 1]) + 1;
    at += 2;
  }
  at += rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
  if (at + 1 > n || HeaderCrc(p, at) != p[at]) return head;
  head.number = number;
  head.samples = samples;
  return head;
}

// The seek table `flac` writes by default: for each 10 seconds, the frame holding that sample
// (one point per frame), as sample, byte offset from the first frame, and the frame's samples.
// Empty when the frames cannot be found.
std::string SeekTableOf(int fd) {
  const std::vector<Block> blocks = FlacBlocks(fd);
  if (blocks.empty() || blocks.front().type != kStreamInfo || blocks.front().size < 18 ||
      !blocks.back().last) {
    return {};
  }
  const std::string info = ReadBytes(fd, blocks.front().at, 18);
  const int64_t blockSize = Be16(info.data() + 2);  // the largest; every one but the last
  const int64_t rate = Be24(info.data() + 10) >> 4;
  const int64_t total =
      int64_t(static_cast<unsigned char>(info[13]) & 15) << 32 | Be32(info.data() + 14);
  if (rate == 0 || total == 0 || blockSize == 0) return {};
  const int64_t first = blocks.back().at + blocks.back().size;
  const int64_t end = FileSize(fd);
  std::string table;
  int64_t target = 0, expected = 0, lastPoint = -1;
  constexpr int64_t kChunk = int64_t{1} << 20, kHeadMost = 16;
  for (int64_t at = first; at < end && target < total;) {
    const std::string bytes = ReadBytes(fd, at, kChunk + kHeadMost);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t scan = std::min<size_t>(bytes.size(), size_t(kChunk));
    size_t k = 0;
    while (k < scan && target < total) {
      const void* hit = std::memchr(p + k, 0xFF, scan - k);
      if (hit == nullptr) break;
      k = size_t(static_cast<const unsigned char*>(hit) - p);
      const FrameHead head = ParseFrameHead(p + k, bytes.size() - k);
      const bool fixed = (p[k + 1 < bytes.size() ? k + 1 : k] & 1) == 0;
      const int64_t sample = fixed ? head.number * blockSize : head.number;
      // The next frame, and no other: its number (or first sample) is the one expected.
      if (head.number < 0 || sample != expected) {
        ++k;
        continue;
      }
      const int64_t samples = std::min(head.samples, total - sample);
      if (target < sample + samples && sample != lastPoint) {
        PutBe64(table, uint64_t(sample));
        PutBe64(table, uint64_t(at + int64_t(k) - first));
        PutBe16(table, uint32_t(samples));
        lastPoint = sample;
      }
      while (target < sample + samples) target += 10 * rate;
      expected = sample + samples;
      k += 4;
    }
    at += int64_t(scan);
  }
  if (target < total) return {};
  return table;
}

// The tags module beside the program (a build folder) or beside the installed module. Loaded once,
// on first use: TagLib's start-up work is then done only by a run that needs it. nullptr when it
// cannot be loaded; `why` says why.
const TagsModule* Tags(std::string& why) {
  static std::string error;
  static const TagsModule* module = LoadSideModule<TagsModule>(
      kTagsModuleFile, TAVLIN_TAGS_FROM_BIN, kTagsEntry, kTagsModuleVersion, "tags module", error);
  why = error;
  return module;
}

}  // namespace

bool PutIntoPadding(int fd, int type, const std::string& body, const std::string& name) {
  for (const Block& b : FlacBlocks(fd)) {
    if (b.type != kPadding) continue;
    // The block stays one block (the new one) when the padding is used up exactly, else the
    // new one and a shorter padding.
    const int64_t room = b.size + 4;
    const int64_t need = int64_t(body.size()) + 4;
    if (need != room && need + 4 > room) continue;
    std::string bytes;
    const bool last = b.last && need == room;
    bytes.push_back(char(type | (last ? 0x80 : 0)));
    PutBe24(bytes, uint32_t(body.size()));
    bytes += body;
    if (need != room) {
      bytes.push_back(char(kPadding | (b.last ? 0x80 : 0)));
      PutBe24(bytes, uint32_t(room - need - 4));
    }
    WriteBytes(fd, b.at - 4, bytes, name);
    return true;
  }
  return false;
}

void ReadFlac(int fd, Metadata& meta, std::vector<std::string>& notes) {
  for (const Block& b : FlacBlocks(fd)) {
    if (b.type == kSeekTable) meta.seekTable = true;
    if (b.type != kVorbisComment && b.type != kPicture && b.type != kCueSheet &&
        b.type != kApplication) {
      continue;
    }
    if (b.type == kApplication) {
      meta.unread.push_back("FLAC application block{s}");
      continue;
    }
    const std::string body = ReadBytes(fd, b.at, b.size);
    if (b.type == kVorbisComment) ReadComments(body, meta, notes);
    if (b.type == kPicture) ReadPicture(body, meta, notes);
    if (b.type == kCueSheet) meta.cueSheet = body;
  }
}

void ReadTagged(int fd, int format, Metadata& meta) {
  std::string why;
  const TagsModule* tags = Tags(why);
  if (tags == nullptr) {
    meta.unread.push_back("tags (" + why + ")");
    return;
  }
  std::string error;
  if (!tags->read(fd, format, meta, error)) {
    meta.unread.push_back("tags (" + error + ")");
    return;
  }
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) OrderOggComments(fd, meta);
}

void WriteTagged(int fd, int format, const Metadata& meta, const std::string& name) {
  // TagLib may move the whole file to make room: only when there is something to write.
  if (meta.tags.empty() && meta.pictures.empty() && meta.cueSheet.empty() && !meta.seekTable)
    return;
  std::string why;
  const TagsModule* tags = Tags(why);
  // Without the module nothing is written; reading back then names all of it.
  if (tags == nullptr) return;
  std::string error;
  if (!tags->write(fd, format, meta, name, error)) throw HostError(error);
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) PutOggCommentsInOrder(fd, meta.tags, name);
  // A cue sheet has no place in TagLib's model; it goes where the padding was.
  if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) return;
  PutCommentsInOrder(fd, meta.tags, name);
  if (!meta.cueSheet.empty()) PutIntoPadding(fd, kCueSheet, meta.cueSheet, name);
  // Where there is no room left, reading the output back names the table.
  if (meta.seekTable) {
    const std::string table = SeekTableOf(fd);
    if (!table.empty()) PutIntoPadding(fd, kSeekTable, table, name);
  }
}

// --- cue sheets -----------------------------------------------------------------------------

std::string MoveCueSheet(const std::string& body, int64_t shift, int64_t frames,
                         std::vector<std::string>& lost) {
  // Catalog number (128), lead-in (8), flags and reserved (259), track count (1); each track:
  // offset (8), number (1), ISRC (12), flags and reserved (14), index count (1), indexes of
  // 12 bytes each, their offsets relative to the track's.
  constexpr size_t kHead = 396, kTrack = 36, kIndex = 12;
  if (body.size() < kHead) return {};
  std::vector<std::string> tracks;
  size_t at = kHead;
  const size_t count = static_cast<unsigned char>(body[kHead - 1]);
  for (size_t k = 0; k < count; ++k) {
    if (at + kTrack > body.size()) return {};
    const size_t indexes = static_cast<unsigned char>(body[at + kTrack - 1]);
    if (at + kTrack + indexes * kIndex > body.size()) return {};
    tracks.push_back(body.substr(at, kTrack + indexes * kIndex));
    at += tracks.back().size();
  }
  if (tracks.empty()) return {};
  std::string out = body.substr(0, kHead);
  // CD-DA sheets keep whole CD frames of 588 samples; shifted by anything else they are not.
  const bool cd = (out[136] & 0x80) != 0;
  if (cd && (shift % 588 != 0 || frames % 588 != 0)) {
    out[136] = char(out[136] & 0x7f);
    lost.push_back("CD-DA flag (its tracks no longer start on CD frames)");
  }
  size_t kept = 0;
  for (size_t k = 0; k < tracks.size(); ++k) {
    std::string track = tracks[k];
    const bool leadOut = k + 1 == tracks.size();
    const int64_t offset = leadOut ? frames : int64_t(Be64(track.data())) + shift;
    if (!leadOut && offset >= frames) {
      lost.push_back("cue sheet track{s} past the end");
      continue;
    }
    std::string o;
    PutBe64(o, uint64_t(offset));
    track.replace(0, 8, o);
    out += track;
    ++kept;
  }
  out[kHead - 1] = char(kept);
  return out;
}

}  // namespace tavlin::host::metadata
