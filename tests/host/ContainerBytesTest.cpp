// Files made byte by byte in the test and read in memory, where a file on disk would be slow
// or large, or from small files: the header check of streams whose writer put its header again,
// FLAC after an ID3v2 tag, sizes past 4 GiB (a file in memory, or sparse on disk, of zeros), the
// search for where samples that a size cuts short really end, across the blocks it reads, lists
// hidden from the library, metadata chunks laid out, and what is tried as a media file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ChunkWalk.h"
#include "ContainerHeader.h"
#include "HostError.h"
#include "MediaInput.h"
#include "Metadata.h"
#include "MetadataFormats.h"

namespace {

using tavlin::host::ChunkRules;
using tavlin::host::HeaderFacts;
using tavlin::host::ReadAt;
using tavlin::host::ViewPiece;
using namespace std::string_literals;

// --- bytes ----------------------------------------------------------------------------------

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i) & 0xFF));
  return out;
}
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char(v >> (8 * i) & 0xFF));
  return out;
}

// A file of `length` bytes, zeros but for the pieces put at their offsets: a file far larger
// than memory, read on demand.
struct SparseBytes {
  int64_t length = 0;
  std::map<int64_t, std::string> pieces;

  std::string Read(int64_t at, int64_t count) const {
    if (at < 0 || at >= length || count <= 0) return {};
    std::string out(size_t(std::min(count, length - at)), '\0');
    for (const auto& [offset, bytes] : pieces) {
      const int64_t from = std::max(at, offset);
      const int64_t to = std::min(at + int64_t(out.size()), offset + int64_t(bytes.size()));
      if (from < to) bytes.copy(out.data() + (from - at), size_t(to - from), size_t(from - offset));
    }
    return out;
  }
};

ReadAt ReaderOf(const std::string& bytes) {
  return [&bytes](int64_t at, int64_t count) {
    if (at < 0 || at >= int64_t(bytes.size())) return std::string();
    return bytes.substr(size_t(at), size_t(count));
  };
}

int64_t LengthOf(const std::vector<ViewPiece>& view) {
  int64_t length = 0;
  for (const ViewPiece& p : view) length += p.length;
  return length;
}

// `count` bytes at `at` of what `view` shows of the file that `read` reads.
std::string Shown(const std::vector<ViewPiece>& view, const ReadAt& read, int64_t at,
                  int64_t count) {
  std::string out;
  int64_t start = 0;
  for (const ViewPiece& p : view) {
    const int64_t from = std::max(at, start), to = std::min(at + count, start + p.length);
    if (from < to) {
      out += p.from < 0 ? p.bytes.substr(size_t(from - start), size_t(to - from))
                        : read(p.from + (from - start), to - from);
    }
    start += p.length;
  }
  return out;
}

std::string ShownWhole(const std::vector<ViewPiece>& view, const ReadAt& read) {
  return Shown(view, read, 0, LengthOf(view));
}

// Samples that hold no printable run of four bytes: nothing in them reads as a chunk's name.
std::string Samples(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = char(0x80 + i % 97);
  return out;
}

// A CAF header of 8000 Hz 16-bit mono whose samples begin right after it, with a free chunk
// of `freeBytes` and `dataSize` in the data chunk's size field (which counts the edit count).
std::string CafHeader(uint64_t dataSize, size_t freeBytes = 48, int version = 1) {
  const std::string desc =
      Be(0x40BF400000000000, 8) + "lpcm" + Be(2, 4) + Be(2, 4) + Be(1, 4) + Be(1, 4) + Be(16, 4);
  return "caff" + Be(uint64_t(version), 2) + Be(0, 2) + "desc" + Be(32, 8) + desc + "free" +
         Be(freeBytes, 8) + std::string(freeBytes, '\0') + "data" + Be(dataSize, 8) + Be(7, 4);
}

// A Wave64 header of 8000 Hz 16-bit mono (104 bytes) with `dataSize` in the data chunk's size
// field (which counts the chunk's 24-byte header).
std::string W64Guid(const char* id) {
  return std::string(id, 4) + "\xF3\xAC\xD3\x11\x8C\xD1\x00\xC0\x4F\x8E\xDB\x8A"s;
}
std::string W64Header(uint64_t dataSize, uint64_t riffSize = 0) {
  const std::string fmt = Le(1, 2) + Le(1, 2) + Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2);
  return "riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00"s + Le(riffSize, 8) +
         W64Guid("wave") + W64Guid("fmt ") + Le(24 + fmt.size(), 8) + fmt + W64Guid("data") +
         Le(dataSize, 8);
}

