#include "ErrorLines.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavlin::host::error_lines {
namespace {

constexpr char kOwn[] = "tavlin-host";
constexpr size_t kOwnLength = sizeof kOwn - 1;
constexpr size_t kLineBytes = 4096;  // a longer line of a library's is said in pieces of this
constexpr int kSlots = 16;
constexpr size_t kNameBytes = 1024;
constexpr int kUndecidedMs = 50;  // the wait for the rest of a line's first bytes
// Ends what WriteInPlace writes, in the pipe only: the progress line, which no newline ends,
// is known to end there, whatever another thread writes straight after it.
constexpr char kInPlaceEnd = '\x1e';

int realFd = -1;  // the standard error the program was given
int readFd = -1;  // the pipe's end that the thread reads
int wakeFd = -1;  // an eventfd: a request to pass on all that the pipe holds
std::atomic<bool> started{false};
std::atomic<bool> finished{false};
std::atomic<bool> stopping{false};
std::atomic<uint64_t> asked{0};     // requests made
std::atomic<uint64_t> answered{0};  // the last request done: the pipe was empty after it

// The inputs being read, in fixed slots. The thread allocates nothing: it goes on when memory
// has run out, and never holds the allocator's lock when the program forks a child to try an
// open (SoundFile.cpp), which would then wait on it for ever.
std::mutex slotsLock;
bool slotUsed[kSlots] = {};
char slotName[kSlots][kNameBytes] = {};

void WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(realFd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // a standard error that takes nothing more: the rest is dropped
    data += put;
    size -= static_cast<size_t>(put);
  }
}

// What the thread keeps between reads of the pipe: where it is in a line, and whose it is.
class Forwarder {
 public:
  void Feed(const char* p, size_t n) {
    while (n > 0) {
      if (state_ == State::Paused) {
        // After the program's line that a carriage return began (the progress line), anything
        // but another such return begins a line of its own.
        state_ = State::Own;
        if (*p != '\r' && *p != '\n') {
          WriteAll("\n", 1);
          state_ = State::Start;
          returned_ = false;
        }
      } else if (state_ == State::Own) {
        size_t end = 0;
        while (end < n && p[end] != '\n' && p[end] != '\r' && p[end] != kInPlaceEnd) ++end;
        if (end < n && p[end] == kInPlaceEnd) {
          // The progress line (begun by a return) waits for its next return; its clearing
          // leaves the cursor where a line begins.
          WriteAll(p, end);
          state_ = returned_ ? State::Paused : State::Start;
          returned_ = false;
          p += end + 1;
          n -= end + 1;
          continue;
        }
        if (end < n) {
          returned_ = p[end] == '\r';
          ++end;
          state_ = State::Start;
        }
        WriteAll(p, end);
        p += end;
        n -= end;
      } else if (state_ == State::Foreign) {
        const char c = *p++;
        --n;
        if (c == '\n' || c == '\r') {
          SayForeign();
          state_ = State::Start;
          returned_ = c == '\r';
        } else {
          line_[lineSize_++] = c;
          if (lineSize_ == kLineBytes) SayForeign();
        }
      } else {
        const char c = *p++;
        --n;
        if (headSize_ == 0 && c == '\r') {
          WriteAll(&c, 1);
          returned_ = true;
        } else if (headSize_ == 0 && c == '\n') {
          // An empty line: nobody's words.
          returned_ = false;
        } else if (c == '\n' || c == '\r') {
          // A line too short to tell, which begins as the program's do: the program's.
          WriteAll(head_, headSize_);
          WriteAll(&c, 1);
          headSize_ = 0;
        } else {
          head_[headSize_++] = c;
          Classify();
        }
      }
    }
  }

  // The first bytes of a line seen so far, taken as they are (the program's), and a library's
  // line that has not ended, said: for a pause in what comes, and before an answer.
  void Settle(bool endLine) {
    if (state_ == State::Start && headSize_ > 0) {
      WriteAll(head_, headSize_);
      headSize_ = 0;
      state_ = State::Own;
    }
    if (endLine && state_ == State::Foreign) {
      SayForeign();
      state_ = State::Start;
    }
  }

