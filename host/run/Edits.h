// A stream of interleaved float frames edited on the way: silence inserted where a recorder
// dropped frames, frames cut where it has them in excess, at given input frames.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tavlin::host {

struct Edit {
  int64_t at = 0;      // the input frame before which it happens
  int64_t frames = 0;  // > 0: that many frames of silence inserted; < 0: that many input cut
};

class EditedSource {
 public:
  // Fills `into` with up to `frames` frames; fewer only at the end.
  using Source = std::function<int64_t(float* into, int64_t frames)>;

  // `edits` in the order of their `at`, none within the frames an earlier one cuts; edits past
  // the input's end are not made.
  EditedSource(int channels, std::vector<Edit> edits, Source source);

  // Up to `frames` frames into `into`; fewer only at the end.
  int64_t Read(float* into, int64_t frames);

  int64_t InputFrames() const { return read_; }  // of the source, cut ones included

  // The length of an input of `frames` once edited.
  static int64_t EditedFrames(int64_t frames, const std::vector<Edit>& edits);

 private:
  int channels_;
  std::vector<Edit> edits_;
  Source source_;
  size_t next_ = 0;     // the next edit to make
  int64_t done_ = 0;    // of the next edit, frames inserted or cut so far
  int64_t read_ = 0;    // frames read from the source
  bool ended_ = false;  // the source has ended
  std::vector<float> scratch_;
};

}  // namespace tavlin::host