// A WAV header of 8000 Hz 16-bit mono (44 bytes) whose data chunk says `dataBytes`.
std::string Wav(uint32_t dataBytes) {
  const std::string fmt = Le(1, 2) + Le(1, 2) + Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2);
  return "RIFF" + Le(36 + uint64_t(dataBytes), 4) + "WAVE" + "fmt " + Le(16, 4) + fmt + "data" +
         Le(dataBytes, 4);
}

// An RF64 header of 8000 Hz 16-bit mono (80 bytes): ds64 with the file's and the samples'
// 64-bit sizes, the data chunk's own size field all ones.
std::string Rf64Header(uint64_t riffSize, uint64_t dataSize) {
  const std::string fmt = Le(1, 2) + Le(1, 2) + Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2);
  return "RF64" + Le(0xFFFFFFFF, 4) + "WAVE" + "ds64" + Le(28, 4) + Le(riffSize, 8) +
         Le(dataSize, 8) + Le(dataSize / 2, 8) + Le(0, 4) + "fmt " + Le(16, 4) + fmt + "data" +
         Le(0xFFFFFFFF, 4);
}

// --- a stream's header written again ----------------------------------------------------------

// A writer that cannot seek back (sox to a pipe) puts its header at the start with a size that
// is no size, again where the samples begin, and once more after the last sample with the size
// it could know only then (or, in W64, not even then). The file is shown as that last header,
// with the size of the samples between the second and the last, then those samples.
struct AgainCase {
  const char* name;
  std::string (*header)(uint64_t);
  uint64_t extra;              // what the size field counts besides the samples
  std::vector<uint64_t> said;  // each copy's size field, in the order of the file
  size_t samples;
};

void PrintTo(const AgainCase& c, std::ostream* os) { *os << c.name; }

class HeaderWrittenAgain : public testing::TestWithParam<AgainCase> {};

std::string Caf(uint64_t size) { return CafHeader(size); }
std::string W64(uint64_t size) { return W64Header(size); }

TEST_P(HeaderWrittenAgain, IsShownAsTheLastHeaderWithTheSizeOfTheSamplesBetween) {
  const AgainCase& c = GetParam();
  const std::string samples = Samples(c.samples);
  std::string file = c.header(c.said[0]);
  const int64_t h = int64_t(file.size());
  for (size_t k = 1; k < c.said.size(); ++k) {
    if (k + 1 == c.said.size()) file += samples;
    file += c.header(c.said[k]);
  }
  const ReadAt read = ReaderOf(file);
  const HeaderFacts facts = tavlin::host::InspectHeader(read, int64_t(file.size()));
  EXPECT_EQ(facts.dataOffset, h);
  EXPECT_EQ(facts.dataBytes, int64_t(c.samples));
  EXPECT_FALSE(facts.sizeUnknown);
  ASSERT_TRUE(facts.rate.has_value());
  EXPECT_EQ(*facts.rate, 8000);
  EXPECT_EQ(facts.promisedBytes, -1);
  EXPECT_TRUE(ShownWhole(facts.view, read) == c.header(c.samples + c.extra) + samples);
  EXPECT_EQ(LengthOf(facts.view), h + int64_t(c.samples));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HeaderWrittenAgain,
    testing::Values(
        // As sox writes them: CAF's size at the start counts the edit count alone; W64's is
        // one short of its header at the start, its header alone where the samples begin, and
        // 80 short of it at the end.
        AgainCase{"SoxCaf", Caf, 4, {4, 4, 164}, 160},
        AgainCase{"SoxW64", W64, 24, {23, 24, uint64_t(-80)}, 160},
        // An odd count of bytes (a cut last frame), and no samples between the copies.
        AgainCase{"CafOddBytes", Caf, 4, {4, 4, 4}, 161},
        AgainCase{"W64NoSamplesBetween", W64, 24, {23, 24, 24}, 0},
        // No samples at all: no header where they begin, only the first and the last.
        AgainCase{"SoxCafEmpty", Caf, 4, {4, 4}, 0},
        AgainCase{"SoxW64Empty", W64, 24, {23, uint64_t(-80)}, 0}),
    [](const testing::TestParamInfo<AgainCase>& p) { return p.param.name; });

