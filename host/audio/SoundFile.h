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

#include "SampleType.h"

namespace tavlin::host {

// bext with room for a long coding history (the layout of SF_BROADCAST_INFO_VAR(16384)).
struct BroadcastInfo {
  char description[256];
  char originator[32];
  char originator_reference[32];
  char origination_date[10];
  char origination_time[8];
  uint32_t time_reference_low;
  uint32_t time_reference_high;
  short version;
  char umid[64];
  int16_t loudness_value;
  int16_t loudness_range;
  int16_t max_true_peak_level;
  int16_t max_momentary_loudness;
  int16_t max_shortterm_loudness;
  char reserved[180];
  uint32_t coding_history_size;
  char coding_history[16384];
};

// What a file says besides its samples, as far as libsndfile carries it.
struct Metadata {
  std::vector<std::pair<int, std::string>> strings;  // SF_STR_* and text (incl. Vorbis comments)
  std::optional<BroadcastInfo> broadcast;            // bext
  std::vector<SF_CUE_POINT> cues;                    // cue points, AIFF markers
  std::optional<SF_INSTRUMENT> instrument;           // loops
  bool hadPeak = false;                              // a PEAK chunk
};

class SoundFile {
 public:
  // Reads from `fd`, which stays the caller's. A stream is first copied whole into a spool file
  // (so its length is known before processing and every container can be read). `name` is used
  // in messages. Throws HostError naming it when it is not a sound file libsndfile reads.
  // `raw`, when given, is the format of a file without a header (SF_FORMAT_RAW).
  static SoundFile OpenRead(int fd, bool seekable, const std::string& name,
                            const SF_INFO* raw = nullptr);
  // Opens and reads `path` (a regular file).
  static SoundFile OpenRead(const std::string& path);

  struct WriteOptions {
    bool addPeak = false;         // write a PEAK chunk (float WAV/AIFF); scans every sample
    bool clipFloatToInt = false;  // float samples written to an integer encoding are clipped
    int64_t frames = -1;          // the frames that will be written, where known
    // The encoder's SFC_SET_COMPRESSION_LEVEL (0 to 1), if any; a constant bit rate first.
    std::optional<double> compressionLevel;
    bool constantBitrate = false;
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
  // True when the stored bytes need swapping to be in the machine's order.
  bool StoredBytesNeedSwap();
  // Bytes of one stored sample of `format` (8 for encodings without a fixed size).
  static int StoredSampleBytes(int format);

  // With stored bytes from a regular file (a spool too), the frames can be mapped in place of
  // being read: one pass over the data less.
  bool CanMapStored() const;
  // The next up to `frames` frames as they are in the file, mapped read-only and valid until
  // the next call; `got` of them, 0 at the end. Use either this or Read, never both. Throws
  // HostError when the file cannot be mapped (or has become shorter).
  const void* MapStored(int64_t frames, int64_t& got);

  // Reads up to `frames` interleaved frames of Type(); fewer only at the end. Throws HostError.
  int64_t Read(void* buffer, int64_t frames);
  // Reads up to `frames` interleaved frames as float, integers scaled to [-1, 1), for measuring
  // rather than carrying (not with stored bytes); fewer only at the end. Throws HostError.
  int64_t ReadFloat(float* buffer, int64_t frames);
  // Writes `frames` interleaved frames of Type(); throws HostError when the file takes fewer.
  void Write(const void* buffer, int64_t frames);
  // Completes the file (and copies a spool to its stream); throws HostError when it could not.
  void Close();

  Metadata ReadMetadata();
  // Writes what this container can hold of `meta`, before the first Write: positions (cues,
  // loops) moved later by `shift` frames; those then past `frames` are dropped. Answers the
  // names of what was dropped or could not be held.
  std::vector<std::string> WriteMetadata(const Metadata& meta, int64_t shift, int64_t frames);

  class Io;  // the buffered descriptor behind libsndfile's virtual I/O

 private:
  static SoundFile Open(std::unique_ptr<Io> io, const std::string& name, const SF_INFO* raw);
  SoundFile(std::unique_ptr<Io> io, SNDFILE* file, const SF_INFO& info, std::string name);
  // What a read of `frames` that gave `got` answers: `got`, or HostError on a read error.
  int64_t Delivered(int64_t got, int64_t frames);
  // The frames of a file whose header does not say, by decoding it once.
  int64_t CountFrames();
  std::unique_ptr<Io> io_;
  SNDFILE* file_;
  SF_INFO info_;
  SampleType type_;
  std::string name_;
  int64_t framesRead_ = 0;
  int rawFrameBytes_ = 0;         // not 0: frames move as stored bytes
  bool sizeUnknown_ = false;      // the header's size means "unknown": no length was promised
  int64_t headerDataBytes_ = -1;  // the samples' bytes as the header gives them, -1: not known
};

}  // namespace tavlin::host
