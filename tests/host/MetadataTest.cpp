// What a file carries besides its samples, through tavlin-host process: for each output
// container and each kind of metadata, either the output holds it (checked with libsndfile,
// metaflac or the output's bytes, never with the program's own reader) or standard error names
// it; positions moved by the delay; text that is not UTF-8; the PEAK chunk of the output.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ProgramText.h"
#include "ScratchFolder.h"

namespace {

using tavlin::testing_sound::Has;
using tavlin::testing_sound::Result;
using tavlin::testing_support::FolderListing;
using tavlin::testing_support::Quote;
using tavlin::testing_support::Slurp;
using namespace std::string_literals;

// --- fixtures: files made byte by byte ------------------------------------------------------

std::string Le32(uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
std::string Be32(uint32_t v) {
  return {char(v >> 24 & 0xff), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}
using Put32 = std::string (*)(uint32_t);

std::string RiffChunk(const std::string& id, std::string body, Put32 put = Le32) {
  const uint32_t size = uint32_t(body.size());
  if (body.size() % 2 != 0) body.push_back('\0');
  return id + put(size) + body;
}

std::string CueEntry(uint32_t id, uint32_t position, Put32 put = Le32) {
  return put(id) + put(position) + "data" + put(0) + put(0) + put(position);
}

// A 16-bit WAV of `frames` frames of a quiet ramp, with `chunks` after its data.
void WriteWav(const std::string& path, int channels, uint32_t frames, const std::string& chunks) {
  const uint32_t rate = 8000, align = 2 * uint32_t(channels);
  std::string fmt = std::string{1, 0, char(channels), 0} + Le32(rate) + Le32(rate * align) +
                    std::string{char(align), 0, 16, 0};
  std::string data;
  for (uint32_t i = 0; i < frames * uint32_t(channels); ++i) {
    data += std::string{char(i % 64 + 1), 0};
  }
  const std::string body = "WAVE" + RiffChunk("fmt ", fmt) + RiffChunk("data", data) + chunks;
  std::ofstream(path, std::ios::binary) << "RIFF" << Le32(uint32_t(body.size())) << body;
}

// A sampler chunk with loops given as [start, last frame].
std::string SmplChunk(const std::vector<std::pair<uint32_t, uint32_t>>& loops) {
  std::string body = Le32(0) + Le32(0) + Le32(125000) + Le32(60) + Le32(0) + Le32(0) + Le32(0) +
                     Le32(uint32_t(loops.size())) + Le32(0);
  for (size_t k = 0; k < loops.size(); ++k) {
    body += Le32(uint32_t(k)) + Le32(0) + Le32(loops[k].first) + Le32(loops[k].second) + Le32(0) +
            Le32(0);
  }
  return RiffChunk("smpl", body);
}

// The strings every rich fixture carries, each found in an output's bytes only if kept.
const std::string kFirstRemark = "first remark", kSecondRemark = "second remark";
const std::string kGenre = "Jazzish", kLabel = "verse-label";
const std::string kIxml = "<BWFXML><NOTE>take nine</NOTE></BWFXML>";
const std::string kUnknown = "zzzz", kUnknownBody = "opaque bytes";
const std::string kPictureBytes = "PNG-FAKE-PIXELS-0123456789";

// --- checks ---------------------------------------------------------------------------------

struct Cues {
  std::vector<uint32_t> positions;
  std::vector<std::pair<uint32_t, uint32_t>> loops;  // as libsndfile reports them
};

Cues ReadCues(const std::string& path) {
  Cues got;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return got;
  }
  SF_CUES_VAR(16) cues{};
  if (sf_command(f, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE) {
    for (uint32_t k = 0; k < std::min<uint32_t>(cues.cue_count, 16); ++k) {
      got.positions.push_back(cues.cue_points[k].sample_offset);
    }
  }
  SF_INSTRUMENT inst{};
  if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
    for (int k = 0; k < inst.loop_count; ++k) {
      got.loops.emplace_back(inst.loops[k].start, inst.loops[k].end);
    }
  }
  sf_close(f);
  return got;
}

// The one "not kept in" line of standard error, empty when there is none.
std::string NotKept(const std::string& err) {
  const size_t at = err.find("not kept in ");
  return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
}

class Metadata : public tavlin::testing_sound::Scratch {
 protected:
  // A WAV with two comments under one name, a genre, two labelled cues, a loop, iXML and a
  // chunk nobody knows: 1000 frames, one channel.
  void RichWav(const std::string& path) {
    const std::string info =
        "INFO" + RiffChunk("INAM", "Take 9\0"s) + RiffChunk("ICMT", kFirstRemark + '\0') +
        RiffChunk("ICMT", kSecondRemark + '\0') + RiffChunk("IGNR", kGenre + '\0');
    const std::string adtl = "adtl" + RiffChunk("labl", Le32(1) + kLabel + '\0') +
                             RiffChunk("labl", Le32(2) + "bridge" + '\0');
    WriteWav(path, 1, 1000,
             RiffChunk("LIST", info) +
                 RiffChunk("cue ", Le32(2) + CueEntry(1, 100) + CueEntry(2, 600)) +
                 RiffChunk("LIST", adtl) + SmplChunk({{200, 799}}) + RiffChunk("iXML", kIxml) +
                 RiffChunk(kUnknown, kUnknownBody));
  }

  // A FLAC with two comments under one name, a genre, a front cover and a cue sheet of two
  // tracks, made by libsndfile and metaflac: 44100 frames, two channels.
  void RichFlac(const std::string& path) {
    SF_INFO info{0, 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> s(2 * 44100, 100);
    sf_writef_short(f, s.data(), 44100);
    sf_close(f);
    std::ofstream(Path("cover.png"), std::ios::binary) << kPictureBytes;
    std::ofstream(Path("sheet.cue")) << "FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n"
                                        "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                                        "    INDEX 01 00:00:30\n";
    const Result tagged =
        Shell("metaflac --remove-all-tags --set-tag=TITLE='Take 9' --set-tag=COMMENT=" +
              Quote(kFirstRemark) + " --set-tag=COMMENT=" + Quote(kSecondRemark) +
              " --set-tag=GENRE=" + kGenre +
              " --import-picture-from='3|image/png|cover|16x16x24|cover.png'" +
              " --import-cuesheet-from=sheet.cue " + Quote(path));
    ASSERT_EQ(tagged.status, 0) << tagged.err;
  }
};

// --- each kind of metadata into each container: kept or named -------------------------------

enum class Kind { Comments, Genre, Picture, Cues, Labels, Loops, Ixml, Unknown, CueSheet };

struct Row {
  const char* input;  // "wav" or "flac": the rich fixture
  const char* output;
  Kind kind;
  bool kept;  // false: named on standard error
};

// clang-format off
const Row kRows[] = {
    {"wav", "wav",  Kind::Comments, true},  {"wav", "wav",  Kind::Genre, true},
    {"wav", "wav",  Kind::Cues, true},      {"wav", "wav",  Kind::Labels, true},
    {"wav", "wav",  Kind::Loops, true},     {"wav", "wav",  Kind::Ixml, true},
    {"wav", "wav",  Kind::Unknown, true},
    {"wav", "w64",  Kind::Comments, false},
    {"wav", "w64",  Kind::Ixml, false},      {"wav", "w64",  Kind::Unknown, false},
    {"wav", "rf64", Kind::Labels, true},    {"wav", "rf64", Kind::Ixml, true},
    {"wav", "aiff", Kind::Comments, true},  {"wav", "aiff", Kind::Genre, false},
    {"wav", "aiff", Kind::Cues, true},      {"wav", "aiff", Kind::Labels, true},
    {"wav", "aiff", Kind::Loops, true},     {"wav", "aiff", Kind::Ixml, false},
    {"wav", "aiff", Kind::Unknown, false},
    {"wav", "flac", Kind::Comments, true},  {"wav", "flac", Kind::Genre, true},
    {"wav", "flac", Kind::Cues, false},     {"wav", "flac", Kind::Loops, false},
    {"wav", "flac", Kind::Ixml, false},
    {"wav", "caf",  Kind::Comments, true},  {"wav", "caf",  Kind::Genre, true},
    {"wav", "caf",  Kind::Cues, true},      {"wav", "caf",  Kind::Labels, true},
    {"wav", "caf",  Kind::Loops, false},    {"wav", "caf",  Kind::Ixml, false},
    {"wav", "w64",  Kind::Cues, false},      {"flac", "caf", Kind::Picture, false},
    {"wav", "opus", Kind::Comments, true},  {"wav", "opus", Kind::Cues, false},
    {"wav", "au",   Kind::Comments, false}, {"wav", "au",   Kind::Genre, false},
    {"wav", "au",   Kind::Cues, false},     {"wav", "au",   Kind::Unknown, false},
    {"flac", "flac", Kind::Comments, true}, {"flac", "flac", Kind::Genre, true},
    {"flac", "flac", Kind::Picture, true},  {"flac", "flac", Kind::CueSheet, true},
    {"flac", "ogg",  Kind::Comments, true}, {"flac", "ogg",  Kind::Picture, true},
    {"flac", "mp3",  Kind::Comments, true}, {"flac", "mp3",  Kind::Picture, true},
    {"flac", "wav",  Kind::Comments, true}, {"flac", "wav",  Kind::Picture, false},
    {"flac", "wav",  Kind::CueSheet, false},
    {"flac", "aiff", Kind::Genre, false},   {"flac", "au",   Kind::Picture, false},
};
// clang-format on

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::Comments:
      return "COMMENT tag";
    case Kind::Genre:
      return "GENRE tag";
    case Kind::Picture:
      return "cover picture";
    case Kind::Cues:
      return "cue point";
    case Kind::Labels:
      return "cue label";
    case Kind::Loops:
      return "loop";
    case Kind::Ixml:
      return "iXML chunk";
    case Kind::Unknown:
      return "zzzz chunk";
    case Kind::CueSheet:
      return "cue sheet";
  }
  return "";
}

TEST_F(Metadata, EveryKindIsKeptOrNamedInEveryContainer) {
  RichWav(Path("in.wav"));
  RichFlac(Path("in.flac"));
  std::map<std::string, Result> runs;
  for (const Row& row : kRows) {
    const std::string in = Path("in."s + row.input);
    const std::string out = Path(std::string(row.input) + "-out." + row.output);
    if (runs.count(out) == 0) runs[out] = Host({"process", in, out, "--delay", "10samples", "-q"});
    const Result& run = runs[out];
    const std::string what = std::string(row.input) + " to " + row.output + ", " + NameOf(row.kind);
    ASSERT_EQ(run.status, 0) << what << ": " << run.err;
    const std::string bytes = Slurp(out);
    const std::string named = NotKept(run.err);
    EXPECT_EQ(Has(named, NameOf(row.kind)), !row.kept) << what << ": " << run.err;
    if (!row.kept) continue;
    switch (row.kind) {
      case Kind::Comments:
        EXPECT_TRUE(Has(bytes, kFirstRemark) && Has(bytes, kSecondRemark)) << what;
        break;
      case Kind::Genre:
        EXPECT_TRUE(Has(bytes, kGenre)) << what;
        break;
      case Kind::Picture:
        // Ogg carries a picture as a comment in base64.
        EXPECT_TRUE(Has(bytes, row.output == "ogg"s ? "METADATA_BLOCK_PICTURE=" : kPictureBytes))
            << what;
        break;
      case Kind::Cues: {
        // libsndfile reads no cue points of W64 and CAF, and an AIFF's only when it has no
        // loops: those are read back through a WAV made from the output.
        std::string from = out;
        if (row.output != "wav"s) {
          from = Path("back.wav");
          ASSERT_EQ(Host({"process", out, from, "--delay", "0samples", "-q"}).status, 0);
        }
        EXPECT_EQ(ReadCues(from).positions, (std::vector<uint32_t>{110, 610})) << what;
        break;
      }
      case Kind::Labels:
        EXPECT_TRUE(Has(bytes, kLabel) && Has(bytes, "bridge")) << what;
        break;
      case Kind::Loops:
        ASSERT_EQ(ReadCues(out).loops.size(), 1u) << what;
        EXPECT_EQ(ReadCues(out).loops[0].first, 210u) << what;
        break;
      case Kind::Ixml:
        EXPECT_TRUE(Has(bytes, "iXML") && Has(bytes, kIxml)) << what;
        break;
      case Kind::Unknown:
        EXPECT_TRUE(Has(bytes, kUnknown) && Has(bytes, kUnknownBody)) << what;
        break;
      case Kind::CueSheet: {
        // Track 2 at 0:30 of 75 CD frames a second (17640) and the lead-out, moved by 10.
        const Result list = Shell("metaflac --list --block-type=CUESHEET " + Quote(out));
        EXPECT_TRUE(Has(list.out, "offset: 10\n") && Has(list.out, "offset: 17650\n") &&
                    Has(list.out, "offset: 44110\n"))
            << list.out;
        // Moved by 10 samples, no whole CD frame: no longer a CD sheet, and that is said.
        EXPECT_TRUE(Has(list.out, "is CD: false")) << list.out;
        EXPECT_TRUE(Has(named, "CD-DA flag")) << named;
        break;
      }
    }
  }
  // Tags and pictures read from lossy files: back to FLAC, seen by metaflac.
  for (const char* lossy : {"mp3", "ogg", "opus"}) {
    const std::string back = Path("back-"s + lossy + ".flac");
    const std::string from = lossy == "opus"s ? "wav-out." : "flac-out.";
    const Result run = Host({"process", Path(from + lossy), back, "--delay", "0samples", "-q"});
    ASSERT_EQ(run.status, 0) << lossy << ": " << run.err;
    const Result tags = Shell("metaflac --show-tag=COMMENT --show-tag=GENRE " + Quote(back));
    EXPECT_EQ(tags.out,
              "COMMENT=" + kFirstRemark + "\nCOMMENT=" + kSecondRemark + "\nGENRE=" + kGenre + "\n")
        << lossy;
    if (lossy == "opus"s) continue;  // made from the WAV, which has no picture
    const Result picture = Shell("metaflac --export-picture-to=- " + Quote(back));
    EXPECT_EQ(picture.out, kPictureBytes) << lossy;
  }
  // Each kind that is named is named once, with its count, on one line.
  const std::string au = NotKept(runs[Path("wav-out.au")].err);
  EXPECT_TRUE(Has(au, "2 COMMENT tags")) << au;
  EXPECT_EQ(au.find("COMMENT"), au.rfind("COMMENT")) << au;
}

// --- big-endian WAV -------------------------------------------------------------------------

TEST_F(Metadata, BigEndianWavKeepsItsTextAndChunks) {
  // RIFX: every size and number big-endian, the chunks as in RIFF. 1000 frames of 16 bits.
  // (No cue chunk: libsndfile then reads a RIFX file's samples in the wrong byte order.)
  const Put32 be = Be32;
  const std::string fmt =
      std::string{0, 1, 0, 1} + Be32(8000) + Be32(16000) + std::string{0, 2, 0, 16};
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::string{0, char(i % 64 + 1)};
  const std::string info =
      "INFO" + RiffChunk("INAM", "Take 9\0"s, be) + RiffChunk("IGNR", kGenre + '\0', be);
  const std::string body = "WAVE" + RiffChunk("fmt ", fmt, be) + RiffChunk("data", data, be) +
                           RiffChunk("LIST", info, be) + RiffChunk("iXML", kIxml, be);
  std::ofstream(Path("be.wav"), std::ios::binary) << "RIFX" << Be32(uint32_t(body.size())) << body;

  // Into RIFX again (-B) and into RIFF (-L): the same, read back by libsndfile from the
  // little-endian copy made of each.
  for (const std::string order : {"-B", "-L"}) {
    const std::string out = Path(order + ".wav");
    const Result run = Host({"process", Path("be.wav"), out, "--delay", "10samples", order});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(NotKept(run.err), "") << order;
    EXPECT_EQ(Slurp(out).substr(0, 4), order == "-B" ? "RIFX" : "RIFF") << order;
    EXPECT_TRUE(Has(Slurp(out), kIxml)) << order;
    const std::string back = Path("back.wav");
    ASSERT_EQ(Host({"process", out, back, "--delay", "0samples", "-L", "-q"}).status, 0);
    SF_INFO sfinfo{};
    SNDFILE* f = sf_open(back.c_str(), SFM_READ, &sfinfo);
    ASSERT_NE(f, nullptr);
    const char* title = sf_get_string(f, SF_STR_TITLE);
    const char* genre = sf_get_string(f, SF_STR_GENRE);
    EXPECT_EQ(title ? std::string(title) : "", "Take 9") << order;
    EXPECT_EQ(genre ? std::string(genre) : "", kGenre) << order;
    EXPECT_EQ(sfinfo.frames, 1010) << order;
    sf_close(f);
  }
  // Cue points into RIFX: named, since other readers built on libsndfile would read the samples
  // of a RIFX file with a cue chunk in the wrong byte order (this program hides it from them).
  RichWav(Path("rich.wav"));
  const Result run =
      Host({"process", Path("rich.wav"), Path("rich-be.wav"), "--delay", "10samples", "-B"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(NotKept(run.err), "2 cue points")) << run.err;
  EXPECT_TRUE(Has(Slurp(Path("rich-be.wav")), kIxml));
}

// A RIFX file's cue chunk, before or after its samples, is hidden from libsndfile (which would
// read the samples in the wrong byte order after it) and read for its cue points.
TEST_F(Metadata, BigEndianWavWithACueChunkReadsItsSamplesAndItsCues) {
  const Put32 be = Be32;
  const std::string fmt =
      std::string{0, 1, 0, 1} + Be32(8000) + Be32(16000) + std::string{0, 2, 0, 16};
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::string{0, char(i % 64 + 1)};
  const std::string cue = RiffChunk("cue ", Be32(1) + CueEntry(7, 100, be), be);
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the samples" : "after them");
    const std::string body = "WAVE" + RiffChunk("fmt ", fmt, be) + (before ? cue : "") +
                             RiffChunk("data", data, be) + (before ? "" : cue);
    std::ofstream(Path("be.wav"), std::ios::binary)
        << "RIFX" << Be32(uint32_t(body.size())) << body;
    const Result run =
        Host({"process", Path("be.wav"), Path("le.wav"), "--delay", "10samples", "-L"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(NotKept(run.err), "");
    SF_INFO info{};
    SNDFILE* f = sf_open(Path("le.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(1010);
    EXPECT_EQ(sf_readf_short(f, samples.data(), 1010), 1010);
    SF_CUES cues{};
    const bool hasCues = sf_command(f, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE;
    sf_close(f);
    std::vector<short> expected(10, 0);
    for (int i = 0; i < 1000; ++i) expected.push_back(short(i % 64 + 1));
    EXPECT_EQ(samples, expected);
    ASSERT_TRUE(hasCues);
    ASSERT_EQ(cues.cue_count, 1u);
    EXPECT_EQ(cues.cue_points[0].indx, 7);
    EXPECT_EQ(cues.cue_points[0].sample_offset, 110u);
  }
}

// --- a loop's play count ------------------------------------------------------------------

TEST_F(Metadata, ALoopKeepsItsPlayCount) {
  // smpl: nine header fields (one loop), then the loop: id, type, start, end, fraction, count.
  const std::string smpl = Le32(0) + Le32(0) + Le32(125000) + Le32(60) + Le32(0) + Le32(0) +
                           Le32(0) + Le32(1) + Le32(0) + Le32(0) + Le32(0) + Le32(200) + Le32(799) +
                           Le32(0) + Le32(3);
  WriteWav(Path("in.wav"), 1, 1000, RiffChunk("smpl", smpl));
  const Result run = Host({"process", Path("in.wav"), Path("out.wav"), "--delay", "10samples"});
  ASSERT_EQ(run.status, 0) << run.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(Path("out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  SF_INSTRUMENT inst{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  sf_close(f);
  ASSERT_EQ(inst.loop_count, 1);
  EXPECT_EQ(inst.loops[0].count, 3u);
  EXPECT_EQ(inst.loops[0].start, 210u);
}

// --- positions ------------------------------------------------------------------------------

TEST_F(Metadata, CuesAndLoopsMoveByTheDelayThatReachesTheOutputFirst) {
  // 1000 frames; cues at 100 and at the very end; loops over [200, 899] and [500, 994], which
  // libsndfile gives as (200, 900) and (500, 995).
  const std::string chunks = RiffChunk("cue ", Le32(2) + CueEntry(1, 100) + CueEntry(2, 1000)) +
                             SmplChunk({{200, 899}, {500, 994}});
  WriteWav(Path("mono.wav"), 1, 1000, chunks);
  WriteWav(Path("stereo.wav"), 2, 1000, chunks);
  struct Case {
    const char* input;
    std::vector<std::string> options;
    std::vector<uint32_t> cues;
    std::vector<std::pair<uint32_t, uint32_t>> loops;
    const char* named;  // the "not kept" line's list, "" for none
  };
  const Case cases[] = {
      // A cue at the output's last position still marks its end.
      {"mono", {"--delay", "10samples"}, {110, 1010}, {{210, 910}, {510, 1005}}, ""},
      {"mono",
       {"--delay", "10samples", "--keep-length"},
       {110},
       {{210, 910}},
       "cue point past the end, loop past the end"},
      {"mono", {"--delay", "10samples", "--bypass"}, {100, 1000}, {{200, 900}, {500, 995}}, ""},
      // Each channel delayed by its own amount: a position marks where the content begins in
      // the output, which is where the channel delayed least carries it.
      {"stereo", {"--delay", "30samples,10samples"}, {110, 1010}, {{210, 910}, {510, 1005}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"process", Path(c.input + ".wav"s), Path("out.wav"), "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result run = Host(args);
    std::string what = c.input;
    for (const std::string& o : c.options) what += " " + o;
    ASSERT_EQ(run.status, 0) << what << ": " << run.err;
    const Cues got = ReadCues(Path("out.wav"));
    EXPECT_EQ(got.positions, c.cues) << what;
    EXPECT_EQ(got.loops, c.loops) << what;
    const std::string named = NotKept(run.err);
    EXPECT_EQ(named.empty() ? "" : named.substr(named.find(": ") + 2), c.named) << what;
  }
}

// --- text that is not UTF-8 -----------------------------------------------------------------

TEST_F(Metadata, CommentThatIsNotUtf8IsRepairedBeforeAnyLibrarySeesIt) {
  SF_INFO info{0, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("in.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_set_string(f, SF_STR_COMMENT, "Processed by SoX");
  std::vector<short> s(800, 7);
  sf_writef_short(f, s.data(), 800);
  sf_close(f);
  // One byte of the comment turned into a lone continuation byte.
  std::string bytes = Slurp(Path("in.flac"));
  const size_t at = bytes.find("Processed by");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 9] = '\x80';
  std::ofstream(Path("in.flac"), std::ios::binary) << bytes;

  for (const char* out : {"out.flac", "out.ogg", "out.wav"}) {
    const Result run = Host({"process", Path("in.flac"), Path(out), "--delay", "1ms", "-q"});
    ASSERT_EQ(run.status, 0) << out << ": " << run.err;
    EXPECT_TRUE(Has(run.err, "COMMENT comment is not UTF-8")) << run.err;
    EXPECT_TRUE(Has(Slurp(Path(out)),
                    "Processed\xEF\xBF\xBD"
                    "by SoX"))
        << out;
  }
  const Result tags = Shell("metaflac --export-tags-to=- " + Quote(Path("out.flac")));
  EXPECT_EQ(tags.out,
            "COMMENT=Processed\xEF\xBF\xBD"
            "by SoX\n")
      << tags.err;
  EXPECT_EQ(FolderListing(dir),
            (std::vector<std::string>{"in.flac", "out.flac", "out.ogg", "out.wav"}));
}

// --- broken metadata ----------------------------------------------------------------------

TEST_F(Metadata, BrokenMetadataLosesNothingButItself) {
  // Counts and sizes that promise more than their chunk holds; the samples come through all
  // the same.
  const std::string huge = Le32(0xffffffff);
  const struct {
    const char* name;
    std::string chunks;
  } cases[] = {
      {"cue count", RiffChunk("cue ", huge + CueEntry(1, 10))},
      {"INFO entry size", RiffChunk("LIST", "INFOINAM" + huge + "x")},
      {"loop count", RiffChunk("smpl", std::string(28, '\0') + huge + Le32(0) + "loop")},
      {"short label", RiffChunk("LIST", "adtl" + RiffChunk("labl", "ab"))},
      {"chunk past the end", "iXML" + Le32(1 << 30) + "<BWF"},
  };
  for (const auto& c : cases) {
    WriteWav(Path("in.wav"), 1, 1000, c.chunks);
    const Result run = Host({"process", Path("in.wav"), Path("out.wav"), "--delay", "5samples"});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(Path("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(info.frames, 1005) << c.name;
    sf_close(f);
  }
  // (libFLAC refuses a FLAC input whose blocks promise more than they hold, before they are
  // read here.)
}

TEST_F(Metadata, AChunkOfOddSizeWithoutItsPadByteLosesNotTheListAfterIt) {
  // Some writers leave the pad byte out: the next chunk's name is looked for at both offsets.
  const std::string info = RiffChunk("LIST", "INFO" + RiffChunk("INAM", "Padless"));
  for (const bool padded : {true, false}) {
    SCOPED_TRACE(padded);
    WriteWav(Path("in.wav"), 1, 100, "abcd" + Le32(3) + (padded ? "xyz\0" : "xyz") + info);
    const Result run = Host({"process", Path("in.wav"), Path("out.wav"), "--delay", "1samples"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(NotKept(run.err), "") << run.err;
    EXPECT_TRUE(Has(Slurp(Path("out.wav")), "Padless"));
  }
}

// --- text from the file in messages ------------------------------------------------------

TEST_F(Metadata, ControlCharactersOfChunkIdsAreEscapedInTheLineOfWhatIsNotKept) {
  WriteWav(Path("in.wav"), 1, 100,
           RiffChunk("z\x1b[z", "escape") + RiffChunk(std::string("\0\0ab", 4), "nul") +
               RiffChunk("iXML", kIxml));
  const Result run = Host({"process", Path("in.wav"), Path("out.au"), "--delay", "1samples"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string named = NotKept(run.err);
  EXPECT_TRUE(Has(named, "z\\x1b[z chunk") && Has(named, "\\x00\\x00ab chunk") &&
              Has(named, "iXML chunk"))
      << named;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err.find('\0'), std::string::npos);
}

// --- what cannot be carried is named -----------------------------------------------------

TEST_F(Metadata, ItemsThatCannotBeCarriedAreNamed) {
  const struct {
    const char* name;
    std::string chunks;
    const char* named;
  } cases[] = {
      {"two cue points of one id", RiffChunk("cue ", Le32(2) + CueEntry(1, 10) + CueEntry(1, 20)),
       "cue point with the id of another"},
      {"a label of no cue point", RiffChunk("LIST", "adtl" + RiffChunk("labl", Le32(5) + "x\0"s)),
       "cue label of no cue point"},
      {"a label past its list", RiffChunk("LIST", "adtllabl" + Le32(400) + Le32(1) + "x"),
       "LIST adtl item (cut short)"},
      {"an INFO text past its list", RiffChunk("LIST", "INFOINAM" + Le32(0xffffffff) + "x"),
       "LIST INFO item (cut short)"},
  };
  for (const auto& c : cases) {
    WriteWav(Path("in.wav"), 1, 100, c.chunks);
    const Result run = Host({"process", Path("in.wav"), Path("out.wav"), "--delay", "1samples"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_TRUE(Has(NotKept(run.err), c.named)) << c.name << ": " << run.err;
  }
  // A FLAC comment without "=": no name to carry it under.
  SF_INFO info{0, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("in.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_set_string(f, SF_STR_COMMENT, "no name");
  std::vector<short> s(800, 7);
  sf_writef_short(f, s.data(), 800);
  sf_close(f);
  std::string bytes = Slurp(Path("in.flac"));
  const size_t at = bytes.find("=no name");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '_';
  std::ofstream(Path("in.flac"), std::ios::binary) << bytes;
  const Result run = Host({"process", Path("in.flac"), Path("out.flac"), "--delay", "1samples"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(NotKept(run.err), "Vorbis comment without a name")) << run.err;
}

// --- PEAK -----------------------------------------------------------------------------------

TEST_F(Metadata, PeakChunkHoldsTheOutputsOwnPeak) {
  // The loudest sample is in the last frames, which --keep-length cuts off after a delay.
  SF_INFO info{0, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 0};
  SNDFILE* f = sf_open(Path("in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_TRUE);
  std::vector<float> s(1000, 0.25f);
  s[995] = 0.9f;
  sf_writef_float(f, s.data(), 1000);
  sf_close(f);
  for (const char* keep : {"--keep-length", "--quiet"}) {
    const Result run =
        Host({"process", Path("in.wav"), Path("out.wav"), "--delay", "100samples", keep});
    ASSERT_EQ(run.status, 0) << run.err;
    f = sf_open(Path("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    double peak = -1;
    ASSERT_EQ(sf_command(f, SFC_GET_MAX_ALL_CHANNELS, &peak, sizeof peak), SF_TRUE);
    std::vector<float> got(static_cast<size_t>(info.frames));
    sf_readf_float(f, got.data(), info.frames);
    sf_close(f);
    float loudest = 0;
    for (float v : got) loudest = std::max(loudest, std::fabs(v));
    EXPECT_FLOAT_EQ(float(peak), loudest) << keep;
    // One PEAK chunk, the output's own: not the input's as well.
    const std::string bytes = Slurp(Path("out.wav"));
    EXPECT_EQ(bytes.find("PEAK"), bytes.rfind("PEAK")) << keep;
    EXPECT_FLOAT_EQ(loudest, std::string(keep) == "--keep-length" ? 0.25f : 0.9f) << keep;
  }
}

}  // namespace

// --- channel layout ---------------------------------------------------------------------------

// 5.1 with its surround pair at the sides (mask 0x060F) and at the back (0x003F), each from a
// WAVEX made by libsndfile, through FLAC and back, into WAVEX, CAF and Ogg. ffprobe reads the
// layout; metaflac the comment `flac` writes; where none can be held, the line names it.
TEST_F(Metadata, ChannelLayoutTravelsOrIsNamed) {
  if (Shell("command -v ffprobe").status != 0) GTEST_SKIP() << "ffprobe not installed";
  const int side[] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
  const int back[] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
  for (const auto& [name, map] : {std::pair{"side", side}, std::pair{"back", back}}) {
    SF_INFO info{0, 8000, 6, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 0, 0};
    SNDFILE* f = sf_open(Path(name + ".wav"s).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map), 6 * sizeof(int)),
              SF_TRUE);
    std::vector<short> s(6 * 800, 300);
    sf_writef_short(f, s.data(), 800);
    sf_close(f);
  }
  const struct {
    const char* in;
    const char* out;
    const char* layout;  // what ffprobe reads; nullptr: named as not kept
    const char* tag;     // the FLAC comment, for FLAC outputs
  } steps[] = {
      {"side.wav", "side.flac", "5.1(side)", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x060F"},
      {"side.flac", "side-back.wav", "5.1(side)", nullptr},
      {"side.flac", "side-again.flac", "5.1(side)", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x060F"},
      {"side.wav", "side-copy.wav", "5.1(side)", nullptr},
      {"side.wav", "side.caf", "5.1(side)", nullptr},
      {"side.caf", "side-caf.wav", "5.1(side)", nullptr},
      {"side.wav", "side.ogg", nullptr, nullptr},
      {"back.wav", "back.flac", "5.1", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x003F"},
      {"back.flac", "back-back.wav", "5.1", nullptr},
      {"back.wav", "back.caf", nullptr, nullptr},
  };
  for (const auto& step : steps) {
    const Result run =
        Host({"process", Path(step.in), Path(step.out), "--delay", "1samples", "--quiet"});
    ASSERT_EQ(run.status, 0) << step.out << ": " << run.err;
    // Kept: nothing else is named (a FLAC input's comment is the layout, no tag to lose).
    if (step.layout != nullptr) {
      EXPECT_EQ(NotKept(run.err), "") << step.out << ": " << run.err;
    } else {
      EXPECT_TRUE(Has(NotKept(run.err), "channel layout (mask 0x")) << step.out << ": " << run.err;
    }
    if (step.layout != nullptr) {
      const Result probe =
          Shell("ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 " +
                Quote(Path(step.out)));
      EXPECT_EQ(probe.out, step.layout + "\n"s) << step.out;
    }
    if (step.tag != nullptr) {
      const Result list =
          Shell("metaflac --list --block-type=VORBIS_COMMENT " + Quote(Path(step.out)));
      EXPECT_TRUE(Has(list.out, step.tag)) << step.out << ": " << list.out;
      // Said once: a FLAC input's own comment is not added again.
      EXPECT_EQ(list.out.find("CHANNEL_MASK"), list.out.rfind("CHANNEL_MASK")) << list.out;
    }
  }
}

// --- FLAC to FLAC: the comments in their order, a seek table as `flac` writes one -------------

TEST_F(Metadata, FlacKeepsItsCommentOrderAndGetsASeekTable) {
  if (Shell("command -v flac").status != 0) GTEST_SKIP() << "flac not installed";
  // 75 s at 8000 Hz, encoded by flac itself (one seek point each 10 s), comments not sorted.
  SF_INFO info{0, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> s(600000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = short((i * 37) % 2000 - 1000);
  sf_writef_short(f, s.data(), sf_count_t(s.size()));
  sf_close(f);
  const Result made = Shell(
      "flac -s in.wav -o in.flac && metaflac --remove-all-tags --set-tag=ZED=last"
      " --set-tag=ALPHA=first --set-tag=MID=middle --set-tag=ALPHA=again in.flac");
  ASSERT_EQ(made.status, 0) << made.err;
  const Result run = Host({"process", Path("in.flac"), Path("out.flac"), "--delay", "100samples"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(NotKept(run.err), "") << run.err;
  const Result list = Shell("metaflac --list out.flac");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Has(list.out,
                  "comment[0]: ZED=last\n    comment[1]: ALPHA=first\n"
                  "    comment[2]: MID=middle\n    comment[3]: ALPHA=again\n"))
      << list.out;
  // 600100 frames: a point for each 10 s, at the start of the 4096-sample frame that holds it
  // (from frame 128 on, its number takes two bytes), each offset at a frame's sync code.
  const Result table = Shell("metaflac --list --block-type=SEEKTABLE out.flac");
  EXPECT_TRUE(Has(table.out, "seek points: 8\n")) << table.out;
  const std::string bytes = Slurp(Path("out.flac"));
  size_t first = 4;  // "fLaC", then each block to the one marked last
  while (first + 4 <= bytes.size()) {
    const bool last = (bytes[first] & 0x80) != 0;
    first += 4 + (size_t(uint8_t(bytes[first + 1])) << 16 | size_t(uint8_t(bytes[first + 2])) << 8 |
                  uint8_t(bytes[first + 3]));
    if (last) break;
  }
  size_t at = 0;
  for (const char* sample :
       {"0", "77824", "159744", "237568", "319488", "397312", "479232", "557056"}) {
    at = table.out.find("sample_number="s + sample + ", stream_offset=", at);
    ASSERT_NE(at, std::string::npos) << sample << ": " << table.out;
    const size_t offset = std::stoul(table.out.substr(table.out.find('=', at + 14) + 1));
    ASSERT_LT(first + offset + 1, bytes.size());
    EXPECT_EQ(uint8_t(bytes[first + offset]), 0xFF) << sample;
    EXPECT_EQ(uint8_t(bytes[first + offset + 1]) & 0xFE, 0xF8) << sample;
    EXPECT_TRUE(Has(table.out.substr(at, table.out.find('\n', at) - at), "frame_samples=4096"))
        << table.out;
  }
  // Other containers find their places their own way: the table is no loss to them.
  const Result toWav = Host({"process", Path("in.flac"), Path("out.wav"), "--delay", "1samples"});
  ASSERT_EQ(toWav.status, 0) << toWav.err;
  EXPECT_FALSE(Has(toWav.err, "seek table")) << toWav.err;
  // A FLAC made without one (libsndfile writes none) gets none: nothing changes for it.
  info = {0, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
  f = sf_open(Path("plain.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_set_string(f, SF_STR_TITLE, "plain");
  sf_writef_short(f, s.data(), 8000);
  sf_close(f);
  ASSERT_EQ(
      Host({"process", Path("plain.flac"), Path("plain-out.flac"), "--delay", "1samples"}).status,
      0);
  EXPECT_FALSE(Has(Shell("metaflac --list plain-out.flac").out, "SEEKTABLE"));
}

// --- Ogg: the comments in the order they came in ---------------------------------------------

// The entries of an Ogg file's comment packet (the second of its stream) in their order, and
// whether each page that holds it has a right checksum.
struct OggComments {
  std::vector<std::string> entries;
  bool checksums = true;
};

OggComments ReadOggComments(const std::string& bytes) {
  OggComments out;
  std::string packet;
  int packets = 0;
  for (size_t at = 0; packets < 2 && at + 27 <= bytes.size();) {
    const size_t segments = uint8_t(bytes[at + 26]);
    size_t size = 27 + segments;
    for (size_t k = 0; k < segments; ++k) size += uint8_t(bytes[at + 27 + k]);
    std::string page = bytes.substr(at, size);
    if (page.compare(0, 4, "OggS") != 0 || page.size() < size) return {};
    const std::string stored = page.substr(22, 4);
    page.replace(22, 4, 4, '\0');
    uint32_t crc = 0;
    for (const char c : page) {
      crc ^= uint32_t(uint8_t(c)) << 24;
      for (int bit = 0; bit < 8; ++bit)
        crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    size_t data = 27 + segments;
    for (size_t k = 0; k < segments && packets < 2; ++k) {
      const size_t n = uint8_t(page[27 + k]);
      if (packets == 1) {
        out.checksums = out.checksums && stored == Le32(crc);
        packet += page.substr(data, n);
      }
      data += n;
      if (n < 255) ++packets;
    }
    at += size;
  }
  size_t at = packet.compare(0, 8, "OpusTags") == 0 ? 8 : 7;
  const auto number = [&packet](size_t i) {
    return i + 4 <= packet.size()
               ? uint32_t(uint8_t(packet[i])) | uint32_t(uint8_t(packet[i + 1])) << 8 |
                     uint32_t(uint8_t(packet[i + 2])) << 16 | uint32_t(uint8_t(packet[i + 3])) << 24
               : 0u;
  };
  at += 4 + number(at);
  const uint32_t count = number(at);
  at += 4;
  for (uint32_t k = 0; k < count && at + 4 <= packet.size(); ++k) {
    const uint32_t n = number(at);
    out.entries.push_back(packet.substr(at + 4, n).substr(0, 23));  // a picture's name alone
    at += 4 + n;
  }
  return out;
}

TEST_F(Metadata, OggKeepsTheCommentOrderOfItsInput) {
  if (Shell("command -v flac").status != 0) GTEST_SKIP() << "flac not installed";
  // Comments not sorted, a name twice, and a picture large enough that the comment packet
  // runs over several pages.
  SF_INFO info{0, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> s(24000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = short((i * 37) % 2000 - 1000);
  sf_writef_short(f, s.data(), sf_count_t(s.size()));
  sf_close(f);
  std::string picture = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 100000; ++i) picture += char(i * 7 + i / 251);
  std::ofstream(Path("cover.png"), std::ios::binary) << picture;
  const Result made = Shell(
      "flac -s in.wav -o in.flac && metaflac --remove-all-tags --set-tag=ZED=last"
      " --set-tag=ALPHA=first --set-tag=MID=middle --set-tag=ALPHA=again"
      " '--import-picture-from=3|image/png||16x16x24|cover.png' in.flac"
      " && flac -s in.wav -o small.flac && metaflac --remove-all-tags --set-tag=ZED=last"
      " --set-tag=ALPHA=first --set-tag=MID=middle --set-tag=ALPHA=again small.flac");
  ASSERT_EQ(made.status, 0) << made.err;
  // The same comments without the picture: a packet on one page.
  std::vector<std::string> order = {"ZED=last", "ALPHA=first", "MID=middle", "ALPHA=again"};
  for (const auto& [from, to] :
       {std::pair{"small.flac", "small.ogg"}, std::pair{"small.flac", "small.opus"},
        std::pair{"", ""}, std::pair{"in.flac", "out.ogg"}, std::pair{"in.flac", "out.opus"},
        std::pair{"out.ogg", "again.ogg"}, std::pair{"out.opus", "again.opus"}}) {
    if (*from == '\0') {
      order.push_back("METADATA_BLOCK_PICTURE=");
      continue;
    }
    const Result run = Host({"process", Path(from), Path(to), "--delay", "10samples"});
    ASSERT_EQ(run.status, 0) << to << ": " << run.err;
    EXPECT_EQ(NotKept(run.err), "") << to << ": " << run.err;
    const OggComments read = ReadOggComments(Slurp(Path(to)));
    EXPECT_EQ(read.entries, order) << to;
    EXPECT_TRUE(read.checksums) << to;
  }
}

// --- AIFF comments: the time stamp of each ----------------------------------------------------

TEST_F(Metadata, AiffCommentKeepsItsTimeStamp) {
  // 100 frames of 16-bit mono at 8000 Hz, with a COMT chunk of two stamped comments, the first
  // of odd length, so padded. (libsndfile refuses a file whose COMT holds three.)
  const std::string comm = "\0\1"s + Be32(100) + "\0\x10"s + "\x40\x0b\xfa\0\0\0\0\0\0\0"s;
  const std::string ssnd = Be32(0) + Be32(0) + std::string(200, '\x05');
  const std::string first = Be32(0xE1234567) + "\0\0"s + "\0\x0f"s + "mixed at night!\0"s;
  // The same text again, stamped later: each keeps its own time.
  const std::string second = Be32(0xE1234999) + "\0\0"s + "\0\x0f"s + "mixed at night!\0"s;
  const std::string comt = "\0\2"s + first + second;
  const std::string body = "AIFF" + RiffChunk("COMM", comm, Be32) + RiffChunk("SSND", ssnd, Be32) +
                           RiffChunk("COMT", comt, Be32);
  std::ofstream(Path("in.aiff"), std::ios::binary) << "FORM" << Be32(uint32_t(body.size())) << body;
  const Result run = Host({"process", Path("in.aiff"), Path("out.aiff"), "--delay", "1samples"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(NotKept(run.err), "") << run.err;
  const std::string out = Slurp(Path("out.aiff"));
  EXPECT_TRUE(Has(out, "COMT")) << "no COMT chunk";
  EXPECT_TRUE(Has(out, first + second))
      << "the stamped comments are not in the output as they were";
  // Twice, in COMT alone: a stamped comment is not said again in an ANNO chunk.
  EXPECT_EQ(out.find("mixed at night!"), out.find(first) + 8);
  EXPECT_EQ(out.rfind("mixed at night!"), out.find(second) + 8);
  // Where comments have no time, it is named; the text stays.
  const Result flac = Host({"process", Path("in.aiff"), Path("out.flac"), "--delay", "1samples"});
  ASSERT_EQ(flac.status, 0) << flac.err;
  EXPECT_EQ(NotKept(flac.err), "not kept in " + Path("out.flac") + ": 2 AIFF comment time stamps")
      << flac.err;
  EXPECT_TRUE(Has(Shell("metaflac --list out.flac").out, "COMMENT=mixed at night!"));
}
