// The containers built of chunks (RIFF WAVE and its big-endian RIFX, RF64/BW64, Wave64, AIFF and
// AIFF-C, CAF): one row of rules each, and the one walk over their chunks that the header check
// and the metadata reader and writer share. A new container of the family is a new row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavlin::host {

// Which metadata reader and writer a container's chunks go to.
enum class ChunkMetadata { Riff, Aiff, Caf };

// How the sample rate is stored: an integer, AIFF's 80-bit extended float, a double.
enum class RateField { Uint32, Extended80, Double64 };

struct ChunkRules {
  const char* container;  // the name the header check gives ("WAV", "RF64", ...)
  const char* magic;      // the file's first four bytes
  int formAt;             // where the form type is
  const char* form;       // the form type there
  bool bigEndian;
  int idBytes;            // 4, or Wave64's 16 (a GUID whose first four bytes are the RIFF id)
  int sizeBytes;          // the width of a chunk's size
  bool sizeCountsHeader;  // Wave64: a chunk's size counts its own header
  int align;              // chunks begin at multiples of this (a pad byte or bytes before)
  int64_t firstChunk;     // where the first chunk begins
  // Sizes of the samples chunk that mean "unknown": its writer could not come back to it.
  uint64_t unknownSizes[2];
  const char* samplesId;  // the samples chunk
  // Bytes of the samples chunk before its samples: a fixed count, plus for AIFF the offset that
  // SSND stores in its first four bytes.
  int64_t samplesSkip;
  bool samplesOffsetField;
  // Samples of this many bytes (not 0) mean "unknown" too: what one common tool writes to a pipe.
  uint64_t pipeSamplesBytes;
  // The library refuses the "unknown" samples size the format allows: it is shown the size of
  // what is there instead.
  bool showUnknownAsFound;
  bool sizesInDs64;  // RF64: the 64-bit sizes of the file and the samples live in ds64
  const char* rateChunk;
  int64_t rateAt;  // in the rate chunk's body
  RateField rateField;
  // Where the file's own size is (-1: none or in ds64), its width, and what it leaves out.
  int64_t fileSizeAt;
  int fileSizeBytes;
  int64_t fileSizeLess;
  // Metadata appended after the samples must keep the file within 4 GiB.
  bool appendWithin4GiB;
  // A stream's writer may put its header again after the first and at the end.
  bool headerMayRepeat;
  // Common readers take all after the samples chunk's header as samples: no chunk can follow.
  bool samplesRunToTheEnd;
  ChunkMetadata metadata;

  int HeaderBytes() const { return idBytes + sizeBytes; }
  uint64_t Number(const char* p, int bytes) const;
  void PutNumber(std::string& out, uint64_t value, int bytes) const;
  uint32_t U32(const char* p) const { return static_cast<uint32_t>(Number(p, 4)); }
  void Put32(std::string& out, uint32_t value) const { PutNumber(out, value, 4); }
  // The bytes `pad` leaves before the next chunk after one that ends at `end`.
  int64_t Padding(int64_t end) const { return (align - end % align) % align; }
  bool IsUnknownSize(uint64_t size) const {
    return size == unknownSizes[0] || size == unknownSizes[1];
  }
};

// The rules of the file whose first bytes are `head` (40 of them, or fewer at a short file);
// nullptr when it is none of the family.
const ChunkRules* ChunkRulesOf(std::string_view head);

// Reads up to `count` bytes at `at`; fewer at the end of the file.
using ReadAt = std::function<std::string(int64_t at, int64_t count)>;

// Four characters of the printable ASCII range: a chunk's name as writers give them.
bool PrintableId(std::string_view id);

// True when a chunk of `rules` begins at `at` and chunks follow it one after the other to the
// end of the file, each whose size fits (the last, where `lastMayBeCut`, may run past the end
// if its name is printable): what tells chunks from samples that happen to hold a name.
bool ChunksRunToTheEnd(const ReadAt& read, int64_t length, const ChunkRules& rules, int64_t at,
                       bool lastMayBeCut);

struct WalkedChunk {
  std::string id;     // four characters; a Wave64 GUID of another pattern as its 16 bytes
  int64_t at = 0;     // its header
  int64_t body = 0;   // its body
  uint64_t said = 0;  // the size as stored (Wave64: with the header's 24 bytes)
  // The body's bytes: as stored, or where the stored size cannot be one (Wave64's less than its
  // header or past the end of the file, CAF's past the end) the rest of the file. A walker's
  // user may change it; the walk goes on after the size it then has.
  int64_t size = 0;
  bool sizeUsable = true;  // false where `size` is the rest of the file for that reason
};

// The chunks of a file, one after the other, each after the last one's body and padding.
class ChunkWalk {
 public:
  // From the first chunk, or from `from`.
  ChunkWalk(const ReadAt& read, int64_t length, const ChunkRules& rules, int64_t from = -1);
  // The next chunk (the first at first); nullptr when its header does not fit in the file.
  WalkedChunk* Next();
  // After the last chunk that Next gave (its padding included); the first chunk's offset before.
  int64_t End() const;
  const ChunkRules& Rules() const { return rules_; }

 private:
  const ReadAt& read_;
  int64_t length_;
  const ChunkRules& rules_;
  bool started_ = false;
  int64_t from_;
  WalkedChunk chunk_;
};

// Where samples said to end at `end` really end: there when chunks follow from there (or
// after its pad byte) to the end of the file, else where the first run of chunks that fit
// begins after it (its first name printable), or the end of the file.
int64_t SamplesEnd(const ReadAt& read, int64_t length, const ChunkRules& rules, int64_t end);

}  // namespace tavlin::host
