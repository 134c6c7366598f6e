#include "AudioFormat.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "HostError.h"

namespace tavlin::host {

namespace {

// Containers by the names sox gives them (and their extensions). The rest of what libsndfile
// writes is found through its own list of major formats.
struct Container {
  const char* name;
  int major;  // with the subtype for the lossy ones, whose container implies the encoding
};

constexpr Container kContainers[] = {
    {"wav", SF_FORMAT_WAV},
    {"wave", SF_FORMAT_WAV},
    {"aif", SF_FORMAT_AIFF},
    {"aiff", SF_FORMAT_AIFF},
    {"aifc", SF_FORMAT_AIFF},
    {"flac", SF_FORMAT_FLAC},
    {"caf", SF_FORMAT_CAF},
    {"w64", SF_FORMAT_W64},
    {"rf64", SF_FORMAT_RF64},
    {"au", SF_FORMAT_AU},
    {"snd", SF_FORMAT_AU},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"raw", SF_FORMAT_RAW},  // no header: the samples alone
};

// Encodings by sox's names and sizes.
struct Encoding {
  const char* name;
  int bits;
  int subtype;
};

constexpr Encoding kEncodings[] = {
    {"signed-integer", 8, SF_FORMAT_PCM_S8},
    {"signed-integer", 16, SF_FORMAT_PCM_16},
    {"signed-integer", 24, SF_FORMAT_PCM_24},
    {"signed-integer", 32, SF_FORMAT_PCM_32},
    {"unsigned-integer", 8, SF_FORMAT_PCM_U8},
    {"floating-point", 32, SF_FORMAT_FLOAT},
    {"floating-point", 64, SF_FORMAT_DOUBLE},
    {"u-law", 8, SF_FORMAT_ULAW},
    {"a-law", 8, SF_FORMAT_ALAW},
    {"ima-adpcm", 4, SF_FORMAT_IMA_ADPCM},
    {"ms-adpcm", 4, SF_FORMAT_MS_ADPCM},
    {"gsm-full-rate", 0, SF_FORMAT_GSM610},
};

// Other names sox accepts for the same encodings.
constexpr std::pair<const char*, const char*> kEncodingAliases[] = {
    {"mu-law", "u-law"},
    {"ulaw", "u-law"},
    {"alaw", "a-law"},
    {"float", "floating-point"},
    {"signed", "signed-integer"},
    {"unsigned", "unsigned-integer"},
    {"gsm", "gsm-full-rate"}};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const Encoding* EncodingOf(int subtype) {
  for (const Encoding& e : kEncodings) {
    if (e.subtype == subtype) return &e;
  }
  return nullptr;
}

std::string EncodingText(int subtype) {
  const Encoding* e = EncodingOf(subtype);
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
  for (const Encoding& e : kEncodings) {
    if (!Holds(major, e.subtype, channels, rate)) continue;
    const bool same = std::string(lastName) == e.name;
    if (!text.empty()) text += same ? ", " : "; ";
    if (!same) text += std::string(e.name) + (e.bits ? " " : "");
    if (e.bits) text += std::to_string(e.bits) + "-bit";
    lastName = e.name;
  }
  return text.empty() ? "none of the encodings --encoding names" : text;
}

std::string KnownEncodings() {
  std::string text;
  const char* last = "";
  for (const Encoding& e : kEncodings) {
    if (std::string(last) == e.name) continue;
    text += (text.empty() ? "" : ", ") + std::string(e.name);
    last = e.name;
  }
  return text;
}

bool IsLossySubtype(int subtype) {
  switch (subtype) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsLossy(int format) { return IsLossySubtype(format & SF_FORMAT_SUBMASK); }

SampleType SampleTypeOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_DPCM_8:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_ALAC_16:
      return SampleType::Int16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_DWVW_N:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
      return SampleType::Int32;
    case SF_FORMAT_DOUBLE:
      return SampleType::Float64;
    default:  // float, and every lossy encoding
      return SampleType::Float32;
  }
}

std::string ContainerName(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  switch (major) {
    case SF_FORMAT_WAV:
      return "WAV";
    case SF_FORMAT_WAVEX:
      return "WAV (extensible)";
    case SF_FORMAT_AIFF:
      return "AIFF";
    case SF_FORMAT_FLAC:
      return "FLAC";
    case SF_FORMAT_CAF:
      return "CAF";
    case SF_FORMAT_W64:
      return "W64";
    case SF_FORMAT_RF64:
      return "RF64";
    case SF_FORMAT_AU:
      return "AU";
    case SF_FORMAT_OGG:
      return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? "Opus" : "Ogg Vorbis";
    case SF_FORMAT_MPEG:
      return "MP3";
  }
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

std::string KnownTypes() {
  std::string known;
  for (const Container& c : kContainers) known += (known.empty() ? "" : ", ") + std::string(c.name);
  return known + ", and the other extensions libsndfile writes";
}

std::optional<int> ContainerForName(const std::string& given) {
  const std::string name = Lower(given);
  if (name.empty()) return std::nullopt;
  for (const Container& c : kContainers) {
    if (name == c.name) return c.major;
  }
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int k = 0; k < count; ++k) {
    SF_FORMAT_INFO info{};
    info.format = k;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
    // RAW has no header to say what it holds; .wav is WAV above, not NIST or WAVEX.
    if (info.format == SF_FORMAT_RAW || info.extension == nullptr) continue;
    if (name == info.extension) return info.format;
  }
  return std::nullopt;
}

