#include "ContainerHeader.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ChunkWalk.h"

namespace tavlin::host {

namespace {

// A header is looked at through at most this many chunks, and a header written again is
// looked for within this many bytes.
constexpr int kMostChunks = 256;
constexpr int64_t kLongestHeader = int64_t{1} << 20;

// Bytes of the file on demand, with integers in either byte order.
class Bytes {
 public:
  Bytes(const ReadAt& read, int64_t length) : read_(read), length_(length) {}
  int64_t Length() const { return length_; }
  std::string At(int64_t at, int64_t count) const {
    if (at < 0 || at >= length_ || count <= 0) return {};
    return read_(at, std::min(count, length_ - at));
  }
  bool Is(int64_t at, const char* text) const {
    const size_t n = std::strlen(text);
    return At(at, static_cast<int64_t>(n)) == text;
  }
  // Unsigned integer of `size` bytes at `at`; nullopt past the end.
  std::optional<uint64_t> Uint(int64_t at, int size, bool bigEndian) const {
    const std::string b = At(at, size);
    if (b.size() != static_cast<size_t>(size)) return std::nullopt;
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      const auto byte = static_cast<uint8_t>(b[static_cast<size_t>(bigEndian ? i : size - 1 - i)]);
      value = value << 8 | byte;
    }
    return value;
  }

