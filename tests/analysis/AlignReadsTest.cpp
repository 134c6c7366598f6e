// How often align reads its inputs: each file opened and passed over once from its first frame
// (a compressed one decoded once), the search then reading only where it measures, from the
// file in place or from the spool of that decoding.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Align.h"
#include "Lineup.h"
#include "MediaInput.h"
#include "SafeFiles.h"

namespace {

namespace fs = std::filesystem;
using tavlin::host::AlignMeasurement;
using tavlin::host::AlignOptions;
using tavlin::host::MeasureAlign;

constexpr int kRate = 48000;
constexpr int64_t kFrames = 30 * kRate;  // long enough for the coarse stage and fine windows
constexpr int64_t kLag = 24000 + 17;

// Noise in bursts of changing level, the same every run.
std::vector<float> Bursts(uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.0f, 0.1f);
  std::vector<float> x(kFrames + kLag);
  float gain = 0.1f;
  for (size_t i = 0; i < x.size(); ++i) {
    if (i % 4800 == 0) gain = level(random);
    x[i] = gain * noise(random);
  }
  return x;
}

// `mono` into `channels` channels (into the first alone when `alone`), as `format`.
void Write(const fs::path& path, int format, const std::vector<float>& mono, int rate, int channels,
           bool alone = false) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  std::vector<float> frames(mono.size() * size_t(channels));
  for (size_t i = 0; i < mono.size(); ++i) {
    for (int c = 0; c < channels; ++c) {
      frames[i * size_t(channels) + size_t(c)] =
          alone && c > 0 ? 0.0f : mono[i] * (1.0f - 0.1f * float(c));
    }
  }
  sf_writef_float(f, frames.data(), sf_count_t(mono.size()));
  sf_close(f);
}

// The last Ogg page of `path` claims twice the granule position it has (its checksum made anew).
void DoubleLastGranule(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t page = d.rfind("OggS");
  ASSERT_NE(page, std::string::npos);
  int64_t granule = 0;
  std::memcpy(&granule, d.data() + page + 6, 8);  // little-endian, as this machine
  granule *= 2;
  std::memcpy(d.data() + page + 6, &granule, 8);
  std::memset(d.data() + page + 22, 0, 4);
  uint32_t crc = 0;
  for (size_t i = page; i < d.size(); ++i) {
    crc ^= uint32_t(uint8_t(d[i])) << 24;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  for (int k = 0; k < 4; ++k) d[page + 22 + size_t(k)] = char(crc >> (8 * k));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << d;
}

class AlignReads : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavlin-reads-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    const std::vector<float> x = Bursts(7);
    ref.assign(x.begin() + kLag, x.end());  // OTHER hears it kLag frames later
    other.assign(x.begin(), x.begin() + kFrames);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  AlignMeasurement Measure(std::vector<std::string> inputs) {
    AlignOptions options;
    options.inputs = std::move(inputs);
    options.quiet = true;
    std::ostringstream log;
    return MeasureAlign(options, log);
  }

  fs::path dir;
  std::vector<float> ref, other;
};

struct Encoding {
  const char* name;
  int format;
};

