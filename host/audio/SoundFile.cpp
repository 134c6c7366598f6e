#include "SoundFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioFormat.h"
#include "ContainerHeader.h"
#include "HostError.h"

namespace tavlin::host {

namespace {

// libsndfile moves 8 KiB at a time through its own buffer for most encodings; this buffer
// turns those into system calls of 1 MiB. Reads and writes of 64 KiB or more go to the
// descriptor directly: copying them through the buffer would cost a pass over the data.
constexpr int64_t kIoBuffer = int64_t{1} << 20;
constexpr int64_t kDirect = int64_t{64} << 10;

std::string Errno(int error) { return std::strerror(error); }

// Copies everything from `from` (at its current position) to the end into `to`.
void CopyAll(int from, int to, char* buffer, size_t size, const std::string& fromName,
             const std::string& toName) {
  for (;;) {
    const ssize_t got = read(from, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw HostError("cannot read " + fromName + ": " + Errno(errno));
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw HostError("cannot write " + toName + ": " + Errno(errno));
      done += put;
    }
  }
}

// An unlinked file in TMPDIR (or /tmp): nothing is left behind whatever ends the run.
int MakeSpool(const std::string& forName) {
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = folder + "/.tavlin-spool-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) {
    throw HostError(forName + ": cannot make a spool file in " + folder +
                    " for the stream: " + Errno(errno));
  }
  return fd;
}

// Bytes of one stored sample of a fixed size less than 8 (where a chunk's size in bytes tells
// its frames); 0 otherwise.
int64_t FixedSampleBytes(int format) {
  const int bytes = StoredSampleBytes(format);
  return bytes < 8 ? bytes : 0;
}

}  // namespace

// --- buffered descriptor for libsndfile's virtual I/O ---------------------------------------

class SoundFile::Io {
 public:
  // `owned`: the descriptor is closed with this object (a spool, or one opened by path).
  Io(int fd, bool owned, bool writing, std::string name)
      : fd_(fd),
        owned_(owned),
        writing_(writing),
        name_(std::move(name)),
        buffer_(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kIoBuffer))) {
    struct stat st {};
    if (fstat(fd, &st) == 0) size_ = st.st_size;
    if (writing_) size_ = 0;
  }
  ~Io() {
    if (owned_ && fd_ >= 0) close(fd_);
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // The stream the spool is copied to by Finish (-1: none).
  int target = -1;

  int Descriptor() const { return fd_; }
  // Hands an owned descriptor over, rewound: the caller closes it.
  int Release() {
    lseek(fd_, 0, SEEK_SET);
    owned_ = false;
    return fd_;
  }
  int Error() const { return error_; }
  const std::string& Name() const { return name_; }
  // How far past a 64-byte boundary of the file the library's position lies.
  int Skew() const {
    const int64_t at = FileOffset(position_, 1);
    return at < 0 ? 0 : static_cast<int>(at % 64);
  }
  bool Writing() const { return writing_; }

  void CopyViewOf(const Io& other) {
    if (!other.view_.empty()) SetView(other.view_);
  }
  // From now on the library reads `view` in place of the file (see ContainerHeader.h), from
  // its start.
  void SetView(std::vector<ViewPiece> view) {
    view_ = std::move(view);
    position_ = 0;
    start_ = 0;
    length_ = 0;
    size_ = 0;
    for (const ViewPiece& p : view_) size_ += p.length;
  }
  // Up to `count` bytes of the file at `at`, as pread answers, without the view.
  std::string ReadFile(int64_t at, int64_t count) const {
    std::string bytes(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
    int64_t done = 0;
    while (done < count) {
      const ssize_t got =
          pread(fd_, bytes.data() + done, static_cast<size_t>(count - done), at + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += got;
    }
    bytes.resize(static_cast<size_t>(done));
    return bytes;
  }
  int64_t FileLength() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? st.st_size : 0;
  }

  static SF_VIRTUAL_IO Table() {
    SF_VIRTUAL_IO table{};
    table.get_filelen = [](void* self) -> sf_count_t { return static_cast<Io*>(self)->Length(); };
    table.seek = [](sf_count_t offset, int whence, void* self) -> sf_count_t {
      return static_cast<Io*>(self)->Seek(offset, whence);
    };
    table.read = [](void* ptr, sf_count_t count, void* self) -> sf_count_t {
      return static_cast<Io*>(self)->Read(static_cast<char*>(ptr), count);
    };
    table.write = [](const void* ptr, sf_count_t count, void* self) -> sf_count_t {
      return static_cast<Io*>(self)->Write(static_cast<const char*>(ptr), count);
    };
    table.tell = [](void* self) -> sf_count_t { return static_cast<Io*>(self)->position_; };
    return table;
  }

  // Writes what is buffered, lets `complete` add to the file through its descriptor, then
  // copies a spool to its stream. Throws HostError.
  template <class Complete>
  void Finish(Complete complete) {
    if (!Flush()) throw HostError("cannot write " + name_ + ": " + Errno(error_));
    complete(fd_);
    if (target < 0) return;
    if (lseek(fd_, 0, SEEK_SET) != 0) throw HostError("cannot read back the spool of " + name_);
    CopyAll(fd_, target, buffer_.get(), static_cast<size_t>(kIoBuffer), "the spool of " + name_,
            name_);
  }

 private:
  int64_t Length() const { return writing_ ? std::max(size_, dirtyEnd()) : size_; }
  int64_t dirtyEnd() const { return dirty_ ? start_ + length_ : 0; }

  int64_t Seek(int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = position_;
    if (whence == SEEK_END) base = Length();
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
  }

  int64_t Read(char* out, int64_t count) {
    if (writing_ && !Flush()) return 0;
    // Large reads go to the descriptor directly: what the buffer holds is only a copy of the
    // file (nothing dirty is left after Flush).
    if (count >= kDirect) return ReadDirect(out, count);
    int64_t done = 0;
    while (done < count) {
      if (!dirty_ && position_ >= start_ && position_ < start_ + length_) {
        const int64_t n = std::min(count - done, start_ + length_ - position_);
        std::memcpy(out + done, buffer_.get() + (position_ - start_), static_cast<size_t>(n));
        done += n;
        position_ += n;
        continue;
      }
      const bool direct = count - done >= kIoBuffer;
      char* into = direct ? out + done : buffer_.get();
      const int64_t want = direct ? count - done : kIoBuffer;
      const ssize_t got = ReadAt(into, want, position_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error_ = errno;
        break;
      }
      if (got == 0) break;
      if (direct) {
        done += got;
        position_ += got;
      } else {
        start_ = position_;
        length_ = got;
      }
    }
    return done;
  }

 private:
  // Where [at, at + bytes) of what the library sees lies in the file; -1 when it is not one
  // stretch of the file.
  int64_t FileOffset(int64_t at, int64_t bytes) const {
    if (view_.empty()) return at;
    int64_t start = 0;
    for (const ViewPiece& p : view_) {
      if (at >= start && at + bytes <= start + p.length)
        return p.from < 0 ? -1 : p.from + at - start;
      start += p.length;
    }
    return -1;
  }

  // pread of what the library sees: the file, or the pieces of the view.
  ssize_t ReadAt(char* out, int64_t count, int64_t at) {
    if (view_.empty()) return pread(fd_, out, static_cast<size_t>(count), at);
    int64_t done = 0;
    int64_t start = 0;
    for (const ViewPiece& p : view_) {
      const int64_t end = start + p.length;
      if (at >= start && at < end && done < count) {
        const int64_t n = std::min(count - done, end - at);
        if (p.from < 0) {
          std::memcpy(out + done, p.bytes.data() + (at - start), static_cast<size_t>(n));
        } else {
          const ssize_t got = pread(fd_, out + done, static_cast<size_t>(n), p.from + at - start);
          if (got < 0) return done > 0 ? done : got;
          done += got;
          if (got < n) return done;
          at += got;
          start = end;
          continue;
        }
        done += n;
        at += n;
      }
      start = end;
    }
    return done;
  }

  int64_t ReadDirect(char* out, int64_t count) {
    int64_t done = 0;
    while (done < count) {
      const ssize_t got = ReadAt(out + done, count - done, position_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error_ = errno;
        break;
      }
      if (got == 0) break;
      done += got;
      position_ += got;
    }
    return done;
  }

  int64_t Write(const char* in, int64_t count) {
    if (error_ != 0) return 0;
    const bool appends = dirty_ && position_ == start_ + length_;
    if (count < kDirect && appends && length_ + count <= kIoBuffer) {
      std::memcpy(buffer_.get() + length_, in, static_cast<size_t>(count));
      length_ += count;
      position_ += count;
      return count;
    }
    if (!Flush()) return 0;
    if (count >= kDirect) {
      if (!WriteAt(in, count, position_)) return 0;
      position_ += count;
      size_ = std::max(size_, position_);
      return count;
    }
    std::memcpy(buffer_.get(), in, static_cast<size_t>(count));
    start_ = position_;
    length_ = count;
    dirty_ = true;
    position_ += count;
    return count;
  }

  bool Flush() {
    if (!dirty_) return error_ == 0;
    dirty_ = false;
    const bool ok = WriteAt(buffer_.get(), length_, start_);
    size_ = std::max(size_, start_ + length_);
    length_ = 0;
    return ok;
  }

  bool WriteAt(const char* in, int64_t count, int64_t at) {
    while (count > 0) {
      const ssize_t put = pwrite(fd_, in, static_cast<size_t>(count), at);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error_ = put < 0 ? errno : EIO;
        return false;
      }
      in += put;
      at += put;
      count -= put;
    }
    return true;
  }

  int fd_;
  bool owned_;
  bool writing_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;  // not cleared: only bytes written into it are read
  int64_t start_ = 0;               // file offset of buffer_[0]
  int64_t length_ = 0;              // bytes of buffer_ in use
  bool dirty_ = false;              // buffer_ holds bytes not yet written
  int64_t position_ = 0;
  std::vector<ViewPiece> view_;
  int64_t size_ = 0;
  int error_ = 0;
};