 private:
  const ReadAt& read_;
  int64_t length_;
};

// AIFF's 80-bit extended float: sign, 15 bits of exponent, 64 bits of mantissa with its
// integer bit.
double Extended(const std::string& b) {
  if (b.size() != 10) return std::numeric_limits<double>::quiet_NaN();
  const auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  const bool negative = (u(0) & 0x80) != 0;
  const int exponent = (u(0) & 0x7F) << 8 | u(1);
  uint64_t mantissa = 0;
  for (size_t i = 2; i < 10; ++i) mantissa = mantissa << 8 | u(i);
  double value = 0;
  if (exponent == 0x7FFF) {
    value = (mantissa << 1) != 0 ? std::numeric_limits<double>::quiet_NaN()
                                 : std::numeric_limits<double>::infinity();
  } else {
    value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  }
  return negative ? -value : value;
}

double Double(const std::optional<uint64_t>& bits) {
  if (!bits) return std::numeric_limits<double>::quiet_NaN();
  double value = 0;
  std::memcpy(&value, &*bits, sizeof value);
  return value;
}

// Sizes that writers put in a header they cannot come back to.
bool Unknown32(uint64_t size) { return size == 0xFFFFFFFFu || size == 0x7FFFFFFFu; }
bool Unknown64(uint64_t size) {
  return size == std::numeric_limits<uint64_t>::max() ||
         size == static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

// `value` as `size` bytes in the given byte order.
std::string Encode(uint64_t value, int size, bool bigEndian) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(bigEndian ? size - 1 - i : i)] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

// The first `length` bytes of the file with `bytes` in place of its own at each of `patches'`
// offsets (in order, not overlapping, within those bytes).
std::vector<ViewPiece> Patched(int64_t length,
                               const std::vector<std::pair<int64_t, std::string>>& patches) {
  std::vector<ViewPiece> view;
  int64_t at = 0;
  for (const auto& [offset, bytes] : patches) {
    if (offset + static_cast<int64_t>(bytes.size()) > length) break;
    if (offset > at) view.push_back(ViewPiece{offset - at, at, {}});
    view.push_back(ViewPiece{static_cast<int64_t>(bytes.size()), -1, bytes});
    at = offset + static_cast<int64_t>(bytes.size());
  }
  if (at < length) view.push_back(ViewPiece{length - at, at, {}});
  return view;
}

// True when the items of the LIST chunk at `at` (of `size` bytes) each end within it.
bool ListItemsFit(const Bytes& f, int64_t at, uint64_t size, bool big) {
  const int64_t end = at + 8 + static_cast<int64_t>(std::min<uint64_t>(size, f.Length()));
  int64_t item = at + 12;
  for (int n = 0; n < kMostChunks && item + 8 <= end; ++n) {
    const uint64_t itemSize = f.Uint(item + 4, 4, big).value_or(0);
    if (item + 8 + static_cast<int64_t>(itemSize) > end) return false;
    item += 8 + static_cast<int64_t>(itemSize + (itemSize & 1));
  }
  return true;
}

// A list whose items run past its end is hidden from the library, which can loop on it for ever
// (the metadata's chunk walk reads it within its bounds). The library does not only follow the
// chunks' sizes: where they lead it to bytes that are no chunk's name, it looks further on,
// byte by byte, for one. So every LIST it could find outside the samples is hidden when its
// items run past its end, not only the ones the chunk walk reaches: in the header, and after
// the samples' end by the smallest size any field gives them (RF64's ds64 and 32-bit size both
// count), where the library's walk goes on, and in the last kLongestHeader bytes of the file.
// Bytes past that smallest end are no samples to the library, so hiding a list there changes
// none of the samples it reads.
void HideBrokenLists(const Bytes& f, const HeaderFacts& facts, int64_t samplesEnd, bool big,
                     std::vector<std::pair<int64_t, std::string>>& patches) {
  const int64_t headEnd =
      std::min(facts.dataOffset >= 0 ? facts.dataOffset : f.Length(), kLongestHeader);
  const auto hide = [&](int64_t from, int64_t to) {
    from = std::max(from, headEnd);
    if (to <= from) return;
    const std::string bytes = f.At(from, to - from);
    for (size_t hit = bytes.find("LIST"); hit != std::string::npos;
         hit = bytes.find("LIST", hit + 1)) {
      const int64_t at = from + static_cast<int64_t>(hit);
      const bool patched = std::any_of(patches.begin(), patches.end(), [&](const auto& p) {
        return at < p.first + static_cast<int64_t>(p.second.size()) && p.first < at + 4;
      });
      const uint64_t size = f.Uint(at + 4, 4, big).value_or(0);
      if (!patched && !ListItemsFit(f, at, size, big)) patches.emplace_back(at, "JUNK");
    }
  };
  const int64_t headStart = 12;
  const auto hideHead = [&] {
    const std::string bytes = f.At(headStart, headEnd - headStart);
    for (size_t hit = bytes.find("LIST"); hit != std::string::npos;
         hit = bytes.find("LIST", hit + 1)) {
      const int64_t at = headStart + static_cast<int64_t>(hit);
      const uint64_t size = f.Uint(at + 4, 4, big).value_or(0);
      if (!ListItemsFit(f, at, size, big)) patches.emplace_back(at, "JUNK");
    }
  };
  if (headEnd > headStart) hideHead();
  const int64_t tailStart = std::max(samplesEnd, f.Length() - kLongestHeader);
  if (samplesEnd < tailStart) hide(samplesEnd, std::min(samplesEnd + kLongestHeader, tailStart));
  hide(tailStart, f.Length());
}

// A container of the chunk family: the rate from its rate chunk, and what its samples chunk
// says of the samples (RF64's 64-bit size from ds64).
HeaderFacts InspectChunks(const Bytes& f, const ChunkRules& r) {
  HeaderFacts facts;
  facts.container = r.container;
  const bool big = r.bigEndian;
  std::optional<uint64_t> ds64Data;
  int64_t ds64DataAt = -1;
  uint64_t samplesSaid = UINT64_MAX;  // the samples chunk's own size field
  std::vector<std::pair<int64_t, std::string>> patches;
  const ReadAt read = [&f](int64_t at, int64_t count) { return f.At(at, count); };
  // BW64 is RF64 by another name, which the library does not know: it is shown RF64's.
  if (std::strcmp(r.magic, "BW64") == 0) patches.emplace_back(0, "RF64");
  ChunkWalk walk(read, f.Length(), r);
  for (int n = 0; n < kMostChunks; ++n) {
    const WalkedChunk* c = walk.Next();
    if (c == nullptr) break;
    if (r.sizesInDs64 && c->id == "ds64") {
      ds64DataAt = c->body + 8;
      ds64Data = f.Uint(ds64DataAt, 8, big);
    }
    if (c->id == r.rateChunk) {
      const int64_t at = c->body + r.rateAt;
      switch (r.rateField) {
        case RateField::Uint32:
          if (const auto rate = f.Uint(at, 4, big)) facts.rate = static_cast<double>(*rate);
          break;
        case RateField::Extended80:
          facts.rate = Extended(f.At(at, 10));
          break;
        case RateField::Double64:
          facts.rate = Double(f.Uint(at, 8, big));
          break;
      }
    }
    if (c->id == r.samplesId) {
      samplesSaid = c->said;
      const uint64_t offset = r.samplesOffsetField ? f.Uint(c->body, 4, big).value_or(0) : 0;
      facts.dataOffset = c->body + r.samplesSkip + static_cast<int64_t>(offset);
      facts.sizeFieldAt = c->at + r.idBytes;
      facts.sizeFieldBytes = r.sizeBytes;
      facts.sizeFieldBigEndian = big;
      // What the size counts besides the samples; in unsigned arithmetic, so that a size of
      // 2^63 or more does not overflow.
      const uint64_t extra =
          (r.sizeCountsHeader ? uint64_t(r.HeaderBytes()) : 0) + uint64_t(r.samplesSkip) + offset;
      facts.sizeFieldExtra = static_cast<int64_t>(extra);
      // RF64's chunk size of all ones says "see ds64"; so does one that is ds64's low 32 bits,
      // as some writers put there past 4 GiB.
      const bool viaDs64 = r.sizesInDs64 && ds64Data &&
                           (c->said == 0xFFFFFFFFu || (*ds64Data & 0xFFFFFFFFu) == c->said);
      int64_t bytes = static_cast<int64_t>(viaDs64 ? *ds64Data : c->said - extra);
      // RF64 with two sizes: the library reads ds64's (unless it is 0, a pipe's); the smaller
      // of the two is what the header promises.
      const bool bothSizes = r.sizesInDs64 && ds64Data && !viaDs64 && *ds64Data != 0 &&
                             !Unknown64(*ds64Data) && !r.IsUnknownSize(c->said);
      if (bothSizes) bytes = std::min(bytes, static_cast<int64_t>(*ds64Data));
      if (viaDs64) {
        // A ds64 of 0 with samples after it: what one common tool writes to a pipe.
        facts.sizeUnknown =
            Unknown64(*ds64Data) || (*ds64Data == 0 && facts.dataOffset < f.Length());
      } else {
        facts.sizeUnknown = r.IsUnknownSize(c->said) ||
                            (r.pipeSamplesBytes != 0 && uint64_t(bytes) == r.pipeSamplesBytes);
      }
      if (!facts.sizeUnknown) facts.dataBytes = bytes;
      // The library takes RF64's size from ds64 alone: shown the one the header check reads.
      const bool showInDs64 = r.sizesInDs64 && ds64Data && !viaDs64 && !facts.sizeUnknown &&
                              bytes >= 0 && uint64_t(bytes) != *ds64Data;
      // The library refuses a ds64 of unknown size, and CAF's -1: it is shown the size of what
      // is there.
      if (viaDs64 && facts.sizeUnknown && facts.dataOffset <= f.Length()) {
        patches.emplace_back(ds64DataAt,
                             Encode(static_cast<uint64_t>(f.Length() - facts.dataOffset), 8, big));
      }
      if (r.showUnknownAsFound && facts.sizeUnknown && facts.dataOffset <= f.Length()) {
        patches.emplace_back(
            facts.sizeFieldAt,
            Encode(static_cast<uint64_t>(f.Length() - facts.dataOffset) + extra, r.sizeBytes, big));
      }
      // A size past the end of a cut file, which the library refuses where it refuses the
      // "unknown" one: it is shown what is there (dataBytes keeps what the header promised).
      if (r.showUnknownAsFound && !facts.sizeUnknown && bytes > 0 &&
          facts.dataOffset <= f.Length() && facts.dataOffset + bytes > f.Length()) {
        patches.emplace_back(
            facts.sizeFieldAt,
            Encode(static_cast<uint64_t>(f.Length() - facts.dataOffset) + extra, r.sizeBytes, big));
      }
      // A size that promises less than follows before the next chunk (or the end of the
      // file): the samples run on to there, and the library is shown that size.
      // Not where the form's own size ends the file at the samples' end: bytes after that
      // (a tag of another kind appended) are no samples.
      // (RF64's lives in ds64, before its size of the samples.)
      const std::optional<uint64_t> formSize = r.fileSizeAt >= 0
                                                   ? f.Uint(r.fileSizeAt, r.fileSizeBytes, big)
                                               : ds64DataAt >= 0 ? f.Uint(ds64DataAt - 8, 8, big)
                                                                 : std::nullopt;
      const uint64_t formLess = r.fileSizeAt >= 0 ? uint64_t(r.fileSizeLess) : 8;
      const int64_t said = facts.dataOffset + bytes;
      const bool formEndsThere =
          formSize && *formSize + formLess <= uint64_t(said + r.Padding(said));
      if (!facts.sizeUnknown && bytes > 0 && !formEndsThere && said < f.Length()) {
        const int64_t end = SamplesEnd(read, f.Length(), r, facts.dataOffset + bytes);
        if (end > facts.dataOffset + bytes) {
          facts.promisedBytes = bytes;
          facts.dataBytes = end - facts.dataOffset;
          if (r.sizesInDs64 && ds64Data) {
            // RF64: the 64-bit size in ds64, the chunk's own as RF64's "see ds64".
            samplesSaid = 0xFFFFFFFFu;
            ds64Data = uint64_t(facts.dataBytes);
          } else {
            samplesSaid = uint64_t(facts.dataBytes) + extra;
          }
          patches.emplace_back(facts.sizeFieldAt, Encode(samplesSaid, r.sizeBytes, big));
        }
      }
      if (r.sizesInDs64 && ds64Data && !facts.sizeUnknown &&
          (showInDs64 || facts.promisedBytes >= 0)) {
        ds64Data = uint64_t(facts.dataBytes);
        patches.emplace_back(ds64DataAt, Encode(*ds64Data, 8, big));
      }
      break;
    }
    if (!c->sizeUsable) break;
  }
  // A second samples chunk after the first, which the library refuses the file for (or, in
  // Wave64, reads on into as samples): shown as a chunk it skips, or not shown at all where the
  // library takes every byte after the samples' header as samples, and said. The samples are
  // the first chunk's.
  int64_t shownLength = f.Length();
  if (facts.dataOffset >= 0 && facts.dataBytes > 0 && !facts.sizeUnknown &&
      facts.dataOffset + facts.dataBytes < f.Length()) {
    const int64_t end = facts.dataOffset + facts.dataBytes;
    ChunkWalk after(read, f.Length(), r, end + r.Padding(end));
    for (int n = 0; n < kMostChunks; ++n) {
      const WalkedChunk* c = after.Next();
      if (c == nullptr) break;
      if (c->id == r.samplesId) {
        facts.secondSamplesAt = c->at;
        if (r.samplesRunToTheEnd) {
          shownLength = end;
        } else {
          patches.emplace_back(c->at, r.metadata == ChunkMetadata::Caf ? "free" : "JUNK");
        }
        break;
      }
      if (!c->sizeUsable) break;
    }
  }
  // libsndfile reads the samples of a RIFX file with a cue chunk in the wrong byte order: its
  // cue chunks, before the samples and after them, are hidden from it (the metadata reader
  // reads them from the file).
  if (r.bigEndian && r.metadata == ChunkMetadata::Riff) {
    const int64_t end = facts.dataOffset >= 0 && facts.dataBytes >= 0
                            ? facts.dataOffset + facts.dataBytes
                            : f.Length();
    for (const int64_t from : {r.firstChunk, end + r.Padding(end)}) {
      ChunkWalk cues(read, f.Length(), r, from);
      for (int n = 0; n < kMostChunks; ++n) {
        const WalkedChunk* c = cues.Next();
        if (c == nullptr || (from == r.firstChunk && c->id == r.samplesId)) break;
        if (c->id == "cue ") patches.emplace_back(c->at, "JUNK");
      }
    }
  }
  if (r.metadata == ChunkMetadata::Riff && r.idBytes == 4) {
    int64_t samplesEnd = f.Length();
    if (facts.dataOffset >= 0) {
      for (const uint64_t size : {samplesSaid, ds64Data.value_or(UINT64_MAX)}) {
        if (size < uint64_t(f.Length() - std::min(facts.dataOffset, f.Length()))) {
          samplesEnd = std::min(samplesEnd, facts.dataOffset + static_cast<int64_t>(size));
        }
      }
    }
    HideBrokenLists(f, facts, samplesEnd, big, patches);
  }
  std::sort(patches.begin(), patches.end());
  if (!patches.empty() || shownLength < f.Length()) facts.view = Patched(shownLength, patches);
  return facts;
}

// AU: ".snd" (or its little-endian mirror), data offset, data size, encoding, rate, channels.
// A size that runs past the end is shown to the library as AU's own "unknown" (all ones), so
// that it reads the samples that are there; it reads none otherwise.
HeaderFacts InspectAu(const Bytes& f) {
  HeaderFacts facts;
  facts.container = "AU";
  const bool big = f.Is(0, ".snd");
  const auto offset = f.Uint(4, 4, big);
  const auto size = f.Uint(8, 4, big);
  if (const auto rate = f.Uint(16, 4, big)) facts.rate = static_cast<double>(*rate);
  if (!offset || !size) return facts;
  facts.dataOffset = static_cast<int64_t>(*offset);
  facts.sizeUnknown = Unknown32(*size);
  if (!facts.sizeUnknown) facts.dataBytes = static_cast<int64_t>(*size);
  // A size that promises less than follows: AU has nothing after its samples, so they run to
  // the end, as its "unknown" size reads them.
  const bool promisesLess =
      !facts.sizeUnknown && facts.dataOffset + static_cast<int64_t>(*size) < f.Length();
  if (promisesLess) {
    facts.promisedBytes = static_cast<int64_t>(*size);
    facts.dataBytes = f.Length() - facts.dataOffset;
  }
  if (promisesLess ||
      (*size != 0xFFFFFFFFu && facts.dataOffset + static_cast<int64_t>(*size) > f.Length())) {
    facts.view = {ViewPiece{8, 0, {}}, ViewPiece{4, -1, std::string(4, '\xFF')},
                  ViewPiece{f.Length() - 12, 12, {}}};
  }
  return facts;
}

// FLAC: "fLaC" (after an ID3v2 tag, if any), then STREAMINFO with a 20-bit rate and a 36-bit
// count of samples, 0 when the encoder did not know it.
HeaderFacts InspectFlac(const Bytes& f, int64_t start) {
  HeaderFacts facts;
  facts.container = "FLAC";
  const int64_t info = start + 8;
  const std::string b = f.At(info + 10, 8);
  if (b.size() != 8) return facts;
  const auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(b[i])); };
  facts.rate = static_cast<double>(u(0) << 12 | u(1) << 4 | u(2) >> 4);
  const uint64_t samples = (u(3) & 0x0F) << 32 | u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
  facts.sizeUnknown = samples == 0;
  if (!facts.sizeUnknown) {
    std::string unknown = b.substr(3, 5);
    unknown[0] = static_cast<char>(u(3) & 0xF0);
    unknown.replace(1, 4, 4, '\0');
    const int64_t at = info + 13;
    facts.unknownSizeView = {ViewPiece{at, 0, {}}, ViewPiece{5, -1, unknown},
                             ViewPiece{f.Length() - at - 5, at + 5, {}}};
  }
  return facts;
}

