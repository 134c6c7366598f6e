// Files a run can trust: inputs opened without hanging, outputs that appear whole or not at
// all, and never on top of an input or a system node. No audio here: the descriptors are handed
// to the audio layer, which reads and writes through them.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavlin::host {

// Which file a descriptor or path is, whatever name it goes by (links and hard links included).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool valid = false;
};
bool operator==(const FileIdentity& a, const FileIdentity& b);

// fstat of an open descriptor; invalid when fstat fails.
FileIdentity IdentityOf(int fd);
// stat of a path, links followed; invalid when it does not exist.
FileIdentity IdentityOfPath(const std::string& path);

// INPUT or --load-state: "-" is standard input. Opened with O_RDONLY|O_NONBLOCK|O_CLOEXEC so that
// a FIFO without a writer cannot hang the open, then fstat: a folder is refused; regular files,
// FIFOs, character devices and sockets are accepted (all but regular files as streams).
// O_NONBLOCK is cleared after the check, so reads block as usual. `role` names the file in
// messages ("INPUT", "--load-state"). Throws HostError naming role and path.
class InputFile {  // move-only; closes its descriptor (never descriptor 0)
 public:
  static InputFile Open(const std::string& path, const std::string& role);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int Descriptor() const { return fd_; }
  bool Seekable() const { return seekable_; }
  bool IsStdin() const { return stdin_; }
  const FileIdentity& Identity() const { return identity_; }
  const std::string& Name() const { return name_; }  // "standard input" for "-"
  const std::string& Role() const { return role_; }
  // Hands the descriptor over: the caller closes it. Descriptor() is -1 afterwards.
  int Release();

 private:
  InputFile() = default;
  int fd_ = -1;
  bool seekable_ = false;
  bool stdin_ = false;
  FileIdentity identity_;
  std::string name_;
  std::string role_;
};

// A small file read whole with a hard limit (state files): more than `maxBytes` is an error
// naming the path; /dev/zero and FIFOs never hang or read without limit.
std::vector<uint8_t> ReadSmallFile(const std::string& path, size_t maxBytes,
                                   const std::string& role);
// The same from a file already open (so that its identity can be checked against the outputs).
std::vector<uint8_t> ReadSmallFile(InputFile& file, size_t maxBytes);

// The outputs of one run, all or nothing.
class OutputSet {
 public:
  // Every input of the run (INPUT, state, module); `inputNames`, in the same order, name them
  // in messages ("INPUT in.wav").
  explicit OutputSet(std::vector<FileIdentity> inputs, std::vector<std::string> inputNames = {});
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  ~OutputSet();  // removes every temporary not committed

  // "-" is standard output (a stream). An existing path that is not a regular file (device,
  // FIFO, socket, terminal) is written into directly as a stream. A symlink is followed: its
  // target is the file replaced. A regular file or a new name gets a temporary beside the
  // (resolved) target, put in place by CommitAll. Refused with HostError naming role and path:
  // any input or earlier output (through any path, link or hard link), a folder, an existing
  // file the caller may not write ("Permission denied"), a folder that does not exist.
  // Answers the index of the new output.
  size_t Add(const std::string& path, const std::string& role);

  // The descriptor to write output `i` through; it stays owned by the set.
  int Descriptor(size_t i) const;
  bool Seekable(size_t i) const;
  bool IsStream(size_t i) const;  // written directly: standard output, a device, a FIFO, ...
  const std::string& Name(size_t i) const;

  // Every output complete: flush and close each one, then put all temporaries in place. A
  // replaced file keeps its mode (and owner/group where allowed); a file with several hard links
  // keeps them (all links see the new content). Failure: HostError naming the file, and nothing
  // has taken its final name (a stream, written directly, cannot be taken back).
  void CommitAll();

 private:
  struct Output;
  // Throws when `id` (with `newName`, for a name not made yet in the folder `id`) is an input
  // or an output added before.
  void CheckNotTaken(const std::string& where, const FileIdentity& id,
                     const std::string& newName) const;
  // Add's last step for an output written directly; `regularByName`: a regular file reached
  // through a descriptor's name, started afresh.
  size_t AddStream(std::unique_ptr<Output> output, bool regularByName, const struct stat& st,
                   const std::string& where);
  // CommitAll's steps, in order; Undo puts back what RenameIntoPlace and CopyInPlace did.
  void FlushAndClose();
  void MakeRoomInPlace();
  void RenameIntoPlace();
  void CopyInPlace();
  void Undo();
  void ForgetTemporaries();
  void FlushFolders();
  static std::string Where(const Output& o);  // "ROLE NAME: "
  std::vector<FileIdentity> inputs_;
  std::vector<std::string> inputNames_;
  std::vector<Output*> outputs_;
  bool committed_ = false;
};

// The signals whose arrival removes every live temporary before the process ends as the signal
// would: interrupts and hang-ups, a reader gone (SIGPIPE), and the crash signals.
inline constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                          SIGSEGV, SIGBUS,  SIGABRT, SIGFPE,  SIGILL};

// Call first in main, before any file is made: installs the handler of kCleanupSignals, except
// for a signal the caller ignores (as under nohup), which stays ignored; the action each had
// before runs after the cleanup (the default: the process ends as the signal would). SIGXFSZ is
// ignored so that a write past the file-size limit fails with EFBIG and the run ends with a
// message and exit 1. The handler is async-signal-safe and runs on a stack of its own.
void InstallCleanupHandlers();

// Removes every live temporary now, as the handlers do: for a last exit that runs no
// destructors (a terminate handler). Async-signal-safe.
void RemoveLiveTemporaries();

}  // namespace tavlin::host
