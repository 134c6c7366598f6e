// Audio files through libsndfile, read and written in large pieces through descriptors that
// the caller opened (see SafeFiles.h): regular files directly, streams (pipes, terminals,
// devices) through an unlinked spool file, so that every container, also one that needs its
// length in its header, reads and writes on a stream with the length its data has.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ErrorLines.h"
#include "Metadata.h"
#include "SampleDigest.h"
#include "SampleType.h"

namespace tavlin::host {

class SoundFile {
 public:
  // Reads from `fd`, which stays the caller's. A stream is first copied whole into a spool file
  // (so its length is known before processing and every container can be read). `name` is used
  // in messages. Throws HostError naming it when it is not a sound file libsndfile reads.
  // `raw`, when given, is the format of a file without a header (SF_FORMAT_RAW).
  static SoundFile OpenRead(int fd, bool seekable, const std::string& name,
                            const SF_INFO* raw = nullptr);
  // Said once by a program before it opens inputs on several threads at once: from then on an
  // open's bound on the library's time is kept on a thread of its own, never in a child forked
  // while other threads may hold locks. [main thread, before those threads start]
  static void OpenOnThreads();
  // Opens and reads `path` (a regular file).
  static SoundFile OpenRead(const std::string& path);

  struct WriteOptions {
    bool addPeak = false;         // write a PEAK chunk (float WAV/AIFF); scans every sample
    bool clipFloatToInt = false;  // float samples written to an integer encoding are clipped
    int64_t frames = -1;          // the frames that will be written, where known
    // The encoder's SFC_SET_COMPRESSION_LEVEL (0 to 1), if any; a constant bit rate first.
    std::optional<double> compressionLevel;
    bool constantBitrate = false;
    // Integers written to an integer encoding of fewer bits, and float written to an integer
    // encoding of up to 24 bits: TPDF dither of one step of the output's either way, then
    // rounding to the nearest step; false: rounding alone.
    bool dither = true;
    // The bits the samples written really have (an integer encoding's, also when they come as
    // float, moved but not changed), where known: nothing is reduced for an output that has
    // as many. 0: as many as their type.
    int sourceBits = 0;
  };
  // Writes `info`'s format to `fd` (the caller's). On a stream the file is made in a spool and
  // copied to `fd` by Close. A WAV output that may pass 4 GiB (of unknown length, or within
  // 64 MiB of the limit) is made as RF64, which libsndfile writes as plain WAV should it stay
  // smaller; one that stays well under is plain WAV with its full header.
  // Write takes frames of `type` (the input's), which libsndfile converts to the encoding.
  static SoundFile Create(int fd, bool seekable, const std::string& name, const SF_INFO& info,
                          SampleType type, const WriteOptions& options);

  SoundFile(SoundFile&& other) noexcept;
  SoundFile& operator=(SoundFile&&) = delete;
  ~SoundFile();

  const SF_INFO& Info() const { return info_; }
  SampleType Type() const { return type_; }
  const std::string& Name() const { return name_; }

  // The frames the file's header promised, where libsndfile's reading shows it (it shortens a
  // chunk that runs past the end of the file to what is there); Info().frames otherwise.
  int64_t PromisedFrames();

  // From now on Read and Write move the bytes of the samples as they are stored, `frameBytes`
  // a frame, without conversion (for an output of the input's encoding and byte order).
  void UseStoredBytes(int frameBytes) { rawFrameBytes_ = frameBytes; }
  // How far past a 64-byte boundary of the file the stored bytes begin, before the first Read
  // or Write (after WriteMetadata): frames of stored bytes copy fastest to and from memory
  // the same distance past a boundary.
  int StoredBytesSkew();
  // True when the stored bytes need swapping to be in the machine's order.
  bool StoredBytesNeedSwap();

