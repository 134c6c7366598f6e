// Audio files through libsndfile: the formats tavlin-host carries, read and written in blocks.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

#include "Effect.h"

namespace tavlin::host {

// The sample type a file is read and written with so that its samples pass unchanged: 16-bit
// PCM as short, 24- and 32-bit PCM as int (libsndfile puts 24-bit samples in the top three
// bytes, and writing them back with the same subtype drops only the zero byte), float as float,
// double as double. Throws HostError naming `path` for a format tavlin-host cannot carry.
// Carried: WAV (also WAVEX) and AIFF with 16-, 24-, 32-bit PCM, float, double; FLAC 16, 24.
SampleType SampleTypeOf(int format, const std::string& path);

// Human text for a format, e.g. "WAV, 24-bit PCM".
std::string FormatName(int format);

// One open file. Moves own the handle; the destructor closes without checking.
class SoundFile {
 public:
  // Opens `path` for reading. Throws HostError naming the path when it is missing, unreadable,
  // not a sound file, or of a format SampleTypeOf refuses.
  static SoundFile OpenRead(const std::string& path);
  // The same from a descriptor open for reading (a file, a pipe, standard input), which the
  // SoundFile then owns. `path` is used in messages only.
  static SoundFile OpenRead(int fd, const std::string& path);
  // Writes to the open descriptor `fd` with the format, rate and channels of `info`. The
  // descriptor stays the caller's: Close flushes but does not close it. `path` is used in
  // messages only.
  static SoundFile OpenWrite(int fd, const std::string& path, const SF_INFO& info);

  SoundFile(SoundFile&& other) noexcept;
  SoundFile& operator=(SoundFile&&) = delete;
  ~SoundFile();

  const SF_INFO& Info() const { return info_; }
  SampleType Type() const { return type_; }
  const std::string& Path() const { return path_; }
  int Descriptor() const { return fd_; }

  // Reads up to `frames` interleaved frames of Type() into `buffer`; answers the frames read,
  // fewer only at the end of the file. Throws HostError on a read error.
  int64_t Read(void* buffer, int64_t frames);
  // Writes `frames` interleaved frames of Type() from `buffer`; throws HostError when the file
  // takes fewer.
  void Write(const void* buffer, int64_t frames);
  // Closes and throws HostError when the file could not be completed.
  void Close();

 private:
  SoundFile(SNDFILE* file, const SF_INFO& info, int fd, std::string path);
  SNDFILE* file_;
  SF_INFO info_;
  SampleType type_;
  int fd_;
  std::string path_;
};

}  // namespace tavlin::host
