#include "AudioFormat.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "HostError.h"
#include "Text.h"

namespace tavlin::host {

namespace {

using enum SampleType;

// Containers by the names sox gives them (and their extensions). The rest of what libsndfile
// writes is found through its own list of major formats. The order is that of the names in
// messages.
constexpr ContainerFacts kContainers[] = {
    {SF_FORMAT_WAV, "WAV", {"wav", "wave", nullptr}, true},
    {SF_FORMAT_WAVEX, "WAV (extensible)", {nullptr}, true},
    {SF_FORMAT_AIFF, "AIFF", {"aif", "aiff", "aifc"}, true},
    {SF_FORMAT_FLAC, "FLAC", {"flac", nullptr}, false},
    {SF_FORMAT_CAF, "CAF", {"caf", nullptr}, true},
    {SF_FORMAT_W64, "W64", {"w64", nullptr}, true},
    {SF_FORMAT_RF64, "RF64", {"rf64", nullptr}, true},
    {SF_FORMAT_AU, "AU", {"au", "snd", nullptr}, true},
    {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis", {"ogg", "oga", "vorbis"}, false},
    {SF_FORMAT_OGG | SF_FORMAT_OPUS, "Opus", {"opus", nullptr}, false},
    {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "MP3", {"mp3", nullptr}, false},
    {SF_FORMAT_RAW, "raw", {"raw", nullptr}, false},  // no header: the samples alone
};

// Sizes of ADPCM as stored: 4 bits a sample and a block header of 4 (IMA) or 7 (MS) bytes a
// channel in blocks of at least 256 bytes; GSM 6.10: 65 bytes for 320 samples.
constexpr double kAdpcmBytes = 0.55;
constexpr double kGsmBytes = 0.21;

// The encodings --encoding and --bits name come first, in the order they are preferred.
constexpr EncodingFacts kEncodings[] = {
    // subtype, sox name, bits, carrier, lossy, stored bytes, zero bytes silent, bytes at most
    {SF_FORMAT_PCM_S8, "signed-integer", 8, Int16, false, 1, true, 1},
    {SF_FORMAT_PCM_16, "signed-integer", 16, Int16, false, 2, true, 2},
    {SF_FORMAT_PCM_24, "signed-integer", 24, Int32, false, 3, true, 3},
    {SF_FORMAT_PCM_32, "signed-integer", 32, Int32, false, 4, true, 4},
    {SF_FORMAT_PCM_U8, "unsigned-integer", 8, Int16, false, 1, false, 1},
    {SF_FORMAT_FLOAT, "floating-point", 32, Float32, false, 4, true, 4},
    {SF_FORMAT_DOUBLE, "floating-point", 64, Float64, false, 8, true, 8},
    {SF_FORMAT_ULAW, "u-law", 8, Int16, false, 1, false, 1},
    {SF_FORMAT_ALAW, "a-law", 8, Int16, false, 1, false, 1},
    {SF_FORMAT_IMA_ADPCM, "ima-adpcm", 4, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_MS_ADPCM, "ms-adpcm", 4, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_GSM610, "gsm-full-rate", 0, Float32, true, 0, false, kGsmBytes},
    // The rest libsndfile reads and writes.
    {SF_FORMAT_DPCM_8, nullptr, 0, Int16, false, 0, false, 1},
    {SF_FORMAT_DPCM_16, nullptr, 0, Int16, false, 0, false, 2},
    {SF_FORMAT_DWVW_12, nullptr, 0, Int16, false, 0, false, 2},
    {SF_FORMAT_DWVW_16, nullptr, 0, Int16, false, 0, false, 3},
    {SF_FORMAT_DWVW_24, nullptr, 0, Int32, false, 0, false, 4},
    {SF_FORMAT_DWVW_N, nullptr, 0, Int32, false, 0, false, 8},
    {SF_FORMAT_ALAC_16, nullptr, 0, Int16, false, 0, false, 3},
    {SF_FORMAT_ALAC_20, nullptr, 0, Int32, false, 0, false, 4},
    {SF_FORMAT_ALAC_24, nullptr, 0, Int32, false, 0, false, 4},
    {SF_FORMAT_ALAC_32, nullptr, 0, Int32, false, 0, false, 5},
    {SF_FORMAT_VOX_ADPCM, nullptr, 0, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_G721_32, nullptr, 0, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_G723_24, nullptr, 0, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_G723_40, nullptr, 0, Float32, true, 0, false, 1},
    {SF_FORMAT_NMS_ADPCM_16, nullptr, 0, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_NMS_ADPCM_24, nullptr, 0, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_NMS_ADPCM_32, nullptr, 0, Float32, true, 0, false, kAdpcmBytes},
    {SF_FORMAT_VORBIS, nullptr, 0, Float32, true, 0, false, 8},
    {SF_FORMAT_OPUS, nullptr, 0, Float32, true, 0, false, 8},
    {SF_FORMAT_MPEG_LAYER_I, nullptr, 0, Float32, true, 0, false, 8},
    {SF_FORMAT_MPEG_LAYER_II, nullptr, 0, Float32, true, 0, false, 8},
    {SF_FORMAT_MPEG_LAYER_III, nullptr, 0, Float32, true, 0, false, 8},
};

// The rows --encoding names: the first ones.
constexpr size_t kNamedEncodings = 12;
static_assert([] {
  for (size_t i = 0; i < std::size(kEncodings); ++i) {
    if ((kEncodings[i].name != nullptr) != (i < kNamedEncodings)) return false;
  }
  return true;
}());

constexpr std::span<const EncodingFacts> NamedEncodings() {
  return std::span(kEncodings).first(kNamedEncodings);
}

// Other names sox accepts for the same encodings.
constexpr std::pair<const char*, const char*> kEncodingAliases[] = {
    {"mu-law", "u-law"},
    {"ulaw", "u-law"},
    {"alaw", "a-law"},
    {"float", "floating-point"},
    {"signed", "signed-integer"},
    {"unsigned", "unsigned-integer"},
    {"gsm", "gsm-full-rate"}};

const EncodingFacts* NamedEncodingOf(int subtype) {
  for (const EncodingFacts& e : NamedEncodings()) {
    if (e.subtype == subtype) return &e;
  }
  return nullptr;
}

std::string EncodingText(int subtype) {
  const EncodingFacts* e = NamedEncodingOf(subtype);
  if (e == nullptr) return FormatName(subtype).substr(FormatName(subtype).find(", ") + 2);
  if (e->bits == 0) return e->name;
  return std::string(e->name) + " " + std::to_string(e->bits) + "-bit";
}

bool Holds(int major, int subtype, int channels, int rate) {
  SF_INFO info{};
  info.format = major | subtype;
  info.channels = channels;
  info.samplerate = rate;
  return sf_format_check(&info) != 0;
}

// "signed-integer 8-, 16-, 24-bit, floating-point 32-bit": what `major` can hold.
std::string HoldableText(int major, int channels, int rate) {
  std::string text;
  const char* lastName = "";
  for (const EncodingFacts& e : NamedEncodings()) {
    if (!Holds(major, e.subtype, channels, rate)) continue;
    const bool same = std::string(lastName) == e.name;
    if (!text.empty()) text += same ? ", " : "; ";
    if (!same) text += std::string(e.name) + (e.bits ? " " : "");
    if (e.bits) text += std::to_string(e.bits) + "-bit";
    lastName = e.name;
  }
  return text.empty() ? "none of the encodings --encoding names" : text;
}

bool IsLossySubtype(int subtype) {
  const EncodingFacts* e = EncodingOf(subtype);
  return e != nullptr && e->lossy;
}

// The first container of libsndfile's own list (its major format and the extension it gives
// it) for which `pick` answers true, if any.
template <typename Pick>
std::optional<int> FindLibraryContainer(Pick pick) {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int k = 0; k < count; ++k) {
    SF_FORMAT_INFO info{};
    info.format = k;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
    if (info.extension != nullptr && pick(info.format, std::string(info.extension))) {
      return info.format;
    }
  }
  return std::nullopt;
}

// True when `name` (lower case) is the extension libsndfile gives the container `major` (the
// names of the table above that a container shares are libsndfile's: .wav, .mat).
bool ContainerHasName(int major, const std::string& name) {
  return FindLibraryContainer([&](int format, const std::string& extension) {
           return format == major && name == extension;
         })
      .has_value();
}

}  // namespace

std::span<const ContainerFacts> Containers() { return kContainers; }
std::span<const EncodingFacts> Encodings() { return kEncodings; }

const EncodingFacts* EncodingOf(int format) {
  for (const EncodingFacts& e : kEncodings) {
    if (e.subtype == (format & SF_FORMAT_SUBMASK)) return &e;
  }
  return nullptr;
}

std::string EncodingNamesText() {
  std::string text;
  const char* last = "";
  for (const EncodingFacts& e : NamedEncodings()) {
    if (std::string(last) == e.name) continue;
    text += (text.empty() ? "" : ", ") + std::string(e.name);
    last = e.name;
  }
  return text;
}

std::string BitsText() {
  std::string text;
  std::vector<int> seen;
  for (const EncodingFacts& e : NamedEncodings()) {
    if (e.bits < 8 || std::find(seen.begin(), seen.end(), e.bits) != seen.end()) continue;
    seen.push_back(e.bits);
  }
  std::sort(seen.begin(), seen.end());
  for (int bits : seen) text += (text.empty() ? "" : ", ") + std::to_string(bits);
  return text;
}

bool IsLossy(int format) { return IsLossySubtype(format & SF_FORMAT_SUBMASK); }

SampleType SampleTypeOf(int format) {
  const EncodingFacts* e = EncodingOf(format);
  return e != nullptr ? e->carrier : Float32;
}

int StoredSampleBytes(int format) {
  const EncodingFacts* e = EncodingOf(format);
  return e != nullptr ? e->storedBytes : 0;
}

int64_t StoredBytesAtMost(int format, int64_t samples) {
  const EncodingFacts* e = EncodingOf(format);
  const double bytes = e != nullptr ? e->bytesAtMost : 8;
  return static_cast<int64_t>(std::ceil(static_cast<double>(samples) * bytes));
}

int CarriedSampleBytes(int inFormat, int outFormat) {
  if (inFormat != outFormat) return 0;
  const int major = inFormat & SF_FORMAT_TYPEMASK;
  const bool plain =
      std::any_of(std::begin(kContainers), std::end(kContainers), [&](const ContainerFacts& c) {
        return (c.major & SF_FORMAT_TYPEMASK) == major && c.plainFrames;
      });
  const EncodingFacts* e = EncodingOf(inFormat);
  return plain && e != nullptr && e->zeroBytesSilent ? e->storedBytes : 0;
}

std::string ContainerName(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const ContainerFacts* found = nullptr;
  for (const ContainerFacts& c : kContainers) {
    if ((c.major & SF_FORMAT_TYPEMASK) != major) continue;
    // The first of a major format, or the one whose implied encoding this is (Opus in Ogg).
    if (found == nullptr || (c.major & SF_FORMAT_SUBMASK) == (format & SF_FORMAT_SUBMASK)) {
      found = &c;
    }
  }
  if (found != nullptr) return found->title;
  SF_FORMAT_INFO info{};
  info.format = major;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  return "container " + std::to_string(major);
}

std::string FormatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_SUBMASK;
  const std::string subtype =
      sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name
          ? info.name
          : "subtype " + std::to_string(format & SF_FORMAT_SUBMASK);
  return ContainerName(format) + ", " + subtype;
}