  // Reads up to `frames` interleaved frames of Type(); fewer only at the end. Throws HostError.
  int64_t Read(void* buffer, int64_t frames);
  // Reads up to `frames` interleaved frames as float, integers scaled to [-1, 1), for measuring
  // rather than carrying (not with stored bytes); fewer only at the end. Throws HostError.
  int64_t ReadFloat(float* buffer, int64_t frames);
  // Moves the next read to frame `frame` of a file being read (exact for uncompressed
  // encodings, which a seek does not decode). Throws HostError when the library cannot.
  void Seek(int64_t frame);
  // Writes `frames` interleaved frames of Type(); throws HostError when the file takes fewer.
  void Write(const void* buffer, int64_t frames);
  // Completes the file (and copies a spool to its stream); throws HostError when it could not.
  void Close();

  // What the file carries besides its samples (see Metadata.h); lines on text repaired on the
  // way go to `notes`.
  Metadata ReadMetadata(std::vector<std::string>& notes);
  // Before the first Write: `meta` is to go into this output, positions (cues, loops, cue
  // sheet) moved later by `shift` frames in an output of `frames`; those then past the end are
  // left out. Close writes it and reads it back; MetadataLost then names what did not arrive.
  void WriteMetadata(const Metadata& meta, int64_t shift, int64_t frames);
  const std::vector<std::string>& MetadataLost() const { return metadataLost_; }
  // The bits an output keeps of each sample written, when fewer than the samples have (the
  // rest dithered or rounded away by Write): of integers, and of float to an integer encoding
  // of up to 24 bits; 0 when nothing is reduced.
  int ReducedToBits() const;

  class Io;  // the buffered descriptor behind libsndfile's virtual I/O

 private:
  static SoundFile Open(std::unique_ptr<Io> io, const std::string& name, const SF_INFO* raw);
  SoundFile(std::unique_ptr<Io> io, SNDFILE* file, const SF_INFO& info, std::string name);
  // What a read of `frames` that gave `got` answers: `got`, or HostError on a read error.
  int64_t Delivered(int64_t got, int64_t frames);
  // The frames of a file whose header does not say, by decoding it once.
  int64_t CountFrames();
  // The finished output on `fd`, read back whole: it holds the frames written, they decode to
  // the end, and where the encoding holds what was written exactly, they are what was written.
  // Throws HostError naming the output otherwise.
  void CheckWritten(int fd);
  std::unique_ptr<Io> io_;
  SNDFILE* file_;
  SF_INFO info_;
  SampleType type_;
  std::string name_;
  int64_t framesRead_ = 0;
  int rawFrameBytes_ = 0;             // not 0: frames move as stored bytes
  bool sizeUnknown_ = false;          // the header's size means "unknown": no length was promised
  int64_t headerDataBytes_ = -1;      // the samples' bytes as the header gives them, -1: not known
  std::optional<Metadata> metadata_;  // to be written by Close
  std::vector<std::string> metadataLost_;
  // What Write was given, for CheckWritten: the frames, their digest, and the bits of any sample
  // that the output's encoding cannot hold (`heldMask_` selects them; -1: the encoding holds
  // no sample exactly, so no digest is kept).
  int64_t framesWritten_ = 0;
  SampleDigest written_;
  int64_t heldMask_ = -1;
  uint64_t lostBits_ = 0;
  // Reduction of integers (heldMask_ > 0): dithered (or rounded) into this copy before writing.
  bool dither_ = true;
  int sourceBits_ = 0;
  // Float to an integer encoding of this many bits (8 to 24; 0: none): dithered (or rounded)
  // to 32-bit integers in `reduced_`, which the encoding holds exactly, before writing.
  int floatToBits_ = 0;
  uint64_t noise_ = 0x2545F4914F6CDD1Du;  // xorshift state: the same dither on every run
  std::vector<char> reduced_;
  // An input: the libraries' lines on standard error name it while it is the one being read.
  std::optional<error_lines::Reading> reading_;
};

}  // namespace tavlin::host
