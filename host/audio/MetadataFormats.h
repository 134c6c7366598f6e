// The readers and writers behind Metadata.h, one pair per family of containers, and the byte
// access they share. Every length read from a file is bounded before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Metadata.h"

namespace tavlin::host::metadata {

// A chunk or block larger than this is not carried (named instead).
constexpr int64_t kMaxItemBytes = int64_t{16} << 20;
// Chunks or blocks looked at in one file, at most.
constexpr int kMaxItems = 4096;

// Up to `n` bytes at `at` (fewer at the end of the file). Throws HostError on a read error.
std::string ReadBytes(int fd, int64_t at, int64_t n);
// Throws HostError naming `name` when not all is written.
void WriteBytes(int fd, int64_t at, std::string_view bytes, const std::string& name);
int64_t FileSize(int fd);

uint32_t Le16(const char* p);
uint32_t Le32(const char* p);
uint64_t Le64(const char* p);
uint32_t Be16(const char* p);
uint32_t Be24(const char* p);
uint32_t Be32(const char* p);
uint64_t Be64(const char* p);
void PutLe16(std::string& out, uint32_t v);
void PutLe32(std::string& out, uint32_t v);
void PutLe64(std::string& out, uint64_t v);
void PutBe16(std::string& out, uint32_t v);
void PutBe24(std::string& out, uint32_t v);
void PutBe32(std::string& out, uint32_t v);
void PutBe64(std::string& out, uint64_t v);

// `text` as valid UTF-8, up to its first NUL: bytes that do not form UTF-8 become U+FFFD, or
// with `latin1` the Latin-1 characters they are. `repaired` is set when anything changed.
std::string ValidUtf8(std::string_view text, bool latin1, bool& repaired);

// WAV, RF64 and W64.
void ReadRiff(int fd, Metadata& meta, std::vector<std::string>& notes);
void WriteRiff(int fd, const Metadata& meta, int rate, const std::string& name);
// AIFF and AIFC.
void ReadAiff(int fd, Metadata& meta, std::vector<std::string>& notes);
void WriteAiff(int fd, const Metadata& meta, const std::string& name);
// CAF: text, markers with their names, and chunks not known.
void ReadCaf(int fd, Metadata& meta, std::vector<std::string>& notes);
void WriteCaf(int fd, const Metadata& meta, const std::string& name);
// FLAC's metadata blocks, read by this layer (the bytes of each comment are checked here).
void ReadFlac(int fd, Metadata& meta, std::vector<std::string>& notes);
// Ogg Vorbis, Ogg Opus and MP3, read through TagLib.
void ReadTagged(int fd, int format, Metadata& meta);
// FLAC, Ogg Vorbis, Ogg Opus and MP3, written through TagLib; a FLAC cue sheet then takes the
// room of the padding TagLib leaves.
void WriteTagged(int fd, int format, const Metadata& meta, const std::string& name);

// Ogg Vorbis and Ogg Opus: `meta`'s tags (as TagLib read them, sorted) put in the order of the
// file's comment packet; and the comment packet of an output that TagLib wrote, its tags put
// in the order of `tags`, in place.
void OrderOggComments(int fd, Metadata& meta);
void PutOggCommentsInOrder(int fd, const std::vector<Tag>& tags, const std::string& name);

// A FLAC cue sheet's body with its tracks moved later by `shift` in an output of `frames`: the
// lead-out at `frames`, tracks then starting at or after it left out (named in `lost`). Empty
// when the body is not a cue sheet.
std::string MoveCueSheet(const std::string& body, int64_t shift, int64_t frames,
                         std::vector<std::string>& lost);

// The Vorbis-comment name of a RIFF INFO id, AIFF text chunk id or libsndfile string kind,
// and back; empty when there is none.
std::string KeyOfInfo(std::string_view id);
std::string InfoOfKey(std::string_view key);

}  // namespace tavlin::host::metadata