// Files of one header: not taken for a stream's copies, whatever their samples hold.
TEST(HeaderWrittenAgain, NeedsTheSameHeaderAtTheEndAndWhereTheSamplesBegin) {
  const std::string samples = Samples(400);
  struct Case {
    const char* name;
    std::string file;
    int64_t dataBytes;
  };
  const std::string caf = CafHeader(4), w64 = W64Header(24);
  const std::vector<Case> cases = {
      // Cut before the last header: the samples run to the end, as the first header says.
      {"CafCut", caf + caf + samples, 0},
      // The last bytes are a header, but none where the samples begin.
      {"CafNoneBetween", CafHeader(samples.size() + 4) + samples + caf, int64_t(samples.size())},
      // Copies of another header length: the one at the end is not the one at the start.
      {"CafOtherLast", caf + caf + samples + CafHeader(404, 64), 0},
      {"CafLastOfAnotherVersion", caf + caf + samples + CafHeader(404, 48, 2), 0},
      // The first 16 bytes of the header in the last header's place, but no copy where the
      // samples begin.
      {"W64NoneBetween", W64Header(24 + 520) + Samples(416) + w64.substr(0, 16) + Samples(88), 520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadAt read = ReaderOf(c.file);
    const HeaderFacts facts = tavlin::host::InspectHeader(read, int64_t(c.file.size()));
    EXPECT_EQ(facts.dataBytes, c.dataBytes);
    EXPECT_TRUE(facts.view.empty());
  }
}

// --- FLAC after an ID3v2 tag ----------------------------------------------------------------

// "fLaC" after an ID3v2 tag of `tagBytes` (none at 0), STREAMINFO of 44100 Hz, 2 channels of
// 24 bits and `total` samples (36 bits), then bytes in the place of frames.
std::string Flac(int64_t tagBytes, uint64_t total) {
  std::string out;
  if (tagBytes > 0) {
    out = "ID3\x04\x00\x00"s;
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(char(tagBytes >> shift & 0x7F));
    out.append(size_t(tagBytes), '\0');
  }
  const uint64_t packed = uint64_t{44100} << 44 | uint64_t{1} << 41 | uint64_t{23} << 36 | total;
  out += "fLaC\x80"s + Be(34, 3) + Be(4096, 2) + Be(4096, 2) + Be(0, 3) + Be(0, 3) + Be(packed, 8) +
         std::string(16, '\x5A');
  return out + Samples(300);
}

TEST(FlacHeader, IsReadAfterAnId3TagAndItsCountShownUnknownInPlace) {
  for (const int64_t tag : {int64_t{0}, int64_t{10}, int64_t{300}}) {
    for (const uint64_t total : {uint64_t{0x987654321}, uint64_t{1}, uint64_t{0}}) {
      SCOPED_TRACE(std::to_string(tag) + " bytes of tag, " + std::to_string(total) + " samples");
      const std::string file = Flac(tag, total);
      const ReadAt read = ReaderOf(file);
      const HeaderFacts facts = tavlin::host::InspectHeader(read, int64_t(file.size()));
      ASSERT_NE(facts.container, nullptr);
      EXPECT_STREQ(facts.container, "FLAC");
      ASSERT_TRUE(facts.rate.has_value());
      EXPECT_EQ(*facts.rate, 44100);
      EXPECT_EQ(facts.sizeUnknown, total == 0);
      if (total == 0) {
        EXPECT_TRUE(facts.unknownSizeView.empty());
        continue;
      }
      // The same file with a count of 0, its channels and bits as they were.
      EXPECT_TRUE(ShownWhole(facts.unknownSizeView, read) == Flac(tag, 0));
      EXPECT_EQ(LengthOf(facts.unknownSizeView), int64_t(file.size()));
    }
  }
}

// --- sizes past 4 GiB -----------------------------------------------------------------------

constexpr int64_t k4GiB = int64_t{1} << 32;

TEST(PastFourGibibytes, SizesOfSixtyFourBitsAreTakenWhole) {
  struct Case {
    const char* name;
    std::string header;
    int64_t samples;    // the bytes after the header, to the end of the file
    int64_t dataBytes;  // what the check gives them
    bool unknown;
    int64_t patchAt;  // a field shown with the size of what is there (-1: none)
  };
  const std::vector<Case> cases = {
      {"Rf64", Rf64Header(72 + k4GiB + 2, k4GiB + 2), k4GiB + 2, k4GiB + 2, false, -1},
      {"Rf64Just4GiB", Rf64Header(72 + k4GiB, k4GiB), k4GiB, k4GiB, false, -1},
      // ds64's "unknown": shown the size of the samples that are there.
      {"Rf64Unknown", Rf64Header(UINT64_MAX, UINT64_MAX), k4GiB + 6, -1, true, 28},
      {"W64", W64Header(24 + k4GiB + 8), k4GiB + 8, k4GiB + 8, false, -1},
      {"W64Just4GiB", W64Header(24 + k4GiB), k4GiB, k4GiB, false, -1},
      {"Caf", CafHeader(4 + k4GiB + 2), k4GiB + 2, k4GiB + 2, false, -1},
      {"CafUnknown", CafHeader(UINT64_MAX), k4GiB + 2, -1, true, 116},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseBytes file;
    file.length = int64_t(c.header.size()) + c.samples;
    file.pieces[0] = c.header;
    file.pieces[int64_t(c.header.size())] = Samples(64);
    const ReadAt read = [&file](int64_t at, int64_t count) { return file.Read(at, count); };
    const HeaderFacts facts = tavlin::host::InspectHeader(read, file.length);
    EXPECT_EQ(facts.dataOffset, int64_t(c.header.size()));
    EXPECT_EQ(facts.dataBytes, c.dataBytes);
    EXPECT_EQ(facts.sizeUnknown, c.unknown);
    EXPECT_EQ(facts.promisedBytes, -1);
    if (c.patchAt < 0) {
      EXPECT_TRUE(facts.view.empty());
      continue;
    }
    ASSERT_EQ(LengthOf(facts.view), file.length);
    // Little-endian in RF64, big-endian with the edit count in CAF.
    const bool caf = c.header.compare(0, 4, "caff") == 0;
    EXPECT_TRUE(Shown(facts.view, read, c.patchAt, 8) ==
                (caf ? Be(uint64_t(c.samples) + 4, 8) : Le(uint64_t(c.samples), 8)));
    EXPECT_TRUE(Shown(facts.view, read, 0, c.patchAt) == c.header.substr(0, size_t(c.patchAt)));
    EXPECT_TRUE(Shown(facts.view, read, c.patchAt + 8, 64) == file.Read(c.patchAt + 8, 64));
  }
}

// Files on disk (the large ones sparse, of a few blocks each) in a scratch folder of the test's
// own.
class ScratchFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-bytes-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const int fd : fds_) close(fd);
    std::filesystem::remove_all(dir_);
  }
  // A file of `length` bytes, `head` first and zeros after, open for reading and writing;
  // -1 (and the test skipped) where the file system would give it all its blocks.
  int Make(const std::string& name, const std::string& head, int64_t length) {
    const std::string path = (dir_ / name).string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    if (pwrite(fd, head.data(), head.size(), 0) != ssize_t(head.size())) return -1;
    if (ftruncate(fd, length) != 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || int64_t(st.st_blocks) * 512 > (int64_t{1} << 20)) return -1;
    return fd;
  }
  std::filesystem::path dir_;
  std::vector<int> fds_;
};