// --- the sound file -------------------------------------------------------------------------

namespace {

using ReadFn = sf_count_t (*)(SNDFILE*, void*, sf_count_t);
using WriteFn = sf_count_t (*)(SNDFILE*, const void*, sf_count_t);

// libsndfile's call for each sample type, indexed by SampleType like kSampleTraits.
template <class T, sf_count_t (*F)(SNDFILE*, T*, sf_count_t)>
sf_count_t ReadAs(SNDFILE* f, void* p, sf_count_t n) {
  return F(f, static_cast<T*>(p), n);
}
template <class T, sf_count_t (*F)(SNDFILE*, const T*, sf_count_t)>
sf_count_t WriteAs(SNDFILE* f, const void* p, sf_count_t n) {
  return F(f, static_cast<const T*>(p), n);
}
constexpr ReadFn kRead[] = {ReadAs<short, sf_readf_short>, ReadAs<int, sf_readf_int>,
                            ReadAs<float, sf_readf_float>, ReadAs<double, sf_readf_double>};
constexpr WriteFn kWrite[] = {WriteAs<short, sf_writef_short>, WriteAs<int, sf_writef_int>,
                              WriteAs<float, sf_writef_float>, WriteAs<double, sf_writef_double>};
static_assert(std::size(kRead) == kSampleTraits.size() &&
              std::size(kWrite) == kSampleTraits.size());

}  // namespace