namespace {

// "wav, wave, aif, ...": every name --type takes.
std::string AllContainerNames() {
  std::string known;
  for (const ContainerFacts& c : kContainers) {
    for (const char* n : c.names) {
      if (n == nullptr) break;
      known += (known.empty() ? "" : ", ") + std::string(n);
    }
  }
  return known;
}

}  // namespace

std::string KnownTypes() {
  return AllContainerNames() + ", and the other extensions libsndfile writes";
}

std::optional<int> ContainerForName(const std::string& given) {
  const std::string name = LowerCase(given);
  if (name.empty()) return std::nullopt;
  for (const ContainerFacts& c : kContainers) {
    for (const char* n : c.names) {
      if (n == nullptr) break;
      if (name == n) return c.major;
    }
  }
  // RAW has no header to say what it holds; .wav is WAV above, not NIST or WAVEX.
  return FindLibraryContainer([&](int format, const std::string& extension) {
    return format != SF_FORMAT_RAW && name == extension;
  });
}

void CheckFormatRequest(const FormatRequest& request) {
  FormatRequest probe = request;
  const bool bitsKnown =
      request.bits == 0 ||
      std::any_of(NamedEncodings().begin(), NamedEncodings().end(),
                  [&](const EncodingFacts& e) { return e.bits >= 8 && e.bits == request.bits; });
  if (!bitsKnown) {
    throw HostError("--bits " + std::to_string(request.bits) + ": expected " + [] {
      std::string text = BitsText();
      const size_t last = text.rfind(", ");
      return last == std::string::npos ? text : text.replace(last, 2, " or ");
    }());
  }
  // The names alone: a format any container holds.
  probe.bits = 0;
  if (!probe.type.empty() || !probe.encoding.empty()) {
    try {
      ChooseOutputFormat(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, "-", probe);
    } catch (const HostError& e) {
      const std::string text = e.what();
      if (text.find("unknown") != std::string::npos) throw;
    }
  }
}

