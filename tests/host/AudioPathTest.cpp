// tavlin-host's audio path end to end, on real files: which container and encoding an output
// gets, samples bit for bit in every encoding, the silence of u-law, A-law and unsigned 8-bit,
// streams through sox, RF64 past 4 GiB, metadata, what the program says, the check that every
// channel was delayed, memory bounds, and a delay per channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "HostError.h"
#include "ProgramText.h"
#include "SampleDigest.h"
#include "ScratchFolder.h"
#include "SoundFile.h"
#include "SoundSamples.h"

namespace fs = std::filesystem;

namespace {

using tavlin::testing_sound::Has;
using tavlin::testing_sound::Result;
using tavlin::testing_sound::Scratch;
using tavlin::testing_support::Quote;
using tavlin::testing_support::Slurp;

using tavlin::testing_sound::Access;
using tavlin::testing_sound::Audio;
using tavlin::testing_sound::ReadAudio;

// --- helpers --------------------------------------------------------------------------------

const std::string kHost = Quote(TAVLIN_HOST_PROGRAM);
const std::string kSox = Quote(SOX_PROGRAM);

// Noise of 16-bit resolution or finer, written through libsndfile as doubles in [-0.9, 0.9]
// (so that every encoding holds it: 8-bit and u-law round it to their own steps).
// `silentFrames` of silence first, so that a delay check sees where the sound starts.
void WriteNoise(const std::string& path, int format, int channels, int rate, int64_t frames,
                int64_t silentFrames = 0, bool peak = true) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (!peak) sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  std::mt19937 random(static_cast<uint32_t>(format + channels));
  std::uniform_real_distribution<double> uniform(-0.9, 0.9);
  std::vector<double> s(static_cast<size_t>(frames * channels));
  for (size_t i = static_cast<size_t>(silentFrames * channels); i < s.size(); ++i) {
    s[i] = uniform(random);
  }
  ASSERT_EQ(sf_writef_double(file, s.data(), frames), frames);
  sf_close(file);
}

// Every channel c of `out` is channel c of `in` delayed by delays[c] (zero before), over
// `frames` output frames.
void ExpectDelayed(const Audio& in, const Audio& out, const std::vector<int64_t>& delays,
                   int64_t frames, uint64_t silence = 0) {
  ASSERT_EQ(out.info.channels, in.info.channels);
  ASSERT_EQ(out.info.frames, frames);
  for (int c = 0; c < in.info.channels; ++c) {
    const int64_t d = delays[static_cast<size_t>(c)];
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t from = i - d;
      const uint64_t expected = from < 0 || from >= in.info.frames ? silence : in.At(from, c);
      if (out.At(i, c) != expected) {
        FAIL() << "channel " << c + 1 << " frame " << i << ": " << std::hex << out.At(i, c)
               << " instead of " << expected;
      }
    }
  }
}

Access AccessOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_24:
      return Access::Int;
    case SF_FORMAT_FLOAT:
      return Access::Float;
    case SF_FORMAT_DOUBLE:
      return Access::Double;
    default:
      return Access::Short;
  }
}

// --- container from the name or --type ------------------------------------------------------

struct ContainerCase {
  const char* name;
  int input;
  std::string output;              // file name, or "-" (written to out.bin through a pipe)
  std::vector<std::string> extra;  // more options
  int expected;                    // the output's format
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.output; }

class Containers : public Scratch, public testing::WithParamInterface<ContainerCase> {};