SoundFile::SoundFile(std::unique_ptr<Io> io, SNDFILE* file, const SF_INFO& info, std::string name)
    : io_(std::move(io)),
      file_(file),
      info_(info),
      type_(SampleTypeOf(info.format)),
      name_(std::move(name)) {
  if (!io_->Writing()) reading_.emplace(name_);
}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : io_(std::move(other.io_)),
      file_(std::exchange(other.file_, nullptr)),
      info_(other.info_),
      type_(other.type_),
      name_(std::move(other.name_)),
      framesRead_(other.framesRead_),
      rawFrameBytes_(other.rawFrameBytes_),
      sizeUnknown_(other.sizeUnknown_),
      headerDataBytes_(other.headerDataBytes_),
      metadata_(std::move(other.metadata_)),
      metadataLost_(std::move(other.metadataLost_)),
      framesWritten_(other.framesWritten_),
      written_(other.written_),
      heldMask_(other.heldMask_),
      lostBits_(other.lostBits_),
      dither_(other.dither_),
      sourceBits_(other.sourceBits_),
      floatToBits_(other.floatToBits_),
      noise_(other.noise_),
      reduced_(std::move(other.reduced_)),
      reading_(std::move(other.reading_)) {}

SoundFile::~SoundFile() {
  if (file_ != nullptr) sf_close(file_);
}

SoundFile SoundFile::OpenRead(int fd, bool seekable, const std::string& name, const SF_INFO* raw) {
  if (seekable) return Open(std::make_unique<Io>(fd, false, false, name), name, raw);
  auto spool = std::make_unique<Io>(MakeSpool(name), true, false, name);
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kIoBuffer));
  CopyAll(fd, spool->Descriptor(), buffer.get(), static_cast<size_t>(kIoBuffer), name,
          "the spool of " + name);
  return Open(std::make_unique<Io>(spool->Release(), true, false, name), name, raw);
}

SoundFile SoundFile::OpenRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HostError("cannot read " + path + ": " + Errno(errno));
  auto io = std::make_unique<Io>(fd, true, false, path);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw HostError("cannot read " + path + ": not a regular file");
  }
  return Open(std::move(io), path, nullptr);
}

namespace {

// libsndfile's message for a file, in this program's words: what it says of the common faults
// put plainly, the others without their "Error : " and their full stop.
std::string LibraryWords(const char* said) {
  static constexpr std::pair<const char*, const char*> kPlain[] = {
      {"Supported file format but file is malformed.",
       "the sound library finds it malformed (cut short, or a header that does not fit it)"},
      {"File does not exist or is not a regular file (possibly a pipe?).",
       "the sound library finds no audio it can read in it (cut short, or not a sound file)"},
      {"Internal error : SF_INFO struct incomplete.",
       "the sound library cannot make sense of its header (a second data chunk, or a field it "
       "needs missing)"},
      {"Format not recognised.", "not a sound file the sound library reads"},
      {"Error : flac decoder lost sync.", "the FLAC decoder lost its way in the frames"},
      {"Error : unknown error in flac decoder.", "the FLAC decoder failed"},
  };
  const std::string text = said != nullptr ? said : "";
  for (const auto& [from, to] : kPlain) {
    if (text == from) return to;
  }
  std::string plain = text;
  for (const char* prefix : {"Error : ", "Internal error : "}) {
    if (plain.rfind(prefix, 0) == 0) plain.erase(0, std::strlen(prefix));
  }
  while (!plain.empty() && (plain.back() == '.' || plain.back() == '\n')) plain.pop_back();
  return plain.empty() ? "the sound library failed" : plain;
}

// The decoders behind libsndfile (the MP3 one) print their warnings on standard error
// themselves. While one of these lives (on the one thread that runs at the time), what they
// print goes to a spool file instead, and comes out again as this program's lines, each once,
// naming the file.
class DecoderWords {
 public:
  explicit DecoderWords(std::string name) : name_(std::move(name)) {
    std::fflush(stderr);
    spool_ = open(SpoolFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool_ < 0) return;
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(spool_, STDERR_FILENO) < 0) {
      if (saved_ >= 0) close(saved_);
      close(spool_);
      spool_ = saved_ = -1;
    }
  }
  ~DecoderWords() {
    if (spool_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::string said;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t got = pread(spool_, buffer, sizeof buffer, at);
      if (got <= 0 || said.size() > 65536) break;
      said.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    close(spool_);
    std::vector<std::string> lines;
    for (size_t at = 0; at < said.size();) {
      size_t end = said.find('\n', at);
      if (end == std::string::npos) end = said.size();
      std::string line = said.substr(at, end - at);
      at = end + 1;
      for (const char* prefix : {"Warning: ", "warning: ", "Note: "}) {
        if (line.rfind(prefix, 0) == 0) line.erase(0, std::strlen(prefix));
      }
      for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      }
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
      lines.push_back(line);
      std::fprintf(stderr, "tavlin-host: warning: %s: the decoder says: %s\n", name_.c_str(),
                   line.c_str());
    }
  }
  DecoderWords(const DecoderWords&) = delete;
  DecoderWords& operator=(const DecoderWords&) = delete;