void CheckFormatRequest(const FormatRequest& request) {
  FormatRequest probe = request;
  if (request.bits != 0 && request.bits != 8 && request.bits != 16 && request.bits != 24 &&
      request.bits != 32 && request.bits != 64) {
    throw HostError("--bits " + std::to_string(request.bits) + ": expected 8, 16, 24, 32 or 64");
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

int ChooseOutputFormat(int inputFormat, int channels, int rate, const std::string& output,
                       const FormatRequest& request) {
  const int inMajor = inputFormat & SF_FORMAT_TYPEMASK;
  const int inSubtype = inputFormat & SF_FORMAT_SUBMASK;

  // The container, and with the lossy ones their one encoding.
  int container = inMajor;
  int impliedSubtype = 0;
  if (request.keepContainer) {
    // The input's, whatever OUTPUT is called.
  } else if (!request.type.empty()) {
    const auto named = ContainerForName(request.type);
    if (!named) {
      throw HostError("--type " + request.type + ": unknown file type (known: " + KnownTypes() +
                      ")");
    }
    container = *named & SF_FORMAT_TYPEMASK;
    impliedSubtype = *named & SF_FORMAT_SUBMASK;
  } else if (output != "-") {
    const size_t slash = output.rfind('/');
    const size_t dot = output.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      if (const auto named = ContainerForName(output.substr(dot + 1))) {
        container = *named & SF_FORMAT_TYPEMASK;
        impliedSubtype = *named & SF_FORMAT_SUBMASK;
      }
    }
  }
  // A WAV named .wav stays the kind of WAV it was (extensible or plain).
  if (container == SF_FORMAT_WAV && inMajor == SF_FORMAT_WAVEX) container = SF_FORMAT_WAVEX;
  if (container == inMajor && impliedSubtype != 0 && IsLossySubtype(inSubtype)) {
    impliedSubtype = inSubtype;  // .ogg of an Opus file stays Opus
  }
  const std::string where = request.type.empty() ? output : "--type " + request.type;
  const std::string containerText = ContainerName(container | impliedSubtype);

  // The encoding.
  int subtype = inSubtype;
  const bool asked = request.bits != 0 || !request.encoding.empty();
  if (asked) {
    std::string encoding = Lower(request.encoding);
    for (const auto& [alias, name] : kEncodingAliases) {
      if (encoding == alias) encoding = name;
    }
    const Encoding* current = EncodingOf(inSubtype);
    if (!encoding.empty() && std::none_of(std::begin(kEncodings), std::end(kEncodings),
                                          [&](const Encoding& e) { return encoding == e.name; })) {
      throw HostError("--encoding " + request.encoding +
                      ": unknown encoding (known: " + KnownEncodings() + ")");
    }
    // Kinds in order of preference: the named one, else the input's, then signed, unsigned and
    // float. Size: the named one, else the input's, else (a named kind only) the first held.
    std::vector<std::string> kinds;
    if (!encoding.empty()) {
      kinds.push_back(encoding);
    } else {
      if (current != nullptr) kinds.push_back(current->name);
      for (const char* n : {"signed-integer", "unsigned-integer", "floating-point"}) {
        kinds.push_back(n);
      }
    }
    const int bits = request.bits != 0 ? request.bits : current != nullptr ? current->bits : 0;
    const Encoding* chosen = nullptr;
    for (const std::string& kind : kinds) {
      for (const Encoding& e : kEncodings) {
        if (kind == e.name && e.bits == bits && Holds(container, e.subtype, channels, rate)) {
          chosen = &e;
          break;
        }
      }
      if (chosen == nullptr && request.bits == 0) {
        for (const Encoding& e : kEncodings) {
          if (kind == e.name && Holds(container, e.subtype, channels, rate)) {
            chosen = &e;
            break;
          }
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen == nullptr) {
      std::string what = encoding.empty() ? "an encoding" : encoding;
      if (request.bits != 0) what += " of " + std::to_string(request.bits) + " bits";
      throw HostError(where + ": " + containerText + " cannot hold " + what + " (it holds " +
                      HoldableText(container, channels, rate) + ")");
    }
    subtype = chosen->subtype;
    if (impliedSubtype != 0 && subtype != impliedSubtype) {
      throw HostError(where + ": " + containerText + " holds its own encoding only, not " +
                      EncodingText(subtype));
    }
  } else if (impliedSubtype != 0) {
    subtype = impliedSubtype;
  } else if (IsLossySubtype(inSubtype) &&
             (container != inMajor || !Holds(container, inSubtype, channels, rate))) {
    // Decoded to float: kept as float where the container holds it. (A lossy codec in another
    // container is not written, even where the format check allows it: MP3 in WAV.)
    subtype =
        Holds(container, SF_FORMAT_FLOAT, channels, rate) ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_24;
  }

  int format = container | subtype;
  if (container == inMajor) format |= inputFormat & SF_FORMAT_ENDMASK;
  if (!Holds(container, subtype, channels, rate)) {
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
