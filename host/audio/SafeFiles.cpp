#include "SafeFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "ErrorLines.h"
#include "HostError.h"

namespace tavlin::host {

namespace {

// --- temporaries an interrupt must remove ---------------------------------------------------
//
// A fixed table, so that the signal handler reads nothing but static memory. Every change to
// it is made with the cleanup signals blocked, so the handler never sees a half-written entry
// and a temporary never exists without its entry.

constexpr int kSlots = 16;
char slotPath[kSlots][PATH_MAX];
volatile sig_atomic_t slotLive[kSlots];

constexpr int kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
// SIGBUS also comes when an input mapped into memory is shortened by another program.
// What each signal did before the handlers were installed: restored before the signal is
// raised again (the default action, or a sanitizer's report).
struct sigaction previousAction[kSignalCount];

void UnlinkLive() {
  for (int i = 0; i < kSlots; ++i) {
    if (slotLive[i] != 0) unlink(slotPath[i]);
  }
}

extern "C" void RemoveTemporariesAndStop(int signal) {
  const int saved = errno;
  UnlinkLive();
  error_lines::Finish();
  // Ends the process as the signal would: the action from before runs when the handler
  // returns, since the signal stays blocked until then. A fault (SIGSEGV and the like) comes
  // again at once when the instruction runs again.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kCleanupSignals[i] == signal) sigaction(signal, &previousAction[i], nullptr);
  }
  raise(signal);
  errno = saved;
}

// A stack of its own for the handler, so that a stack overflow (SIGSEGV) still cleans up.
void UseSignalStack() {
  static char stack[1 << 16];
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t ours{};
  ours.ss_sp = stack;
  ours.ss_size = sizeof stack;
  sigaltstack(&ours, nullptr);
}

// Blocks the cleanup signals for its lifetime.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

std::string Errno(int error) { return std::strerror(error); }

// --- paths ----------------------------------------------------------------------------------

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);  // with its slash; "/" for a name at the root
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool OnProc(const std::string& folder) {
  struct statfs fs {};
  return statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where `path` leads when its last component is followed through every symlink: the name a
// temporary is put beside and renamed to. `throughProc` is set when a link on the way lives in
// /proc (/dev/stdout, /dev/fd/N): those name an open file, not a place in a folder.
std::string FollowLinks(const std::string& role, const std::string& path, bool& throughProc) {
  std::string at = path;
  throughProc = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (OnProc(FolderOf(at))) throughProc = true;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) throw HostError(role + " " + path + ": " + Errno(errno));
    target.resize(static_cast<size_t>(n));
    at = target.starts_with('/') ? target : FolderOf(at) + target;
  }
  throw HostError(role + " " + path + ": " + Errno(ELOOP));
}

void ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A socket in a folder cannot be opened, only connected to.
int ConnectSocket(const std::string& path, int how) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  shutdown(fd, how);
  return fd;
}

// ".NAME.tavlin-XXXXXX", with NAME shortened where the whole would pass the longest name the
// folder's file system allows.
std::string TemporaryName(const std::string& folder, const std::string& base) {
  static constexpr char kSuffix[] = ".tavlin-XXXXXX";
  const long most = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t longest = most > 0 ? static_cast<size_t>(most) : NAME_MAX;
  const size_t room = longest - std::min(longest, sizeof kSuffix);  // the dot before NAME
  std::string name(1, '.');
  name.append(base, 0, std::min(room, base.size()));
  name.append(kSuffix, sizeof kSuffix - 1);
  return name;
}

// Flushes a file (or a folder, after names in it changed) to the disk. A descriptor that
// cannot be flushed (a pipe, a terminal, a file system without it) counts as flushed.
bool FlushToDisk(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool FlushFolder(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = FlushToDisk(fd);
  const int error = errno;
  close(fd);
  errno = error;
  return ok;
}

bool CanSeek(int fd, const struct stat& st) {
  return S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) >= 0;
}