// Metadata appended to a WAV must leave its size within 32 bits: up to 4 GiB less 2 bytes it is
// written and the RIFF size set; past that the output is refused, its bytes as they were.
TEST_F(ScratchFiles, AWavTakesMetadataUpToItsFourGibibyteLimit) {
  using namespace tavlin::host;
  Metadata meta;
  meta.tags.push_back({"TITLE", "far"});
  // What the tag takes, from a small file.
  const int small = Make("small.wav", Wav(100), 44 + 100);
  ASSERT_GE(small, 0);
  metadata::WriteRiff(small, meta, 8000, "small.wav");
  const int64_t added = metadata::FileSize(small) - 144;
  ASSERT_GT(added, 0);
  ASSERT_EQ(added % 2, 0);

  for (const int64_t over : {int64_t{-2}, int64_t{0}, int64_t{2}}) {
    // The RIFF size after the append: 4 GiB less 2 bytes, then more by `over`.
    const int64_t riff = int64_t{UINT32_MAX} - 1 + over;
    const int64_t data = riff - 36 - added;
    SCOPED_TRACE(data);
    const int fd = Make("big.wav", Wav(uint32_t(data)), 44 + data);
    if (fd < 0) GTEST_SKIP() << "no sparse files in " << dir_;
    std::string error;
    try {
      metadata::WriteRiff(fd, meta, 8000, "big.wav");
    } catch (const HostError& e) {
      error = e.what();
    }
    if (over > 0) {
      EXPECT_EQ(error, "cannot write big.wav: its metadata would take it past 4 GiB");
      EXPECT_EQ(metadata::FileSize(fd), 44 + data);
      EXPECT_TRUE(metadata::ReadBytes(fd, 0, 44) == Wav(uint32_t(data)));
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(metadata::FileSize(fd), 8 + riff);
    EXPECT_TRUE(metadata::ReadBytes(fd, 4, 4) == Le(uint64_t(riff), 4));
    Metadata back;
    std::vector<std::string> notes;
    metadata::ReadRiff(fd, back, notes);
    EXPECT_EQ(back.tags, meta.tags);
  }
}

// An RF64 past 4 GiB: the chunks after its samples are found by ds64's size of them, and
// metadata appended there sets ds64's size of the file (its 32-bit one stays all ones).
TEST_F(ScratchFiles, AnRf64PastFourGibibytesTakesAndGivesMetadataAfterItsSamples) {
  using namespace tavlin::host;
  for (const int64_t data : {k4GiB - 2, k4GiB, k4GiB + 2}) {
    SCOPED_TRACE(data);
    const int fd = Make("big.rf64", Rf64Header(72 + uint64_t(data), uint64_t(data)), 80 + data);
    if (fd < 0) GTEST_SKIP() << "no sparse files in " << dir_;
    Metadata meta;
    meta.tags.push_back({"TITLE", "far"});
    metadata::WriteRiff(fd, meta, 8000, "big.rf64");
    const int64_t size = metadata::FileSize(fd);
    ASSERT_GT(size, 80 + data);
    EXPECT_TRUE(metadata::ReadBytes(fd, 4, 4) == Le(0xFFFFFFFF, 4));
    EXPECT_TRUE(metadata::ReadBytes(fd, 20, 8) == Le(uint64_t(size - 8), 8));
    EXPECT_TRUE(metadata::ReadBytes(fd, 20 + 8, 8) == Le(uint64_t(data), 8));
    EXPECT_TRUE(metadata::ReadBytes(fd, 80 + data, 4) == "LIST");
    Metadata back;
    std::vector<std::string> notes;
    metadata::ReadRiff(fd, back, notes);
    EXPECT_EQ(back.tags, meta.tags);
    EXPECT_TRUE(back.unread.empty());
  }
}

// --- where samples that a size cuts short really end ----------------------------------------

// The samples of a WAV said to end at byte 1000 run on; a chunk begins after them at `after`
// bytes past that, then the file ends. The search reads 64 KiB blocks from the byte after the
// said end: the chunk is found wherever it begins in a block, the first byte or the last.
TEST(SamplesEnd, FindsTheChunkAfterTheSamplesWhereverItFallsInABlock) {
  constexpr int64_t kBlock = int64_t{1} << 16, kSaid = 1000;
  const std::string head = "RIFF" + Le(0, 4) + "WAVE";
  const ChunkRules* wav = tavlin::host::ChunkRulesOf(head);
  ASSERT_NE(wav, nullptr);
  struct Case {
    int64_t after;
    std::string chunk;
  };
  const std::string tagged = "abcd" + Le(4, 4) + "wxyz", empty = "abcd" + Le(0, 4);
  const std::vector<Case> cases = {
      {1, tagged},          {2, tagged},          {kBlock - 1, tagged},     {kBlock, tagged},
      {kBlock + 1, tagged}, {2 * kBlock, tagged}, {2 * kBlock + 1, tagged}, {1, empty},
      {kBlock, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.after) + (c.chunk.size() == 8 ? ", empty" : ""));
    const std::string file = head + Samples(size_t(kSaid + c.after) - head.size()) + c.chunk;
    const ReadAt read = ReaderOf(file);
    EXPECT_EQ(tavlin::host::SamplesEnd(read, int64_t(file.size()), *wav, kSaid), kSaid + c.after);
  }
  // An odd count of samples followed by its pad byte alone: they end where they are said to.
  const std::string padded = head + Samples(size_t(kSaid + 1) - head.size()) + '\0';
  EXPECT_EQ(tavlin::host::SamplesEnd(ReaderOf(padded), int64_t(padded.size()), *wav, kSaid + 1),
            kSaid + 1);
  // A chunk cut short right after them or after their pad byte (the last chunk of a cut file
  // may run past its end), or one whole right after an odd count (its pad byte left out): they
  // end where they are said to.
  const std::string cut = "abcd" + Le(100, 4) + "wx";
  for (const auto& [end, after] : {std::pair<int64_t, std::string>{kSaid, cut},
                                   {kSaid + 1, '\0' + cut},
                                   {kSaid + 1, tagged}}) {
    const std::string file = head + Samples(size_t(end) - head.size()) + after;
    EXPECT_EQ(tavlin::host::SamplesEnd(ReaderOf(file), int64_t(file.size()), *wav, end), end);
  }
  // No chunk after them: the samples run to the end of the file.
  const std::string none = head + Samples(size_t(kSaid + 3 * kBlock));
  EXPECT_EQ(tavlin::host::SamplesEnd(ReaderOf(none), int64_t(none.size()), *wav, kSaid),
            int64_t(none.size()));
}