  bool Undecided() const { return state_ == State::Start && headSize_ > 0; }

  // The pipe is empty: a line of the program's begun by a carriage return and not ended waits
  // for the next return (its next state).
  void Paused() {
    if (state_ == State::Own && returned_) state_ = State::Paused;
  }

 private:
  enum class State { Start, Own, Paused, Foreign };

  // The program's lines begin with its name (a terminal's control sequence, as the progress
  // line's end has, is the program's too); any other is a library's.
  void Classify() {
    if (head_[0] == '\033' || std::memcmp(head_, kOwn, headSize_) != 0) {
      if (head_[0] == '\033') {
        // (The progress line's end, which clears it: what comes next takes its place.)
        WriteAll(head_, headSize_);
        state_ = State::Own;
        returned_ = false;
      } else {
        std::memcpy(line_, head_, headSize_);
        lineSize_ = headSize_;
        state_ = State::Foreign;
      }
      headSize_ = 0;
    } else if (headSize_ == kOwnLength) {
      WriteAll(head_, headSize_);
      headSize_ = 0;
      state_ = State::Own;
    }
  }

  // A library's line as a warning of this program's, naming the input when only one is being
  // read; each such line once.
  void SayForeign() {
    size_t at = 0;
    for (const char* prefix : {"Warning: ", "warning: ", "Note: "}) {
      const size_t n = std::strlen(prefix);
      if (lineSize_ - at >= n && std::memcmp(line_ + at, prefix, n) == 0) at += n;
    }
    uint64_t hash = 1469598103934665603u;
    bool text = false;
    for (size_t i = at; i < lineSize_; ++i) {
      if (static_cast<unsigned char>(line_[i]) < 0x20) line_[i] = ' ';
      text = text || line_[i] != ' ';
      hash = (hash ^ static_cast<unsigned char>(line_[i])) * 1099511628211u;
    }
    const size_t size = lineSize_;
    lineSize_ = 0;
    if (!text) return;
    for (size_t i = 0; i < saidCount_; ++i) {
      if (said_[i] == hash) return;
    }
    if (saidCount_ < sizeof said_ / sizeof said_[0]) said_[saidCount_++] = hash;
    size_t out = 0;
    const auto add = [&](const char* from, size_t n) {
      n = std::min(n, sizeof out_ - out);
      std::memcpy(out_ + out, from, n);
      out += n;
    };
    static constexpr char kWarning[] = "tavlin-host: warning: ";
    add(kWarning, sizeof kWarning - 1);
    {
      std::lock_guard<std::mutex> hold(slotsLock);
      int found = -1;
      for (int s = 0; s < kSlots; ++s) {
        if (slotUsed[s]) found = found == -1 ? s : kSlots;
      }
      if (found >= 0 && found < kSlots) {
        add(slotName[found], strnlen(slotName[found], kNameBytes));
        static constexpr char kDecoder[] = ": the decoder says: ";
        add(kDecoder, sizeof kDecoder - 1);
      } else {
        static constexpr char kLibrary[] = "a library says: ";
        add(kLibrary, sizeof kLibrary - 1);
      }
    }
    add(line_ + at, size - at);
    add("\n", 1);
    WriteAll(out_, out);
  }

  State state_ = State::Start;
  bool returned_ = false;       // the line began after a carriage return
  char head_[kOwnLength] = {};  // a line's first bytes, before it is known whose it is
  size_t headSize_ = 0;
  char line_[kLineBytes] = {};  // a library's line, said whole
  size_t lineSize_ = 0;
  uint64_t said_[256] = {};  // hashes of the libraries' lines said
  size_t saidCount_ = 0;
  char out_[64 + kNameBytes + kLineBytes] = {};
};

Forwarder forwarder;