// Writes all of `size` bytes of `from` into `to` from offset 0.
bool CopyWhole(int from, int to, off_t size) {
  off_t inOffset = 0;
  off_t outOffset = 0;
  while (inOffset < size) {
    const ssize_t n =
        copy_file_range(from, &inOffset, to, &outOffset, static_cast<size_t>(size - inOffset), 0);
    if (n > 0) continue;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    // Old kernels and some file systems: plain reads and writes.
    char buffer[1 << 16];
    while (inOffset < size) {
      const ssize_t got = pread(from, buffer, sizeof buffer, inOffset);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;
        return false;
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = pwrite(to, buffer + done, static_cast<size_t>(got - done), outOffset);
        if (put < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += put;
        outOffset += put;
      }
      inOffset += got;
    }
  }
  return true;
}

}  // namespace

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

FileIdentity IdentityOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// --- inputs ---------------------------------------------------------------------------------

InputFile InputFile::Open(const std::string& path, const std::string& role) {
  InputFile file;
  file.role_ = role;
  if (path == "-") {
    file.fd_ = STDIN_FILENO;
    file.stdin_ = true;
    file.name_ = "standard input";
  } else {
    file.name_ = path;
    // Non-blocking, so that a FIFO with no writer cannot hang the open.
    file.fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd_ < 0 && errno == ENXIO) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        file.fd_ = ConnectSocket(path, SHUT_WR);
      } else {
        errno = ENXIO;
      }
    }
    if (file.fd_ < 0) throw HostError(role + " " + path + ": " + Errno(errno));
  }
  struct stat st {};
  if (fstat(file.fd_, &st) != 0) throw HostError(role + " " + file.name_ + ": " + Errno(errno));
  if (S_ISDIR(st.st_mode)) throw HostError(role + " " + file.name_ + ": is a folder");
  if (!file.stdin_) ClearNonBlocking(file.fd_);
  file.identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
  file.seekable_ = CanSeek(file.fd_, st);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      seekable_(other.seekable_),
      stdin_(other.stdin_),
      identity_(other.identity_),
      name_(std::move(other.name_)),
      role_(std::move(other.role_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ > STDIN_FILENO) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seekable_ = other.seekable_;
    stdin_ = other.stdin_;
    identity_ = other.identity_;
    name_ = std::move(other.name_);
    role_ = std::move(other.role_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ > STDIN_FILENO) close(fd_);
}

int InputFile::Release() { return std::exchange(fd_, -1); }

