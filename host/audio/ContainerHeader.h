// What a container's header says about its samples, read from the file's own bytes before the
// audio library reads them: the sample rate as stored (AIFF's 80-bit float, CAF's double, the
// integers of the others), where the samples begin and how many bytes the header gives them,
// sizes that mean "unknown length" (a stream's writer that could not go back to its header),
// and the repairs that let the library read what is really there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ChunkWalk.h"

namespace tavlin::host {

// One piece of what the audio library is shown in place of the file: `length` bytes of the
// file from offset `from`, or, with `from` < 0, the bytes of `bytes` (a corrected field).
struct ViewPiece {
  int64_t length = 0;
  int64_t from = -1;
  std::string bytes;
};

struct HeaderFacts {
  const char* container = nullptr;  // "WAV", "AIFF", ...; nullptr: none this reader knows
  std::optional<double> rate;       // as stored
  int64_t dataOffset = -1;          // where the samples begin; -1: not found
  int64_t dataBytes = -1;           // the samples' size as the header gives it; -1: none
  bool sizeUnknown = false;         // a size that means "unknown": the data runs to the end
  // Not -1: the samples' size as the header gives it, where it promises less than follows
  // before the next chunk or the end (dataBytes is then what follows, read in full).
  int64_t promisedBytes = -1;
  int64_t secondSamplesAt = -1;  // a second samples chunk there, not read (-1: none)
  // Where the size field of the samples' chunk is: its offset (-1: not found), its width, its
  // byte order, and what it counts besides the samples (a chunk header, CAF's edit count).
  int64_t sizeFieldAt = -1;
  int sizeFieldBytes = 0;
  bool sizeFieldBigEndian = false;
  int64_t sizeFieldExtra = 0;
  // Not empty: the file as the library must read it, piece after piece. An AU size past the
  // end of the file is shown as AU's "unknown" (read to the end, as other readers do); a CAF
  // or W64 stream whose writer put its header again after the first and once more at the end
  // is shown as that last header, with the size of the samples between, then those samples.
  std::vector<ViewPiece> view;
  // Not empty: the file with its count of frames shown as "unknown" (FLAC's STREAMINFO total
  // of 0), for a reader that stops at the count to find what the stream holds past it.
  std::vector<ViewPiece> unknownSizeView;
  // Not empty: how the file is cut short, where its container shows it (an Ogg stream whose
  // last page is not whole, or does not end the stream): "its last Ogg page is ...".
  std::string cutShort;
};

// What the header of a file of `fileLength` bytes says. Never throws: a header it cannot make
// sense of gives facts with what it found, and the library has the last word.
HeaderFacts InspectHeader(const ReadAt& read, int64_t fileLength);

// "a sample rate of 0 Hz", "a sample rate of NaN": for messages.
std::string RateText(double rate);

}  // namespace tavlin::host