// --- lists whose items run past their end ---------------------------------------------------

// The library can loop for ever on a LIST whose items run past its end: such a list in the
// header is shown as a chunk it skips (JUNK), wherever it is there, the first chunk too. One
// whose items fit is shown as it is.
TEST(BrokenLists, AreHiddenFromTheLibraryWhereverTheHeaderHasThem) {
  const std::string fmt =
      "fmt " + Le(16, 4) + Le(1, 2) + Le(1, 2) + Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2);
  const std::string broken = "LIST" + Le(12, 4) + "INFO" + "INAM" + Le(100, 4);
  const std::string fitting = "LIST" + Le(16, 4) + "INFO" + "INAM" + Le(4, 4) + "abc\0"s;
  const std::string data = "data" + Le(200, 4) + Samples(200);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int64_t hiddenAt;  // -1: nothing hidden
  };
  const std::vector<Case> cases = {
      {"First", {broken, fmt, data}, 12},
      {"AfterFmt", {fmt, broken, data}, 12 + int64_t(fmt.size())},
      {"Fitting", {fitting, fmt, data}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "WAVE";
    for (const std::string& chunk : c.chunks) body += chunk;
    const std::string file = "RIFF" + Le(body.size(), 4) + body;
    const ReadAt read = ReaderOf(file);
    const HeaderFacts facts = tavlin::host::InspectHeader(read, int64_t(file.size()));
    EXPECT_EQ(facts.dataBytes, 200);
    if (c.hiddenAt < 0) {
      EXPECT_TRUE(facts.view.empty());
      continue;
    }
    std::string hidden = file;
    hidden.replace(size_t(c.hiddenAt), 4, "JUNK");
    EXPECT_TRUE(ShownWhole(facts.view, read) == hidden);
  }
}

