/*
 * Reads and writes sound files through libsndfile in a sample type chosen from the file's own
 * format. Opening picks that type by container and subtype, refusing what the table lacks, and
 * Read and Write switch on it, so the caller's buffer must hold that type. A SoundFile owns its
 * libsndfile handle: a move passes it on, and the destructor closes it without reporting. A writer
 * therefore calls Close, which throws when the file could not be completed. Descriptors differ:
 * one opened for reading goes to the library, one for writing stays with the caller.
 */
#include "AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "HostError.h"

namespace tavlin::host {

namespace {

std::string SubtypeName(int subtype) {
  SF_FORMAT_INFO info{};
  // The library looks the name up by the format set here and fills in the rest; a subtype it does
  // not know is shown by number.
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  return "subtype " + std::to_string(subtype);
}

std::string MajorName(int major) {
  switch (major) {
    case SF_FORMAT_WAV:
      return "WAV";
    case SF_FORMAT_WAVEX:
      return "WAV (extensible)";
    case SF_FORMAT_AIFF:
      return "AIFF";
    case SF_FORMAT_FLAC:
      return "FLAC";
  }
  SF_FORMAT_INFO info{};
  info.format = major;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  return "container " + std::to_string(major);
}

}  // namespace

std::string FormatName(int format) {
  // The masks drop the byte-order bits, which take no part in the name.
  return MajorName(format & SF_FORMAT_TYPEMASK) + ", " + SubtypeName(format & SF_FORMAT_SUBMASK);
}

SampleType SampleTypeOf(int format, const std::string& path) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int subtype = format & SF_FORMAT_SUBMASK;
  const bool pcmContainer = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX ||
                            major == SF_FORMAT_AIFF;
  if (pcmContainer) {
    switch (subtype) {
      case SF_FORMAT_PCM_16:
        return SampleType::Int16;
      // libsndfile reads 24-bit samples into the upper bits of an int, so one type carries both
      // widths without loss.
      case SF_FORMAT_PCM_24:
      case SF_FORMAT_PCM_32:
        return SampleType::Int32;
      case SF_FORMAT_FLOAT:
        return SampleType::Float32;
      case SF_FORMAT_DOUBLE:
        return SampleType::Float64;
      default:
        break;
    }
  } else if (major == SF_FORMAT_FLAC) {
    if (subtype == SF_FORMAT_PCM_16) return SampleType::Int16;
    if (subtype == SF_FORMAT_PCM_24) return SampleType::Int32;
  }
  throw HostError(path + ": unsupported format (" + FormatName(format) +
                  "); tavlin-host carries WAV and AIFF with 16-, 24- or 32-bit PCM, float or "
                  "double samples, and FLAC with 16- or 24-bit samples");
}

// Float32 stands until the opener sets the file's own type.
SoundFile::SoundFile(SNDFILE* file, const SF_INFO& info, int fd, std::string path)
    : file_(file), info_(info), type_(SampleType::Float32), fd_(fd), path_(std::move(path)) {}

// The source gives up its handle, so its destructor closes nothing.
SoundFile::SoundFile(SoundFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), info_(other.info_), type_(other.type_),
      fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SoundFile::~SoundFile() {
  if (file_ != nullptr) sf_close(file_);
}

SoundFile SoundFile::OpenRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HostError("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  // A directory opens for reading too and is refused here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw HostError("cannot read " + path + ": not a regular file");
  }
  return OpenRead(fd, path);
}

SoundFile SoundFile::OpenRead(int fd, const std::string& path) {
  SF_INFO info{};
  // The last argument hands the descriptor over: sf_close closes it with the file.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, 1);
  if (file == nullptr) {
    const std::string why = sf_strerror(nullptr);
    close(fd);
    throw HostError("cannot read " + path + ": " + why);
  }
  // Wrapped before the checks, so that a throw from them closes the file.
  SoundFile result(file, info, fd, path);
  result.type_ = SampleTypeOf(info.format, path);
  if (info.channels < 1) throw HostError(path + ": no channels");
  return result;
}

SoundFile SoundFile::OpenWrite(int fd, const std::string& path, const SF_INFO& info) {
  SF_INFO copy = info;
  copy.frames = 0;
  if (!sf_format_check(&copy)) {
    throw HostError("cannot write " + path + ": " + FormatName(info.format) + " with " +
                    std::to_string(info.channels) + " channels is not writable");
  }
  // SF_FALSE leaves the descriptor open after sf_close; it stays the caller's to close.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &copy, SF_FALSE);
  if (file == nullptr) {
    const std::string why = sf_strerror(nullptr);
    throw HostError("cannot write " + path + ": " + why);
  }
  SoundFile result(file, copy, fd, path);
  result.type_ = SampleTypeOf(copy.format, path);
  // Samples are carried as they are: no scaling between integer and float, no clipping.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  return result;
}

int64_t SoundFile::Read(void* buffer, int64_t frames) {
  sf_count_t got = 0;
  switch (type_) {
    case SampleType::Int16:
      got = sf_readf_short(file_, static_cast<short*>(buffer), frames);
      break;
    case SampleType::Int32:
      got = sf_readf_int(file_, static_cast<int*>(buffer), frames);
      break;
    case SampleType::Float32:
      got = sf_readf_float(file_, static_cast<float*>(buffer), frames);
      break;
    case SampleType::Float64:
      got = sf_readf_double(file_, static_cast<double*>(buffer), frames);
      break;
  }
  // A short count by itself is the end of the file, which the caller sees as fewer frames, down to
  // 0.
  if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
    throw HostError("cannot read " + path_ + ": " + sf_strerror(file_));
  }
  return got;
}

void SoundFile::Write(const void* buffer, int64_t frames) {
  sf_count_t put = 0;
  switch (type_) {
    case SampleType::Int16:
      put = sf_writef_short(file_, static_cast<const short*>(buffer), frames);
      break;
    case SampleType::Int32:
      put = sf_writef_int(file_, static_cast<const int*>(buffer), frames);
      break;
    case SampleType::Float32:
      put = sf_writef_float(file_, static_cast<const float*>(buffer), frames);
      break;
    case SampleType::Float64:
      put = sf_writef_double(file_, static_cast<const double*>(buffer), frames);
      break;
  }
  if (put != frames) throw HostError("cannot write " + path_ + ": " + sf_strerror(file_));
}

void SoundFile::Close() {
  if (file_ == nullptr) return;
  const int error = sf_error(file_);
  // Fetched before sf_close frees the handle the text is read from.
  const std::string why = error != SF_ERR_NO_ERROR ? sf_strerror(file_) : "";
  const int closed = sf_close(file_);
  // Cleared before the throw, so the destructor does not close a second time; a repeated Close
  // returns at once.
  file_ = nullptr;
  if (error != SF_ERR_NO_ERROR || closed != 0) {
    throw HostError("cannot complete " + path_ + ": " + (why.empty() ? "close failed" : why));
  }
}

}  // namespace tavlin::host