std::vector<uint8_t> ReadSmallFile(InputFile& file, size_t maxBytes) {
  const std::string where = file.Role() + " " + file.Name() + ": ";
  const std::string tooLarge =
      where + "larger than " + std::to_string(maxBytes) + " bytes, the most it can hold";
  struct stat st {};
  if (fstat(file.Descriptor(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > maxBytes) {
    throw HostError(tooLarge);
  }
  // One byte more than the limit tells a file that is too long from one that fits exactly.
  std::vector<uint8_t> bytes(maxBytes + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(file.Descriptor(), bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HostError(where + Errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) throw HostError(tooLarge);
  bytes.resize(got);
  return bytes;
}

std::vector<uint8_t> ReadSmallFile(const std::string& path, size_t maxBytes,
                                   const std::string& role) {
  InputFile file = InputFile::Open(path, role);
  return ReadSmallFile(file, maxBytes);
}

// --- outputs --------------------------------------------------------------------------------

struct OutputSet::Output {
  enum class Kind {
    Stream,   // written directly: standard output, a device, a FIFO, a socket, /dev/fd/N
    Replace,  // a temporary renamed over the final name (or to a new name)
    InPlace,  // a file with several hard links: a temporary copied into it at the end
  };
  Kind kind = Kind::Stream;
  std::string name;  // as the user gave it
  std::string role;
  std::string finalPath;  // Replace, InPlace: the file the temporary stands for
  bool finalExists = false;
  int fd = -1;        // where the caller writes
  int targetFd = -1;  // InPlace: the file itself, open for writing
  int slot = -1;      // the temporary's entry in the table
  bool seekable = false;
  bool exchanged = false;  // CommitAll: final and temporary names have traded files
  bool renamed = false;    // CommitAll: the temporary took a new final name
  FileIdentity identity;   // the file written, or for a new name its folder ...
  std::string newName;     // ... and the name in it
};

OutputSet::OutputSet(std::vector<FileIdentity> inputs, std::vector<std::string> inputNames)
    : inputs_(std::move(inputs)), inputNames_(std::move(inputNames)) {}

OutputSet::~OutputSet() {
  SignalsHeld held;
  for (Output* o : outputs_) {
    if (o->fd > STDOUT_FILENO) close(o->fd);
    if (o->targetFd >= 0) close(o->targetFd);
    if (o->slot >= 0) {
      unlink(slotPath[o->slot]);
      slotLive[o->slot] = 0;
    }
    delete o;
  }
}

void OutputSet::CheckNotTaken(const std::string& where, const FileIdentity& id,
                              const std::string& newName) const {
  if (newName.empty()) {
    for (size_t k = 0; k < inputs_.size(); ++k) {
      if (inputs_[k] == id) {
        const std::string which = k < inputNames_.size() ? inputNames_[k] : "an input";
        throw HostError(where + "is the same file as " + which + "; an output may not be an input");
      }
    }
  }
  for (const Output* o : outputs_) {
    if (o->identity == id && o->newName == newName) {
      throw HostError(where + "is the same file as " + o->role + " " + o->name);
    }
  }
}

namespace {

FileIdentity IdentityOfStat(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// An output's path that exists, opened for writing without truncating (so that the check that
// the caller may write it changes nothing), and `st` of what was opened. -1 when nothing is
// there. Throws HostError (`where` first) for a folder or what cannot be opened.
int OpenExistingOutput(const std::string& path, const std::string& where, struct stat& st) {
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw HostError(where + Errno(errno));
    return -1;
  }
  if (S_ISDIR(st.st_mode)) throw HostError(where + "is a folder");
  int fd = -1;
  if (S_ISSOCK(st.st_mode)) {
    fd = ConnectSocket(path, SHUT_RD);
  } else {
    // A FIFO blocks here until a reader comes, as any writer of a FIFO does.
    const int nonBlocking = S_ISFIFO(st.st_mode) ? 0 : O_NONBLOCK;
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | nonBlocking);
  }
  if (fd < 0) throw HostError(where + Errno(errno));
  ClearNonBlocking(fd);
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    throw HostError(where + Errno(error));
  }
  return fd;
}

// The folder a new name is made in, which must exist and be a folder.
FileIdentity FolderForNewName(const std::string& folder, const std::string& where) {
  struct stat st {};
  if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) {
    throw HostError(where + "cannot make it in " + (folder.empty() ? "." : folder) + ": " +
                    Errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw HostError(where + folder + " is not a folder");
  return IdentityOfStat(st);
}

// Makes the temporary `pattern` (mkstemp's) in a free slot of the table, its entry made before
// it exists; answers the slot and sets `fd`.
int MakeTemporary(const std::string& pattern, const std::string& folder, const std::string& where,
                  int& fd) {
  if (pattern.size() >= PATH_MAX) throw HostError(where + Errno(ENAMETOOLONG));
  SignalsHeld held;
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (slotLive[i] == 0) slot = i;
  }
  if (slot < 0) throw HostError(where + "too many outputs");
  std::memcpy(slotPath[slot], pattern.c_str(), pattern.size() + 1);
  fd = mkostemp(slotPath[slot], O_CLOEXEC);
  if (fd < 0) {
    throw HostError(where + "cannot make a file in " + (folder.empty() ? "." : folder) + ": " +
                    Errno(errno));
  }
  slotLive[slot] = 1;
  return slot;
}

// A temporary that will replace the file of `replaced` (nullptr: a new name) gets its owner,
// group and mode, as far as the caller may set them; for a new name the mode any new file
// would get (mkstemp makes the file private).
void GiveTemporaryMode(int fd, const struct stat* replaced) {
  if (replaced != nullptr) {
    if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
      [[maybe_unused]] const int ignored = fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
    }
    fchmod(fd, replaced->st_mode & 07777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
}

}  // namespace

size_t OutputSet::Add(const std::string& path, const std::string& role) {
  if (outputs_.size() >= static_cast<size_t>(kSlots)) {
    throw HostError(role + " " + path + ": too many outputs");
  }
  auto output = std::make_unique<Output>();
  output->name = path == "-" ? "standard output" : path;
  output->role = role;
  const std::string where = role + " " + output->name + ": ";

  struct stat st {};
  if (path == "-") {
    for (const Output* o : outputs_) {
      if (o->fd == STDOUT_FILENO) throw HostError(where + "already taken by " + o->role);
    }
    if (fstat(STDOUT_FILENO, &st) != 0) throw HostError(where + Errno(errno));
    output->fd = STDOUT_FILENO;
  } else {
    output->fd = OpenExistingOutput(path, where, st);  // owned: the destructor closes it
  }
  if (output->fd >= 0) {
    output->identity = IdentityOfStat(st);
    // Terminals and devices such as a null device may well be shared; files and FIFOs not.
    if (!S_ISCHR(st.st_mode)) CheckNotTaken(where, output->identity, "");
  }

  bool throughProc = false;
  const std::string resolved = path == "-" ? std::string() : FollowLinks(role, path, throughProc);
  const bool exists = output->fd >= 0;
  const bool regular = exists && S_ISREG(st.st_mode);
  if (path == "-" || (exists && !regular) || throughProc) {
    return AddStream(std::move(output), path != "-" && regular, st, where);
  }

  output->finalPath = resolved;
  output->finalExists = exists;
  const std::string folder = FolderOf(resolved);
  if (!exists) {
    output->identity = FolderForNewName(folder, where);
    output->newName = BaseOf(resolved);
    CheckNotTaken(where, output->identity, output->newName);
  }
  if (exists && st.st_nlink > 1) {
    output->kind = Output::Kind::InPlace;
    output->targetFd = std::exchange(output->fd, -1);
  } else {
    output->kind = Output::Kind::Replace;
    if (output->fd >= 0) close(std::exchange(output->fd, -1));
  }
  // The temporary, beside the final name.
  output->slot =
      MakeTemporary(folder + TemporaryName(folder, BaseOf(resolved)), folder, where, output->fd);
  if (output->kind == Output::Kind::Replace) GiveTemporaryMode(output->fd, exists ? &st : nullptr);
  output->seekable = true;
  outputs_.push_back(output.release());
  return outputs_.size() - 1;
}

size_t OutputSet::AddStream(std::unique_ptr<Output> output, bool regularByName,
                            const struct stat& st, const std::string& where) {
  if (output->fd < 0) {
    // A dangling link through /proc (an open file's name that is gone).
    throw HostError(where + Errno(ENOENT));
  }
  // Written directly. A regular file reached through /dev/fd/N or /dev/stdout is started
  // afresh, as a shell's redirection would.
  if (regularByName && ftruncate(output->fd, 0) != 0) throw HostError(where + Errno(errno));
  output->kind = Output::Kind::Stream;
  output->seekable = CanSeek(output->fd, st);
  outputs_.push_back(output.release());
  return outputs_.size() - 1;
}

int OutputSet::Descriptor(size_t i) const { return outputs_.at(i)->fd; }
bool OutputSet::Seekable(size_t i) const { return outputs_.at(i)->seekable; }
bool OutputSet::IsStream(size_t i) const { return outputs_.at(i)->kind == Output::Kind::Stream; }
const std::string& OutputSet::Name(size_t i) const { return outputs_.at(i)->name; }

void OutputSet::CommitAll() {
  if (committed_) return;
  FlushAndClose();
  MakeRoomInPlace();
  {
    SignalsHeld held;  // an interrupt now waits until every file is in place or none is
    RenameIntoPlace();
    CopyInPlace();
    ForgetTemporaries();
  }
  committed_ = true;
  FlushFolders();
}

std::string OutputSet::Where(const Output& o) { return o.role + " " + o.name + ": "; }

void OutputSet::FlushAndClose() {
  // Every file complete and on the disk: a late write error (a full disk on close, say) stops
  // the run here.
  for (Output* o : outputs_) {
    if (o->fd == STDOUT_FILENO && !FlushToDisk(STDOUT_FILENO)) {
      throw HostError(Where(*o) + Errno(errno));
    }
    if (o->fd <= STDOUT_FILENO) continue;
    if (o->kind == Output::Kind::InPlace) continue;  // the copy into the target reads it back
    const int fd = std::exchange(o->fd, -1);
    const bool flushed = FlushToDisk(fd);
    const int flushError = errno;
    if (close(fd) != 0 || !flushed)
      throw HostError(Where(*o) + Errno(flushed ? errno : flushError));
  }
}

void OutputSet::MakeRoomInPlace() {
  // Room in the hard-linked files before anything takes its final name, so that the copy into
  // them cannot run out of space or over the file-size limit half-way.
  for (Output* o : outputs_) {
    if (o->kind != Output::Kind::InPlace) continue;
    struct stat st {};
    if (fstat(o->fd, &st) != 0) throw HostError(Where(*o) + Errno(errno));
    if (st.st_size > 0 && fallocate(o->targetFd, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
        errno != EOPNOTSUPP) {
      throw HostError(Where(*o) + Errno(errno));
    }
  }
}

void OutputSet::Undo() {
  for (Output* o : outputs_) {
    const char* temporary = o->slot >= 0 ? slotPath[o->slot] : nullptr;
    if (o->exchanged) {
      renameat2(AT_FDCWD, temporary, AT_FDCWD, o->finalPath.c_str(), RENAME_EXCHANGE);
    } else if (o->renamed) {
      rename(o->finalPath.c_str(), temporary);
    }
    o->exchanged = o->renamed = false;
  }
}

void OutputSet::RenameIntoPlace() {
  for (Output* o : outputs_) {
    if (o->kind != Output::Kind::Replace) continue;
    const char* temporary = slotPath[o->slot];
    const char* target = o->finalPath.c_str();
    // Only the file that was checked is replaced: not a folder or link put there meanwhile.
    struct stat now {};
    if (o->finalExists && (lstat(target, &now) != 0 || !S_ISREG(now.st_mode) ||
                           !(IdentityOfStat(now) == o->identity))) {
      Undo();
      throw HostError(Where(*o) + "replaced by another file during the run");
    }
    // Traded rather than renamed over, so that a later failure can put the old file back.
    if (o->finalExists && renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
      o->exchanged = true;
      continue;
    }
    const int flags = o->finalExists ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, temporary, AT_FDCWD, target, flags) == 0 ||
        (errno == EINVAL && flags != 0 && rename(temporary, target) == 0)) {
      // A file renamed over cannot be put back; a new name can be taken back.
      o->renamed = !o->finalExists;
      if (o->finalExists) {
        slotLive[o->slot] = 0;
        o->slot = -1;
      }
      continue;
    }
    const int error = errno;
    Undo();
    throw HostError(Where(*o) + Errno(error));
  }
}

void OutputSet::CopyInPlace() {
  for (Output* o : outputs_) {
    if (o->kind != Output::Kind::InPlace) continue;
    struct stat st {};
    if (fstat(o->fd, &st) != 0 || !CopyWhole(o->fd, o->targetFd, st.st_size) ||
        ftruncate(o->targetFd, st.st_size) != 0 || !FlushToDisk(o->targetFd) ||
        close(std::exchange(o->targetFd, -1)) != 0) {
      const int error = errno;
      Undo();
      throw HostError(Where(*o) + Errno(error) + "; the file may be left incomplete");
    }
  }
}

void OutputSet::ForgetTemporaries() {
  // Done: what the temporaries hold now is the replaced files' old content, or nothing.
  for (Output* o : outputs_) {
    if (o->fd > STDOUT_FILENO) close(std::exchange(o->fd, -1));
    if (o->slot >= 0) {
      if (!o->renamed) unlink(slotPath[o->slot]);
      slotLive[o->slot] = 0;
      o->slot = -1;
    }
  }
}

void OutputSet::FlushFolders() {
  // The new names on the disk too: each folder a temporary was renamed in.
  for (const Output* o : outputs_) {
    if (o->kind == Output::Kind::Replace && !FlushFolder(o->finalPath)) {
      throw HostError(Where(*o) +
                      "in place, but its folder could not be flushed to the disk: " + Errno(errno));
    }
  }
}

void RemoveLiveTemporaries() {
  const int saved = errno;
  UnlinkLive();
  errno = saved;
}

void InstallCleanupHandlers() {
  UseSignalStack();
  for (int i = 0; i < kSignalCount; ++i) {
    const int s = kCleanupSignals[i];
    sigaction(s, nullptr, &previousAction[i]);
    // A signal the caller of this program chose to ignore (nohup, a background job) stays so.
    if (previousAction[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndStop;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    sigaction(s, &action, nullptr);
  }
  // A write past the file-size limit then fails with EFBIG and is reported like any other.
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tavlin::host
