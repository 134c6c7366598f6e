// File formats as libsndfile numbers them, in two tables that are the one home of what this
// program knows about each: containers (their names, extensions and whether their samples lie
// as plain frames) and encodings (sox's names and sizes, the sample type that carries them
// through the module, whether they are lossy, their stored size). Which container an output
// gets (from its name or --type), which encoding (kept, or from --bits / --encoding), and the
// names that help and messages list all come from these tables.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "SampleType.h"

namespace tavlin::host {

struct ContainerFacts {
  int major;             // SF_FORMAT_*, with the subtype where the container implies its encoding
  const char* title;     // in messages: "WAV", "Ogg Vorbis"
  const char* names[3];  // for --type and OUTPUT's extension (lower case), nullptr-ended
  bool plainFrames;      // samples stored as frames one after another, which can be copied as
                         // they are
};

struct EncodingFacts {
  int subtype;       // SF_FORMAT_*
  const char* name;  // sox's name (--encoding); nullptr: not one --encoding names
  int bits;          // sox's size (--bits) with `name`; 0: none
  // The sample type a file of this encoding is read and written with. Integer encodings of up
  // to 16 bits (8-bit signed and unsigned, u-law, A-law, 16-bit) as 16-bit integers, so that
  // silence is the integer 0, which each encoding writes as its own silence (u-law 0xFF,
  // unsigned 0x80); 24- and 32-bit as 32-bit integers (24-bit samples sit in the top three
  // bytes); float and double as themselves; lossy encodings decoded to 32-bit float.
  SampleType carrier;
  bool lossy;            // samples do not survive decoding and encoding again
  int storedBytes;       // bytes of one stored sample; 0: no fixed size
  bool zeroBytesSilent;  // a sample of zero bytes is silence (not unsigned 8-bit, u-law, A-law)
  double bytesAtMost;    // average stored bytes a sample, block headers counted: an upper bound
};

// Every container this program names, and every encoding libsndfile has: the named encodings
// first, in the order --bits and --encoding prefer them.
std::span<const ContainerFacts> Containers();
std::span<const EncodingFacts> Encodings();
// The row of `format`'s subtype; nullptr for one libsndfile added after this table.
const EncodingFacts* EncodingOf(int format);

// For help and messages: "signed-integer, unsigned-integer, ..." (each --encoding name once),
// "8, 16, 24, 32, 64" (each --bits).
std::string EncodingNamesText();
std::string BitsText();

// The sample type a file of `format` is read and written with (see EncodingFacts::carrier);
// 32-bit float for an encoding the table does not have.
SampleType SampleTypeOf(int format);

// True for encodings whose samples do not survive decoding and encoding again.
bool IsLossy(int format);

// Bytes of one stored sample of `format`; 0 for encodings without a fixed size.
int StoredSampleBytes(int format);
// An upper bound of the bytes `samples` samples of `format` take as stored (8 a sample for an
// encoding the table does not have).
int64_t StoredBytesAtMost(int format, int64_t samples);

// The bytes of one stored sample when a file of `inFormat` can be carried to `outFormat` as
// its stored bytes: the same container, encoding and byte order, a container of plain frames,
// and an encoding of fixed size whose silence is zero bytes. 0 otherwise.
int CarriedSampleBytes(int inFormat, int outFormat);

// Human text for a format, e.g. "WAV, Signed 24 bit PCM".
std::string FormatName(int format);
// The container's name alone, e.g. "FLAC".
std::string ContainerName(int format);

// What the command line asks of the output's format.
struct FormatRequest {
  std::string type;      // --type: a container name or extension ("wav", "flac", "ogg"); empty
  int bits = 0;          // --bits: 0 = not given
  std::string encoding;  // --encoding: signed-integer, unsigned-integer, floating-point, u-law,
                         // a-law, ima-adpcm, ms-adpcm, gsm-full-rate; empty = not given
  bool keepContainer = false;  // the input's container whatever OUTPUT's name (no --type)
};

// Throws HostError for a --type or --encoding this program does not know, or --bits other
// than 8, 16, 24, 32 or 64: what the command line alone shows to be wrong.
void CheckFormatRequest(const FormatRequest& request);

// The output's libsndfile format. Container: the input's with keepContainer, else --type, else
// OUTPUT's extension where it names one, else the input's ("-" and unknown extensions).
// Encoding: the input's, unless --bits or --encoding ask otherwise (a lossy input written to a
// lossless container becomes float, or 24-bit integers where float cannot be held). A WAV
// output is returned as WAV; the caller writes it as RF64 that falls back to WAV when small.
// Throws HostError: an unknown --type or --encoding (naming the known ones), or a container
// that cannot hold the encoding (naming what it can hold).
int ChooseOutputFormat(int inputFormat, int channels, int sampleRate, const std::string& output,
                       const FormatRequest& request);

// The container a --type or file extension names (lower case, without the dot), if any.
std::optional<int> ContainerForName(const std::string& name);
// The names ContainerForName knows, for messages: "wav, wave, aif, ..., and the other ...".
std::string KnownTypes();

}  // namespace tavlin::host