 private:
  static std::string SpoolFolder() {
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string name_;
  int spool_ = -1;
  int saved_ = -1;
};

// Opens what `io` shows for reading (as `raw` says, for a file without a header); nullptr with
// libsndfile's error otherwise.
SNDFILE* OpenVirtual(SoundFile::Io& io, SF_INFO& info, const SF_INFO* raw = nullptr) {
  SF_VIRTUAL_IO table = SoundFile::Io::Table();
  info = raw != nullptr ? *raw : SF_INFO{};
  return sf_open_virtual(&table, SFM_READ, &info, &io);
}

// libsndfile can go round in circles inside its own parsing of a header for ever, reading
// nothing more (shapes of chunk lists have shown it; no check of the bytes is known to cover
// every such input). So its open is bounded in processor time, far beyond what any header takes:
// an open that has not finished within that is refused, naming the file. Where this is the
// program opens on one thread, the open is first tried in a child process with its processor
// time limited. A child forked while other threads hold locks (the allocator's, as align's
// parallel opens do) could wait on them for ever, so there the open runs on a thread of its own
// whose processor time is watched; an abandoned thread keeps what it reads (the Io) and goes on
// until the program ends, which it does on the refusal. Its signals are blocked so that they reach
// the rest of the program.
constexpr int64_t kOpenNanoseconds = 2'000'000'000;
constexpr rlim_t kOpenSeconds = rlim_t(kOpenNanoseconds / 1'000'000'000);

std::string GoesRoundInCircles(const std::string& name) {
  return "cannot read " + name +
         ": its header sends the sound library round in circles (it did not finish opening it "
         "in " +
         std::to_string(kOpenSeconds) + " s of processor time)";
}

// Whether opens may run on several threads at once (SoundFile::OpenOnThreads).
std::atomic<bool> opensOnThreads{false};

// Tries the open in a child whose processor time is bounded; then opens here.
SNDFILE* OpenAfterChildTried(SoundFile::Io& io, SF_INFO& info, const SF_INFO* raw,
                             const std::string& name, std::string& error) {
  const pid_t child = fork();
  if (child == 0) {
    for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
    const rlimit cpu{kOpenSeconds, kOpenSeconds};
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    setrlimit(RLIMIT_CPU, &cpu);
    close(STDERR_FILENO);  // the decoder's words come from the open that follows
    SF_INFO tried{};
    _exit(OpenVirtual(io, tried, raw) != nullptr ? 0 : 1);
  }
  if (child > 0) {  // with no child to try it in, the open goes on unguarded
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == child && WIFSIGNALED(status) &&
        (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
      throw HostError(GoesRoundInCircles(name));
    }
  }
  SNDFILE* file = OpenVirtual(io, info, raw);
  if (file == nullptr) error = LibraryWords(sf_strerror(nullptr));
  return file;
}

struct BoundedOpen {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  SNDFILE* file = nullptr;
  SF_INFO info{};
  std::string error;  // the library's words when the open failed
};

int64_t ThreadNanoseconds(std::thread& thread) {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &used) != 0) {
    return 0;  // not measurable: the open waits as an unguarded one would
  }
  return int64_t(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

// Opens what `io` shows for reading, or returns nullptr with the library's words in `error`.
// When the open does not finish within its bound, `io` is let go to the thread still using it
// and the input is refused.
SNDFILE* OpenWithinBound(std::unique_ptr<SoundFile::Io>& io, SF_INFO& info, const SF_INFO* raw,
                         const std::string& name, std::string& error) {
  auto state = std::make_shared<BoundedOpen>();
  SoundFile::Io* source = io.get();
  std::thread opener([state, source, raw] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    SF_INFO found{};
    SNDFILE* file = OpenVirtual(*source, found, raw);
    const std::string said = file == nullptr ? LibraryWords(sf_strerror(nullptr)) : "";
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->file = file;
    state->info = found;
    state->error = said;
    state->done = true;
    state->finished.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  while (
      !state->finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return state->done; })) {
    if (ThreadNanoseconds(opener) > kOpenNanoseconds) {
      lock.unlock();
      opener.detach();
      static_cast<void>(io.release());  // still read by the thread
      throw HostError(GoesRoundInCircles(name));
    }
  }
  lock.unlock();
  opener.join();
  info = state->info;
  error = state->error;
  return state->file;
}

// True when what `view` shows of `fd` (a stream whose count of frames is shown as unknown)
// decodes to more than `frames` frames: read from there, not from the start.
bool HoldsFramesAfter(int fd, const std::vector<ViewPiece>& view, int64_t frames,
                      const std::string& name) {
  SoundFile::Io again(fd, false, false, name);
  again.SetView(view);
  SF_INFO info{};
  SNDFILE* file = OpenVirtual(again, info);
  if (file == nullptr) return false;
  std::vector<float> buffer(static_cast<size_t>(std::max(info.channels, 1)) * 4096);
  bool more = false;
  if (sf_seek(file, frames - 1, SEEK_SET) == frames - 1) {
    more = sf_readf_float(file, buffer.data(), 4096) > 1;
  }
  sf_close(file);
  return more;
}

// A rate the header stores that no audio can have, or that the library did not read as it is
// (AIFF's NaN and infinity come out as 67108864 Hz, 0 as 1 Hz).
void CheckRate(const HeaderFacts& facts, const SF_INFO* info, const std::string& name) {
  if (!facts.rate) return;
  const double rate = *facts.rate;
  const bool usable = std::isfinite(rate) && rate >= 1 && rate <= INT32_MAX &&
                      (info == nullptr || std::fabs(info->samplerate - rate) < 1);
  if (!usable) {
    throw HostError("cannot read " + name + ": its header gives " + RateText(rate) +
                    ", which no audio can have (a rate is 1 to 2147483647 Hz)");
  }
}

}  // namespace

void SoundFile::OpenOnThreads() { opensOnThreads = true; }

