// The table of the media module (tavlin-media.so), which the program loads with dlopen the
// first time an input is one libsndfile cannot read (camera and phone files: MP4, MOV, M4A,
// MKV, WebM, MPEG-TS, AVI; AAC, ALAC, AC-3, E-AC-3, Opus, Vorbis): FFmpeg's libraries are then
// loaded only by a run that needs them. Both sides are built together; the version guards
// against a stray older module.
#pragma once

#include <cstdint>
#include <string>

namespace tavlin::host {

constexpr int kMediaModuleVersion = 2;
constexpr const char* kMediaModuleFile = "tavlin-media.so";
constexpr const char* kMediaEntry = "tavlin_media_module";

struct MediaStream {
  int rate = 0;
  int channels = 0;
  int64_t frames = 0;         // written to the spool, leading silence included
  int64_t leadingFrames = 0;  // silence before the stream's first sample (it starts late)
  int number = 0;             // 1-based among the file's audio streams
  int audioStreams = 0;
  int parts = 1;  // decoded in this many parts side by side
  bool hasVideo = false;
  std::string codec;      // "aac"
  std::string container;  // "mov,mp4,m4a,3gp,3g2,mj2"
};

struct MediaModule {
  int version;
  // Decodes audio stream `number` (1-based; 0: the first) of `path` into `spool` as interleaved
  // 32-bit float frames, native byte order, from where `ffmpeg -i` decoding puts the stream's
  // first sample: the file's start is frame 0, a stream that starts later is preceded by silence,
  // edit lists and the encoder's priming are honoured as the demuxer and decoder give them.
  // An Ogg Opus stream long enough is decoded in up to `pieces` parts on threads of their own
  // (each from a seek, its pre-roll dropped): the samples differ from one decoding from the
  // start by the decoder's rounding alone, the frames are the same.
  bool (*decode)(const char* path, int number, int pieces, int spool, MediaStream& stream,
                 std::string& error);
};

}  // namespace tavlin::host
