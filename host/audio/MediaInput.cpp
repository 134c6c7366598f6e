/*
 * Recognises camera, phone, Opus and FLAC files by their first bytes, and turns such a file into a
 * spool of decoded floats that can be read many times. Decoding goes through a table of functions
 * from a module loaded at run time, which fills a temporary file that has already lost its name.
 * The spool object then owns that descriptor and the stream's description, and its rate and
 * channel count give the raw samples their meaning. Samples are read back either through
 * libsndfile, each reader on a descriptor of its own, or by position straight from the spool.
 */
#include "MediaInput.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ErrorLines.h"
#include "HostError.h"
#include "SideModule.h"

namespace tavlin::host {

namespace {

// The media module beside the program (a build folder) or beside the installed module, loaded
// once, on first use.
const MediaModule& Module() {
  // Static like the pointer: the load runs once, so a later call after a failed one throws again
  // with the text kept from the first.
  static std::string error;
  static const MediaModule* module =
      LoadSideModule<MediaModule>(kMediaModuleFile, TAVLIN_MEDIA_FROM_BIN, kMediaEntry,
                                  kMediaModuleVersion, "media module", error);
  if (module == nullptr) throw HostError("cannot read camera and phone files: " + error);
  return *module;
}

}  // namespace

int MakeSpoolFile(const std::string& forName) {
  const char* env = std::getenv("TMPDIR");
  std::string pattern =
      std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/tavlin-media-XXXXXX";
  // mkstemp writes the chosen name over the X's, so the pattern must be a mutable string.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    throw HostError(forName + ": cannot make a spool file for its decoded samples in " + pattern +
                    ": " + std::strerror(errno));
  }
  unlink(pattern.c_str());
  return fd;
}

