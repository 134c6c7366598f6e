/*
 * Read loops over three cases, inserting silence, cutting or copying, chosen by comparing the
 * source position read_ with the next edit's frame. done_ keeps the progress within an edit, so
 * one edit may span several calls.
 */
#include "Edits.h"

#include <algorithm>

namespace tavlin::host {

EditedSource::EditedSource(int channels, std::vector<Edit> edits, Source source)
    : channels_(channels), edits_(std::move(edits)), source_(std::move(source)) {}

int64_t EditedSource::EditedFrames(int64_t frames, const std::vector<Edit>& edits) {
  int64_t n = frames;
  for (const Edit& e : edits) {
    if (e.at > frames) break;
    // A cut stops at the input's end: -100 at frame 950 of 1000 takes off only 50.
    n += e.frames > 0 ? e.frames : -std::min(-e.frames, frames - e.at);
  }
  return n;
}

int64_t EditedSource::Read(float* into, int64_t frames) {
  int64_t out = 0;
  while (out < frames && !ended_) {
    const bool editing = next_ < edits_.size() && read_ >= edits_[next_].at;
    if (editing && edits_[next_].frames > 0) {
      const int64_t n = std::min(frames - out, edits_[next_].frames - done_);
      std::fill_n(into + out * channels_, size_t(n) * size_t(channels_), 0.0f);
      out += n;
      done_ += n;
    } else if (editing) {
      // Cut frames still have to be read; 8192 at a time bounds scratch_.
      const int64_t want = std::min<int64_t>(-edits_[next_].frames - done_, 8192);
      scratch_.resize(size_t(want) * size_t(channels_));
      const int64_t got = source_(scratch_.data(), want);
      read_ += got;
      done_ += got;
      if (got < want) ended_ = true;
    } else {
      int64_t want = frames - out;
      // Reads no further than the next edit, which so starts exactly at its frame.
      if (next_ < edits_.size()) want = std::min(want, edits_[next_].at - read_);
      const int64_t got = source_(into + out * channels_, want);
      read_ += got;
      out += got;
      if (got < want) ended_ = true;
    }
    if (editing && done_ >= std::llabs(edits_[next_].frames)) {
      ++next_;
      done_ = 0;
    }
  }
  return out;
}

}  // namespace tavlin::host
