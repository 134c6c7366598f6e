// Byte access, number layouts, UTF-8 checks and tag names shared by the metadata readers and
// writers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "HostError.h"
#include "MetadataFormats.h"

namespace tavlin::host::metadata {

// Gives the chunk code its file access, integer packing, text repair and tag-name lookup. Reads
// and writes name their offset and leave the descriptor's own position alone, so they can share it
// with a library that seeks. A read retries after interruption and returns fewer bytes than asked,
// or none, at the end of the file, so callers check the size before decoding; other read errors
// throw. The number functions build wide values from narrow ones byte by byte, which makes them
// independent of the host's byte order. Nothing here keeps state between calls.
std::string ReadBytes(int fd, int64_t at, int64_t n) {
  std::string out;
  if (n <= 0 || at < 0) return out;
  out.resize(static_cast<size_t>(n));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = pread(fd, out.data() + done, out.size() - done, at + int64_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw HostError(std::string("cannot read metadata: ") + std::strerror(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

// Continues after partial writes until all bytes are out. A failure throws, but bytes already
// written stay in the file.
void WriteBytes(int fd, int64_t at, std::string_view bytes, const std::string& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = pwrite(fd, bytes.data() + done, bytes.size() - done, at + int64_t(done));
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; retrying it could loop for ever.
    if (put <= 0) {
      throw HostError("cannot write " + name + ": " + std::strerror(put < 0 ? errno : EIO));
    }
    done += static_cast<size_t>(put);
  }
}

// A failed fstat gives 0, the same answer as an empty file.
int64_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

namespace {
// Without the unsigned step a byte such as 0xFF could sign-extend to 0xFFFFFFFF and swamp the
// bytes ORed with it.
uint32_t U8(const char* p, int i) { return static_cast<unsigned char>(p[i]); }
}  // namespace

// These readers check no bounds: the caller must have as many bytes at `p` as the name's width.
uint32_t Le16(const char* p) { return U8(p, 0) | U8(p, 1) << 8; }
uint32_t Le32(const char* p) { return Le16(p) | Le16(p + 2) << 16; }
// Widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Le64(const char* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }
uint32_t Be16(const char* p) { return U8(p, 0) << 8 | U8(p, 1); }
uint32_t Be24(const char* p) { return U8(p, 0) << 16 | Be16(p + 1); }
uint32_t Be32(const char* p) { return Be16(p) << 16 | Be16(p + 2); }
uint64_t Be64(const char* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

// Bits above the low 16 are dropped, so callers limit the value first.
void PutLe16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8 & 0xff));
}
void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xffff);
  PutLe16(out, v >> 16);
}
void PutLe64(std::string& out, uint64_t v) {
  PutLe32(out, uint32_t(v));
  PutLe32(out, uint32_t(v >> 32));
}
void PutBe16(std::string& out, uint32_t v) {
  out.push_back(char(v >> 8 & 0xff));
  out.push_back(char(v & 0xff));
}
void PutBe24(std::string& out, uint32_t v) {
  out.push_back(char(v >> 16 & 0xff));
  PutBe16(out, v & 0xffff);
}
void PutBe32(std::string& out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xffff);
}
void PutBe64(std::string& out, uint64_t v) {
  PutBe32(out, uint32_t(v >> 32));
  PutBe32(out, uint32_t(v));
}

// Text ends at its first NUL, which drops terminators and padding. Well-formed sequences are kept
// even when `latin1` is set; only the bytes that fit none are converted. `repaired` is set but
// never cleared, so the caller initialises it.
std::string ValidUtf8(std::string_view text, bool latin1, bool& repaired) {
  text = text.substr(0, text.find('\0'));
  std::string out;
  out.reserve(text.size());
  // Three bytes are enough, as only Latin-1 values and U+FFFD come here: 0xE9 becomes C3 A9.
  auto append = [&](uint32_t c) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xc0 | c >> 6));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else {
      out.push_back(char(0xe0 | c >> 12));
      out.push_back(char(0x80 | (c >> 6 & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  };
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The length of a well-formed sequence starting here, 0 when none does.
    size_t n = b < 0x80                 ? 1
               : b >= 0xc2 && b <= 0xdf ? 2
               : b >= 0xe0 && b <= 0xef ? 3
               : b >= 0xf0 && b <= 0xf4 ? 4
                                        : 0;
    if (n > 1) {
      // A sequence cut off by the end of the text counts as malformed; n = 0 also keeps the loop
      // below from reading past it.
      if (i + n > text.size()) n = 0;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) n = 0;
      }
      if (n != 0) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((b == 0xe0 && second < 0xa0) || (b == 0xed && second > 0x9f) ||
            (b == 0xf0 && second < 0x90) || (b == 0xf4 && second > 0x8f)) {
          n = 0;
        }
      }
    }
    if (n == 0) {
      repaired = true;
      append(latin1 ? b : 0xfffd);
      // Only one byte is consumed, so the next is judged afresh: E2 82 41 gives two replacements,
      // then "A".
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

namespace {

struct Name {
  const char* info;
  const char* key;
};
// RIFF INFO ids and their Vorbis-comment names; the first of an id or name is the one written.
constexpr Name kInfoNames[] = {
    {"INAM", "TITLE"},       {"IART", "ARTIST"},      {"ICOP", "COPYRIGHT"}, {"ISFT", "ENCODER"},
    {"ICMT", "COMMENT"},     {"ICRD", "DATE"},        {"IPRD", "ALBUM"},     {"IGNR", "GENRE"},
    {"ITRK", "TRACKNUMBER"}, {"IPRT", "TRACKNUMBER"}, {"IENG", "ENGINEER"},  {"IKEY", "KEYWORDS"},
    {"ILNG", "LANGUAGE"},    {"ISBJ", "SUBJECT"},     {"ITCH", "TECHNICIAN"}};

// An INFO id of four upper-case letters or digits starting with I, which is carried under its
// own name when it has no other. ISRC means "source" there, not a recording code.
bool PlainInfoId(std::string_view id) {
  if (id.size() != 4 || id[0] != 'I' || id == "ISRC") return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Empty when the id has no name to go under; ReadRiff then lists it as unread.
std::string KeyOfInfo(std::string_view id) {
  for (const Name& n : kInfoNames) {
    if (id == n.info) return n.key;
  }
  return PlainInfoId(id) ? std::string(id) : std::string();
}

// The first row wins, so an IPRT read as TRACKNUMBER is written back as ITRK. Empty means the tag
// has no INFO id, and WriteRiff skips it.
std::string InfoOfKey(std::string_view key) {
  for (const Name& n : kInfoNames) {
    if (key == n.key) return n.info;
  }
  return PlainInfoId(key) ? std::string(key) : std::string();
}

}  // namespace tavlin::host::metadata
