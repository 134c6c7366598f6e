// libFuzzer target: the sound-file reader and the metadata copy of tavlin-host, on a file held
// in memory (a memfd, which the reader reaches through libsndfile's virtual I/O as it would a
// regular file). Every container libsndfile opens gets here, from the seeds in
// fuzz/corpus-sound/ (made by fuzz/make_sound_corpus.cpp).
//
// For each input: open it, read its metadata and the frames its header promises, then write a
// copy of the same format with that metadata, the way `process` does. How the frames are read
// follows the input's length: typed frames, floats (as align reads them), or the stored bytes. A
// file the reader refuses, or a copy the format cannot take, ends in HostError; anything else (a
// crash, a leak, a sanitizer report, an exception of another type) is a fault. The frames read must
// fit what the header promised.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "AudioFormat.h"
#include "HostError.h"
#include "SoundFile.h"

namespace {

using tavlin::host::HostError;
using tavlin::host::SoundFile;

// Frames read from one input at most, and bytes per read: enough for every code path of the
// reader, little enough to keep an execution short when a header promises gigabytes.
constexpr int64_t kMaxFrames = 1 << 15;
constexpr int64_t kChunkBytes = 1 << 16;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sound_file_fuzz: %s\n", what);
    std::abort();
  }
}

// A descriptor of an anonymous file in memory, closed at the end of the run.
struct MemoryFile {
  int fd = memfd_create("tavlin-fuzz", MFD_CLOEXEC);
  MemoryFile() { Check(fd >= 0, "memfd_create failed"); }
  ~MemoryFile() { close(fd); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

void Run(const uint8_t* data, size_t size) {
  MemoryFile input;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(input.fd, data + done, size - done);
    Check(n > 0, "write to the memfd failed");
    done += size_t(n);
  }
  Check(lseek(input.fd, 0, SEEK_SET) == 0, "lseek failed");

  SoundFile in = SoundFile::OpenRead(input.fd, true, "input");
  const SF_INFO info = in.Info();
  Check(info.channels > 0, "a file without channels was opened");
  const int64_t promised = in.PromisedFrames();
  std::vector<std::string> notes;
  const tavlin::host::Metadata meta = in.ReadMetadata(notes);

  const int mode = int(size % 3);
  const int sampleBytes = tavlin::host::TraitsOf(in.Type()).bytes;
  const int storedBytes = tavlin::host::StoredSampleBytes(info.format);
  const bool stored = mode == 2 && storedBytes > 0;  // encodings of a fixed size only
  const int frameBytes = (stored ? storedBytes : std::max(sampleBytes, 4)) * info.channels;

  MemoryFile output;
  SoundFile::WriteOptions options;
  options.frames = std::clamp<int64_t>(info.frames, 0, kMaxFrames);
  std::optional<SoundFile> out;
  try {
    out.emplace(SoundFile::Create(output.fd, true, "output", info, in.Type(), options));
  } catch (const HostError&) {
    // A format libsndfile reads but does not write: the reading is still fuzzed.
  }
  if (out) out->WriteMetadata(meta, int64_t(size % 7), options.frames);
  if (stored) {
    in.UseStoredBytes(frameBytes);
    if (out) out->UseStoredBytes(frameBytes);
  }

  const int64_t chunk = std::clamp<int64_t>(kChunkBytes / frameBytes, 1, 4096);
  std::vector<unsigned char> buffer(size_t(chunk) * size_t(frameBytes));
  int64_t total = 0;
  while (total < kMaxFrames) {
    const int64_t want = std::min(chunk, kMaxFrames - total);
    int64_t got = 0;
    if (mode == 0) {
      got = in.Read(buffer.data(), want);
    } else if (mode == 1) {
      got = in.ReadFloat(reinterpret_cast<float*>(buffer.data()), want);
    } else {
      got = in.Read(buffer.data(), want);
    }
    Check(got >= 0 && got <= want, "a read answered more frames than asked");
    if (got == 0) break;
    // Float frames are not the input's type: only typed and stored frames are copied.
    if (out && mode != 1) out->Write(buffer.data(), got);
    total += got;
  }
  Check(promised < 0 || total <= std::max<int64_t>(promised, info.frames) || total == kMaxFrames,
        "more frames were read than the header promised");
  if (out) out->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const HostError&) {
    // Refused with a message: the outcome the reader promises for a bad file.
  }
  return 0;
}
