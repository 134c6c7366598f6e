// Inputs libsndfile cannot read (camera and phone files), decoded through FFmpeg's libraries
// (the media module, loaded on first use) whole into an unlinked spool of float frames, then read
// through libsndfile as raw floats as often as needed. What libsndfile reads keeps going through
// libsndfile: only a file that starts as one of FFmpeg's containers is tried (MP4/MOV/M4A,
// Matroska/WebM, MPEG-TS, AVI, raw AAC, AC-3 and E-AC-3 streams).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MediaModule.h"
#include "SafeFiles.h"
#include "SoundFile.h"

namespace tavlin::host {

// An unlinked file in TMPDIR (or /tmp) for decoded samples of `forName`, open for reading and
// writing: nothing is left behind whatever ends the run. Throws HostError naming it.
int MakeSpoolFile(const std::string& forName);

// Frames [from, from + frames) of a spool of interleaved floats with `channels` on `fd`; fewer
// at its end. Throws HostError naming `name` on a read error.
int64_t ReadSpoolAt(int fd, int channels, int64_t from, int64_t frames, float* dest,
                    const std::string& name);

class MediaSpool {
 public:
  // Whether the file on `fd` starts as one of the containers above.
  static bool LooksLikeMedia(int fd);
  // Whether it is an Ogg stream of Opus or a FLAC file, which align decodes here too: FFmpeg's
  // Opus decoder is several times faster than libsndfile's, and libsndfile's opening of a FLAC
  // file decodes it whole once more (to find whether it holds more than its header says).
  // `process` keeps reading them through libsndfile.
  static bool LooksLikeOpusOrFlac(int fd);

  // Decodes audio stream `stream` (1-based; 0: the first) of `in`, a regular file; an Ogg Opus
  // file in up to `pieces` parts on threads of their own (MediaModule.h). Throws HostError
  // naming the file when it cannot be decoded.
  static std::shared_ptr<MediaSpool> Decode(const InputFile& in, int stream, int pieces = 1);

  ~MediaSpool();
  MediaSpool(const MediaSpool&) = delete;
  MediaSpool& operator=(const MediaSpool&) = delete;

  // A reader of the decoded frames from the first; valid while this spool is.
  SoundFile Open();

  // The decoded frames [from, from + frames) as interleaved floats; fewer at the end. Safe on
  // several threads at once (no shared position).
  int64_t ReadAt(int64_t from, int64_t frames, float* dest) const;

  const MediaStream& Stream() const { return stream_; }
  // "audio stream 1 of 2 (aac, 48000 Hz, 2 channels), decoded through FFmpeg, its video left out"
  std::string Description() const;

 private:
  MediaSpool(int fd, std::string name, MediaStream stream);
  int fd_;
  std::string name_;
  MediaStream stream_;
  std::vector<int> readers_;  // a descriptor of its own for each reader
};

}  // namespace tavlin::host
