/*
 * Turns the first bytes of a file into a row of container rules, then steps from chunk header to
 * chunk header by those rules. The row settles byte order, field widths and alignment, so the walk
 * itself has no branch for a container's name. Each step starts from the end of the chunk held in
 * the walk, which makes the order of calls matter. The two searches at the bottom build on that
 * walk: one tests whether an offset starts an unbroken run of chunks, the other uses this test to
 * find where samples stop.
 */
#include "ChunkWalk.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavlin::host {

namespace {

constexpr uint64_t kAll32 = 0xFFFFFFFFu;
constexpr uint64_t kHalf32 = 0x7FFFFFFFu;
constexpr uint64_t kAll64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHalf64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// clang-format off
constexpr ChunkRules kRules[] = {
  // container magic   at form    big    id sz  hdr    al first unknown            samples skip off    pipe  show   ds64   rate    at rate kind            size at, bytes, less 4GiB  again  toEnd  metadata
  {"WAV",  "RIFF", 8,  "WAVE", false, 4, 4,  false, 2, 12, {kAll32, kHalf32}, "data", 0, false, 0, false, false, "fmt ", 4, RateField::Uint32,     4,  4, 8,  true,  false, false, ChunkMetadata::Riff},
  {"WAV",  "RIFX", 8,  "WAVE", true,  4, 4,  false, 2, 12, {kAll32, kHalf32}, "data", 0, false, 0, false, false, "fmt ", 4, RateField::Uint32,     4,  4, 8,  true,  false, false, ChunkMetadata::Riff},
  {"RF64", "RF64", 8,  "WAVE", false, 4, 4,  false, 2, 12, {kAll32, kHalf32}, "data", 0, false, 0, false, true,  "fmt ", 4, RateField::Uint32,     -1, 0, 0,  false, false, false, ChunkMetadata::Riff},
  {"RF64", "BW64", 8,  "WAVE", false, 4, 4,  false, 2, 12, {kAll32, kHalf32}, "data", 0, false, 0, false, true,  "fmt ", 4, RateField::Uint32,     -1, 0, 0,  false, false, false, ChunkMetadata::Riff},
  {"W64",  "riff", 24, "wave", false, 16, 8, true,  8, 40, {kAll64, kHalf64}, "data", 0, false, 0, false, false, "fmt ", 4, RateField::Uint32,     16, 8, 0,  false, true,  true,  ChunkMetadata::Riff},
  {"AIFF", "FORM", 8,  "AIFF", true,  4, 4,  false, 2, 12, {kAll32, kHalf32}, "SSND", 8, true, 0x7F000000, false,  false, "COMM", 8, RateField::Extended80, 4,  4, 8,  true,  false, false, ChunkMetadata::Aiff},
  {"AIFF", "FORM", 8,  "AIFC", true,  4, 4,  false, 2, 12, {kAll32, kHalf32}, "SSND", 8, true, 0x7F000000, false,  false, "COMM", 8, RateField::Extended80, 4,  4, 8,  true,  false, false, ChunkMetadata::Aiff},
  {"CAF",  "caff", -1, "",     true,  4, 8,  false, 1, 8,  {kAll64, kAll64},  "data", 4, false, 0, true,  false, "desc", 0, RateField::Double64,   -1, 0, 0,  true,  true,  false, ChunkMetadata::Caf},
};
// clang-format on

// Wave64 names chunks by 16 bytes: the RIFF id and then this, or for the list the GUID below.
constexpr char kW64Suffix[12] = {'\xf3', '\xac', '\xd3', '\x11', '\x8c', '\xd1',
                                 '\x00', '\xc0', '\x4f', '\x8e', '\xdb', '\x8a'};
constexpr char kW64List[16] = {'l',    'i',    's',    't',    '\x2f', '\x91', '\xcf', '\x11',
                               '\xa5', '\xd6', '\x28', '\xdb', '\x04', '\xc1', '\x00', '\x00'};

// Gives Wave64 chunks the short ids that the rules' rows use, so that callers compare ids alike
// for every container. A GUID of neither pattern stays 16 bytes long and so cannot equal a
// four-character id.
std::string W64Id(std::string_view guid) {
  if (guid == std::string_view(kW64List, 16)) return "LIST";
  if (guid.substr(4) == std::string_view(kW64Suffix, 12)) return std::string(guid.substr(0, 4));
  return std::string(guid);
}

}  // namespace

// Bytes above 0x7F fail whether char is signed (they are negative) or unsigned (they exceed 0x7E).
bool PrintableId(std::string_view id) {
  if (id.size() != 4) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Takes the most significant byte first in either order: the bytes 01 02 give 258 big-endian and
// 513 little-endian. The caller must have checked that `bytes` bytes are there.
uint64_t ChunkRules::Number(const char* p, int bytes) const {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = value << 8 | static_cast<uint8_t>(p[bigEndian ? i : bytes - 1 - i]);
  }
  return value;
}

// Appends to `out`; bits of `value` above the given width are dropped.
void ChunkRules::PutNumber(std::string& out, uint64_t value, int bytes) const {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out.push_back(static_cast<char>(value >> shift & 0xFF));
  }
}

