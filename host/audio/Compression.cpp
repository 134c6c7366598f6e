#include "Compression.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "AudioFormat.h"
#include "HostError.h"

namespace tavlin::host {

namespace {

std::string Text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

void CheckRange(double value, double low, double high, const std::string& what) {
  if (!(value >= low && value <= high)) {
    throw HostError("-C " + Text(value) + ": " + what + " from " + Text(low) + " to " + Text(high));
  }
}

}  // namespace

EncoderSetting EncoderSettingFor(int format, int rate, int channels, double value) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int subtype = format & SF_FORMAT_SUBMASK;
  if (major == SF_FORMAT_FLAC) {
    // libsndfile's level times 8, rounded, is FLAC's own.
    CheckRange(value, 0, 8, "FLAC takes a compression level");
    return {value / 8.0, false};
  }
  if (subtype == SF_FORMAT_VORBIS) {
    // libsndfile's Vorbis quality is 1 - level, on Vorbis's scale divided by 10 (which
    // libsndfile clips at 0, so -1 cannot be reached).
    CheckRange(value, 0, 10, "Ogg Vorbis takes a quality");
    return {1.0 - value / 10.0, false};
  }
  if (subtype == SF_FORMAT_MPEG_LAYER_III) {
    // At a constant bit rate libsndfile takes highest - level x (highest - lowest) kbps,
    // truncated: half a kbps more lands on the value asked.
    const double highest = rate >= 32000 ? 320 : rate >= 16000 ? 160 : 64;
    const double lowest = rate >= 32000 ? 32 : 8;
    CheckRange(value, lowest, highest,
               "MP3 at " + std::to_string(rate) + " Hz takes a bit rate in kbps");
    const double level = (highest - value - 0.5) / (highest - lowest);
    return {level < 0 ? 0.0 : level, true};
  }
  if (subtype == SF_FORMAT_OPUS) {
    // libsndfile sets (1 - level) x 250 + 6 kbps for each channel.
    const double perChannel = value / channels;
    CheckRange(perChannel, 6, 256, "Opus takes a bit rate in kbps for each channel");
    return {1.0 - (perChannel - 6.0) / 250.0, false};
  }
  throw HostError("-C " + Text(value) + ": " + ContainerName(format) +
                  " has no compression setting (FLAC, Ogg Vorbis, Opus and MP3 have)");
}

}  // namespace tavlin::host