SoundFile SoundFile::Open(std::unique_ptr<Io> io, const std::string& name, const SF_INFO* raw) {
  const int64_t fileLength = io->FileLength();
  HeaderFacts facts;
  if (raw == nullptr) {
    facts = InspectHeader([&io](int64_t at, int64_t count) { return io->ReadFile(at, count); },
                          fileLength);
  }
  if (!facts.view.empty()) io->SetView(std::move(facts.view));
  SF_INFO info{};
  // Only for what may be MPEG audio (after an ID3v2 tag, or a frame's sync at the start):
  // standard error is the whole program's, and other threads (align's) may print meanwhile.
  std::optional<DecoderWords> words;
  if (raw == nullptr && facts.container == nullptr) {
    const std::string head = io->ReadFile(0, 2);
    if (head == "ID" || (head.size() == 2 && static_cast<uint8_t>(head[0]) == 0xFF &&
                         (static_cast<uint8_t>(head[1]) & 0xE0) == 0xE0)) {
      words.emplace(name);
    }
  }
  std::string error;
  SNDFILE* file = opensOnThreads ? OpenWithinBound(io, info, raw, name, error)
                                 : OpenAfterChildTried(*io, info, raw, name, error);
  if (file == nullptr) {
    CheckRate(facts, nullptr, name);
    throw HostError("cannot read " + name + ": " + error);
  }
  // A count of frames that promises less than the stream holds: the library would stop there.
  // Shown as "unknown", the stream is read, and counted, to its end.
  int64_t promisedFrames = -1;
  if (!facts.unknownSizeView.empty() && info.frames > 0 && info.frames != SF_COUNT_MAX &&
      HoldsFramesAfter(io->Descriptor(), facts.unknownSizeView, info.frames, name)) {
    promisedFrames = info.frames;
    sf_close(file);
    io->SetView(std::move(facts.unknownSizeView));
    file = OpenVirtual(*io, info);
    if (file == nullptr)
      throw HostError("cannot read " + name + ": " + LibraryWords(sf_strerror(nullptr)));
  }
  SoundFile result(std::move(io), file, info, name);
  if (info.channels < 1) throw HostError(name + ": no channels");
  CheckRate(facts, &info, name);
  result.sizeUnknown_ = facts.sizeUnknown;
  result.headerDataBytes_ = facts.dataBytes;
  // Lossy encodings come to float scaled to ±1, as their decoders give them.
  if (TraitsOf(result.type_).floating) sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  if (info.frames == SF_COUNT_MAX) result.info_.frames = result.CountFrames();
  words.reset();
  if (facts.promisedBytes >= 0 && facts.dataBytes > 0 && result.info_.frames > 0) {
    promisedFrames = static_cast<int64_t>(static_cast<long double>(result.info_.frames) *
                                          facts.promisedBytes / facts.dataBytes);
  }
  if (facts.secondSamplesAt >= 0) {
    std::fprintf(stderr,
                 "tavlin-host: warning: %s: a second chunk of samples at byte %lld is not read "
                 "(the first one is)\n",
                 name.c_str(), static_cast<long long>(facts.secondSamplesAt));
  }
  if (promisedFrames >= 0 && result.info_.frames > promisedFrames) {
    const auto promised = static_cast<long long>(promisedFrames);
    std::fprintf(stderr,
                 "tavlin-host: warning: %s: its header promises %lld frames; %lld follow, all "
                 "read\n",
                 name.c_str(), promised, static_cast<long long>(result.info_.frames));
  }
  if (result.info_.frames == 0) {
    std::string why;
    if (facts.dataOffset >= 0 && fileLength > facts.dataOffset) {
      why = " (its header gives the samples no room, though " +
            std::to_string(fileLength - facts.dataOffset) + " bytes follow)";
    }
    if (!facts.cutShort.empty()) why = " (it is cut short: " + facts.cutShort + ")";
    throw HostError(name + ": holds no audio frames" + why);
  }
  if (!facts.cutShort.empty()) {
    std::fprintf(stderr,
                 "tavlin-host: warning: %s is cut short (%s): the %lld frames that decode are "
                 "read\n",
                 name.c_str(), facts.cutShort.c_str(), static_cast<long long>(result.info_.frames));
  }
  return result;
}

int64_t SoundFile::CountFrames() {
  // A second reader of the same bytes: this one stays at the start.
  Io again(io_->Descriptor(), false, false, name_);
  again.CopyViewOf(*io_);
  SF_INFO info{};
  SNDFILE* file = OpenVirtual(again, info);
  if (file == nullptr)
    throw HostError("cannot read " + name_ + ": " + LibraryWords(sf_strerror(nullptr)));
  std::vector<float> buffer(static_cast<size_t>(info.channels) * 4096);
  int64_t frames = 0;
  for (sf_count_t got; (got = sf_readf_float(file, buffer.data(), 4096)) > 0;) frames += got;
  sf_close(file);
  return frames;
}

namespace {

// True when a WAV output of `frames` frames (-1: not known) is made as RF64, which falls back
// to plain WAV if it stays small: when it may pass 4 GiB (less a margin for its chunks), by
// the bytes its encoding really takes. Throws HostError when it would pass them and RF64 cannot
// hold its encoding.
bool ChooseRf64(const SF_INFO& info, int64_t frames, const std::string& name) {
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) return false;
  const int64_t kWavLimit = (int64_t{1} << 32) - (int64_t{64} << 20);
  const bool large =
      frames < 0 || StoredBytesAtMost(info.format, frames * info.channels) >= kWavLimit;
  SF_INFO rf64 = info;
  rf64.format = (info.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
  rf64.frames = 0;
  if (!large || sf_format_check(&rf64)) return large;
  if (frames < 0) return false;  // as plain WAV, which may well do
  throw HostError("cannot write " + name + ": " + FormatName(info.format) +
                  " past 4 GiB needs RF64, which cannot hold this encoding");
}

}  // namespace

namespace {

// The bits of a plain integer encoding of up to 24 bits (PCM in any container, FLAC's
// included), which takes 32-bit integers of that many bits exactly; 0 for any other.
int PlainIntegerBits(int format) {
  if (IsLossy(format)) return 0;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    default:
      return 0;
  }
}

// The bits of a sample of `type` that an output of `format` cannot hold (0: it holds every
// sample exactly); -1 where it holds none exactly as read back (lossy and companded encodings,
// integers to float and back, which scale).
int64_t HeldMask(SampleType type, int format) {
  if (IsLossy(format)) return -1;
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool floats = type == SampleType::Float32 || type == SampleType::Float64;
  if (floats) {
    if (sub == SF_FORMAT_DOUBLE) return 0;
    return sub == SF_FORMAT_FLOAT && type == SampleType::Float32 ? 0 : -1;
  }
  int bits = 0;
  switch (sub) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      bits = 8;
      break;
    case SF_FORMAT_PCM_16:
      bits = 16;
      break;
    case SF_FORMAT_PCM_24:
      bits = 24;
      break;
    case SF_FORMAT_PCM_32:
      bits = 32;
      break;
    default:
      return -1;
  }
  const int width = type == SampleType::Int16 ? 16 : 32;
  return bits >= width ? 0 : (int64_t{1} << (width - bits)) - 1;
}

}  // namespace

