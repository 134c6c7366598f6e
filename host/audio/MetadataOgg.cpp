// The comment packet of Ogg Vorbis and Ogg Opus, read and rewritten here for the order of its
// comments alone: TagLib reads and writes them sorted by name, and the order they came in is
// kept as FLAC keeps it. Each length read from the file is bounded before it is used.
#include <ogg/ogg.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "MetadataFormats.h"

namespace tavlin::host::metadata {

namespace {

constexpr int64_t kPageHead = 27;

// A run of the packet's bytes in one page: the page's start, where the run is, how long.
struct Span {
  int64_t page;
  int64_t at;
  int64_t size;
};

// The second packet (the comment header) of the file's first logical stream, with where its
// bytes are. False when the file is not Ogg as expected or the packet is too large.
bool CommentPacket(int fd, std::string& bytes, std::vector<Span>& spans) {
  const int64_t fileSize = FileSize(fd);
  int64_t at = 0;
  uint32_t serial = 0;
  int packet = 0;
  int64_t total = 0;
  for (int n = 0; n < kMaxItems && at + kPageHead <= fileSize; ++n) {
    const std::string head = ReadBytes(fd, at, kPageHead);
    if (head.size() < size_t(kPageHead) || head.compare(0, 4, "OggS") != 0) return false;
    const int segments = static_cast<unsigned char>(head[26]);
    const std::string table = ReadBytes(fd, at + kPageHead, segments);
    if (table.size() < size_t(segments)) return false;
    if (n == 0) serial = Le32(head.data() + 14);
    int64_t data = at + kPageHead + segments;
    const bool ours = Le32(head.data() + 14) == serial;
    for (int k = 0; k < segments; ++k) {
      const int64_t size = static_cast<unsigned char>(table[size_t(k)]);
      if (ours && packet == 1 && size > 0) {
        if (!spans.empty() && spans.back().page == at &&
            spans.back().at + spans.back().size == data)
          spans.back().size += size;
        else
          spans.push_back({at, data, size});
        total += size;
        if (total > kMaxItemBytes) return false;
      }
      data += size;
      if (ours && size < 255 && ++packet == 2) {
        for (const Span& s : spans) bytes += ReadBytes(fd, s.at, s.size);
        return int64_t(bytes.size()) == total;
      }
    }
    if (data > fileSize) return false;
    at = data;
  }
  return false;
}

// A comment packet's entries: where the list starts (at its count), and each entry's bytes
// (length field included). False when it is not a Vorbis or Opus comment packet.
bool Entries(std::string_view packet, size_t& list, std::vector<std::string_view>& entries) {
  size_t at = 0;
  if (packet.substr(0, 7) == std::string_view("\x03vorbis", 7)) {
    at = 7;
  } else if (packet.substr(0, 8) == "OpusTags") {
    at = 8;
  } else {
    return false;
  }
  if (at + 4 > packet.size()) return false;
  const uint32_t vendor = Le32(packet.data() + at);
  if (vendor > packet.size() - at - 4 || at + 8 + vendor > packet.size()) return false;
  at += 4 + vendor;
  list = at;
  const uint32_t count = Le32(packet.data() + at);
  at += 4;
  for (uint32_t k = 0; k < count && k < uint32_t(kMaxItems) * 16; ++k) {
    if (at + 4 > packet.size()) return false;
    const uint32_t n = Le32(packet.data() + at);
    if (n > packet.size() - at - 4) return false;
    entries.push_back(packet.substr(at, 4 + n));
    at += 4 + n;
  }
  return true;
}

std::string Upper(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An entry as TagLib writes a tag: its length, then NAME=value with the name in capitals.
std::string Entry(const Tag& t) {
  std::string out;
  PutLe32(out, uint32_t(t.key.size() + 1 + t.value.size()));
  return out + Upper(t.key) + '=' + t.value;
}

}  // namespace

void OrderOggComments(int fd, Metadata& meta) {
  std::string packet;
  std::vector<Span> spans;
  size_t list = 0;
  std::vector<std::string_view> entries;
  if (!CommentPacket(fd, packet, spans) || !Entries(packet, list, entries)) return;
  // Each tag at the place of the first entry not yet taken that holds it; tags of no entry
  // (pictures are not tags) after them.
  std::vector<bool> taken(entries.size(), false);
  std::vector<std::pair<size_t, Tag>> placed;
  for (Tag& t : meta.tags) {
    const std::string text = Upper(t.key) + '=' + t.value;
    size_t place = entries.size();
    for (size_t k = 0; k < entries.size(); ++k) {
      if (taken[k] || entries[k].size() - 4 != text.size()) continue;
      const std::string_view e = entries[k].substr(4);
      const size_t equals = e.find('=');
      if (equals == std::string_view::npos ||
          Upper(e.substr(0, equals)) + std::string(e.substr(equals)) != text)
        continue;
      taken[k] = true;
      place = k;
      break;
    }
    placed.emplace_back(place, std::move(t));
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < placed.size(); ++k) meta.tags[k] = std::move(placed[k].second);
}

void PutOggCommentsInOrder(int fd, const std::vector<Tag>& tags, const std::string& name) {
  std::string packet;
  std::vector<Span> spans;
  size_t list = 0;
  std::vector<std::string_view> entries;
  if (tags.empty() || !CommentPacket(fd, packet, spans) || !Entries(packet, list, entries) ||
      entries.size() < tags.size()) {
    return;
  }
  // TagLib writes the tags first, sorted, then the pictures. The same entries in the order of
  // `tags` take the same room; anything else TagLib wrote is left as it is.
  std::vector<std::string> ordered, written;
  for (const Tag& t : tags) ordered.push_back(Entry(t));
  for (size_t k = 0; k < tags.size(); ++k) written.emplace_back(entries[k]);
  std::vector<std::string> a = ordered, b = written;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b || ordered == written) return;
  size_t at = list + 4;
  for (const std::string& e : ordered) {
    packet.replace(at, e.size(), e);
    at += e.size();
  }
  // Back into the pages it came from, each page's checksum made anew.
  int64_t from = 0;
  for (size_t k = 0; k < spans.size(); ++k) {
    const Span& s = spans[k];
    WriteBytes(fd, s.at, std::string_view(packet).substr(size_t(from), size_t(s.size)), name);
    from += s.size;
    if (k + 1 < spans.size() && spans[k + 1].page == s.page) continue;
    const std::string head = ReadBytes(fd, s.page, kPageHead);
    const int segments = static_cast<unsigned char>(head[26]);
    const std::string table = ReadBytes(fd, s.page + kPageHead, segments);
    int64_t size = kPageHead + segments;
    for (const char c : table) size += static_cast<unsigned char>(c);
    std::string page = ReadBytes(fd, s.page, size);
    ogg_page og{};
    og.header = reinterpret_cast<unsigned char*>(page.data());
    og.header_len = kPageHead + segments;
    og.body = og.header + og.header_len;
    og.body_len = long(size) - og.header_len;
    ogg_page_checksum_set(&og);
    WriteBytes(fd, s.page + 22, std::string_view(page).substr(22, 4), name);
  }
}

}  // namespace tavlin::host::metadata