// --- the smpl chunk of an instrument from another container ---------------------------------

// An instrument that came with no smpl header of its own (AIFF's INST): a WAV output's smpl
// chunk laid out field by field: no maker or product, the sample period in nanoseconds, the
// note and the fine tune, no SMPTE time, then each loop with its last frame.
TEST_F(ScratchFiles, AnInstrumentWithoutItsOwnSmplHeaderIsWrittenFieldByField) {
  using namespace tavlin::host;
  const int fd = Make("out.wav", Wav(100), 44 + 100);
  ASSERT_GE(fd, 0);
  Metadata meta;
  Instrument inst;
  inst.baseNote = 64;
  inst.detune = 25;
  inst.loops = {{Loop::Mode::Forward, 10, 20, 0}, {Loop::Mode::Alternating, 30, 50, 3}};
  meta.instrument = inst;
  metadata::WriteRiff(fd, meta, 8000, "out.wav");
  const std::string body = Le(0, 4) + Le(0, 4) + Le(125000, 4) + Le(64, 4) + Le(0x40000000, 4) +
                           Le(0, 4) + Le(0, 4) + Le(2, 4) + Le(0, 4) +  //
                           Le(0, 4) + Le(0, 4) + Le(10, 4) + Le(19, 4) + Le(0, 4) + Le(0, 4) +
                           Le(1, 4) + Le(1, 4) + Le(30, 4) + Le(49, 4) + Le(0, 4) + Le(3, 4);
  EXPECT_TRUE(metadata::ReadBytes(fd, 144, 1000) == "smpl" + Le(body.size(), 4) + body);
}

// --- what is tried as a camera or phone file ------------------------------------------------