// Ogg: pages, each with its checksum; the last page of a stream says that it ends it. The
// file's last pages are looked at (two of the largest a page can be, and more): a page begun
// after the last whole one, or a last whole one that does not end its stream, is a file cut
// short. Bytes after that end which are no page (a tag of another kind appended) are not.
HeaderFacts InspectOgg(const Bytes& f) {
  HeaderFacts facts;
  facts.container = "Ogg";
  constexpr int64_t kTail = int64_t{192} << 10;
  const int64_t from = std::max<int64_t>(0, f.Length() - kTail);
  const std::string tail = f.At(from, f.Length() - from);
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* into = ogg_sync_buffer(&sync, static_cast<long>(tail.size()));
  if (into == nullptr) {
    ogg_sync_clear(&sync);
    return facts;
  }
  std::memcpy(into, tail.data(), tail.size());
  ogg_sync_wrote(&sync, static_cast<long>(tail.size()));
  int64_t at = 0;
  int64_t lastEnd = -1;
  bool lastEnds = false;
  ogg_page page;
  for (long n = 0; (n = ogg_sync_pageseek(&sync, &page)) != 0;) {
    if (n > 0) {
      lastEnd = at + n;
      lastEnds = ogg_page_eos(&page) != 0;
    }
    at += n > 0 ? n : -n;
  }
  ogg_sync_clear(&sync);
  const size_t after = static_cast<size_t>(std::max<int64_t>(lastEnd, 0));
  if (tail.find("OggS", after) != std::string::npos) {
    facts.cutShort = "its last Ogg page is cut short or damaged";
  } else if (lastEnd >= 0 && !lastEnds) {
    facts.cutShort = "its last Ogg page does not end the stream";
  }
  return facts;
}

