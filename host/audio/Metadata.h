// What a sound file carries besides its samples, in one model for every container: text tags,
// pictures, cue points with their labels, instrument loops, a FLAC cue sheet, and chunks copied
// as they are (bext, iXML, axml and those nobody here knows). Read from an input, moved by the
// delay, written to an output after libsndfile has finished its samples, and read back from
// the output to name whatever did not arrive.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlin::host {

// A text under its Vorbis-comment name (TITLE, ARTIST, COMMENT, GENRE, ...), upper case, its
// value UTF-8. A name may come more than once.
struct Tag {
  std::string key;
  std::string value;
  bool operator==(const Tag&) const = default;
};

// An attached picture as FLAC and ID3v2 describe one. Type 3 is the front cover.
struct Picture {
  uint32_t type = 3;
  std::string mime;
  std::string description;
  uint32_t width = 0, height = 0, depth = 0, colors = 0;
  std::string data;
};

// A position in frames with its texts. `region`: a WAV `ltxt` entry's bytes after its cue id
// (length, purpose, languages, text), kept for RIFF outputs only.
struct CuePoint {
  uint32_t id = 0;
  int64_t position = 0;
  std::string label;
  std::string note;
  std::string region;
};

// A loop over [start, end): `end` is one past the last frame played.
struct Loop {
  enum class Mode : uint32_t { Forward = 0, Alternating = 1, Backward = 2 };
  Mode mode = Mode::Forward;
  int64_t start = 0;
  int64_t end = 0;
  uint32_t count = 0;  // 0: for ever
};

struct Instrument {
  int baseNote = 60;  // MIDI note of the recording
  int detune = 0;     // cents
  int gain = 0;       // dB
  int keyLow = 0, keyHigh = 127, velocityLow = 1, velocityHigh = 127;
  std::string samplerHeader;  // a `smpl` chunk's first 36 bytes, for RIFF outputs
  std::vector<Loop> loops;
};

// A chunk copied as it is: `id` its four characters, or for a W64 chunk whose name is not of
// the usual pattern its 16 bytes; `bytes` its body.
struct Chunk {
  std::string id;
  std::string bytes;
};

struct Metadata {
  std::vector<Tag> tags;
  std::vector<Picture> pictures;
  std::vector<CuePoint> cues;
  std::optional<Instrument> instrument;
  std::vector<Chunk> riffChunks;  // of WAV, RF64 and W64: bext, iXML, axml, LIST other than INFO
  std::vector<Chunk> aiffChunks;  // of AIFF: APPL, ID3 and those not known
  std::vector<Chunk> cafChunks;   // of CAF: regn, uuid and those not known
  std::string cueSheet;           // a FLAC CUESHEET block's body, offsets as in the input
  bool hadPeak = false;           // a PEAK chunk (libsndfile computes the output's own)
  // The speaker of each channel as a WAVEX channel mask (a bit for each speaker, the channels
  // in the order of their bits); 0 when the file says nothing beyond mono or stereo.
  uint32_t channelMask = 0;
  bool seekTable = false;           // a FLAC SEEKTABLE block: a FLAC output gets one of its own
  std::vector<std::string> unread;  // what was found but could not be carried, by name
  // The time stamps (seconds since 1904) of an AIFF file's COMT comments, each with the text
  // of its COMMENT tag; comments stamped 0 are not listed.
  std::vector<std::pair<std::string, uint32_t>> commentStamps;
};

// Reads what the sound file on `fd` (of libsndfile `format`, read with pread only) carries.
// `file`: the same file open in libsndfile, for containers read through it. Text that is not
// UTF-8 is repaired (a stray byte of a Vorbis comment becomes U+FFFD; RIFF and AIFF text is
// taken as Latin-1), and a line for each repair goes to `notes`.
Metadata ReadMetadata(int fd, int format, SNDFILE* file, std::vector<std::string>& notes);

// `meta` with its positions moved later by `shift` frames, in an output of `frames` frames:
// cue points after `frames`, loops ending after it and cue sheet tracks starting after it are
// left out, and named in `lost`. A cue point at `frames` itself marks the end and stays.
Metadata MoveMetadata(const Metadata& meta, int64_t shift, int64_t frames,
                      std::vector<std::string>& lost);

// Hands libsndfile the texts of `meta` for an output of `format` whose metadata is not written
// by this layer itself (CAF, AU, ...). Before the first sample.
void SetLibraryMetadata(SNDFILE* file, int format, const Metadata& meta);

// Adds `meta` to the complete output on `fd` (readable and writable) of `format` and `rate`:
// chunks appended to WAV, RF64, W64 and AIFF, tags and pictures through TagLib to FLAC, Ogg and
// MP3. Then reads the output back and answers what of `meta` it does not hold, by name. Throws
// HostError when the output cannot be written.
std::vector<std::string> FinishMetadata(int fd, int format, int rate, const Metadata& meta,
                                        const std::string& name);

// "3 cue points, cover picture": the names of `lost`, each kind once with its count, in the
// order first seen.
std::string JoinLost(const std::vector<std::string>& lost);

}  // namespace tavlin::host