int64_t ReadSpoolAt(int fd, int channels, int64_t from, int64_t frames, float* dest,
                    const std::string& name) {
  const int64_t frameBytes = int64_t(sizeof(float)) * channels;
  char* into = reinterpret_cast<char*>(dest);
  const int64_t want = frames * frameBytes;
  int64_t done = 0;
  while (done < want) {
    const ssize_t got = pread(fd, into + done, size_t(want - done), from * frameBytes + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw HostError(name + ": cannot read its decoded samples: " + std::strerror(errno));
    // End of the spool: what was read so far is returned, not an error.
    if (got == 0) break;
    done += got;
  }
  // Whole frames only: with 2 channels a frame is 8 bytes, so 20 bytes read count as 2 frames.
  return done / frameBytes;
}

bool MediaSpool::LooksLikeMedia(int fd) {
  unsigned char b[200] = {};
  const ssize_t n = pread(fd, b, sizeof b, 0);
  // Twelve bytes cover the furthest unguarded test, "AVI " at 8 to 11.
  if (n < 12) return false;
  const auto at = [&](size_t i, const char* s) {
    return std::memcmp(b + i, s, std::strlen(s)) == 0;
  };
  if (at(4, "ftyp") || at(4, "moov") || at(4, "mdat") || at(4, "wide") || at(4, "free")) {
    return true;  // ISO media: MP4, MOV, M4A, 3GP
  }
  if (b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return true;  // Matroska
  if (at(0, "RIFF") && at(8, "AVI ")) return true;
  // Transport packets are 188 bytes long, so a second sync byte must follow at 188; M2TS puts 4
  // bytes before each, giving 4 and 196.
  if (n >= 189 && b[0] == 0x47 && b[188] == 0x47) return true;  // MPEG-TS
  if (n >= 197 && b[4] == 0x47 && b[196] == 0x47) return true;  // M2TS (MTS)
  // The mask leaves the version and CRC bits free but wants the layer bits zero: FF F1 passes,
  // while MP3's FF FB gives F2 and does not.
  if (b[0] == 0xFF && (b[1] & 0xF6) == 0xF0) return true;       // ADTS AAC
  if (b[0] == 0x0B && b[1] == 0x77) return true;                // AC-3, E-AC-3
  return false;
}

bool MediaSpool::LooksLikeOpusOrFlac(int fd) {
  unsigned char b[64] = {};
  const ssize_t n = pread(fd, b, sizeof b, 0);
  if (n < 4) return false;
  if (std::memcmp(b, "fLaC", 4) == 0) return true;
  if (n >= 10 && std::memcmp(b, "ID3", 3) == 0) {  // FLAC after an ID3v2 tag
    // Tag sizes hold 7 bits a byte: 00 00 02 01 is 257, so the magic is looked for at 267, or at
    // 277 when the flag announces a footer.
    const int64_t size = int64_t(b[6] & 0x7F) << 21 | int64_t(b[7] & 0x7F) << 14 |
                         int64_t(b[8] & 0x7F) << 7 | int64_t(b[9] & 0x7F);
    char magic[4] = {};
    return pread(fd, magic, 4, 10 + size + ((b[5] & 0x10) != 0 ? 10 : 0)) == 4 &&
           std::memcmp(magic, "fLaC", 4) == 0;
  }
  // The first page of an Ogg stream carries the codec's identification header alone.
  if (n < 36 || std::memcmp(b, "OggS", 4) != 0) return false;
  // With one segment the header is 28 bytes, and "OpusHead" ends at 36, the least length accepted
  // above.
  const size_t header = 27 + size_t(b[26]);  // the page header and its segment table
  return header + 8 <= size_t(n) && std::memcmp(b + header, "OpusHead", 8) == 0;
}

int64_t MediaSpool::ReadAt(int64_t from, int64_t frames, float* dest) const {
  return ReadSpoolAt(fd_, stream_.channels, from, frames, dest, name_);
}

MediaSpool::MediaSpool(int fd, std::string name, MediaStream stream)
    : fd_(fd), name_(std::move(name)), stream_(std::move(stream)) {}

MediaSpool::~MediaSpool() {
  for (int r : readers_) close(r);
  close(fd_);
}

std::shared_ptr<MediaSpool> MediaSpool::Decode(const InputFile& in, int stream, int pieces) {
  const MediaModule& module = Module();
  const std::string path = "/proc/self/fd/" + std::to_string(in.Descriptor());
  const int spool = MakeSpoolFile(in.Name());
  MediaStream s;
  std::string error;
  // FFmpeg's own lines on standard error, while it decodes, name this file.
  const error_lines::Reading reading(in.Name());
  if (!module.decode(path.c_str(), stream, pieces, spool, s, error)) {
    // No MediaSpool owns the descriptor yet, so a failed decode must close it here.
    close(spool);
    throw HostError(in.Name() + ": FFmpeg's libraries cannot decode it: " + error);
  }
  return std::shared_ptr<MediaSpool>(new MediaSpool(spool, in.Name(), s));
}

SoundFile MediaSpool::Open() {
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  // Opening through /proc works though the file has no name, and gives a separate read position,
  // which dup would share.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HostError(name_ + ": cannot read its decoded samples: " + std::strerror(errno));
  readers_.push_back(fd);
  SF_INFO raw{};
  // Raw data has no header, so libsndfile must be told the rate, channels and sample format.
  raw.samplerate = stream_.rate;
  raw.channels = stream_.channels;
  raw.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT | SF_ENDIAN_CPU;
  return SoundFile::OpenRead(fd, true, name_, &raw);
}

std::string MediaSpool::Description() const {
  std::string text = "audio stream " + std::to_string(stream_.number) + " of " +
                     std::to_string(stream_.audioStreams) + " (" + stream_.codec + ", " +
                     std::to_string(stream_.rate) + " Hz, " + std::to_string(stream_.channels) +
                     " channel" + (stream_.channels == 1 ? "" : "s") + "), decoded through FFmpeg";
  if (stream_.leadingFrames > 0) {
    text += ", starting " + std::to_string(stream_.leadingFrames) + " frames into the file";
  }
  if (stream_.hasVideo) text += ", its video left out";
  return text;
}

}  // namespace tavlin::host