// Reads what the pipe holds now, without waiting; false at its end.
bool Drain(char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(readFd, buffer, size);
    if (got > 0) {
      forwarder.Feed(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

void* Forward(void*) {
  static char buffer[16384];
  bool open = true;
  for (;;) {
    pollfd fds[2] = {{open ? readFd : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, forwarder.Undecided() ? kUndecidedMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (ready == 0) {
      forwarder.Settle(false);
      continue;
    }
    if (fds[0].revents != 0) {
      open = Drain(buffer, sizeof buffer);
      if (open) forwarder.Paused();
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof count);
      const uint64_t target = asked.load();
      if (open) open = Drain(buffer, sizeof buffer);
      forwarder.Settle(true);
      if (open) forwarder.Paused();
      answered.store(target);
      if (stopping.load()) return nullptr;
    }
  }
}

// Waits until all that was written before this reaches standard error, 2 s at most.
void Sync() {
  const uint64_t mine = asked.fetch_add(1) + 1;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = write(wakeFd, &one, sizeof one);
  const timespec pause{0, 1'000'000};
  for (int i = 0; i < 2000 && answered.load() < mine; ++i) nanosleep(&pause, nullptr);
}

// `fd` moved to 3 or above, should standard input or output be closed.
int Above2(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

void Start() {
  if (started.load() || fcntl(STDERR_FILENO, F_GETFD) < 0) return;
  int ends[2] = {-1, -1};
  realFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (realFd < 0 || pipe2(ends, O_CLOEXEC) != 0) {
    if (realFd >= 0) close(realFd);
    realFd = -1;
    return;
  }
  readFd = Above2(ends[0]);
  const int writeFd = Above2(ends[1]);
  wakeFd = Above2(eventfd(0, EFD_CLOEXEC));
  bool ready =
      readFd >= 0 && writeFd >= 0 && wakeFd >= 0 && fcntl(readFd, F_SETFL, O_NONBLOCK) == 0;
  // The thread takes no signal: they all reach the rest of the program.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  pthread_t thread{};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A small stack (its buffers are static): little of a tight memory limit goes to it.
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  ready = ready && pthread_create(&thread, &attributes, Forward, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!ready || dup2(writeFd, STDERR_FILENO) < 0) {
    // Without the thread (or should it be running with nothing to read): standard error as it
    // was, unrouted.
    for (int fd : {readFd, writeFd, wakeFd, realFd}) {
      if (fd >= 0 && !ready) close(fd);
    }
    if (ready) close(writeFd);
    return;
  }
  close(writeFd);
  started.store(true);
  std::atexit(Finish);
}

void Finish() {
  if (!started.load() || finished.exchange(true)) return;
  // Written from here on: straight to standard error; written before: in the pipe, passed on.
  dup2(realFd, STDERR_FILENO);
  stopping.store(true);
  Sync();
}

void WriteInPlace(const std::string& text) {
  std::string bytes = text;
  if (started.load() && !finished.load()) bytes += kInPlaceEnd;
  // One write, so that no other thread's bytes come between the text and its end.
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t put = write(STDERR_FILENO, bytes.data() + at, bytes.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += static_cast<size_t>(put);
  }
}

bool IsTerminal() { return isatty(started.load() && !finished.load() ? realFd : STDERR_FILENO); }

Reading::Reading(const std::string& name) {
  std::lock_guard<std::mutex> hold(slotsLock);
  for (int s = 0; s < kSlots; ++s) {
    if (slotUsed[s]) continue;
    const size_t n = std::min(name.size(), kNameBytes - 1);
    std::memcpy(slotName[s], name.data(), n);
    slotName[s][n] = '\0';
    slotUsed[s] = true;
    slot_ = s;
    return;
  }
}

Reading::Reading(Reading&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

Reading::~Reading() {
  if (slot_ < 0) return;
  if (started.load() && !finished.load()) Sync();
  std::lock_guard<std::mutex> hold(slotsLock);
  slotUsed[slot_] = false;
}

}  // namespace tavlin::host::error_lines