// Where an ID3v2 tag before the audio ends (0 without one).
int64_t AfterId3(const Bytes& f) {
  if (!f.Is(0, "ID3")) return 0;
  const std::string s = f.At(6, 4);
  if (s.size() != 4) return 0;
  int64_t size = 0;
  for (char c : s) size = size << 7 | (static_cast<uint8_t>(c) & 0x7F);
  return 10 + size;
}

HeaderFacts InspectBytes(const Bytes& f) {
  if (const ChunkRules* rules = ChunkRulesOf(f.At(0, 40))) return InspectChunks(f, *rules);
  if (f.Is(0, ".snd") || f.Is(0, "dns.")) return InspectAu(f);
  if (f.Is(0, "OggS")) return InspectOgg(f);
  const int64_t flac = AfterId3(f);
  if (f.Is(flac, "fLaC")) return InspectFlac(f, flac);
  return {};
}

// The bytes of `view` over the file that `read` reads.
ReadAt ViewReader(const ReadAt& read, const std::vector<ViewPiece>& view) {
  return [&read, &view](int64_t at, int64_t count) {
    std::string out;
    int64_t start = 0;
    for (const ViewPiece& p : view) {
      const int64_t end = start + p.length;
      if (at < end && count > 0 && at >= start) {
        const int64_t n = std::min(count, end - at);
        out += p.from < 0 ? p.bytes.substr(static_cast<size_t>(at - start), static_cast<size_t>(n))
                          : read(p.from + (at - start), n);
        at += n;
        count -= n;
      }
      start = end;
    }
    return out;
  };
}

