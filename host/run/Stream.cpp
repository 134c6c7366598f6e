#include "Stream.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "Invert.h"

namespace tavlin::host {

namespace {

// A buffer of the lanes with the frames it holds.
struct Piece {
  int buffer = 0;
  int64_t frames = 0;
};

// Pieces handed from one thread to another, in order.
class Queue {
 public:
  void Push(const Piece& piece) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(piece);
    }
    ready_.notify_all();
  }
  // Waits for the next piece; false once the queue is closed and (or, when dropped) empty.
  // Throws what the thread that fills it failed with.
  bool Pop(Piece& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (error_) std::rethrow_exception(error_);
    if (items_.empty() || dropped_) return false;
    piece = items_.front();
    items_.pop_front();
    return true;
  }
  // No more pieces: those in the queue are still taken, unless `drop`.
  void Close(bool drop = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped_ = dropped_ || drop;
    }
    ready_.notify_all();
  }
  // Closes the queue with the error its filler failed with.
  void Fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = error;
      closed_ = true;
    }
    ready_.notify_all();
  }
  void ThrowIfFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Piece> items_;
  bool closed_ = false;
  bool dropped_ = false;
  std::exception_ptr error_;
};

// Signals sent to the program go to the thread that runs it, whose handlers may rely on what
// that thread holds blocked; a fault of a helper thread's own stays its own.
void LeaveSignalsToTheMainThread() {
  sigset_t sent;
  sigfillset(&sent);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    sigdelset(&sent, fault);
  }
  pthread_sigmask(SIG_BLOCK, &sent, nullptr);
}

// The reading and the writing thread around the one that runs the lanes: input buffers go
// free -> read -> run, output buffers free -> run into -> written.
class Stages {
 public:
  Stages(ChannelDelays& lanes, const StreamSteps& steps) {
    for (int i = 0; i < lanes.Inputs(); ++i) freeInputs.Push({i, 0});
    for (int i = 0; i < lanes.Outputs(); ++i) freeOutputs.Push({i, 0});
    reader_ = std::thread([&lanes, &steps, this] {
      LeaveSignalsToTheMainThread();
      try {
        for (Piece piece; freeInputs.Pop(piece);) {
          piece.frames = steps.read(lanes.Input(piece.buffer), lanes.ChunkFrames());
          read.Push(piece);
          if (piece.frames < lanes.ChunkFrames()) break;
        }
        read.Close();
      } catch (...) {
        read.Fail(std::current_exception());
      }
    });
    writer_ = std::thread([&lanes, &steps, this] {
      LeaveSignalsToTheMainThread();
      try {
        for (Piece piece; ran.Pop(piece);) {
          steps.write(lanes.Output(piece.buffer), piece.frames);
          freeOutputs.Push(piece);
        }
      } catch (...) {
        freeOutputs.Fail(std::current_exception());
      }
    });
  }
  // Waits until everything run is written; throws what the writing failed with.
  void Finish() {
    ran.Close();
    writer_.join();
    freeOutputs.ThrowIfFailed();
  }
  ~Stages() {
    freeInputs.Close(true);
    ran.Close(true);
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;

  Queue freeInputs, read, freeOutputs, ran;

 private:
  std::thread reader_;
  std::thread writer_;
};

}  // namespace

StreamCounts RunStream(ChannelDelays& lanes, const StreamSteps& steps, int64_t tail,
                       const std::vector<bool>& flip, SampleType type) {
  const bool inverting = std::find(flip.begin(), flip.end(), true) != flip.end();
  const int64_t chunk = lanes.ChunkFrames();
  StreamCounts counts;
  Stages stages(lanes, steps);
  // Runs `frames` of input buffer `in` (-1: silence) into a free output buffer, handed on to
  // be written.
  const auto run = [&](int in, int64_t frames) {
    Piece out;
    if (!stages.freeOutputs.Pop(out)) return;
    if (in < 0) lanes.ZeroFrames(frames);
    lanes.Run(frames, std::max(in, 0), out.buffer);
    if (in >= 0) stages.freeInputs.Push({in, 0});
    if (inverting) Invert(type, lanes.Output(out.buffer), lanes.Output(out.buffer), frames, flip);
    stages.ran.Push({out.buffer, frames});
  };
  for (Piece piece; stages.read.Pop(piece) && piece.frames > 0;) {
    run(piece.buffer, piece.frames);
    counts.inputFrames += piece.frames;
    if (steps.progress) steps.progress(counts.inputFrames);
    if (piece.frames < chunk) break;
  }
  counts.outputFrames = counts.inputFrames;
  // What is still in the delay lines: the tail, pushed out with silence.
  for (int64_t left = tail; left > 0;) {
    const int64_t n = std::min(chunk, left);
    run(-1, n);
    counts.outputFrames += n;
    left -= n;
  }
  stages.Finish();
  return counts;
}

}  // namespace tavlin::host