SoundFile SoundFile::Create(int fd, bool seekable, const std::string& name, const SF_INFO& info,
                            SampleType type, const WriteOptions& options) {
  SF_INFO copy = info;
  copy.frames = 0;
  if (!sf_format_check(&copy)) {
    throw HostError("cannot write " + name + ": " + FormatName(info.format) + " with " +
                    std::to_string(info.channels) + " channels is not writable");
  }
  // Plain WAV until 4 GiB, RF64 past it, for the encodings RF64 holds.
  const bool wav = ChooseRf64(copy, options.frames, name);
  if (wav) copy.format = (copy.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;

  // The metadata is added to the complete file and read back: a file open for writing only is
  // opened again for reading and writing (the same file), or when it cannot be, gets a spool
  // as a stream does.
  int again = -1;
  if (seekable && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (again < 0) seekable = false;
  }
  auto io = again >= 0 ? std::make_unique<Io>(again, true, true, name)
            : seekable ? std::make_unique<Io>(fd, false, true, name)
                       : std::make_unique<Io>(MakeSpool(name), true, true, name);
  if (!seekable) io->target = fd;
  SF_VIRTUAL_IO table = Io::Table();
  SNDFILE* file = sf_open_virtual(&table, SFM_WRITE, &copy, io.get());
  if (file == nullptr)
    throw HostError("cannot write " + name + ": " + LibraryWords(sf_strerror(nullptr)));
  if (wav) sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Integers written to a float encoding arrive scaled to ±1, as they are read.
  sf_command(file, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, options.addPeak ? SF_TRUE : SF_FALSE);
  // Samples are carried as they are: no clipping, unless float goes to integers, where a value
  // beyond full scale would otherwise wrap round.
  sf_command(file, SFC_SET_CLIPPING, nullptr, options.clipFloatToInt ? SF_TRUE : SF_FALSE);
  SF_INFO shown = copy;
  if (wav) shown.format = info.format;
  SoundFile result(std::move(io), file, shown, name);
  if (options.constantBitrate) {
    int mode = SF_BITRATE_MODE_CONSTANT;
    sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  }
  if (options.compressionLevel) {
    double level = *options.compressionLevel;
    if (sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
      throw HostError("cannot write " + name + ": the encoder refused the compression setting");
    }
  }
  result.type_ = type;
  result.heldMask_ = HeldMask(type, copy.format);
  result.dither_ = options.dither;
  result.sourceBits_ = options.sourceBits;
  if (TraitsOf(type).floating) result.floatToBits_ = PlainIntegerBits(copy.format);
  return result;
}

namespace {

// In libsndfile's log: after `at`, spaces, then `word`; answers the position after it.
size_t Expect(const std::string& text, size_t at, const char* word) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  const size_t n = std::strlen(word);
  return text.compare(at, n, word) == 0 ? at + n : std::string::npos;
}

// A whole number after spaces at `at`; `at` moves past it. -1 when there is none.
int64_t NumberAt(const std::string& text, size_t& at) {
  while (at < text.size() && text[at] == ' ') ++at;
  int64_t value = -1;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
         value < (INT64_MAX - 9) / 10) {
    value = (value < 0 ? 0 : value * 10) + (text[at] - '0');
    ++at;
  }
  return value;
}

}  // namespace

int64_t SoundFile::PromisedFrames() {
  // A size that means "unknown" promises nothing: the frames are what the data holds.
  if (sizeUnknown_) return info_.frames;
  const int64_t sampleBytes = FixedSampleBytes(info_.format);
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  if ((major == SF_FORMAT_AU || major == SF_FORMAT_CAF) && headerDataBytes_ >= 0 &&
      sampleBytes > 0) {
    return std::max<int64_t>(info_.frames, headerDataBytes_ / (sampleBytes * info_.channels));
  }
  std::vector<char> log(65536);
  sf_command(file_, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  const std::string text(log.data());
  // AIFF: the COMM chunk's frame count; RF64: the ds64 chunk's. "  Frames    : 8000".
  if (major == SF_FORMAT_AIFF || major == SF_FORMAT_RF64) {
    for (size_t at = text.find("\n"); at != std::string::npos; at = text.find('\n', at + 1)) {
      size_t p = Expect(text, at + 1, "Frames");
      if (p != std::string::npos) p = Expect(text, p, ":");
      if (p == std::string::npos) continue;
      const int64_t frames = NumberAt(text, p);
      if (frames >= 0) return std::max<int64_t>(info_.frames, frames);
    }
  }
  // W64: "data : 16024", the data chunk's size with its 24-byte header, not shortened.
  const int64_t frameBytes = int64_t{info_.channels} * sampleBytes;
  if (major == SF_FORMAT_W64 && sampleBytes > 0) {
    for (size_t at = text.find("\ndata"); at != std::string::npos;
         at = text.find("\ndata", at + 1)) {
      size_t p = Expect(text, at + 5, ":");
      if (p == std::string::npos) continue;
      const int64_t said = NumberAt(text, p);
      if (said > 24) return std::max<int64_t>(info_.frames, (said - 24) / frameBytes);
    }
  }
  // WAV, AU: "data : 16000 (should be 9582)", the chunk shortened to the file.
  for (const char* name : {"data", "Data Size"}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      size_t p = Expect(text, at + std::strlen(name), ":");
      if (p == std::string::npos) continue;
      const int64_t said = NumberAt(text, p);
      p = Expect(text, p, "(should be");
      if (said < 0 || p == std::string::npos) continue;
      const int64_t there = NumberAt(text, p);
      if (said > there && there > 0 && info_.frames > 0) {
        // Frames per byte as the file has them.
        const long double perByte = static_cast<long double>(info_.frames) / there;
        return static_cast<int64_t>(said * perByte);
      }
    }
  }
  return info_.frames;
}

