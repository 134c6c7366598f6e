// -C (--compression) as sox means it, for the encoders libsndfile drives through one setting.
#pragma once

namespace tavlin::host {

// libsndfile's compression level (0 least compressed, 1 most) and whether the bit rate is to
// be constant (MP3, where the level picks the bit rate only then).
struct EncoderSetting {
  double level = 0.0;
  bool constantBitrate = false;
};

// The setting for `value` in an output of libsndfile `format` at `rate` Hz with `channels`:
// FLAC a compression level 0 to 8; Ogg Vorbis a quality 0 to 10; MP3 and Opus a bit rate in
// kbps (MP3 32 to 320 at 32000 Hz and above, 8 to 160 from 16000 Hz, 8 to 64 below; Opus 6 to
// 256 for each channel). Throws HostError naming -C for a value out of the range, and for a
// format that has no such setting.
EncoderSetting EncoderSettingFor(int format, int rate, int channels, double value);

}  // namespace tavlin::host