const ChunkRules* ChunkRulesOf(std::string_view head) {
  for (const ChunkRules& rules : kRules) {
    if (head.substr(0, 4) != rules.magic) continue;
    // Rows can share a magic, so the form type decides between them; a negative formAt means the
    // magic is enough. The offset is clamped because substr throws past the end, and a short head
    // then yields text that matches no form.
    if (rules.formAt >= 0 &&
        head.substr(std::min<size_t>(size_t(rules.formAt), head.size()), 4) != rules.form) {
      continue;
    }
    return &rules;
  }
  return nullptr;
}

// Keeps references to `read` and `rules`, so both must outlive the walk.
ChunkWalk::ChunkWalk(const ReadAt& read, int64_t length, const ChunkRules& rules, int64_t from)
    : read_(read), length_(length), rules_(rules), from_(from < 0 ? rules.firstChunk : from) {}

int64_t ChunkWalk::End() const {
  if (!started_) return from_;
  // Computed afresh from the held chunk, so a size the caller changed moves the next step. With an
  // alignment of 2, a body at 20 of 5 bytes ends at 25 and gives 26.
  const int64_t end = chunk_.body + chunk_.size;
  return end + rules_.Padding(end);
}

// The pointer returned is to the walk's one held chunk, which the next successful call overwrites.
WalkedChunk* ChunkWalk::Next() {
  int64_t at = End();
  const int header = rules_.HeaderBytes();
  // A writer that left out the pad byte after a chunk of odd size: the next name begins
  // right after it, where the pad byte should be.
  if (started_ && rules_.idBytes == 4 && at != chunk_.body + chunk_.size) {
    const int64_t unpadded = chunk_.body + chunk_.size;
    const auto fits = [&](int64_t where) {
      const std::string h = read_(where, header);
      return h.size() == size_t(header) && PrintableId(h.substr(0, 4)) &&
             where + header + int64_t(rules_.U32(h.data() + 4)) <= length_;
    };
    // The padded place wins whenever a chunk fits there; the unpadded one is taken only when it
    // alone fits.
    if (!fits(at) && fits(unpadded)) at = unpadded;
  }
  if (at + header > length_) return nullptr;
  const std::string h = read_(at, header);
  if (h.size() < size_t(header)) return nullptr;
  WalkedChunk chunk;
  chunk.id = rules_.idBytes == 16 ? W64Id(std::string_view(h).substr(0, 16)) : h.substr(0, 4);
  chunk.at = at;
  chunk.body = at + header;
  chunk.said = rules_.Number(h.data() + rules_.idBytes, rules_.sizeBytes);
  const uint64_t counted = rules_.sizeCountsHeader ? uint64_t(header) : 0;
  // A 64-bit size past the end of the file cannot be one; a 32-bit one is a stream's "unknown"
  // or a cut file, which the user of the walk tells apart.
  if (chunk.said < counted || (rules_.sizeBytes == 8 && chunk.said > uint64_t(length_))) {
    chunk.size = length_ - chunk.body;
    chunk.sizeUsable = false;
  } else {
    // A Wave64 size of 40 leaves a body of 16 bytes after its 24-byte header.
    chunk.size = int64_t(chunk.said - counted);
  }
  chunk_ = std::move(chunk);
  started_ = true;
  return &chunk_;
}

bool ChunksRunToTheEnd(const ReadAt& read, int64_t length, const ChunkRules& rules, int64_t at,
                       bool lastMayBeCut) {
  // Bounds the work on a false start; a longer run counts as no match.
  constexpr int kMostChunks = 64;
  ChunkWalk walk(read, length, rules, at);
  for (int n = 0; n < kMostChunks; ++n) {
    const WalkedChunk* c = walk.Next();
    if (c == nullptr) return false;
    if (!c->sizeUsable || c->body + c->size > length) return lastMayBeCut && PrintableId(c->id);
    const int64_t end = c->body + c->size;
    // The last chunk may end the file with its pad bytes or without them.
    if (end == length || walk.End() == length) return true;
  }
  return false;
}

int64_t SamplesEnd(const ReadAt& read, int64_t length, const ChunkRules& r, int64_t end) {
  const int header = r.HeaderBytes();
  // At the promised end a cut last chunk is accepted, while the search below demands a complete
  // run, since it tries arbitrary offsets where a chance match is likelier.
  if (end + r.Padding(end) >= length || ChunksRunToTheEnd(read, length, r, end, true) ||
      ChunksRunToTheEnd(read, length, r, end + r.Padding(end), true)) {
    return end;
  }
  constexpr int64_t kBlock = int64_t{1} << 16;
  for (int64_t block = end + 1; block + header <= length; block += kBlock) {
    // The extra bytes let a name that straddles two blocks be seen whole.
    const std::string bytes = read(block, kBlock + 4);
    for (size_t i = 0; i < size_t(kBlock) && i + 4 <= bytes.size(); ++i) {
      // The cheap name test comes first, because each walk calls `read` again.
      if (PrintableId(std::string_view(bytes).substr(i, 4)) &&
          ChunksRunToTheEnd(read, length, r, block + int64_t(i), false)) {
        return block + int64_t(i);
      }
    }
  }
  return length;
}

}  // namespace tavlin::host