bool SoundFile::StoredBytesNeedSwap() {
  return sf_command(file_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
}

int SoundFile::StoredBytesSkew() {
  // Reading: libsndfile stands at the samples once the file is open. Writing: the header is
  // written now as it is, which leaves libsndfile at the samples; the last write of the header
  // (at the first samples, and when the file is closed) has the same length.
  if (io_->Writing()) sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  return io_->Skew();
}

int64_t SoundFile::Read(void* buffer, int64_t frames) {
  const sf_count_t got = rawFrameBytes_ > 0
                             ? sf_read_raw(file_, buffer, frames * rawFrameBytes_) / rawFrameBytes_
                             : kRead[static_cast<size_t>(type_)](file_, buffer, frames);
  return Delivered(got, frames);
}

int64_t SoundFile::ReadFloat(float* buffer, int64_t frames) {
  if (rawFrameBytes_ > 0) {
    throw HostError("cannot read " + name_ + " as float: its stored bytes are being read");
  }
  return Delivered(sf_readf_float(file_, buffer, frames), frames);
}

void SoundFile::Seek(int64_t frame) {
  if (sf_seek(file_, frame, SEEK_SET) != frame) {
    throw HostError("cannot read " + name_ + " at frame " + std::to_string(frame) + ": " +
                    LibraryWords(sf_strerror(file_)));
  }
}

int64_t SoundFile::Delivered(int64_t got, int64_t frames) {
  // An input of which not one frame decodes is refused, not carried as silence.
  if (got <= 0 && frames > 0 && framesRead_ == 0 && !io_->Writing()) {
    throw HostError("cannot read " + name_ + ": not one of the " + std::to_string(info_.frames) +
                    " frames its header promises can be decoded" +
                    (sf_error(file_) != SF_ERR_NO_ERROR
                         ? std::string(" (") + LibraryWords(sf_strerror(file_)) + ")"
                         : std::string()));
  }
  framesRead_ += got;
  // A decoder that loses its way before the frames the header promised (a cut FLAC file) ends
  // the file there; the caller warns of the frames missing.
  if (got < frames && io_->Error() == 0 && sf_error(file_) != SF_ERR_NO_ERROR &&
      framesRead_ <= info_.frames) {
    return got;
  }
  if (got < frames && (io_->Error() != 0 || sf_error(file_) != SF_ERR_NO_ERROR)) {
    throw HostError("cannot read " + name_ + ": " +
                    (io_->Error() != 0 ? Errno(io_->Error()) : LibraryWords(sf_strerror(file_))));
  }
  return got;
}

namespace {

// Each sample of `in` to a multiple of `step` (a power of two): the nearest to it, after TPDF
// noise of up to one step either way (the sum of two uniform draws) when `dither` is set.
// Saturates at the top: the largest multiple the type holds.
template <class T>
void Reduce(const T* in, T* out, size_t samples, int64_t step, bool dither, uint64_t& state) {
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const int64_t top = (int64_t{std::numeric_limits<T>::max()} + 1) - step;
  const int64_t mask = step - 1;
  for (size_t i = 0; i < samples; ++i) {
    int64_t v = int64_t{in[i]} + step / 2;
    if (dither) {
      const uint64_t r = next();
      v += int64_t(r & uint64_t(mask)) + int64_t((r >> 32) & uint64_t(mask)) - mask;
    }
    v &= ~mask;
    out[i] = static_cast<T>(std::clamp<int64_t>(v, int64_t{std::numeric_limits<T>::min()}, top));
  }
}

// Each float sample of `in` (full scale ±1) to a 32-bit integer of `bits` bits (its low bits
// zero): scaled to steps of the output, TPDF noise of up to one step either way added when
// `dither` is set, then rounded to the nearest step. Samples at full scale or beyond are
// clipped to the largest step of their sign without noise, as libsndfile clips them, and so
// are the infinities; NaN is silence.
template <class T>
void ReduceFloat(const T* in, int32_t* out, size_t samples, int bits, bool dither,
                 uint64_t& state) {
  const double full = std::ldexp(1.0, bits - 1);
  const int shift = 32 - bits;
  constexpr double kUnit = 1.0 / 4294967296.0;  // a 32-bit draw to [0, 1)
  for (size_t i = 0; i < samples; ++i) {
    double v = double(in[i]) * full;
    if (!(v < full - 1)) {
      out[i] = v >= full - 1 ? INT32_MAX - ((int32_t{1} << shift) - 1) : 0;
      continue;
    }
    if (v <= -full) {
      out[i] = INT32_MIN;
      continue;
    }
    if (dither) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      v += double(state & 0xFFFFFFFFu) * kUnit + double(state >> 32) * kUnit - 1.0;
    }
    const double step = std::clamp(std::nearbyint(v), -full, full - 1);
    out[i] = static_cast<int32_t>(static_cast<int64_t>(step) * (int64_t{1} << shift));
  }
}

}  // namespace

int SoundFile::ReducedToBits() const {
  if (rawFrameBytes_ > 0) return 0;
  if (floatToBits_ > 0) return sourceBits_ > 0 && sourceBits_ <= floatToBits_ ? 0 : floatToBits_;
  if (heldMask_ <= 0) return 0;
  const int width = type_ == SampleType::Int16 ? 16 : 32;
  int dropped = 0;
  while ((int64_t{1} << dropped) <= heldMask_) ++dropped;
  const int kept = width - dropped;
  return sourceBits_ > 0 && sourceBits_ <= kept ? 0 : kept;
}