// A CAF or W64 stream from a writer that could not seek: its header of H bytes (the samples
// begin at H) written at 0 and again at H, the samples, and the header once more in the last
// H bytes, its size of the samples written where the writer could not know it (0, or less).
// A stream of no samples has no copy where they would begin: the header at 0 and at H alone.
// Shown as that last header with the size of the samples between, then those samples.
void RepairHeaderWrittenAgain(const ReadAt& read, const Bytes& f, HeaderFacts& facts) {
  const int64_t h = facts.dataOffset;
  const int64_t length = f.Length();
  const bool empty = length == 2 * h;
  if (h < 16 || h > kLongestHeader || (length < 3 * h && !empty)) return;
  const std::string magic = f.At(0, 16);
  if (f.At(h, 16) != magic || f.At(length - h, 16) != magic) return;
  const int64_t samples = empty ? 0 : length - 3 * h;
  const int64_t last = length - h;
  std::vector<ViewPiece> view = {ViewPiece{h, last, {}}, ViewPiece{samples, 2 * h, {}}};
  const ReadAt viewed = ViewReader(read, view);
  HeaderFacts repaired = InspectBytes(Bytes(viewed, h + samples));
  const int64_t field = repaired.sizeFieldAt;
  const int width = repaired.sizeFieldBytes;
  if (repaired.dataOffset != h || field < 0 || field + width > h) return;
  repaired.view = {ViewPiece{field, last, {}},
                   ViewPiece{width, -1,
                             Encode(static_cast<uint64_t>(samples + repaired.sizeFieldExtra), width,
                                    repaired.sizeFieldBigEndian)},
                   ViewPiece{h - field - width, last + field + width, {}},
                   ViewPiece{samples, 2 * h, {}}};
  repaired.dataBytes = samples;
  repaired.sizeUnknown = false;
  facts = std::move(repaired);
}

}  // namespace

HeaderFacts InspectHeader(const ReadAt& read, int64_t fileLength) {
  const Bytes f(read, fileLength);
  HeaderFacts facts = InspectBytes(f);
  const ChunkRules* rules = ChunkRulesOf(f.At(0, 40));
  if (rules != nullptr && rules->headerMayRepeat) RepairHeaderWrittenAgain(read, f, facts);
  return facts;
}

std::string RateText(double rate) {
  if (std::isnan(rate)) return "a sample rate of NaN";
  if (std::isinf(rate))
    return rate > 0 ? "a sample rate of infinity" : "a sample rate of -infinity";
  char text[64];
  std::snprintf(text, sizeof text, "a sample rate of %.9g Hz", rate);
  return text;
}

}  // namespace tavlin::host