// Only a file that starts as one of FFmpeg's containers or raw streams goes to the media
// module; the rest stays libsndfile's.
TEST_F(ScratchFiles, MediaIsToldByItsFirstBytes) {
  const std::string zeros(64, '\0');
  struct Case {
    const char* name;
    std::string head;
    bool media;
  };
  const std::vector<Case> cases = {
      {"Ac3", "\x0B\x77"s + zeros, true},
      {"Adts", "\xFF\xF1"s + zeros, true},
      {"Matroska", "\x1A\x45\xDF\xA3"s + zeros, true},
      {"Mp4", "\0\0\0\x20"s + "ftypisom" + zeros, true},
      {"NotAc3", "\x0B\x78"s + zeros, false},
      {"NotAc3Either", "\x0C\x77"s + zeros, false},
      {"Wav", Wav(100) + Samples(100), false},
      // Too short to tell: none.
      {"ShortAc3", "\x0B\x77"s + std::string(9, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Make(std::string(c.name) + ".bin", c.head, int64_t(c.head.size()));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tavlin::host::MediaSpool::LooksLikeMedia(fd), c.media);
  }
}

// --- CAF samples of a size no more than their edit count ------------------------------------

// A CAF data chunk of no more than its edit count is a stream's header (sox writes 4): its
// samples run to the end of the file, and an info chunk after them is samples too. One byte
// more is a data chunk of that size, and the info chunk after it is read.
TEST_F(ScratchFiles, ACafDataChunkOfItsEditCountAloneRunsToTheEnd) {
  using namespace tavlin::host;
  const std::string info = "info" + Be(16, 8) + Be(1, 4) + "title\0far\0\0\0"s;
  for (const size_t samples : {size_t{0}, size_t{1}, size_t{2}, size_t{100}}) {
    SCOPED_TRACE(samples);
    const std::string file = CafHeader(4 + samples) + Samples(samples) + info;
    const int fd = Make("in.caf", file, int64_t(file.size()));
    ASSERT_GE(fd, 0);
    Metadata meta;
    std::vector<std::string> notes;
    metadata::ReadCaf(fd, meta, notes);
    const std::vector<Tag> found = {{"TITLE", "far"}};
    EXPECT_EQ(meta.tags, samples == 0 ? std::vector<Tag>() : found);
  }
}

// CAF's data size of -1 runs to the end of the file: metadata appended after such samples
// first gives the data chunk the size it has, and is read back.
TEST_F(ScratchFiles, ACafDataChunkOfUnknownSizeGetsItsSizeWhenMetadataFollows) {
  using namespace tavlin::host;
  const std::string file = CafHeader(UINT64_MAX) + Samples(100);
  const int fd = Make("out.caf", file, int64_t(file.size()));
  ASSERT_GE(fd, 0);
  Metadata meta;
  meta.tags.push_back({"TITLE", "far"});
  metadata::WriteCaf(fd, meta, "out.caf");
  EXPECT_TRUE(metadata::ReadBytes(fd, 116, 8) == Be(104, 8));
  EXPECT_TRUE(metadata::ReadBytes(fd, int64_t(file.size()), 4) == "info");
  Metadata back;
  std::vector<std::string> notes;
  metadata::ReadCaf(fd, back, notes);
  EXPECT_EQ(back.tags, meta.tags);
}

// --- AIFF samples of no size ----------------------------------------------------------------

// An SSND chunk of no size, or of its offset and block size alone, with bytes after it: a
// stream's header, as common tools write to a pipe. Its samples run to the end of the file;
// none of them is taken for a chunk (one cut short, to be named as not kept).
TEST_F(ScratchFiles, AnAiffSsndChunkOfNoSamplesBeforeSamplesRunsToTheEnd) {
  using namespace tavlin::host;
  for (const uint32_t said : {0u, 8u}) {
    SCOPED_TRACE(said);
    const std::string comm = Be(1, 2) + Be(0, 4) + Be(16, 2) + Be(0x400BFA0000000000, 8) + Be(0, 2);
    const std::string body = "AIFF" + "COMM"s + Be(18, 4) + comm + "SSND" + Be(said, 4) + Be(0, 4) +
                             Be(0, 4) + Samples(1000) + "NAME" + Be(4, 4) + "abcd";
    const std::string file = "FORM" + Be(body.size(), 4) + body;
    const int fd = Make("in.aiff", file, int64_t(file.size()));
    ASSERT_GE(fd, 0);
    Metadata meta;
    std::vector<std::string> notes;
    metadata::ReadAiff(fd, meta, notes);
    EXPECT_TRUE(meta.unread.empty()) << meta.unread.front();
    EXPECT_TRUE(meta.tags.empty());
    EXPECT_TRUE(meta.aiffChunks.empty());
  }
}

// --- RF64's ds64 ----------------------------------------------------------------------------

// The samples' 64-bit size is the second field of ds64: read from a ds64 of those two fields
// alone too (16 bytes, without the count of frames), so that the chunks after the samples are
// found.
TEST_F(ScratchFiles, AnRf64FindsItsChunksByAShortDs64Too) {
  using namespace tavlin::host;
  const std::string fmt =
      "fmt " + Le(16, 4) + Le(1, 2) + Le(1, 2) + Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2);
  const std::string list = "LIST" + Le(16, 4) + "INFOINAM" + Le(4, 4) + "far\0"s;
  for (const size_t ds64 : {size_t{16}, size_t{28}}) {
    SCOPED_TRACE(ds64);
    std::string fields = Le(0, 8) + Le(100, 8) + Le(50, 8) + Le(0, 4);
    fields.resize(ds64);
    const std::string body = "WAVE" + "ds64"s + Le(ds64, 4) + fields + fmt + "data" +
                             Le(0xFFFFFFFF, 4) + Samples(100) + list;
    const std::string file = "RF64" + Le(0xFFFFFFFF, 4) + body;
    const int fd = Make("in.rf64", file, int64_t(file.size()));
    ASSERT_GE(fd, 0);
    Metadata meta;
    std::vector<std::string> notes;
    metadata::ReadRiff(fd, meta, notes);
    EXPECT_EQ(meta.tags, (std::vector<Tag>{{"TITLE", "far"}}));
    EXPECT_TRUE(meta.unread.empty());
  }
}

// --- WAV samples that ran to the end, and chunks too large to carry --------------------------

// A WAV data chunk of no size with samples after it runs to the end of the file: metadata
// appended after those samples first gives it the size it has, and is read back.
TEST_F(ScratchFiles, AWavDataChunkOfNoSizeGetsItsSizeWhenMetadataFollows) {
  using namespace tavlin::host;
  const std::string file = Wav(0) + Samples(100);
  const int fd = Make("out.wav", file, int64_t(file.size()));
  ASSERT_GE(fd, 0);
  Metadata meta;
  meta.tags.push_back({"TITLE", "far"});
  metadata::WriteRiff(fd, meta, 8000, "out.wav");
  EXPECT_TRUE(metadata::ReadBytes(fd, 40, 4) == Le(100, 4));
  EXPECT_TRUE(metadata::ReadBytes(fd, 144, 4) == "LIST");
  Metadata back;
  std::vector<std::string> notes;
  metadata::ReadRiff(fd, back, notes);
  EXPECT_EQ(back.tags, meta.tags);
}