void SoundFile::Write(const void* buffer, int64_t frames) {
  if (ReducedToBits() > 0 && !TraitsOf(type_).floating) {
    const size_t samples = static_cast<size_t>(frames * info_.channels);
    reduced_.resize(samples * static_cast<size_t>(TraitsOf(type_).bytes));
    const int64_t step = heldMask_ + 1;
    if (type_ == SampleType::Int16) {
      Reduce(static_cast<const int16_t*>(buffer), reinterpret_cast<int16_t*>(reduced_.data()),
             samples, step, dither_, noise_);
    } else {
      Reduce(static_cast<const int32_t*>(buffer), reinterpret_cast<int32_t*>(reduced_.data()),
             samples, step, dither_, noise_);
    }
    buffer = reduced_.data();
  }
  const bool fromFloat = floatToBits_ > 0 && ReducedToBits() > 0;
  if (fromFloat) {
    const size_t samples = static_cast<size_t>(frames * info_.channels);
    reduced_.resize(samples * sizeof(int32_t));
    auto* to = reinterpret_cast<int32_t*>(reduced_.data());
    if (type_ == SampleType::Float32) {
      ReduceFloat(static_cast<const float*>(buffer), to, samples, floatToBits_, dither_, noise_);
    } else {
      ReduceFloat(static_cast<const double*>(buffer), to, samples, floatToBits_, dither_, noise_);
    }
    buffer = reduced_.data();
  }
  const sf_count_t put = rawFrameBytes_ > 0
                             ? sf_write_raw(file_, buffer, frames * rawFrameBytes_) / rawFrameBytes_
                         : fromFloat ? sf_writef_int(file_, static_cast<const int*>(buffer), frames)
                                     : kWrite[static_cast<size_t>(type_)](file_, buffer, frames);
  if (put != frames) {
    throw HostError("cannot write " + name_ + ": " +
                    (io_->Error() != 0 ? Errno(io_->Error()) : LibraryWords(sf_strerror(file_))));
  }
  framesWritten_ += frames;
  if (rawFrameBytes_ > 0) {
    written_.Add(buffer, static_cast<size_t>(frames * rawFrameBytes_));
    return;
  }
  if (heldMask_ < 0) return;
  const size_t samples = static_cast<size_t>(frames * info_.channels);
  if (heldMask_ > 0) {
    // What the encoding drops of each sample: any of it, and no digest can agree.
    uint64_t lost = 0;
    if (type_ == SampleType::Int16) {
      const auto* p = static_cast<const int16_t*>(buffer);
      for (size_t i = 0; i < samples; ++i) lost |= static_cast<uint16_t>(p[i]);
    } else {
      const auto* p = static_cast<const int32_t*>(buffer);
      for (size_t i = 0; i < samples; ++i) lost |= static_cast<uint32_t>(p[i]);
    }
    lostBits_ |= lost & static_cast<uint64_t>(heldMask_);
  }
  written_.Add(buffer, samples * static_cast<size_t>(TraitsOf(type_).bytes));
}

// The most frames an encoder of blocks adds to fill its last block.
constexpr int64_t kBlockFill = 4096;

void SoundFile::CheckWritten(int fd) {
  const auto fail = [&](const std::string& why) {
    throw HostError("cannot write " + name_ + ": read back, " + why);
  };
  const int copy = dup(fd);
  if (copy < 0 || lseek(copy, 0, SEEK_SET) != 0) {
    if (copy >= 0) close(copy);
    fail("it could not be opened: " + Errno(errno));
  }
  // A file without a header is read as it was written.
  SF_INFO info = (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW ? info_ : SF_INFO{};
  SNDFILE* file = sf_open_fd(copy, SFM_READ, &info, SF_TRUE);
  if (file == nullptr) {
    close(copy);
    fail(std::string("it is not readable (") + LibraryWords(sf_strerror(nullptr)) + ")");
  }
  const bool compare = rawFrameBytes_ > 0 || (heldMask_ >= 0 && lostBits_ == 0);
  const int64_t frameBytes =
      rawFrameBytes_ > 0 ? rawFrameBytes_ : int64_t{info.channels} * TraitsOf(type_).bytes;
  constexpr int64_t kFrames = 16384;
  std::vector<char> buffer(static_cast<size_t>(kFrames * std::max<int64_t>(frameBytes, 1)));
  SampleDigest read;
  int64_t frames = 0;
  for (;;) {
    const sf_count_t got = rawFrameBytes_ > 0
                               ? sf_read_raw(file, buffer.data(), kFrames * frameBytes) / frameBytes
                               : kRead[static_cast<size_t>(type_)](file, buffer.data(), kFrames);
    if (got <= 0) break;
    if (compare) read.Add(buffer.data(), static_cast<size_t>(got * frameBytes));
    frames += got;
  }
  const int error = sf_error(file);
  const std::string why = error != SF_ERR_NO_ERROR ? LibraryWords(sf_strerror(file)) : "";
  sf_close(file);
  if (!why.empty()) fail("it does not decode to its end (" + why + ")");
  // Encoders of blocks (ADPCM, GSM) fill out the last block with silence.
  const int64_t fill = IsLossy(info_.format) ? kBlockFill : 0;
  if (frames < framesWritten_ || frames > framesWritten_ + fill) {
    fail("it holds " + std::to_string(frames) + " of the " + std::to_string(framesWritten_) +
         " frames written");
  }
  if (compare && read.Value() != written_.Value()) fail("its samples are not those written");
}

void SoundFile::Close() {
  if (file_ == nullptr) return;
  const int error = sf_error(file_);
  const std::string why = error != SF_ERR_NO_ERROR ? LibraryWords(sf_strerror(file_)) : "";
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (io_->Error() != 0) throw HostError("cannot write " + name_ + ": " + Errno(io_->Error()));
  if (error != SF_ERR_NO_ERROR || closed != 0) {
    throw HostError("cannot complete " + name_ + ": " + (why.empty() ? "close failed" : why));
  }
  io_->Finish([&](int fd) {
    if (!metadata_) {
      CheckWritten(fd);
      return;
    }
    std::vector<std::string> lost =
        FinishMetadata(fd, info_.format, info_.samplerate, *metadata_, name_);
    metadataLost_.insert(metadataLost_.end(), lost.begin(), lost.end());
    CheckWritten(fd);
  });
}

Metadata SoundFile::ReadMetadata(std::vector<std::string>& notes) {
  Metadata meta = tavlin::host::ReadMetadata(io_->Descriptor(), info_.format, file_, notes);
  std::vector<double> peaks(static_cast<size_t>(info_.channels));
  meta.hadPeak = sf_command(file_, SFC_GET_MAX_ALL_CHANNELS, peaks.data(),
                            static_cast<int>(peaks.size() * sizeof(double))) == SF_TRUE;
  return meta;
}

void SoundFile::WriteMetadata(const Metadata& meta, int64_t shift, int64_t frames) {
  metadataLost_.clear();
  metadata_ = MoveMetadata(meta, shift, frames, metadataLost_);
  SetLibraryMetadata(file_, info_.format, *metadata_);
}

}  // namespace tavlin::host