namespace {

// The output's container, and with the lossy ones their one encoding (`impliedSubtype`).
struct ContainerChoice {
  int container;
  int impliedSubtype;
};

ContainerChoice ChooseContainer(int inputFormat, const std::string& output,
                                const FormatRequest& request) {
  const int inMajor = inputFormat & SF_FORMAT_TYPEMASK;
  const int inSubtype = inputFormat & SF_FORMAT_SUBMASK;
  ContainerChoice choice{inMajor, 0};
  std::optional<int> named;
  std::string name;  // what named it: --type or OUTPUT's extension
  if (request.keepContainer) {
    // The input's, whatever OUTPUT is called.
  } else if (!request.type.empty()) {
    name = LowerCase(request.type);
    named = ContainerForName(request.type);
    if (!named) {
      throw HostError("--type " + request.type + ": unknown file type (known: " + KnownTypes() +
                      ")");
    }
  } else if (output != "-") {
    name = LowerCase(ExtensionOf(output));
    if (!name.empty()) named = ContainerForName(name);
  }
  if (named) choice = {*named & SF_FORMAT_TYPEMASK, *named & SF_FORMAT_SUBMASK};
  // A name the input's own container has as well (.wav of a NIST file, .mat of MAT5) keeps it.
  if (named && choice.container != inMajor && ContainerHasName(inMajor, name)) {
    choice = {inMajor, 0};
  }
  // A WAV named .wav stays the kind of WAV it was (extensible or plain).
  if (choice.container == SF_FORMAT_WAV && inMajor == SF_FORMAT_WAVEX) {
    choice.container = SF_FORMAT_WAVEX;
  }
  if (choice.container == inMajor && choice.impliedSubtype != 0 && IsLossySubtype(inSubtype)) {
    choice.impliedSubtype = inSubtype;  // .ogg of an Opus file stays Opus
  }
  return choice;
}

// The encoding --bits and --encoding ask for, in `container`. Kinds in order of preference:
// the named one, else the input's, then signed, unsigned and float. Size: the named one, else
// the input's, else (a named kind only) the first held.
const EncodingFacts* AskedEncoding(int inSubtype, int container, int channels, int rate,
                                   const std::string& encoding, int askedBits) {
  const EncodingFacts* current = NamedEncodingOf(inSubtype);
  std::vector<std::string> kinds;
  if (!encoding.empty()) {
    kinds.push_back(encoding);
  } else {
    if (current != nullptr) kinds.push_back(current->name);
    for (const char* n : {"signed-integer", "unsigned-integer", "floating-point"}) {
      kinds.push_back(n);
    }
  }
  const int bits = askedBits != 0 ? askedBits : current != nullptr ? current->bits : 0;
  for (const std::string& kind : kinds) {
    for (const EncodingFacts& e : NamedEncodings()) {
      if (kind == e.name && e.bits == bits && Holds(container, e.subtype, channels, rate)) {
        return &e;
      }
    }
    if (askedBits != 0) continue;
    for (const EncodingFacts& e : NamedEncodings()) {
      if (kind == e.name && Holds(container, e.subtype, channels, rate)) return &e;
    }
  }
  return nullptr;
}

// The output's subtype in `choice`'s container: the input's, or what --bits and --encoding ask.
int ChooseSubtype(int inputFormat, int channels, int rate, const ContainerChoice& choice,
                  const FormatRequest& request, const std::string& where) {
  const int inMajor = inputFormat & SF_FORMAT_TYPEMASK;
  const int inSubtype = inputFormat & SF_FORMAT_SUBMASK;
  const std::string containerText = ContainerName(choice.container | choice.impliedSubtype);
  if (request.bits != 0 || !request.encoding.empty()) {
    std::string encoding = LowerCase(request.encoding);
    for (const auto& [alias, name] : kEncodingAliases) {
      if (encoding == alias) encoding = name;
    }
    if (!encoding.empty() &&
        std::none_of(NamedEncodings().begin(), NamedEncodings().end(),
                     [&](const EncodingFacts& e) { return encoding == e.name; })) {
      throw HostError("--encoding " + request.encoding +
                      ": unknown encoding (known: " + EncodingNamesText() + ")");
    }
    const EncodingFacts* chosen =
        AskedEncoding(inSubtype, choice.container, channels, rate, encoding, request.bits);
    if (chosen == nullptr) {
      std::string what = encoding.empty() ? "an encoding" : encoding;
      if (request.bits != 0) what += " of " + std::to_string(request.bits) + " bits";
      throw HostError(where + ": " + containerText + " cannot hold " + what + " (it holds " +
                      HoldableText(choice.container, channels, rate) + ")");
    }
    if (choice.impliedSubtype != 0 && chosen->subtype != choice.impliedSubtype) {
      throw HostError(where + ": " + containerText + " holds its own encoding only, not " +
                      EncodingText(chosen->subtype));
    }
    return chosen->subtype;
  }
  if (choice.impliedSubtype != 0) return choice.impliedSubtype;
  if (IsLossySubtype(inSubtype) &&
      (choice.container != inMajor || !Holds(choice.container, inSubtype, channels, rate))) {
    // Decoded to float: kept as float where the container holds it. (A lossy codec in another
    // container is not written, even where the format check allows it: MP3 in WAV.)
    return Holds(choice.container, SF_FORMAT_FLOAT, channels, rate) ? SF_FORMAT_FLOAT
                                                                    : SF_FORMAT_PCM_24;
  }
  return inSubtype;
}

}  // namespace

int ChooseOutputFormat(int inputFormat, int channels, int rate, const std::string& output,
                       const FormatRequest& request) {
  const ContainerChoice choice = ChooseContainer(inputFormat, output, request);
  const int container = choice.container;
  const std::string where = request.type.empty() ? output : "--type " + request.type;
  const int subtype = ChooseSubtype(inputFormat, channels, rate, choice, request, where);

  int format = container | subtype;
  if (container == (inputFormat & SF_FORMAT_TYPEMASK)) format |= inputFormat & SF_FORMAT_ENDMASK;
  if (!Holds(container, subtype, channels, rate)) {
    const std::string containerText = ContainerName(container | choice.impliedSubtype);
    SF_INFO check{};
    check.format = format;
    check.channels = 1;
    check.samplerate = rate;
    if (Holds(container, subtype, 1, rate) || sf_format_check(&check)) {
      throw HostError(where + ": " + containerText + " cannot hold " + std::to_string(channels) +
                      " channels of " + EncodingText(subtype));
    }
    throw HostError(where + ": " + containerText + " cannot hold " + EncodingText(subtype) +
                    " (it holds " + HoldableText(container, channels, rate) +
                    "; choose one with --bits / --encoding)");
  }
  return format;
}

}  // namespace tavlin::host
