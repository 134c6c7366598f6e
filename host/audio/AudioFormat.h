// File formats as libsndfile numbers them: which container an output gets (from its name or
// --type), which encoding (kept, or from --bits / --encoding), and which sample type carries a
// file's samples through the module unchanged.
#pragma once

#include <optional>
#include <string>

#include "SampleType.h"

namespace tavlin::host {

// The sample type a file of `format` is read and written with. Integer encodings of up to 16
// bits (8-bit signed and unsigned, u-law, A-law, 16-bit) as 16-bit integers, so that silence is
// the integer 0, which each encoding writes as its own silence (u-law 0xFF, unsigned 0x80); 24-
// and 32-bit as 32-bit integers (24-bit samples sit in the top three bytes); float and double as
// themselves; lossy encodings (Vorbis, Opus, MPEG, ADPCM, GSM) decoded to 32-bit float.
SampleType SampleTypeOf(int format);

// True for encodings whose samples do not survive decoding and encoding again.
bool IsLossy(int format);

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
