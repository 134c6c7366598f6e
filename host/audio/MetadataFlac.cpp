// FLAC's metadata blocks, read here so that each comment's bytes are checked before any
// library sees them; a cue sheet moved by the delay and put where the padding was; and the
// tags module (TagLib behind it), loaded when a file needs it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "HostError.h"
#include "MetadataFormats.h"
#include "MetadataTagsModule.h"

namespace tavlin::host::metadata {

namespace {

// --- FLAC blocks ----------------------------------------------------------------------------

constexpr int kPadding = 1, kApplication = 2, kVorbisComment = 4, kCueSheet = 5, kPicture = 6;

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

// The tags module beside the program (a build folder) or beside the installed module. Loaded once,
// on first use: TagLib's start-up work is then done only by a run that needs it. nullptr when it
// cannot be loaded; `why` says why.
const TagsModule* Tags(std::string& why) {
  static std::string error;
  static const TagsModule* module = []() -> const TagsModule* {
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    const std::filesystem::path dir = self.parent_path();
    for (const std::filesystem::path& path : {dir / kTagsModuleFile, dir / TAVLIN_TAGS_FROM_BIN}) {
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        error = dlerror();
        continue;
      }
      auto entry = reinterpret_cast<const TagsModule* (*)()>(dlsym(handle, kTagsEntry));
      if (entry != nullptr && entry()->version == kTagsModuleVersion) return entry();
      error = path.string() + " is not this program's tags module";
      dlclose(handle);
    }
    return nullptr;
  }();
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
  if (!tags->read(fd, format, meta, error)) meta.unread.push_back("tags (" + error + ")");
}

void WriteTagged(int fd, int format, const Metadata& meta, const std::string& name) {
  // TagLib may move the whole file to make room: only when there is something to write.
  if (meta.tags.empty() && meta.pictures.empty() && meta.cueSheet.empty()) return;
  std::string why;
  const TagsModule* tags = Tags(why);
  // Without the module nothing is written; reading back then names all of it.
  if (tags == nullptr) return;
  std::string error;
  if (!tags->write(fd, format, meta, name, error)) throw HostError(error);
  // A cue sheet has no place in TagLib's model; it goes where the padding was.
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && !meta.cueSheet.empty()) {
    PutIntoPadding(fd, kCueSheet, meta.cueSheet, name);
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