// A chunk of up to 16 MiB is carried; one larger is named as not kept (sparse files).
TEST_F(ScratchFiles, AChunkOfMoreThanSixteenMebibytesIsNamedNotCarried) {
  using namespace tavlin::host;
  for (const int64_t size : {metadata::kMaxItemBytes, metadata::kMaxItemBytes + 2}) {
    SCOPED_TRACE(size);
    const std::string head = Wav(100) + Samples(100) + "abcd" + Le(uint64_t(size), 4);
    const int fd = Make("in.wav", head, int64_t(head.size()) + size);
    if (fd < 0) GTEST_SKIP() << "no sparse files in " << dir_;
    Metadata meta;
    std::vector<std::string> notes;
    metadata::ReadRiff(fd, meta, notes);
    if (size > metadata::kMaxItemBytes) {
      EXPECT_TRUE(meta.riffChunks.empty());
      EXPECT_EQ(meta.unread, std::vector<std::string>{"abcd chunk{s} (over 16 MiB)"});
      continue;
    }
    ASSERT_EQ(meta.riffChunks.size(), 1u);
    EXPECT_EQ(meta.riffChunks[0].id, "abcd");
    EXPECT_EQ(int64_t(meta.riffChunks[0].bytes.size()), size);
    EXPECT_TRUE(meta.unread.empty());
  }
}

// --- AIFF-C and Wave64 lists --------------------------------------------------------------

// AIFF-C's chunks are AIFF's (sizes that leave out the header): its rate, where the samples
// begin and how many bytes they take.
TEST(AifcHeader, IsWalkedAsAiffIs) {
  const std::string comm =
      Be(1, 2) + Be(100, 4) + Be(16, 2) + Be(0x400BFA0000000000, 8) + Be(0, 2) + "NONE" + Be(0, 2);
  const std::string body = "AIFC" + "FVER"s + Be(4, 4) + Be(0xA2805140, 4) + "COMM" +
                           Be(comm.size(), 4) + comm + "SSND" + Be(8 + 200, 4) + Be(0, 8) +
                           Samples(200);
  const std::string file = "FORM" + Be(body.size(), 4) + body;
  const ReadAt read = ReaderOf(file);
  const HeaderFacts facts = tavlin::host::InspectHeader(read, int64_t(file.size()));
  ASSERT_NE(facts.container, nullptr);
  EXPECT_STREQ(facts.container, "AIFF");
  ASSERT_TRUE(facts.rate.has_value());
  EXPECT_EQ(*facts.rate, 8000);
  EXPECT_EQ(facts.dataOffset, int64_t(file.size()) - 200);
  EXPECT_EQ(facts.dataBytes, 200);
  EXPECT_TRUE(facts.view.empty());
}

// A Wave64 list (named by its own GUID, not by "LIST" and the chunk suffix) after the samples:
// its INFO texts are read as a WAV's.
TEST_F(ScratchFiles, AWave64ListAfterTheSamplesIsRead) {
  using namespace tavlin::host;
  const std::string info = "INFOINAM" + Le(4, 4) + "far\0"s;
  const std::string list =
      "list\x2F\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00"s + Le(24 + info.size(), 8) + info;
  const std::string file = W64Header(24 + 200) + Samples(200) + list;
  const int fd = Make("in.w64", file, int64_t(file.size()));
  ASSERT_GE(fd, 0);
  Metadata meta;
  std::vector<std::string> notes;
  metadata::ReadRiff(fd, meta, notes);
  EXPECT_EQ(meta.tags, (std::vector<Tag>{{"TITLE", "far"}}));
  EXPECT_TRUE(meta.unread.empty());
}

// A WAV output's cue chunk laid out field by field: each point's id and position, the data
// chunk it is in, its chunk and block start (0: the data chunk itself), its offset there.
TEST_F(ScratchFiles, ACuePointIsWrittenFieldByField) {
  using namespace tavlin::host;
  const int fd = Make("out.wav", Wav(100), 44 + 100);
  ASSERT_GE(fd, 0);
  Metadata meta;
  CuePoint cue;
  cue.id = 7;
  cue.position = 40;
  meta.cues.push_back(cue);
  metadata::WriteRiff(fd, meta, 8000, "out.wav");
  const std::string body =
      Le(1, 4) + Le(7, 4) + Le(40, 4) + "data" + Le(0, 4) + Le(0, 4) + Le(40, 4);
  EXPECT_TRUE(metadata::ReadBytes(fd, 144, 1000) == "cue " + Le(body.size(), 4) + body);
}

}  // namespace