// Every kind of input: in place, decoded by libsndfile, decoded by FFmpeg's libraries. Each is
// read once, at the passes its file gets; the answer is the lag.
TEST_F(AlignReads, EachInputIsPassedOverOnceAndDecodedOnce) {
  const Encoding encodings[] = {
      {"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const Encoding& e : encodings) {
    SCOPED_TRACE(e.name);
    const std::string a = Path(std::string("ref.") + e.name), b = Path(std::string("o.") + e.name);
    Write(a, e.format, ref, kRate, 2);
    Write(b, e.format, other, kRate, 2);
    const AlignMeasurement m = Measure({a, b});
    ASSERT_EQ(m.results.size(), 1u);
    // Lossy encoders delay their output alike in both files.
    EXPECT_NEAR(double(m.results[0].offset.lag), double(kLag), 2.0);
    for (const auto& in : m.inputs) {
      EXPECT_EQ(in.frames->Passes(), 1) << in.role;
      EXPECT_EQ(in.frames->FilePasses(), 1) << in.role;
    }
  }
}

// A camera file, decoded as it is opened, is not decoded again.
TEST_F(AlignReads, ACameraFileIsDecodedOnce) {
  Write(Path("ref.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, ref, kRate, 2);
  Write(Path("o.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, other, kRate, 2);
  ASSERT_EQ(tavlin::testing_lineup::Shell("ffmpeg -nostdin -v error -y -i " + Path("o.wav") +
                                          " -c:a aac -b:a 192k " + Path("cam.mp4")),
            0);
  const AlignMeasurement m = Measure({Path("ref.wav"), Path("cam.mp4")});
  EXPECT_NEAR(double(m.results[0].offset.lag), double(kLag), 2.0);
  ASSERT_TRUE(m.inputs[1].media);
  for (const auto& in : m.inputs) {
    EXPECT_EQ(in.frames->Passes(), 1) << in.role;
    EXPECT_EQ(in.frames->FilePasses(), 1) << in.role;
  }
}

// The second pass of a weak mix (the strongest channel's track) reads the spool, not the file;
// an OTHER at another rate is read back as it was resampled; one FILE's channels share a pass.
TEST_F(AlignReads, AChannelChosenAnotherRateAndOneFilesChannelsReadTheFileOnce) {
  Write(Path("ref.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, ref, kRate, 2);
  Write(Path("alone.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, other, kRate, 2, true);
  AlignMeasurement m = Measure({Path("ref.flac"), Path("alone.ogg")});
  EXPECT_TRUE(m.results[0].channelChosen);
  EXPECT_NEAR(double(m.results[0].offset.lag), double(kLag), 2.0);
  EXPECT_EQ(m.inputs[1].frames->Passes(), 2);
  EXPECT_EQ(m.inputs[1].frames->FilePasses(), 1);

  // OTHER at 44.1 kHz: the same sound, measured at REF's rate.
  std::vector<float> slow;
  for (size_t i = 0; i * 48000 / 44100 < other.size(); ++i) {
    const double at = double(i) * 48000.0 / 44100.0;
    const size_t k = size_t(at);
    const double f = at - double(k);
    slow.push_back(float((1 - f) * other[k] + f * (k + 1 < other.size() ? other[k + 1] : 0.0f)));
  }
  Write(Path("slow.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, slow, 44100, 2);
  m = Measure({Path("ref.flac"), Path("slow.flac")});
  EXPECT_NEAR(double(m.results[0].offset.lag), double(kLag), 2.0);
  EXPECT_EQ(m.inputs[1].frames->Passes(), 1);
  EXPECT_EQ(m.inputs[1].frames->FilePasses(), 1);

  // One file of REF and OTHER as its channels.
  std::vector<float> both(ref.size() * 2);
  for (size_t i = 0; i < ref.size(); ++i) both[2 * i] = ref[i], both[2 * i + 1] = other[i];
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  SNDFILE* f = sf_open(Path("both.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, both.data(), sf_count_t(ref.size()));
  sf_close(f);
  m = Measure({Path("both.flac")});
  EXPECT_EQ(m.results[0].offset.lag, kLag);
  EXPECT_EQ(m.inputs[0].frames->Passes(), 1);
  EXPECT_EQ(m.inputs[0].frames->FilePasses(), 1);
}

// An Ogg Opus file decoded in parts side by side is the decoding from its start: the same frames,
// the samples within the decoder's rounding everywhere, in each of its modes (music, speech at a
// low rate, which goes through the decoder's resampler). One whose last page claims twice its
// length (so that its parts would start past its end) is decoded from its start instead.
TEST_F(AlignReads, AnOpusFileDecodedInPartsIsTheWholeDecoding) {
  // 41 s of tones and noise in bursts of changing level, with a gap of silence.
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.0f, 0.3f);
  std::vector<float> x(size_t(41 * kRate) + 123);
  float gain = 0.1f, pitch = 220.0f;
  for (size_t i = 0; i < x.size(); ++i) {
    if (i % 7200 == 0) gain = level(random), pitch = 110.0f + 800.0f * level(random);
    const bool quiet = i > size_t(20 * kRate) && i < size_t(21 * kRate);
    x[i] = quiet ? 0.0f
                 : gain * (0.5f * noise(random) +
                           std::sin(2.0f * float(M_PI) * pitch * float(i) / float(kRate)));
  }
  Write(Path("x.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, x, kRate, 2);
  struct Case {
    const char* name;
    const char* encoder;
    bool lies;  // its last page's granule position doubled
  } cases[] = {
      {"music.opus", "-b:a 128k", false},
      {"speech.opus", "-ac 1 -b:a 12k -application voip", false},
      {"hybrid.opus", "-b:a 28k -application voip", false},
      {"lies.opus", "-b:a 128k", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tavlin::testing_lineup::Shell("ffmpeg -nostdin -v error -y -i " + Path("x.wav") +
                                            " -c:a libopus " + c.encoder + " " + Path(c.name)),
              0);
    if (c.lies) DoubleLastGranule(Path(c.name));
    const tavlin::host::InputFile in = tavlin::host::InputFile::Open(Path(c.name), "INPUT");
    const auto whole = tavlin::host::MediaSpool::Decode(in, 0, 1);
    const int channels = whole->Stream().channels;
    const int64_t frames = whole->Stream().frames;
    EXPECT_EQ(whole->Stream().parts, 1);
    std::vector<float> a(size_t(frames + 1) * size_t(channels));
    ASSERT_EQ(whole->ReadAt(0, frames + 1, a.data()), frames);
    for (int pieces : {2, 3, 4, 9}) {
      // The lying file in 4 parts: the second, from a fourth of the length it claims, would end
      // past its end.
      if (c.lies && pieces != 4) continue;
      SCOPED_TRACE(pieces);
      const auto parts = tavlin::host::MediaSpool::Decode(in, 0, pieces);
      // Parts of 10 s at least.
      EXPECT_EQ(parts->Stream().parts, c.lies ? 1 : std::min(pieces, 4));
      EXPECT_EQ(parts->Stream().frames, frames);
      std::vector<float> b(a.size());
      ASSERT_EQ(parts->ReadAt(0, frames + 1, b.data()), frames);
      float worst = 0.0f;
      int64_t at = 0;
      for (size_t i = 0; i < b.size(); ++i) {
        if (std::abs(a[i] - b[i]) > worst)
          worst = std::abs(a[i] - b[i]), at = int64_t(i) / channels;
      }
      EXPECT_LT(worst, 1e-6f) << "at frame " << at;
    }
  }
}

}  // namespace
