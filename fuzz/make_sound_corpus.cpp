// Writes the seeds of the sound-file fuzz target: a short file of every container libsndfile
// writes here (stereo, or mono where it holds one channel only), in up to three of its encodings,
// with what metadata the container holds (text, and for WAV and AIFF also cue points, loops and, in
// WAV, a bext chunk).
//
//   make_sound_corpus FOLDER
#include <sndfile.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The metadata positions in Write (cues at 5 and 15, a loop from 8 to 40) must stay inside this
// length, so a value below 40 would put the loop's end past the audio.
constexpr int kFrames = 48;
// Order matters: main tries these from the front and stops after three successes per container, so
// the later entries are reached only in containers that refuse enough of the earlier ones.
constexpr int kSubtypes[] = {
    SF_FORMAT_PCM_16,    SF_FORMAT_PCM_24,   SF_FORMAT_FLOAT,          SF_FORMAT_DOUBLE,
    SF_FORMAT_PCM_U8,    SF_FORMAT_PCM_S8,   SF_FORMAT_ULAW,           SF_FORMAT_ALAW,
    SF_FORMAT_IMA_ADPCM, SF_FORMAT_MS_ADPCM, SF_FORMAT_GSM610,         SF_FORMAT_VORBIS,
    SF_FORMAT_OPUS,      SF_FORMAT_ALAC_16,  SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_DPCM_16,
    SF_FORMAT_DWVW_16,   SF_FORMAT_G721_32,  SF_FORMAT_VOX_ADPCM};

// Makes libsndfile's own name for the encoding fit for a file name: each character that is not
// alphanumeric becomes an underscore, so "Signed 16 bit PCM" gives "Signed_16_bit_PCM". A failed
// lookup gives "sub".
std::string SubtypeName(int subtype) {
  SF_FORMAT_INFO info{};
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0) return "sub";
  std::string name = info.name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? char(c) : '_';
  return name;
}

// Returns true only if all frames were written and the close succeeded. A failure after the open
// can leave a partial file at the path, which main removes.
bool Write(const std::string& path, int format, int channels) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = channels;
  info.format = format;
  // Tested before the open, so a refused combination creates no file.
  if (!sf_format_check(&info)) return false;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // Results of the metadata calls are ignored, so a container that cannot hold an item still
  // yields a seed. They come before the audio because libsndfile takes a bext chunk only until the
  // first frames are written.
  sf_set_string(file, SF_STR_TITLE, "seed");
  sf_set_string(file, SF_STR_ARTIST, "tavlin");
  sf_set_string(file, SF_STR_COMMENT, "a comment");
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF) {
    SF_CUES cues{};
    cues.cue_count = 2;
    for (int i = 0; i < 2; ++i) {
      cues.cue_points[i].indx = i + 1;
      cues.cue_points[i].position = uint32_t(10 * i + 5);
      cues.cue_points[i].sample_offset = uint32_t(10 * i + 5);
      std::snprintf(cues.cue_points[i].name, sizeof cues.cue_points[i].name, "cue %d", i);
    }
    sf_command(file, SFC_SET_CUE, &cues, sizeof cues);
    SF_INSTRUMENT instrument{};
    instrument.basenote = 60;
    instrument.velocity_hi = 127;
    instrument.key_hi = 127;
    instrument.loop_count = 1;
    instrument.loops[0] = {SF_LOOP_FORWARD, 8, 40, 0};
    sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
  }
  if (major == SF_FORMAT_WAV) {
    SF_BROADCAST_INFO bext{};
    std::snprintf(bext.description, sizeof bext.description, "seed");
    bext.time_reference_low = 1234;
    sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext);
  }
  std::vector<double> frames(size_t(kFrames * channels));
  for (int i = 0; i < kFrames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Interleaved samples: the first channel is a sine of amplitude 0.5, the second a square
      // wave of period 8 (frames 0 to 3 at 0.25, 4 to 7 at -0.25).
      frames[size_t(channels * i + c)] = c == 0      ? 0.5 * std::sin(0.3 * i)
                                         : i % 8 < 4 ? 0.25
                                                     : -0.25;
    }
  }
  const bool whole = sf_writef_double(file, frames.data(), kFrames) == kFrames;
  // The close comes first in the condition so that it also runs after a short write.
  return sf_close(file) == 0 && whole;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sound_corpus FOLDER\n");
    return 2;
  }
  int majors = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
  int written = 0;
  for (int m = 0; m < majors; ++m) {
    SF_FORMAT_INFO major{};
    // On entry the field holds the index to look up; the command replaces it with the container's
    // format code.
    major.format = m;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major);
    int kept = 0;
    for (int subtype : kSubtypes) {
      if (kept == 3) break;
      // The container's number too: WAV and WAVEX share the extension.
      const std::string path = std::string(argv[1]) + "/seed_" + major.extension +
                               std::to_string(major.format >> 16) + "_" + SubtypeName(subtype) +
                               "." + major.extension;
      // Stereo where the container holds it, else mono.
      if (!Write(path, major.format | subtype, 2) && !Write(path, major.format | subtype, 1)) {
        // Both the stereo and the mono attempt failed, so whatever they left must not stay among
        // the seeds.
        std::remove(path.c_str());
        continue;
      }
      ++kept;
      ++written;
    }
    if (kept == 0) std::fprintf(stderr, "make_sound_corpus: nothing written for %s\n", major.name);
  }
  std::printf("make_sound_corpus: %d files\n", written);
  // A container without seeds only causes a message; the exit code is 1 only when nothing at all
  // was written.
  return written > 0 ? 0 : 1;
}