TEST_P(Containers, FollowTheNameOrTypeAndKeepTheSamples) {
  const ContainerCase& c = GetParam();
  WriteNoise(Path("in.wav"), c.input, 2, 48000, 6000, 100);
  std::string line = kHost + " process in.wav " + Quote(c.output) + " --delay 37samples";
  for (const std::string& e : c.extra) line.append(" ").append(Quote(e));
  std::string written = c.output;
  if (c.output == "-") {
    line += " > out.bin";
    written = "out.bin";
  }
  const Result run = Shell(line);
  ASSERT_EQ(run.status, 0) << run.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(Path(written).c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_close(f);
  const int container = SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK | SF_FORMAT_ENDMASK;
  EXPECT_EQ(info.format & container, c.expected & container) << std::hex << info.format;
  const int subtype = c.expected & SF_FORMAT_SUBMASK;
  const bool lossy = subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS ||
                     subtype == SF_FORMAT_MPEG_LAYER_III;
  if (lossy) {
    EXPECT_TRUE(Has(run.err, "lossy")) << run.err;
    EXPECT_GT(info.frames, 6000);
  } else {
    const Access access = AccessOf(c.input);
    ExpectDelayed(ReadAudio(Path("in.wav"), access), ReadAudio(Path(written), access), {37, 37},
                  6037);
  }
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWav24 = SF_FORMAT_WAV | SF_FORMAT_PCM_24;

INSTANTIATE_TEST_SUITE_P(
    EveryContainer, Containers,
    testing::Values(
        ContainerCase{"wav", kWav16, "out.wav", {}, kWav16},
        ContainerCase{"aif", kWav16, "out.aif", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        ContainerCase{"aiff", kWav24, "out.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        ContainerCase{"flac", kWav24, "out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        ContainerCase{"caf", kWav16, "out.caf", {}, SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        ContainerCase{"w64", kWav24, "out.w64", {}, SF_FORMAT_W64 | SF_FORMAT_PCM_24},
        ContainerCase{"rf64", kWav16, "out.rf64", {}, SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        ContainerCase{"au", kWav16, "out.au", {}, SF_FORMAT_AU | SF_FORMAT_PCM_16},
        ContainerCase{"ogg", kWav16, "out.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        ContainerCase{"oga", kWav16, "out.oga", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        ContainerCase{"opus", kWav16, "out.opus", {}, SF_FORMAT_OGG | SF_FORMAT_OPUS},
        ContainerCase{"mp3", kWav16, "out.mp3", {}, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        // Kept as the input has it where the name says only "WAV" or "Ogg".
        ContainerCase{"ExtensibleWavStaysExtensible",
                      SF_FORMAT_WAVEX | SF_FORMAT_PCM_24,
                      "out.wav",
                      {},
                      SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        ContainerCase{"NistNamedWavStaysNist",
                      SF_FORMAT_NIST | SF_FORMAT_PCM_16,
                      "out.wav",
                      {},
                      SF_FORMAT_NIST | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        ContainerCase{"Mat5NamedMatStaysMat5",
                      SF_FORMAT_MAT5 | SF_FORMAT_PCM_16,
                      "out.mat",
                      {},
                      SF_FORMAT_MAT5 | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        ContainerCase{"Mat4NamedMatStaysMat4",
                      SF_FORMAT_MAT4 | SF_FORMAT_PCM_16,
                      "out.mat",
                      {},
                      SF_FORMAT_MAT4 | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        ContainerCase{"BigEndianWavStaysBigEndian",
                      kWav16 | SF_ENDIAN_BIG,
                      "out.wav",
                      {},
                      kWav16 | SF_ENDIAN_BIG},
        ContainerCase{"OpusNamedOggStaysOpus",
                      SF_FORMAT_OGG | SF_FORMAT_OPUS,
                      "out.ogg",
                      {},
                      SF_FORMAT_OGG | SF_FORMAT_OPUS},
        ContainerCase{"UnknownExtensionWithType",
                      kWav24,
                      "out.xyz",
                      {"--type", "flac"},
                      SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        ContainerCase{"TypeOverridesName",
                      kWav16,
                      "out.wav",
                      {"--type", "flac"},
                      SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        ContainerCase{"StreamKeepsInput", kWav24, "-", {}, kWav24},
        ContainerCase{
            "StreamWithType", kWav16, "-", {"--type", "caf"}, SF_FORMAT_CAF | SF_FORMAT_PCM_16}),
    [](const testing::TestParamInfo<ContainerCase>& p) { return p.param.name; });

// A lossy input is decoded to float, said on standard error, and written as float into a
// container of lossless samples, or encoded again into its own.
TEST_F(Containers, LossyInputsAreDecodedToFloat) {
  WriteNoise(Path("in.wav"), kWav16, 2, 48000, 9600, 100);
  for (const std::string ext : {"ogg", "opus", "mp3"}) {
    SCOPED_TRACE(ext);
    const std::string lossy = "in." + ext;
    ASSERT_EQ(Host({"process", Path("in.wav"), Path(lossy), "--delay", "0", "--quiet"}).status, 0);
    for (const std::string& out : std::vector<std::string>{"out.wav", "out.flac", "out." + ext}) {
      const Result run = Host({"process", Path(lossy), Path(out), "--delay", "10ms", "--quiet"});
      ASSERT_EQ(run.status, 0) << out << ": " << run.err;
      EXPECT_TRUE(Has(run.err, lossy + " is lossy")) << run.err;
      SF_INFO info{};
      SNDFILE* f = sf_open(Path(out).c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << out;
      sf_close(f);
      const int subtype = info.format & SF_FORMAT_SUBMASK;
      const int expected = out == "out.wav"    ? SF_FORMAT_FLOAT
                           : out == "out.flac" ? SF_FORMAT_PCM_24
                                               : subtype;  // its own codec, as the name says
      EXPECT_EQ(subtype, expected) << std::hex << info.format;
      EXPECT_GE(info.frames, 9600 + 480) << out;
    }
  }
}

// --- every encoding, kept bit for bit; the silence of each ----------------------------------

struct EncodingCase {
  const char* name;
  int format;
  const char* extension;
  int silenceByte;  // the byte of one silent sample as stored, or -1 where it is 0 or wider
};

class Encodings : public Scratch, public testing::WithParamInterface<EncodingCase> {};

TEST_P(Encodings, KeptBitForBitWithTheFormatsOwnSilence) {
  const EncodingCase& c = GetParam();
  const std::string in = Path(std::string("in.") + c.extension);
  const std::string out = Path(std::string("out.") + c.extension);
  WriteNoise(in, c.format, 2, 44100, 3001, 0);
  const Result run = Host({"process", in, out, "--delay", "250samples,77samples", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Access access = AccessOf(c.format);
  const Audio input = ReadAudio(in, access);
  const Audio output = ReadAudio(out, access);
  EXPECT_EQ(output.info.format, input.info.format);
  // A-law has no zero: its silence reads back as 8.
  ExpectDelayed(input, output, {250, 77}, 3001 + 250, c.silenceByte == 0xD5 ? 8 : 0);

  // The stored bytes of the first 77 frames: silence as the encoding writes it.
  if (c.silenceByte >= 0) {
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> raw(77 * 2);
    ASSERT_EQ(sf_read_raw(f, raw.data(), static_cast<sf_count_t>(raw.size())),
              static_cast<sf_count_t>(raw.size()));
    sf_close(f);
    for (size_t i = 0; i < raw.size(); ++i) {
      ASSERT_EQ(raw[i], c.silenceByte) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, Encodings,
    testing::Values(EncodingCase{"WavU8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "wav", 0x80},
                    EncodingCase{"WavULaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, "wav", 0xFF},
                    EncodingCase{"WavALaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, "wav", 0xD5},
                    EncodingCase{"AuULaw", SF_FORMAT_AU | SF_FORMAT_ULAW, "au", 0xFF},
                    EncodingCase{"AiffS8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "aiff", 0x00},
                    EncodingCase{"Flac8", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, "flac", -1},
                    EncodingCase{"Wav32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, "wav", -1},
                    EncodingCase{"WavFloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav", -1},
                    EncodingCase{"W64Double", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, "w64", -1},
                    EncodingCase{"Rf64_24", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, "rf64", -1},
                    EncodingCase{"CafFloat", SF_FORMAT_CAF | SF_FORMAT_FLOAT, "caf", -1},
                    EncodingCase{"CafAlac16", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, "caf", -1},
                    EncodingCase{"Au24", SF_FORMAT_AU | SF_FORMAT_PCM_24, "au", -1}),
    [](const testing::TestParamInfo<EncodingCase>& p) { return p.param.name; });

// --- --bits and --encoding ------------------------------------------------------------------

struct ConversionCase {
  const char* name;
  int input;
  std::string output;
  std::vector<std::string> extra;
  int status;
  int expected;         // the output's format, when status is 0
  const char* message;  // on standard error, when status is not 0
};

class Conversions : public Scratch, public testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversions, GiveTheAskedEncodingOrSayWhatTheContainerHolds) {
  const ConversionCase& c = GetParam();
  const bool flacIn = (c.input & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
  const std::string in = Path(flacIn ? "in.flac" : "in.wav");
  WriteNoise(in, c.input, 1, 48000, 2000, 10);
  std::vector<std::string> args = {"process", in, Path(c.output), "--delay", "5samples", "--quiet"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const Result run = Host(args);
  ASSERT_EQ(run.status, c.status) << run.err;
  if (c.status != 0) {
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    EXPECT_FALSE(fs::exists(Path(c.output)));
    return;
  }
  const Audio out = ReadAudio(Path(c.output), Access::Double);
  EXPECT_EQ(out.info.format, c.expected) << std::hex << out.info.format;
  // The same sound, through libsndfile's conversion: within one step of the coarser encoding.
  const Audio original = ReadAudio(in, Access::Double);
  ASSERT_EQ(out.info.frames, 2005);
  for (int64_t i = 0; i < 2000; i += 97) {
    double a = 0, b = 0;
    std::memcpy(&a, &original.samples[static_cast<size_t>(i)], 8);
    std::memcpy(&b, &out.samples[static_cast<size_t>(i + 5)], 8);
    EXPECT_NEAR(a, b, 1.0 / 64) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BitsAndEncodings, Conversions,
    testing::Values(
        ConversionCase{"Bits16From24", kWav24, "out.wav", {"--bits", "16"}, 0, kWav16, ""},
        ConversionCase{"FloatFrom16",
                       kWav16,
                       "out.wav",
                       {"--encoding", "floating-point"},
                       0,
                       SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       ""},
        ConversionCase{"FloatBySoxShortName",
                       kWav16,
                       "out.wav",
                       {"--encoding", "float"},
                       0,
                       SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       ""},
        ConversionCase{"ULaw",
                       kWav16,
                       "out.wav",
                       {"--encoding", "u-law"},
                       0,
                       SF_FORMAT_WAV | SF_FORMAT_ULAW,
                       ""},
        ConversionCase{"Bits8InWavIsUnsigned",
                       kWav16,
                       "out.wav",
                       {"--bits", "8"},
                       0,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
                       ""},
        ConversionCase{"FloatToFlac24",
                       SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       "out.flac",
                       {"--bits", "24"},
                       0,
                       SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
                       ""},
        ConversionCase{"FlacCannotHoldFloat",
                       SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       "out.flac",
                       {},
                       1,
                       0,
                       "FLAC cannot hold floating-point 32-bit (it holds signed-integer 8-bit, "
                       "16-bit, 24-bit"},
        ConversionCase{"FlacCannotHoldULaw",
                       kWav16,
                       "out.flac",
                       {"--encoding", "u-law"},
                       1,
                       0,
                       "FLAC cannot hold u-law"},
        ConversionCase{"UnknownEncoding",
                       kWav16,
                       "out.wav",
                       {"--encoding", "zigzag"},
                       2,
                       0,
                       "--encoding zigzag: unknown encoding (known: signed-integer"},
        ConversionCase{"UnknownType",
                       kWav16,
                       "out.wav",
                       {"--type", "xyz"},
                       2,
                       0,
                       "--type xyz: unknown file type"}),
    [](const testing::TestParamInfo<ConversionCase>& p) { return p.param.name; });

// --- streams --------------------------------------------------------------------------------

class Streams : public Scratch {};

TEST_F(Streams, PipeChainThroughSoxDelaysExactly) {
  WriteNoise(Path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 48000, 1000);
  const Result run = Shell(kSox + " in.flac -t wav - | " + kHost +
                           " process - - --delay 10ms --quiet | " + kSox + " - out.flac");
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectDelayed(ReadAudio(Path("in.flac"), Access::Short),
                ReadAudio(Path("out.flac"), Access::Short), {480, 480}, 48480);
}

TEST_F(Streams, AnyContainerReadsFromAPipeAndWritesItsLengthToOne) {
  WriteNoise(Path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 44100, 5000, 10);
  // FLAC in through a pipe; W64 out through a pipe, whose header needs the length.
  const Result run = Shell("cat in.flac | " + kHost +
                           " process - - --type w64 --delay 3samples --quiet | cat > out.w64");
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio out = ReadAudio(Path("out.w64"), Access::Int);
  EXPECT_EQ(out.info.format, SF_FORMAT_W64 | SF_FORMAT_PCM_24);
  ExpectDelayed(ReadAudio(Path("in.flac"), Access::Int), out, {3}, 5003);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(Path("out.w64"))), [&] {
    // Header and data as a file written in place would have them.
    const Result again =
        Host({"process", Path("in.flac"), Path("direct.w64"), "--delay", "3samples", "--quiet"});
    EXPECT_EQ(again.status, 0) << again.err;
    return static_cast<int64_t>(fs::file_size(Path("direct.w64")));
  }());
}

// --- RF64 past 4 GiB ------------------------------------------------------------------------

TEST_F(Streams, WavOutputPastFourGibibytesBecomesRf64WithTheRightLength) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "writes 4.4 GB: run in the release build only";
#endif
  // A 4.0 GB 16-bit stereo WAV as a sparse file: a header, a few samples, then zeros.
  const int64_t frames = 1'000'000'000, delay = 100'000'000;
  const fs::path scratch = fs::current_path() / ("rf64-scratch-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  struct statvfs disk {};
  ASSERT_EQ(statvfs(scratch.c_str(), &disk), 0);
  const uint64_t room = uint64_t(disk.f_bavail) * disk.f_frsize;
  if (room < (uint64_t{6} << 30)) {
    fs::remove_all(scratch);
    GTEST_SKIP() << "needs 6 GiB free beside the build, " << (room >> 20) << " MiB there";
  }
  const std::string in = (scratch / "in.wav").string(), out = (scratch / "out.wav").string();
  {
    SF_INFO info{0, 48000, 2, kWav16, 0, 0};
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const short first[4] = {1000, -1000, 7, 9};
    sf_writef_short(f, first, 2);
    sf_close(f);
    // The data chunk made as long as `frames` frames: the RIFF and data sizes, then the length.
    std::fstream file(in, std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t data = static_cast<uint32_t>(frames * 4);
    const uint32_t riff = data + 36;
    file.seekp(4);
    file.write(reinterpret_cast<const char*>(&riff), 4);
    file.seekp(40);
    file.write(reinterpret_cast<const char*>(&data), 4);
    file.close();
    fs::resize_file(in, 44 + uint64_t(data));
  }
  const Result run =
      Host({"process", in, out, "--delay", std::to_string(delay) + "samples", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
  EXPECT_EQ(info.frames, frames + delay);
  short at[4] = {};
  sf_seek(f, delay, SEEK_SET);
  sf_readf_short(f, at, 2);
  EXPECT_EQ(at[0], 1000);
  EXPECT_EQ(at[3], 9);
  sf_close(f);
  EXPECT_GT(fs::file_size(out), uint64_t((frames + delay) * 4));
  fs::remove_all(scratch);
}

// The size that chooses RF64 counts the bytes the encoding takes: ADPCM and GSM take under a
// byte a sample, and RF64 cannot hold them, so a long file of them stays WAV. One that would
// pass 4 GiB even so is refused with the reason.
TEST_F(Streams, TheSizeThatChoosesRf64CountsTheEncodingsBytes) {
  for (int subtype : {SF_FORMAT_IMA_ADPCM, SF_FORMAT_MS_ADPCM, SF_FORMAT_GSM610}) {
    SCOPED_TRACE(subtype);
    const int channels = subtype == SF_FORMAT_GSM610 ? 1 : 2;
    for (const int64_t frames : {int64_t{264288215}, int64_t{40} << 30}) {
      SCOPED_TRACE(frames);
      const std::string out = Path("out.wav");
      const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      SF_INFO info{};
      info.format = SF_FORMAT_WAV | subtype;
      info.channels = channels;
      info.samplerate = 8000;
      tavlin::host::SoundFile::WriteOptions options;
      options.frames = frames;
      std::string error;
      try {
        auto file = tavlin::host::SoundFile::Create(fd, true, out, info,
                                                    tavlin::host::SampleType::Float32, options);
        const std::vector<float> silence(static_cast<size_t>(8000 * channels));
        file.Write(silence.data(), 8000);
        file.Close();
      } catch (const tavlin::host::HostError& e) {
        error = e.what();
      }
      close(fd);
      if (frames > int64_t{1} << 32) {
        EXPECT_TRUE(Has(error, "past 4 GiB needs RF64, which cannot hold this encoding")) << error;
        continue;
      }
      ASSERT_EQ(error, "");
      const Audio written = ReadAudio(out, Access::Short);
      EXPECT_EQ(written.info.format, SF_FORMAT_WAV | subtype) << std::hex << written.info.format;
      EXPECT_GE(written.info.frames, 8000);
    }
  }
}

// An output is on the disk before the program ends: the temporary flushed before it takes the
// output's name, then the folder the name changed in. Seen in the system calls themselves.
TEST_F(Streams, AnOutputIsFlushedToTheDiskThenItsFolderAfterTheRename) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace not installed (tools/setup.sh installs it)";
  }
  WriteNoise(Path("in.wav"), kWav16, 1, 8000, 800, 0);
  // (The sanitizer's leak check cannot run under a tracer.)
  const Result run = Shell(
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e "
      "trace=openat,fsync,rename,renameat2 -o trace.txt " +
      kHost + " process in.wav out.wav --delay 1ms --quiet");
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream trace(Slurp(Path("trace.txt")));
  // What each descriptor was opened as, when it was, and the order of what happened.
  std::map<std::string, std::string> opened;
  std::vector<std::string> events;
  std::string line;
  while (std::getline(trace, line)) {
    const size_t equals = line.rfind("= ");
    const std::string result = equals == std::string::npos ? "" : line.substr(equals + 2);
    if (Has(line, "openat(")) {
      opened[result] = Has(line, ".out.wav.tavlin-") ? "temporary"
                       : Has(line, "O_DIRECTORY")    ? "folder"
                                                     : "other";
    }
    if (Has(line, "rename") && Has(line, ".out.wav.tavlin-") && Has(line, "\"out.wav\"")) {
      events.push_back("rename");
    }
    const size_t fsync = line.find("fsync(");
    if (fsync != std::string::npos) {
      const std::string fd = line.substr(fsync + 6, line.find(')', fsync) - fsync - 6);
      if (opened[fd] != "other" && !opened[fd].empty()) events.push_back("fsync " + opened[fd]);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"fsync temporary", "rename", "fsync folder"}))
      << Slurp(Path("trace.txt"));
}

// --- metadata -------------------------------------------------------------------------------

class Metadata : public Scratch {};

TEST_F(Metadata, TextBextCuesAndLoopsSurviveWithPositionsMoved) {
  const std::string in = Path("in.wav"), out = Path("out.wav");
  SF_INFO info{0, 48000, 1, kWav16, 0, 0};
  SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_set_string(f, SF_STR_TITLE, "Take 3");
  sf_set_string(f, SF_STR_ARTIST, "Room A");
  sf_set_string(f, SF_STR_COMMENT, "spot mic");
  SF_BROADCAST_INFO_VAR(256) bext{};
  std::strcpy(bext.description, "field recording");
  bext.time_reference_low = 123456789;
  bext.time_reference_high = 2;
  sf_command(f, SFC_SET_BROADCAST_INFO, &bext, sizeof bext);
  SF_CUES_VAR(2) cues{};
  cues.cue_count = 2;
  cues.cue_points[0] = {1, 100, 0x61746164, 0, 0, 100, "one"};
  cues.cue_points[1] = {2, 900, 0x61746164, 0, 0, 900, "two"};
  sf_command(f, SFC_SET_CUE, &cues, sizeof cues);
  SF_INSTRUMENT inst{};
  inst.basenote = 60;
  inst.velocity_hi = 127;
  inst.key_hi = 127;
  inst.loop_count = 1;
  inst.loops[0] = {SF_LOOP_FORWARD, 200, 800, 0};
  sf_command(f, SFC_SET_INSTRUMENT, &inst, sizeof inst);
  std::vector<short> s(1000, 5);
  sf_writef_short(f, s.data(), 1000);
  sf_close(f);

  const Result run = Host({"process", in, out, "--delay", "50samples", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(sf_get_string(f, SF_STR_TITLE), "Take 3");
  EXPECT_STREQ(sf_get_string(f, SF_STR_ARTIST), "Room A");
  EXPECT_STREQ(sf_get_string(f, SF_STR_COMMENT), "spot mic");
  SF_BROADCAST_INFO_VAR(256) got{};
  ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &got, sizeof got), SF_TRUE);
  EXPECT_STREQ(got.description, "field recording");
  EXPECT_EQ(got.time_reference_low, 123456789u);  // the file still starts where it started
  EXPECT_EQ(got.time_reference_high, 2u);
  SF_CUES_VAR(4) gotCues{};
  ASSERT_EQ(sf_command(f, SFC_GET_CUE, &gotCues, sizeof gotCues), SF_TRUE);
  ASSERT_EQ(gotCues.cue_count, 2u);
  EXPECT_EQ(gotCues.cue_points[0].sample_offset, 150u);
  EXPECT_EQ(gotCues.cue_points[1].sample_offset, 950u);
  SF_INSTRUMENT gotInst{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &gotInst, sizeof gotInst), SF_TRUE);
  ASSERT_EQ(gotInst.loop_count, 1);
  EXPECT_EQ(gotInst.loops[0].start, 250u);
  EXPECT_EQ(gotInst.loops[0].end, 850u);
  EXPECT_EQ(gotInst.basenote, 60);
  sf_close(f);
}

TEST_F(Metadata, AiffMarkersAndFlacCommentsSurvive) {
  SF_INFO info{0, 44100, 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("in.aiff").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_set_string(f, SF_STR_TITLE, "marked");
  SF_CUES_VAR(1) cues{};
  cues.cue_count = 1;
  cues.cue_points[0] = {7, 300, 0, 0, 0, 300, "verse"};
  sf_command(f, SFC_SET_CUE, &cues, sizeof cues);
  std::vector<short> s(2000, 3);
  sf_writef_short(f, s.data(), 1000);
  sf_close(f);
  info = {0, 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
  f = sf_open(Path("in.flac").c_str(), SFM_WRITE, &info);
  sf_set_string(f, SF_STR_TITLE, "Vorbis title");
  sf_set_string(f, SF_STR_DATE, "2026-12-31");
  sf_writef_short(f, s.data(), 1000);
  sf_close(f);

  ASSERT_EQ(Host({"process", Path("in.aiff"), Path("out.aiff"), "--delay", "10samples"}).status, 0);
  ASSERT_EQ(Host({"process", Path("in.flac"), Path("out.flac"), "--delay", "10samples"}).status, 0);
  f = sf_open(Path("out.aiff").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(sf_get_string(f, SF_STR_TITLE), "marked");
  SF_CUES_VAR(4) got{};
  ASSERT_EQ(sf_command(f, SFC_GET_CUE, &got, sizeof got), SF_TRUE);
  ASSERT_EQ(got.cue_count, 1u);
  EXPECT_EQ(got.cue_points[0].sample_offset, 310u);
  sf_close(f);
  f = sf_open(Path("out.flac").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(sf_get_string(f, SF_STR_TITLE), "Vorbis title");
  EXPECT_STREQ(sf_get_string(f, SF_STR_DATE), "2026-12-31");
  sf_close(f);
}

TEST_F(Metadata, PeakChunkOnlyWhenTheInputHadOne) {
  WriteNoise(Path("plain.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 1000, 0, false);
  WriteNoise(Path("peak.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 1000, 0, true);
  ASSERT_FALSE(Has(Slurp(Path("plain.wav")), "PEAK"));
  ASSERT_TRUE(Has(Slurp(Path("peak.wav")), "PEAK"));
  for (const char* name : {"plain", "peak"}) {
    const std::string out = Path(std::string(name) + "-out.wav");
    ASSERT_EQ(Host({"process", Path(std::string(name) + ".wav"), out, "--delay", "1ms"}).status, 0);
    EXPECT_EQ(Has(Slurp(out), "PEAK"), std::string(name) == "peak") << name;
  }
}

// --- what the program says ------------------------------------------------------------------

// --- an input of which nothing decodes -------------------------------------------------------

TEST_F(Streams, AFlacCutToItsHeaderIsRefusedNotCarriedAsSilence) {
  SF_INFO info{0, 48000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* f = sf_open(Path("whole.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::mt19937 random(3);
  std::vector<short> s(48000);
  for (short& v : s) v = short(random() % 20000);  // noise: no frame is a few bytes
  sf_writef_short(f, s.data(), 48000);
  sf_close(f);
  // The metadata blocks (each a flag of the last one, a type and a 24-bit size), then nothing.
  const std::string bytes = Slurp(Path("whole.flac"));
  size_t at = 4;
  for (bool last = false; !last && at + 4 <= bytes.size();) {
    last = (static_cast<unsigned char>(bytes[at]) & 0x80) != 0;
    at += 4 + (size_t(static_cast<unsigned char>(bytes[at + 1])) << 16 |
               size_t(static_cast<unsigned char>(bytes[at + 2])) << 8 |
               size_t(static_cast<unsigned char>(bytes[at + 3])));
  }
  for (const size_t extra : {size_t{0}, size_t{30}}) {
    std::ofstream(Path("cut.flac"), std::ios::binary) << bytes.substr(0, at + extra);
    const Result run = Host({"process", Path("cut.flac"), Path("out.wav"), "--delay", "1ms"});
    EXPECT_EQ(run.status, 1) << extra << ": " << run.err;
    EXPECT_TRUE(Has(run.err, "cannot read " + Path("cut.flac") + ": not one of the 48000 frames"))
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(Path("out.wav"))) << extra;
  }
}

// --- the sound library's messages in this program's words -----------------------------------

TEST_F(Streams, LibraryMessagesComeInTheProgramsWords) {
  std::ofstream(Path("text.wav")) << "not audio at all, only words";
  const Result run = Host({"process", Path("text.wav"), Path("out.wav"), "--delay", "1ms"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tavlin-host: cannot read " + Path("text.wav") +
                         ": not a sound file the sound library reads\n");
}

// --- fewer bits: dither by default, rounding on request ------------------------------------

// `samples` of one channel at 48 kHz as float through libsndfile, clipped as the host clips
// float written to integers when `clip` is set.
void WriteFloats(const std::string& path, int format, const std::vector<float>& samples,
                 bool clip = false) {
  SF_INFO info{0, 48000, 1, format, 0, 0};
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  sf_command(file, SFC_SET_CLIPPING, nullptr, clip ? SF_TRUE : SF_FALSE);
  const auto frames = static_cast<sf_count_t>(samples.size());
  ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  sf_close(file);
}

TEST_F(Streams, FewerBitsAreDitheredByDefaultAndRoundedWithNoDither) {
  // 24-bit noise of every low byte, and float noise small enough to have bits below a step
  // of a 24-bit output; the error of each output in its own steps.
  SF_INFO info{0, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0, 0};
  SNDFILE* f = sf_open(Path("in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::mt19937 random(7);
  std::vector<int> in(48000);
  for (int& v : in) v = int(random() % (1u << 22)) * 256 - (1 << 29);
  sf_writef_int(f, in.data(), int64_t(in.size()));
  sf_close(f);
  std::vector<float> floats(48000);
  for (float& v : floats) v = std::uniform_real_distribution<float>(-0.06f, 0.06f)(random);
  WriteFloats(Path("float.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, floats);
  struct Case {
    const char* input;  // in.wav: the 24-bit integers; float.wav: the floats
    const char* output;
    const char* bits;
    const char* flag;
    int keeps;
    double meanAtMost, spreadFrom, spreadTo;  // in steps of the output
    const char* said;
  } cases[] = {
      {"in.wav", "out.wav", "16", "", 16, 0.02, 0.45, 0.55, "TPDF dither"},
      {"in.wav", "out.wav", "16", "--no-dither", 16, 0.02, 0.27, 0.31, "rounded to them"},
      {"float.wav", "out.wav", "16", "", 16, 0.02, 0.45, 0.55, "TPDF dither"},
      {"float.wav", "out.wav", "16", "--no-dither", 16, 0.02, 0.27, 0.31, "rounded to them"},
      {"float.wav", "out.wav", "24", "", 24, 0.02, 0.45, 0.55, "TPDF dither"},
      {"float.wav", "out.wav", "24", "--no-dither", 24, 0.02, 0.27, 0.31, "rounded to them"},
      {"float.wav", "out.wav", "8", "", 8, 0.03, 0.45, 0.55, "TPDF dither"},
      {"float.wav", "out.flac", "16", "", 16, 0.02, 0.45, 0.55, "TPDF dither"},
      {"float.wav", "out.flac", "24", "--no-dither", 24, 0.02, 0.27, 0.31, "rounded to them"},
  };
  for (const Case& c : cases) {
    std::ostringstream said;
    said << c.input << " to " << c.output << " of " << c.bits << " bits " << c.flag;
    const std::string label = said.str();
    std::vector<std::string> args = {"process",  Path(c.input), Path(c.output), "--delay",
                                     "0samples", "--bits",      c.bits};
    if (*c.flag) args.push_back(c.flag);
    const Result run = Host(args);
    ASSERT_EQ(run.status, 0) << label << ": " << run.err;
    std::ostringstream line;
    line << "keeps " << c.keeps << " bits of each sample: " << c.said;
    EXPECT_TRUE(Has(run.err, line.str())) << label << ": " << run.err;
    const Audio out = ReadAudio(Path(c.output), Access::Int);
    ASSERT_EQ(out.samples.size(), in.size()) << label;
    const bool fromFloat = Has(c.input, "float");
    const double scale = std::ldexp(1.0, 32 - c.keeps);  // a step of the output
    double sum = 0, squares = 0, largest = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double was = fromFloat ? double(floats[i]) * 2147483648.0 : double(in[i]);
      const double e = (double(int32_t(uint32_t(out.samples[i]))) - was) / scale;
      sum += e;
      squares += e * e;
      largest = std::max(largest, std::fabs(e));
    }
    const double mean = sum / double(in.size());
    const double spread = std::sqrt(squares / double(in.size()) - mean * mean);
    EXPECT_LE(std::fabs(mean), c.meanAtMost) << label;
    EXPECT_GE(spread, c.spreadFrom) << label;
    EXPECT_LE(spread, c.spreadTo) << label;
    EXPECT_LE(largest, *c.flag ? 0.5 : 1.5) << label;
  }
  // Float to 32-bit integers or to float: no word of fewer bits.
  for (const char* bits : {"32", ""}) {
    std::vector<std::string> args = {"process", Path("float.wav"), Path("same.wav"), "--delay",
                                     "0samples"};
    if (*bits) {
      args.push_back("--bits");
      args.push_back(bits);
    }
    const Result run = Host(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Has(run.err, "bits of each sample")) << bits << ": " << run.err;
  }
  // Resampled, the 24-bit samples are new ones, made as float: dithered to 24 bits.
  const Result resampled = Host({"process", Path("in.wav"), "--rate", "44100", Path("new.wav"),
                                 "--delay", "0samples", "--bits", "24"});
  ASSERT_EQ(resampled.status, 0) << resampled.err;
  EXPECT_TRUE(Has(resampled.err, "keeps 24 bits of each sample: TPDF dither")) << resampled.err;
  // Nothing reduced (24 to 24, 16 to 16): every sample as it was, and no word of it.
  for (const char* bits : {"24", "32"}) {
    const Result run =
        Host({"process", Path("in.wav"), Path("same.wav"), "--delay", "0samples", "--bits", bits});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Has(run.err, "bits of each sample")) << run.err;
    const Audio same = ReadAudio(Path("same.wav"), Access::Int);
    ASSERT_EQ(same.samples.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(int32_t(uint32_t(same.samples[i])), in[i]) << bits << " at " << i;
    }
  }
}

// Float beyond full scale, at it and the infinities, written to integers: clipped to the
// largest step of their sign whether dithered or not, as libsndfile clips them; with
// --no-dither every sample is what libsndfile's own rounding to a FLAC output gives.
TEST_F(Streams, FloatToIntegersClipsAsBeforeAndRoundsAsTheLibraryWithNoDither) {
  std::mt19937 random(11);
  std::vector<float> floats(20000);
  for (float& v : floats) v = std::uniform_real_distribution<float>(-1.5f, 1.5f)(random);
  for (size_t i = 0; i < floats.size(); i += 8) floats[i] = i % 16 == 0 ? 1.0f : -1.0f;
  const float specials[] = {1.0f,          -1.0f,    0.99999f,  -0.99999f,       1.0f + 1e-7f,
                            -1.0f - 1e-7f, INFINITY, -INFINITY, 0.5f / 32768.0f, -0.5f / 32768.0f};
  std::copy(std::begin(specials), std::end(specials), floats.begin());
  WriteFloats(Path("float.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, floats);
  struct Case {
    const char* output;
    const char* bits;
    int reference;  // libsndfile's FLAC of as many bits
  } cases[] = {
      {"out.wav", "16", SF_FORMAT_PCM_16},  {"out.wav", "24", SF_FORMAT_PCM_24},
      {"out.wav", "8", SF_FORMAT_PCM_S8},   {"out.flac", "16", SF_FORMAT_PCM_16},
      {"out.aiff", "24", SF_FORMAT_PCM_24},
  };
  for (const Case& c : cases) {
    WriteFloats(Path("reference.flac"), SF_FORMAT_FLAC | c.reference, floats, true);
    const Audio reference = ReadAudio(Path("reference.flac"), Access::Int);
    ASSERT_EQ(reference.samples.size(), floats.size());
    for (bool dither : {true, false}) {
      std::ostringstream label;
      label << c.output << " of " << c.bits << " bits, " << (dither ? "dithered" : "--no-dither");
      std::vector<std::string> args = {"process",  Path("float.wav"), Path(c.output), "--delay",
                                       "0samples", "--bits",          c.bits};
      if (!dither) args.push_back("--no-dither");
      const Result run = Host(args);
      ASSERT_EQ(run.status, 0) << label.str() << ": " << run.err;
      const Audio out = ReadAudio(Path(c.output), Access::Int);
      ASSERT_EQ(out.samples.size(), floats.size()) << label.str();
      const int shift = 32 - std::stoi(c.bits);
      const int32_t top = INT32_MAX - int32_t((uint32_t{1} << shift) - 1);
      int differ = 0;
      for (size_t i = 0; i < floats.size(); ++i) {
        const auto got = int32_t(uint32_t(out.samples[i]));
        if (floats[i] >= 1.0f) {
          ASSERT_EQ(got, top) << label.str() << " at " << i;
        }
        if (floats[i] <= -1.0f) {
          ASSERT_EQ(got, INT32_MIN) << label.str() << " at " << i;
        }
        differ += got != int32_t(uint32_t(reference.samples[i]));
      }
      if (dither) {
        EXPECT_GT(differ, int(floats.size()) / 8) << label.str();
      } else {
        EXPECT_EQ(differ, 0) << label.str();
      }
    }
  }
}

// --- the digest of what was written and what is read back -----------------------------------

TEST(SampleDigest, IgnoresHowTheBytesAreCutButSeesAnyWordChangedOrMoved) {
  std::vector<uint64_t> words(1000);
  for (size_t i = 0; i < words.size(); ++i) words[i] = i * 0x9E3779B97F4A7C15u;
  const auto digest = [](const std::vector<uint64_t>& w, size_t piece) {
    tavlin::host::SampleDigest d;
    const auto* bytes = reinterpret_cast<const char*>(w.data());
    const size_t total = w.size() * sizeof w[0];
    for (size_t at = 0; at < total; at += piece) d.Add(bytes + at, std::min(piece, total - at));
    return d.Value();
  };
  const uint64_t whole = digest(words, 8000);
  for (size_t piece : {1, 3, 7, 64, 100, 4099}) EXPECT_EQ(digest(words, piece), whole) << piece;
  std::vector<uint64_t> changed = words;
  changed[500] ^= 1;
  EXPECT_NE(digest(changed, 64), whole);
  std::vector<uint64_t> moved = words;
  std::swap(moved[3], moved[11]);  // the same lane, so that only the order tells them apart
  EXPECT_NE(digest(moved, 64), whole);
  words.pop_back();
  EXPECT_NE(digest(words, 64), whole);
}

// --- inputs the sound library could loop on ------------------------------------------------

// Each file of fixtures/hangs/ (one that once made libsndfile's open spin) finishes within a
// limit far beyond what it takes (the open gives up after 2 s of its own processor time, which a
// busy machine may spread over much longer; the limit only stops a run that never ends): read,
// where the lists it could loop on are hidden from it, or refused (the files named "spins", on
// which its parsing loops whatever is hidden).
TEST_F(Streams, NoInputOfTheHangFixturesHangs) {
  ASSERT_EQ(Shell("sox -n -r 48000 " + Quote(Path("tone.wav")) + " synth 2 sine 440").status, 0);
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(FIXTURES_DIR "/hangs")) {
    const std::string name = e.path().filename().string();
    const Result run =
        Shell("timeout 600 " + Quote(TAVLIN_HOST_PROGRAM) + " process " + Quote(e.path().string()) +
              " " + Quote(Path("out.wav")) + " --delay 1ms -q");
    if (Has(name, "spins")) {
      EXPECT_EQ(run.status, 1) << name << ": " << run.err;
      EXPECT_TRUE(Has(run.err, "round in circles")) << name << ": " << run.err;
      // align opens its inputs on threads of its own, where no child is forked to try it.
      const Result align = Shell("timeout 600 " + Quote(TAVLIN_HOST_PROGRAM) + " align " +
                                 Quote(Path("tone.wav")) + " " + Quote(e.path().string()));
      EXPECT_EQ(align.status, 1) << name << ": " << align.err;
      EXPECT_TRUE(Has(align.err, "round in circles")) << name << ": " << align.err;
    } else {
      EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    }
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// --- a full disk or a file-size limit at any point ----------------------------------------

class FullDisk : public Scratch {
 protected:
  // A FLAC of 0.5 s at 48 kHz (Opus takes no other rate) with tags and a picture, which every
  // output that holds them gets.
  void TaggedInput(const std::string& path) {
    SF_INFO info{0, 48000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0};
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> s(2 * 24000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = short(8000 * std::sin(double(i) * 0.01));
    sf_writef_short(f, s.data(), 24000);
    sf_close(f);
    std::ofstream(Path("cover.png"), std::ios::binary) << std::string(40000, 'p');
    const Result tagged = Shell(
        "metaflac --set-tag=TITLE=Full --set-tag=ARTIST=Disk "
        "--import-picture-from='3|image/png|c|16x16x24|cover.png' " +
        Quote(path));
    ASSERT_EQ(tagged.status, 0) << tagged.err;
  }

  // One run into `out`, over an old file there, with `before` run first in the shell: either
  // a whole output (exit 0, every frame) or exit 1 naming it, the old file as it was and
  // nothing else left.
  void Attempt(const std::string& before, const std::string& in, const std::string& out,
               const std::string& what) {
    const std::string old = "the old " + out;
    std::ofstream(out, std::ios::binary) << old;
    const std::string folder = std::filesystem::path(out).parent_path().string();
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> was = listing();
    // SIGXFSZ ignored, so that a write past the limit fails with EFBIG as it does on a full disk.
    const Result run =
        Shell("bash -c " + Quote(before + "; trap '' XFSZ; exec " + Quote(TAVLIN_HOST_PROGRAM) +
                                 " process " + Quote(in) + " " + Quote(out) + " --delay 1ms -q"));
    EXPECT_EQ(listing(), was) << what << ": a temporary was left";
    if (run.status == 0) {
      SF_INFO info{};
      SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << what << ": exit 0, but the output is not readable";
      std::vector<float> all(size_t(info.channels) * 30000);
      int64_t frames = 0;
      for (sf_count_t got; (got = sf_readf_float(f, all.data(), 30000)) > 0;) frames += got;
      sf_close(f);
      EXPECT_EQ(frames, 24000 + 48) << what << ": exit 0, but the output is cut";
      return;
    }
    EXPECT_EQ(run.status, 1) << what << ": " << run.err;
    EXPECT_TRUE(Has(run.err, out)) << what << ": " << run.err;
    EXPECT_EQ(Slurp(out), old) << what << ": " << run.err;
  }
};

TEST_F(FullDisk, EveryOutputIsWholeOrTheOldFileStays) {
  TaggedInput(Path("in.flac"));
  const char* outputs[] = {"flac", "ogg", "opus", "mp3", "wav", "w64", "rf64", "aiff", "caf"};
  // The file-size limit (in KiB, as bash counts) at fractions of each output's whole size.
  for (const char* type : outputs) {
    const std::string out = Path(std::string("out.") + type);
    ASSERT_EQ(Host({"process", Path("in.flac"), out, "--delay", "1ms", "-q"}).status, 0) << type;
    const auto whole = int64_t(std::filesystem::file_size(out));
    for (int level = 1; level <= 12; ++level) {
      const int64_t kib = std::max<int64_t>(1, whole * level / 12 / 1024);
      Attempt("ulimit -f " + std::to_string(kib), Path("in.flac"), out,
              std::string(type) + " under " + std::to_string(kib) + " KiB");
    }
  }
  // A small file system, filled to many levels, where one can be mounted.
  if (geteuid() != 0) GTEST_SKIP() << "not root: no file system of its own mounted";
  const std::string mount = Path("small");
  std::filesystem::create_directory(mount);
  if (Shell("mount -t tmpfs -o size=512k tavlin-test " + Quote(mount)).status != 0) {
    GTEST_SKIP() << "mount refused here: the file-size limit alone was tried";
  }
  struct Guard {
    std::function<void()> undo;
    ~Guard() { undo(); }
  } unmount{[this, mount] { Shell("umount " + Quote(mount)); }};
  for (const char* type : outputs) {
    const std::string out = mount + "/out." + type;
    for (int level = 0; level < 10; ++level) {
      for (const auto& e : std::filesystem::directory_iterator(mount)) {
        std::filesystem::remove(e.path());
      }
      // The output needs up to about 200 KiB; what is left of 512 KiB ranges from 8 to 260.
      const int64_t left = 8 + level * 28;
      Shell("head -c " + std::to_string((512 - 8 - left) * 1024) + " /dev/zero > " +
            Quote(mount + "/fill"));
      Attempt("true", Path("in.flac"), out,
              std::string(type) + " with " + std::to_string(left) + " KiB left");
    }
  }
}

// A byte changed on its way to the disk, where the output's header and its frame count stay
// right: only the digest of the samples read back sees it. Exit 1, and the old file stays.
TEST_F(FullDisk, ASampleChangedOnItsWayToTheDiskIsSeen) {
  WriteNoise(Path("in.wav"), kWav16, 2, 48000, 48000);
  for (const char* type : {"wav", "aiff", "caf", "w64"}) {
    SCOPED_TRACE(type);
    const std::string out = Path(std::string("out.") + type);
    const std::string delay = " --delay 7samples";
    ASSERT_EQ(Shell(kHost + " process " + Quote(Path("in.wav")) + " " + Quote(out) + delay).status,
              0);
    const std::string old = Slurp(out);
    const Result run =
        Shell("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + Quote(SPOIL_WRITES_PATH) + " " +
              kHost + " process " + Quote(Path("in.wav")) + " " + Quote(out) + " --delay 8samples");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Has(run.err, "cannot write " + out +
                                 ": read back, its samples are not those "
                                 "written"))
        << run.err;
    EXPECT_TRUE(Slurp(out) == old) << "the old " << out << " was replaced";
  }
  for (const auto& e : std::filesystem::directory_iterator(Path(""))) {
    EXPECT_FALSE(Has(e.path().filename().string(), ".tavlin-")) << e.path();
  }
}

class Says : public Scratch {};

TEST_F(Says, TheDelayAppliedBypassLengthAndTruncation) {
  WriteNoise(Path("in.wav"), kWav16, 2, 44100, 8000, 0);
  struct Line {
    std::vector<std::string> options;
    const char* said;
    int64_t frames;
  } lines[] = {
      {{"--delay", "3.3ms"},
       "tavlin-host: delay 3.3ms = 145 samples at 44100 Hz (3.288 ms; whole samples, rounded "
       "down)\n",
       8145},
      {{"--delay", "10ms"}, "tavlin-host: delay 10ms = 441 samples at 44100 Hz (10 ms)\n", 8441},
      {{"--delay", "0.71cm"},
       "tavlin-host: delay 0.71cm = 0 samples at 44100 Hz (0 ms; whole samples, rounded down)\n",
       8000},
      {{"--delay", "480samples", "--bypass"},
       "tavlin-host: delay 480samples = 480 samples at 44100 Hz (10.884 ms) (bypassed: nothing "
       "is delayed)\n",
       8000},
      {{"--delay", "1ms,480samples"},
       "tavlin-host: channel 1: delay 1ms = 44 samples at 44100 Hz (0.998 ms, 34.3 cm; whole "
       "samples, rounded down)\ntavlin-host: channel 2: delay 480samples = 480 samples at 44100 "
       "Hz (10.884 ms, 374.1 cm)\n",
       8480},
  };
  for (const Line& l : lines) {
    std::vector<std::string> args = {"process", Path("in.wav"), Path("out.wav")};
    args.insert(args.end(), l.options.begin(), l.options.end());
    SCOPED_TRACE(l.options[1]);
    const Result run = Host(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, l.said);
    EXPECT_EQ(ReadAudio(Path("out.wav"), Access::Short).info.frames, l.frames);
  }

  // Truncated files: the frames read against the frames the header promised.
  WriteNoise(Path("full.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, 8000, 0);
  WriteNoise(Path("full.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 8000, 0);
  WriteNoise(Path("full.wav"), kWav16, 1, 8000, 8000, 0);
  WriteNoise(Path("full.w64"), SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 8000, 8000, 0);
  WriteNoise(Path("full.rf64"), SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1, 8000, 8000, 0);
  WriteNoise(Path("full.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 8000, 0);
  WriteNoise(Path("full.caf"), SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 8000, 8000, 0);
  for (const char* ext : {"wav", "aiff", "flac", "w64", "rf64", "au", "caf"}) {
    SCOPED_TRACE(ext);
    const std::string full = Slurp(Path(std::string("full.") + ext));
    std::ofstream(Path(std::string("cut.") + ext), std::ios::binary)
        << full.substr(0, full.size() * 6 / 10);
    const Result run = Host({"process", Path(std::string("cut.") + ext),
                             Path(std::string("cut-out.") + ext), "--delay", "1ms", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    const int64_t read = [&] {
      SF_INFO info{};
      SNDFILE* f = sf_open(Path(std::string("cut.") + ext).c_str(), SFM_READ, &info);
      // libsndfile refuses a cut CAF: its frames are the whole ones after the edit count.
      if (f == nullptr) return int64_t(full.size() * 6 / 10 - (full.find("data") + 16)) / 2;
      std::vector<short> all(static_cast<size_t>(info.frames));
      const int64_t got = sf_readf_short(f, all.data(), info.frames);
      sf_close(f);
      return got;
    }();
    EXPECT_TRUE(Has(run.err, "warning: " + Path(std::string("cut.") + ext) + " ends early: "))
        << run.err;
    EXPECT_TRUE(Has(run.err, "of the 8000 its header promised")) << run.err;
    EXPECT_TRUE(Has(run.err, std::to_string(read) + " frames read")) << run.err;
  }
  // A whole file says nothing.
  const Result whole =
      Host({"process", Path("full.wav"), Path("o.wav"), "--delay", "1ms", "--quiet"});
  EXPECT_EQ(whole.err, "");
}

// An Ogg file without its end (its last page cut short or damaged, or a last whole page that
// does not end the stream) is read as far as it decodes, as far as ffmpeg decodes it, and said
// to be cut; a whole one, from a file or a pipe, says nothing.
TEST_F(Says, ACutOggIsReadAsFarAsItDecodesAndSaidToBeCut) {
  const auto decodes = [&](const std::string& file) {
    const Result run = Shell("ffmpeg -v error -i " + Quote(file) + " -f s16le -ac 1 - | wc -c");
    return std::stoll(run.out) / 2;
  };
  for (const char* ext : {"ogg", "opus"}) {
    SCOPED_TRACE(ext);
    const std::string full = Path(std::string("full.") + ext);
    WriteNoise(full,
               SF_FORMAT_OGG | (ext == std::string("ogg") ? SF_FORMAT_VORBIS : SF_FORMAT_OPUS), 2,
               48000, 96000, 0);
    const std::string bytes = Slurp(full);
    const std::string tagged = Path(std::string("tagged.") + ext);
    std::ofstream(tagged, std::ios::binary) << bytes << "TAG" << std::string(125, '\0');
    for (const std::string& line :
         {kHost + " process " + Quote(full), "cat " + Quote(full) + " | " + kHost + " process -",
          kHost + " process " + Quote(tagged)}) {
      const Result run = Shell(line + " " + Quote(Path("o.wav")) + " --delay 0 --quiet");
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(Has(run.err, "cut short")) << run.err;
    }
    const size_t last = bytes.rfind("OggS");
    ASSERT_GT(last, bytes.size() / 2);
    std::string damaged = bytes;
    damaged[last + 40] = char(damaged[last + 40] ^ 0x5A);
    const struct {
      std::string bytes;
      const char* said;
      bool piped;
    } cuts[] = {
        {bytes.substr(0, last + 40), "its last Ogg page is cut short or damaged", false},
        {damaged, "its last Ogg page is cut short or damaged", false},
        {bytes.substr(0, last), "its last Ogg page does not end the stream", false},
        {bytes.substr(0, bytes.size() * 7 / 10), "its last Ogg page is cut short or damaged", true},
    };
    for (const auto& cut : cuts) {
      SCOPED_TRACE(cut.said);
      const std::string in = Path(std::string("cut.") + ext);
      std::ofstream(in, std::ios::binary) << cut.bytes;
      const Result run = Shell((cut.piped ? "cat " + Quote(in) + " | " + kHost + " process -"
                                          : kHost + " process " + Quote(in)) +
                               " " + Quote(Path("o.wav")) + " --delay 0 --quiet");
      ASSERT_EQ(run.status, 0) << run.err;
      SF_INFO info{};
      SNDFILE* f = sf_open(Path("o.wav").c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr);
      sf_close(f);
      EXPECT_LT(info.frames, 96000);
      EXPECT_EQ(info.frames, decodes(in));
      std::string said = "tavlin-host: warning: ";
      said += cut.piped ? std::string("standard input") : in;
      said += std::string(" is cut short (") + cut.said + "): the ";
      said += std::to_string(info.frames) + " frames that decode are read\n";
      EXPECT_EQ(run.err.find("warning"), run.err.rfind("warning")) << run.err;
      EXPECT_TRUE(Has(run.err, said)) << run.err;
    }
  }
  // Cut inside its first page of audio: nothing decodes, and the refusal says why.
  const std::string vorbis = Slurp(Path("full.ogg"));
  size_t audio = 0;
  for (int page = 0; page < 3; ++page) audio = vorbis.find("OggS", page == 0 ? 0 : audio + 1);
  ASSERT_NE(audio, std::string::npos);
  std::ofstream(Path("early.ogg"), std::ios::binary) << vorbis.substr(0, audio + 40);
  const Result early = Host({"process", Path("early.ogg"), Path("o.wav"), "--delay", "0"});
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(Has(early.err, Path("early.ogg") + ": holds no audio frames (it is cut short: its "
                                                 "last Ogg page is cut short or damaged)"))
      << early.err;
}

// --- inputs whose header promises more, less or other than they hold ------------------------

TEST_F(Says, TheDecodersOwnWordsComeAsLinesOfThisProgramNamingTheFile) {
  // The MP3 decoder prints its warnings itself, at the open (a cut file) and while the samples
  // are read on a thread of their own (frames spoiled part-way, after which the file reads to
  // its end or, with nothing but them, fails): each comes as a line of this program's naming
  // the file, in its place among the program's own, before the program ends.
  WriteNoise(Path("full.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, 88200, 0);
  const std::string full = Slurp(Path("full.mp3"));
  const auto spoiled = [&full](size_t from, size_t to) {
    std::string bytes = full;
    for (size_t at = from; at < std::min(to, bytes.size()); ++at) bytes[at] = char(at * 37 + 11);
    return bytes;
  };
  struct Case {
    std::string bytes;
    int status;
    const char* reading;  // what the decoder says while reading, "" for none
    const char* after;    // the program's line that comes after the decoder's
  } cases[] = {
      {full.substr(0, 334), 1, "", "cannot read"},
      {full.substr(0, full.size() / 2), 0, "", "delay 1ms"},
      {spoiled(full.size() / 2, full.size() / 2 + 300), 0, "Illegal Audio-MPEG-Header",
       "ends early"},
      {spoiled(1000, full.size()), 1, "Giving up resync", "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    std::ofstream(Path("cut.mp3"), std::ios::binary) << c.bytes;
    const Result run = Host({"process", Path("cut.mp3"), Path("out.wav"), "--delay", "1ms"});
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string says = "tavlin-host: warning: " + Path("cut.mp3") + ": the decoder says: ";
    EXPECT_TRUE(Has(run.err, says)) << run.err;
    if (*c.reading) {
      const size_t said = run.err.find(c.reading);
      ASSERT_NE(said, std::string::npos) << run.err;
      EXPECT_EQ(run.err.compare(run.err.rfind('\n', said) + 1, says.size(), says), 0) << run.err;
      EXPECT_LT(said, run.err.find(c.after)) << run.err;
    }
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("tavlin-host: ", 0), 0u) << line;
    }
  }
  // FFmpeg's own words, while it decodes a camera file (AAC spoiled part-way), name it too.
  ASSERT_EQ(
      Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=5 -c:a aac " +
            Quote(Path("camera.m4a")))
          .status,
      0);
  const std::string camera = Slurp(Path("camera.m4a"));
  std::string bytes = camera;
  for (size_t at = camera.size() / 2; at < camera.size() / 2 + 3000; ++at)
    bytes[at] = char(at * 37);
  std::ofstream(Path("spoiled.m4a"), std::ios::binary) << bytes;
  const Result run = Host({"process", Path("spoiled.m4a"), Path("out.wav"), "--delay", "1ms"});
  EXPECT_TRUE(Has(run.err, "tavlin-host: warning: " + Path("spoiled.m4a") + ": the decoder says: "))
      << run.err;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("tavlin-host: ", 0), 0u) << line;
  }
}

// On a terminal the progress line runs; the decoder's words while it does come on lines of
// their own, as the program's, and the progress line goes on after them.
TEST_F(Says, TheDecodersWordsDuringTheProgressLineComeOnLinesOfTheirOwn) {
  if (Shell("command -v script").status != 0) GTEST_SKIP() << "script not installed";
  // 12 s (a progress line is shown from 10 s on), with frames spoiled in the middle.
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=12 -ac 2 "
                  "-c:a libmp3lame long.mp3")
                .status,
            0);
  std::string bytes = Slurp(Path("long.mp3"));
  for (size_t at = bytes.size() / 2; at < bytes.size() / 2 + 600; ++at)
    bytes[at] = at % 3 == 0 ? char(0xFF) : char(at * 37);
  std::ofstream(Path("long.mp3"), std::ios::binary) << bytes;
  const Result run = Shell("script -qec " +
                           Quote(kHost + " process long.mp3 long.wav --delay 1ms") + " typescript");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string screen = Slurp(Path("typescript"));
  // The progress line, with its percentage.
  const std::string progress = "\rtavlin-host: long.mp3 ";
  const size_t shown = screen.find(progress);
  ASSERT_NE(shown, std::string::npos) << screen;
  const std::string percent = screen.substr(shown + progress.size(), 4);
  EXPECT_TRUE(percent.size() == 4 && percent[3] == '%' && std::isdigit(uint8_t(percent[2])))
      << screen;
  int said = 0;
  for (size_t at = 0; at < screen.size();) {
    size_t end = screen.find_first_of("\r\n", at);
    if (end == std::string::npos) end = screen.size();
    const std::string piece = screen.substr(at, end - at);
    at = end + 1;
    if (!Has(piece, "Illegal Audio-MPEG-Header")) continue;
    EXPECT_EQ(piece.rfind("tavlin-host: warning: long.mp3: the decoder says: ", 0), 0u) << piece;
    ++said;
  }
  EXPECT_EQ(said, 1) << screen;
}

// A mono 16-bit fixture of 4000 frames at 8000 Hz with bytes of its header changed, or made by
// a shell line (then read from standard input).
struct BrokenCase {
  const char* name;
  int format;          // the fixture as libsndfile writes it (0: `pipe` makes the input)
  const char* marker;  // the bytes changed are `offset` past the first `marker` ("": the start)
  int offset;
  std::string bytes;
  const char* pipe;  // a shell line whose output is the input, with in.wav to read
  int status;
  const char* said;  // on standard error: a part of it; "" for nothing at all
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenInputs : public Scratch, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInputs, AreReadToTheEndOfTheirDataOrRefusedWithTheReason) {
  const BrokenCase& c = GetParam();
  WriteNoise(Path("in.wav"), kWav16, 1, 8000, 4000, 0, false);
  std::string input = "-";
  std::string line;
  if (c.format != 0) {
    input = Path("broken");
    WriteNoise(input, c.format, 1, 8000, c.bytes == "empty" ? 0 : 4000, 0, false);
    fs::copy_file(input, Path("original"));
    std::string bytes = Slurp(input);
    if (c.bytes != "empty") {
      const size_t at = *c.marker == '\0' ? 0 : bytes.find(c.marker);
      ASSERT_NE(at, std::string::npos) << c.marker;
      bytes.replace(at + static_cast<size_t>(c.offset), c.bytes.size(), c.bytes);
      std::ofstream(input, std::ios::binary) << bytes;
    }
  } else {
    line = std::string(c.pipe) + " | ";
  }
  line += kHost + " process " + Quote(input) + " out.wav --delay 10samples --quiet";
  const Result run = Shell(line);
  ASSERT_EQ(run.status, c.status) << run.err;
  if (*c.said == '\0') {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_TRUE(Has(run.err, c.said)) << run.err;
  }
  // Bytes read as samples are not named again as a chunk that was not kept.
  if (!Has(c.said, "not kept")) {
    EXPECT_FALSE(Has(run.err, "not kept")) << run.err;
  }
  if (c.status != 0) {
    EXPECT_FALSE(fs::exists(Path("out.wav")));
    return;
  }
  ExpectDelayed(ReadAudio(Path(c.format != 0 ? "original" : "in.wav"), Access::Short),
                ReadAudio(Path("out.wav"), Access::Short), {10}, 4010);
}

constexpr int kAu16 = SF_FORMAT_AU | SF_FORMAT_PCM_16;
constexpr int kAiff16 = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
constexpr int kCaf16 = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
const std::string kAllOnes = "\xFF\xFF\xFF\xFF";

INSTANTIATE_TEST_SUITE_P(
    Headers, BrokenInputs,
    testing::Values(
        // Sizes that mean "unknown", as streams' writers leave them: read to the end, silently.
        BrokenCase{"AuSizeUnknown", kAu16, "", 8, kAllOnes, "", 0, ""},
        BrokenCase{"AuSize7fffffff", kAu16, "", 8, "\x7F\xFF\xFF\xFF", "", 0, ""},
        BrokenCase{"WavDataSizeAllOnes", kWav16, "data", 4, kAllOnes, "", 0, ""},
        BrokenCase{"WavDataSize7fffffff", kWav16, "data", 4, "\xFF\xFF\xFF\x7F", "", 0, ""},
        BrokenCase{"Rf64SizeAllOnes", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "ds64", 16,
                   std::string(8, '\xFF'), "", 0, ""},
        BrokenCase{"Rf64SizeZeroWithSamples", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "ds64", 16,
                   std::string(8, '\0'), "", 0, ""},
        BrokenCase{"AiffSizeZeroWithSamples", kAiff16, "SSND", 4, std::string(4, '\0'), "", 0, ""},
        BrokenCase{"W64SizeAllOnes", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "data", 16,
                   std::string(8, '\xFF'), "", 0, ""},
        BrokenCase{"CafSizeMinusOne", kCaf16, "data", 4, std::string(8, '\xFF'), "", 0, ""},
        BrokenCase{"FlacWithoutLength", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "fLaC", 22,
                   std::string(4, '\0'), "", 0, ""},
        // Headers written to a pipe by sox: none of them ends early or reads its header again.
        // sox stamps the comment it writes; a WAV has no place for the time.
        BrokenCase{"SoxAiffPipe", 0, "", 0, "", "sox in.wav -t aiff - | cat", 0,
                   "not kept in out.wav: AIFF comment time stamp\n"},
        BrokenCase{"SoxCafPipe", 0, "", 0, "", "sox in.wav -t caf - | cat", 0, ""},
        BrokenCase{"SoxW64Pipe", 0, "", 0, "", "sox in.wav -t w64 - | cat", 0, ""},
        // A size past the end that means more than the data: read what is there, and say so.
        BrokenCase{"AuSize80000000", kAu16, "", 8, std::string("\x80\0\0\0", 4), "", 0,
                   "ends early: 4000 frames read of the 1073741824 its header promised"},
        BrokenCase{"AuSizeFffffff0", kAu16, "", 8, "\xFF\xFF\xFF\xF0", "", 0,
                   "ends early: 4000 frames read of the 2147483640 its header promised"},
        // A size that promises less than follows: all of it read, and said.
        BrokenCase{"WavDataSizeHalf", kWav16, "data", 4, std::string("\xA0\x0F\0\0", 4), "", 0,
                   "broken: its header promises 2000 frames; 4000 follow, all read"},
        BrokenCase{"AuSizeHalf", kAu16, "", 8, std::string("\0\0\x0F\xA0", 4), "", 0,
                   "broken: its header promises 2000 frames; 4000 follow, all read"},
        BrokenCase{"W64SizeHalf", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "data", 16,
                   std::string("\xB8\x0F\0\0\0\0\0\0", 8), "", 0,
                   "broken: its header promises 2000 frames; 4000 follow, all read"},
        BrokenCase{"CafSizeHalf", kCaf16, "data", 4, std::string("\0\0\0\0\0\0\x0F\xA4", 8), "", 0,
                   "broken: its header promises 2000 frames; 4000 follow, all read"},
        BrokenCase{"AiffSsndSizeHalf", kAiff16, "SSND", 4, std::string("\0\0\x0F\xA8", 4), "", 0,
                   "broken: its header promises 2000 frames; 4000 follow, all read"},
        BrokenCase{"FlacTotalSmall", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "fLaC", 22,
                   std::string("\0\0\x03\xE8", 4), "", 0,
                   "broken: its header promises 1000 frames; 4000 follow, all read"},
        // Bytes after a form that ends with its samples are no samples, and named.
        BrokenCase{"WavTagAfterTheForm", 0, "", 0, "", "{ cat in.wav; printf 'TAG%0125d' 0; }", 0,
                   "not kept in out.wav: TAG0 chunk (cut short)"},
        BrokenCase{"WavZerosAfterTheForm", 0, "", 0, "",
                   "{ cat in.wav; printf '\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0'; }", 0, ""},
        // A second data chunk: the first one's samples, and the second named.
        BrokenCase{"WavSecondDataChunk", 0, "", 0, "", "{ cat in.wav; tail -c +37 in.wav; }", 0,
                   "standard input: a second chunk of samples at byte 8044 is not read (the first "
                   "one is)"},
        BrokenCase{"W64SecondDataChunk", 0, "", 0, "",
                   "sox in.wav first.w64 && { cat first.w64; tail -c +81 first.w64; }", 0,
                   "standard input: a second chunk of samples at byte 8104 is not read (the first "
                   "one is)"},
        // Rates no audio has.
        BrokenCase{"AiffRateNaN", kAiff16, "COMM", 16,
                   std::string("\x7F\xFF\xC0\0\0\0\0\0\0\0", 10), "", 1,
                   "broken: its header gives a sample rate of NaN, which no audio can have"},
        BrokenCase{"AiffRateInfinite", kAiff16, "COMM", 16,
                   std::string("\x7F\xFF\x80\0\0\0\0\0\0\0", 10), "", 1,
                   "a sample rate of infinity"},
        BrokenCase{"AiffRateZero", kAiff16, "COMM", 16, std::string(10, '\0'), "", 1,
                   "a sample rate of 0 Hz"},
        BrokenCase{"AiffRateHalf", kAiff16, "COMM", 16,
                   std::string("\x3F\xFE\x80\0\0\0\0\0\0\0", 10), "", 1, "a sample rate of 0.5 Hz"},
        BrokenCase{"CafRateNaN", kCaf16, "desc", 12, std::string("\x7F\xF8\0\0\0\0\0\0", 8), "", 1,
                   "a sample rate of NaN"},
        BrokenCase{"CafRateNegative", kCaf16, "desc", 12, std::string("\xC0\xBF\x40\0\0\0\0\0", 8),
                   "", 1, "a sample rate of -8000 Hz"},
        BrokenCase{"WavRateZero", kWav16, "fmt ", 12, std::string(4, '\0'), "", 1,
                   "a sample rate of 0 Hz"},
        BrokenCase{"AuRateZero", kAu16, "", 16, std::string(4, '\0'), "", 1,
                   "a sample rate of 0 Hz"},
        // No frames: said, not turned into silence.
        BrokenCase{"WavDataSizeZero", kWav16, "data", 4, std::string(4, '\0'), "", 1,
                   "broken: holds no audio frames (its header gives the samples no room, though "
                   "8000 bytes follow)"},
        BrokenCase{"EmptyWav", kWav16, "", 0, "empty", "", 1, "broken: holds no audio frames"},
        BrokenCase{"EmptyPipe", 0, "", 0, "", "sox -n -r 8000 -c 1 -t caf - trim 0 0 | cat", 1,
                   "standard input: holds no audio frames"}),
    [](const testing::TestParamInfo<BrokenCase>& p) { return p.param.name; });

// RF64 and BW64 of 4000 frames whose ds64 size, the data chunk's own size or both say less:
// read to what the file holds (a list after the samples stays a list), and said.
struct Rf64Case {
  const char* name;
  const char* magic;
  uint64_t ds64Bytes;   // the ds64's size of the samples
  uint32_t chunkBytes;  // the data chunk's own (all ones: "see ds64")
  bool list;            // a LIST of a comment after the samples
};

class Rf64Sizes : public Scratch, public testing::WithParamInterface<Rf64Case> {};

TEST_P(Rf64Sizes, AreReadToWhatTheFileHolds) {
  const Rf64Case& c = GetParam();
  WriteNoise(Path("original"), SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1, 8000, 4000, 0, false);
  std::string bytes = Slurp(Path("original"));
  const auto put = [&](size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + size_t(i)] = char(value >> (8 * i) & 0xFF);
  };
  const size_t ds64 = bytes.find("ds64");
  const size_t data = bytes.find("data");
  ASSERT_EQ(ds64, 12u);
  ASSERT_NE(data, std::string::npos);
  bytes.replace(0, 4, c.magic);
  put(ds64 + 16, c.ds64Bytes, 8);
  put(data + 4, c.chunkBytes, 4);
  if (c.list) bytes += std::string("LIST\x16\0\0\0INFOICMT\x0A\0\0\0a comment\0", 30);
  put(ds64 + 8, bytes.size() - 8, 8);
  std::ofstream(Path("broken"), std::ios::binary) << bytes;
  const Result run =
      Host({"process", Path("broken"), Path("out.wav"), "--delay", "10samples", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;
  const bool whole = c.ds64Bytes == 8000 && (c.chunkBytes == 0xFFFFFFFFu || c.chunkBytes == 8000);
  EXPECT_EQ(run.err, whole ? ""
                           : "tavlin-host: warning: " + Path("broken") +
                                 ": its header promises 2000 frames; 4000 follow, all read\n");
  ExpectDelayed(ReadAudio(Path("original"), Access::Short),
                ReadAudio(Path("out.wav"), Access::Short), {10}, 4010);
  EXPECT_EQ(Has(Slurp(Path("out.wav")), "a comment"), c.list);
}

INSTANTIATE_TEST_SUITE_P(Headers, Rf64Sizes,
                         testing::Values(Rf64Case{"Ds64Half", "RF64", 4000, 0xFFFFFFFFu, false},
                                         Rf64Case{"ChunkHalf", "RF64", 8000, 4000, false},
                                         Rf64Case{"BothHalfBeforeAList", "RF64", 4000, 4000, true},
                                         Rf64Case{"Ds64HalfBeforeAList", "RF64", 4000, 0xFFFFFFFFu,
                                                  true},
                                         Rf64Case{"Bw64Ds64Half", "BW64", 4000, 0xFFFFFFFFu, false},
                                         Rf64Case{"Bw64Whole", "BW64", 8000, 0xFFFFFFFFu, true},
                                         Rf64Case{"BothWhole", "RF64", 8000, 8000, true}),
                         [](const testing::TestParamInfo<Rf64Case>& p) { return p.param.name; });

// --- the check that every channel was delayed -----------------------------------------------

struct StraightCase {
  const char* name;
  int channels;
  std::string delay;
  const char* module;
  const char* message;
};

class MissingRing : public Scratch, public testing::WithParamInterface<StraightCase> {};

TEST_P(MissingRing, AStraightCopyFailsAndLeavesNoOutput) {
  const StraightCase& c = GetParam();
  WriteNoise(Path("in.wav"), kWav16, c.channels, 48000, 4000, 20);
  const Result run = Host({"process", Path("in.wav"), Path("out.wav"), "--delay", c.delay,
                           "--module", c.module, "--quiet"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Has(run.err, c.message)) << run.err;
  EXPECT_FALSE(fs::exists(Path("out.wav")));
}

INSTANTIATE_TEST_SUITE_P(
    StraightModules, MissingRing,
    testing::Values(
        StraightCase{"SharedEffect", 2, "100samples", STRAIGHT_FIRST_PATH,
                     "channel 1 was not delayed by 100 samples: sound came out after 0"},
        StraightCase{"FirstOfTwo", 2, "100samples,50samples", STRAIGHT_FIRST_PATH,
                     "channel 1 was not delayed by 100 samples"},
        StraightCase{"SharedOverThreeElementsAFrame", 3, "7samples", STRAIGHT_FIRST_PATH,
                     "channel 1 was not delayed by 7 samples: sound came out after 0"},
        StraightCase{"SecondOfThree", 3, "7samples,8samples,9samples", STRAIGHT_SECOND_PATH,
                     "channel 2 was not delayed by 8 samples"}),
    [](const testing::TestParamInfo<StraightCase>& p) { return p.param.name; });

// --- memory bounds --------------------------------------------------------------------------

class Memory : public Scratch {};

TEST_F(Memory, ManyChannelsWithAHugeBlockStayWithinBounds) {
  WriteNoise(Path("wide.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1024, 48000, 50, 0, false);
  // One effect for all channels, whose block of elements fits the buffers as it is; then an
  // effect per channel, whose buffers (a plane per channel) need the block made smaller.
  for (const bool perChannel : {false, true}) {
    SCOPED_TRACE(perChannel ? "per channel" : "shared");
    const Result run =
        Host({"process", Path("wide.wav"), Path("out.wav"), "--delay",
              perChannel ? "3samples,4samples" : "3samples", "--block", "1048576", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Has(run.err, "--block 1048576: made "), perChannel) << run.err;
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "KiB at most";
    std::vector<int64_t> delays(1024, perChannel ? 0 : 3);
    if (perChannel) delays[0] = 3, delays[1] = 4;
    ExpectDelayed(ReadAudio(Path("wide.wav"), Access::Float),
                  ReadAudio(Path("out.wav"), Access::Float), delays, perChannel ? 54 : 53);
  }
}

TEST_F(Memory, DelayLinesTheMachineCannotHoldAreRefusedBeforeStarting) {
  WriteNoise(Path("wide.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1024, 48000, 10, 0, false);
  // 1024 delay lines of 1 GiB each.
  const Result run = Host({"process", Path("wide.wav"), Path("out.wav"), "--delay",
                           "268435456samples", "--keep-length", "--quiet"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Has(run.err, "the delay lines of 1024 channel(s) need 1024.0 GiB, more than the "))
      << run.err;
  EXPECT_FALSE(fs::exists(Path("out.wav")));
}

// --- a delay per channel --------------------------------------------------------------------

struct ChannelCase {
  const char* name;
  int format;
  int channels;
  std::string delay;
  std::vector<int64_t> samples;  // per channel, at 48000 Hz
  bool keepLength;
};

class PerChannel : public Scratch, public testing::WithParamInterface<ChannelCase> {};

TEST_P(PerChannel, EachChannelKeepsItsOwnShiftFrameByFrameAndAsSoxDoes) {
  const ChannelCase& c = GetParam();
  WriteNoise(Path("in.wav"), c.format, c.channels, 48000, 7919, 0);
  std::vector<std::string> args = {"process", Path("in.wav"), Path("out.wav"), "--delay",
                                   c.delay,   "--quiet",      "--block",       "100"};
  if (c.keepLength) args.push_back("--keep-length");
  const Result run = Host(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const Access access = AccessOf(c.format);
  const int64_t longest = *std::max_element(c.samples.begin(), c.samples.end());
  ExpectDelayed(ReadAudio(Path("in.wav"), access), ReadAudio(Path("out.wav"), access), c.samples,
                7919 + (c.keepLength ? 0 : longest));
  if ((c.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT && !c.keepLength) {
    std::string line = kSox + " in.wav sox.wav delay";
    for (int64_t d : c.samples) line += " " + std::to_string(d) + "s";
    ASSERT_EQ(Shell(line).status, 0);
    EXPECT_TRUE(ReadAudio(Path("sox.wav"), access).samples ==
                ReadAudio(Path("out.wav"), access).samples)
        << "differs from sox delay";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PerChannel,
    testing::Values(
        ChannelCase{"ThreeUnits", kWav24, 3, "2ms,0,343.7cm", {96, 0, 480}, false},
        ChannelCase{
            "ZeroFirst", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, "0,480samples", {0, 480}, false},
        ChannelCase{"OneForAll", kWav16, 4, "100samples", {100, 100, 100, 100}, false},
        ChannelCase{"RestUndelayed", kWav16, 4, "10samples,20samples", {10, 20, 0, 0}, false},
        ChannelCase{"KeepLength", kWav24, 2, "1000samples,1samples", {1000, 1}, true}),
    [](const testing::TestParamInfo<ChannelCase>& p) { return p.param.name; });

TEST_F(PerChannel, StateFilesHoldOneStateOrOnePerChannel) {
  WriteNoise(Path("in.wav"), kWav16, 2, 48000, 3000, 0);
  const Audio in = ReadAudio(Path("in.wav"), Access::Short);
  ASSERT_EQ(Host({"process", Path("in.wav"), Path("a.wav"), "--delay", "5samples,9samples",
                  "--save-state", Path("two.state"), "--quiet"})
                .status,
            0);
  ASSERT_EQ(Host({"process", Path("in.wav"), Path("b.wav"), "--delay", "5samples", "--save-state",
                  Path("one.state"), "--quiet"})
                .status,
            0);
  EXPECT_EQ(Slurp(Path("one.state")), std::string("\0\0\0\0\5\0\0\0\1\0\0\0\0", 13));
  // Three 16-bit channels share one effect that counts three elements a frame: the state
  // still says 5 samples.
  WriteNoise(Path("three.wav"), kWav16, 3, 48000, 300, 0);
  ASSERT_EQ(Host({"process", Path("three.wav"), Path("t.wav"), "--delay", "5samples",
                  "--save-state", Path("three.state"), "--quiet"})
                .status,
            0);
  EXPECT_EQ(Slurp(Path("three.state")), Slurp(Path("one.state")));
  EXPECT_EQ(Slurp(Path("two.state")), std::string("TvlC\2\0\0\0", 8) +
                                          std::string("\0\0\0\0\5\0\0\0\1\0\0\0\0", 13) +
                                          std::string("\0\0\0\0\x09\0\0\0\1\0\0\0\0", 13));
  ASSERT_EQ(
      Host({"process", Path("in.wav"), Path("c.wav"), "--load-state", Path("two.state"), "--quiet"})
          .status,
      0);
  ExpectDelayed(in, ReadAudio(Path("c.wav"), Access::Short), {5, 9}, 3009);
  ASSERT_EQ(
      Host({"process", Path("in.wav"), Path("d.wav"), "--load-state", Path("one.state"), "--quiet"})
          .status,
      0);
  ExpectDelayed(in, ReadAudio(Path("d.wav"), Access::Short), {5, 5}, 3005);

  // A per-channel state for another channel count, and more amounts than channels.
  WriteNoise(Path("mono.wav"), kWav16, 1, 48000, 100, 0);
  Result run =
      Host({"process", Path("mono.wav"), Path("e.wav"), "--load-state", Path("two.state")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Has(run.err, "holds the states of 2 channels, INPUT has 1")) << run.err;
  run = Host({"process", Path("in.wav"), Path("e.wav"), "--delay", "1ms,2ms,3ms"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Has(run.err, "--delay gives 3 amounts, but " + Path("in.wav") + " has 2 channel(s)"))
      << run.err;
  EXPECT_FALSE(fs::exists(Path("e.wav")));
}

// A stream of no samples that sox writes to a pipe is refused as holding no frames, in every
// container: for CAF and W64, sox writes such a stream's header twice (at the start, and again
// at the end where it could not seek back), and the second copy is no samples.
TEST_F(Streams, AnEmptyStreamFromSoxHoldsNoFrames) {
  for (const char* type : {"caf", "w64", "aiff", "wav", "au"}) {
    SCOPED_TRACE(type);
    const std::string out = std::string("out-") + type + ".wav";
    const Result run = Shell(kSox + " -n -r 8000 -c 1 -t " + type + " - trim 0 0 | cat | " + kHost +
                             " process - " + out + " --delay 10samples --quiet");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Has(run.err, "standard input: holds no audio frames")) << run.err;
    EXPECT_FALSE(fs::exists(Path(out)));
  }
}

// A media file's line names its stream, and no late start where the stream starts with the
// file (a late one is said in the camera files' test of align).
TEST_F(Streams, AMediaInputsLineSaysNoLateStartWhereThereIsNone) {
  WriteNoise(Path("in.wav"), kWav16, 1, 8000, 8000, 0);
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i in.wav -c:a pcm_s16le in.mkv").status, 0);
  const Result run = Host({"process", Path("in.mkv"), Path("out.wav"), "--delay", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
            "tavlin-host: " + Path("in.mkv") +
                ": audio stream 1 of 1 (pcm_s16le, 8000 Hz, 1 channel), decoded through FFmpeg\n");
}

}  // namespace
