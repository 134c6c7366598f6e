// Accuracy of tavlin-host align's offset search (every lag at which the recordings overlap, coarse
// to fine, with drift) on a test set made from real recordings in realistic conditions, against
// the windowed phase-transform meter over +-1 s alone (the search of earlier versions) and one
// whole-file GCC-PHAT (tests/support/WholeFileGcc.h; no drift model and no verdict: its column
// of reliable answers is empty) on the same cases in the same run.
//
//   align_bench MATERIAL_DIR [--trials N] [--seed S] [--threads T] [--condition NAME]
//
// MATERIAL_DIR holds 48 kHz mono WAV files prepared by bench/align_bench.sh: speech.wav,
// music.wav, percussion/ (single drum hits), busy.wav (a busy tone). Every case is a REF and an
// OTHER with a known lag (or, for unrelated and silent material, no lag to find). With drift the
// lag is the one at the middle of the overlap, as align reports it.
#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DriftedSignal.h"
#include "LagMeter.h"
#include "OffsetSearch.h"
#include "VectorRecording.h"
#include "WholeFileGcc.h"

namespace fs = std::filesystem;
using tavlin::analysis::LagMeter;
using tavlin::analysis::LagOptions;
using tavlin::analysis::LagResult;
using tavlin::testing_material::Drifted;

namespace {

using tavlin::testing_material::VectorRecording;
using tavlin::testing_material::VectorSource;

constexpr int kRate = 48000;
constexpr int64_t kMaxLag = kRate;  // 1 s
using Signal = std::vector<float>;

Signal ReadMono(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "align_bench: cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
    std::exit(1);
  }
  if (info.samplerate != kRate) {
    std::fprintf(stderr, "align_bench: %s is not at %d Hz\n", path.c_str(), kRate);
    std::exit(1);
  }
  std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  Signal mono(static_cast<size_t>(info.frames));
  for (size_t i = 0; i < mono.size(); ++i) {
    double sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += frames[i * info.channels + c];
    mono[i] = static_cast<float>(sum / info.channels);
  }
  return mono;
}

// Linear convolution by one large transform (the planner is made thread-safe in main).
Signal Convolve(const Signal& x, const std::vector<double>& h) {
  const size_t n = x.size() + h.size() - 1;
  size_t size = 1;
  while (size < n) size *= 2;
  double* a = fftw_alloc_real(size);
  double* b = fftw_alloc_real(size);
  fftw_complex* fa = fftw_alloc_complex(size / 2 + 1);
  fftw_complex* fb = fftw_alloc_complex(size / 2 + 1);
  std::fill(a, a + size, 0.0);
  std::fill(b, b + size, 0.0);
  std::copy(x.begin(), x.end(), a);
  std::copy(h.begin(), h.end(), b);
  fftw_plan pa = fftw_plan_dft_r2c_1d(int(size), a, fa, FFTW_ESTIMATE);
  fftw_plan pb = fftw_plan_dft_r2c_1d(int(size), b, fb, FFTW_ESTIMATE);
  fftw_plan pi = fftw_plan_dft_c2r_1d(int(size), fa, a, FFTW_ESTIMATE);
  fftw_execute(pa);
  fftw_execute(pb);
  for (size_t i = 0; i < size / 2 + 1; ++i) {
    const double re = fa[i][0] * fb[i][0] - fa[i][1] * fb[i][1];
    const double im = fa[i][0] * fb[i][1] + fa[i][1] * fb[i][0];
    fa[i][0] = re / double(size);
    fa[i][1] = im / double(size);
  }
  fftw_execute(pi);
  Signal y(x.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(a[i]);
  fftw_destroy_plan(pa);
  fftw_destroy_plan(pb);
  fftw_destroy_plan(pi);
  fftw_free(a);
  fftw_free(b);
  fftw_free(fa);
  fftw_free(fb);
  return y;
}

// A windowed-sinc tap set that delays by `delay` samples (any real number >= 16).
void AddFractionalImpulse(std::vector<double>& h, double delay, double gain) {
  const int centre = static_cast<int>(std::floor(delay));
  for (int k = centre - 15; k <= centre + 16; ++k) {
    if (k < 0 || k >= static_cast<int>(h.size())) continue;
    const double x = k - delay;
    const double sinc =
        std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / 17.0);
    h[static_cast<size_t>(k)] += gain * sinc * w;
  }
}

// A room's response seen from one microphone: the direct sound at `direct` samples, a few early
// reflections, and a diffuse tail decaying by 60 dB over rt60 seconds, darkening as it decays.
// drrDb: direct-to-reverberant energy ratio.
std::vector<double> RoomResponse(std::mt19937& rng, double direct, double rt60, double drrDb) {
  const size_t length = static_cast<size_t>(direct + rt60 * kRate + 64);
  std::vector<double> h(length, 0.0);
  AddFractionalImpulse(h, direct, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> tail(length, 0.0);
  // Early reflections 1.5 to 25 ms after the direct sound, each weaker than it.
  for (int r = 0; r < 6; ++r) {
    const double at = direct + (1.5 + 23.5 * unit(rng)) * kRate / 1000.0;
    const double gain = (unit(rng) < 0.5 ? -1 : 1) * (0.2 + 0.5 * unit(rng));
    if (at + 20 < double(length)) AddFractionalImpulse(tail, at, gain);
  }
  const double decay = std::log(1000.0) / (rt60 * kRate);  // amplitude e-folding per sample
  double lp = 0.0;
  const size_t start = static_cast<size_t>(direct + 2.0 * kRate / 1000.0);
  for (size_t n = start; n < length; ++n) {
    const double t = double(n - start);
    const double a = std::min(1.0, 0.05 + t / (0.02 * kRate));  // builds up over 20 ms
    const double smooth = std::min(0.9, t / (rt60 * kRate));    // air absorption: darker later
    lp = smooth * lp + (1 - smooth) * gauss(rng);
    tail[n] += a * std::exp(-decay * t) * lp;
  }
  double tailEnergy = 0;
  for (double v : tail) tailEnergy += v * v;
  double directEnergy = 0;
  for (double v : h) directEnergy += v * v;
  const double scale = std::sqrt(directEnergy / tailEnergy / std::pow(10.0, drrDb / 10));
  for (size_t n = 0; n < length; ++n) h[n] += scale * tail[n];
  return h;
}

// A biquad (RBJ cookbook forms), run in place.
struct Biquad {
  double b0, b1, b2, a1, a2;
  void Run(Signal& x) const {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& s : x) {
      const double y = b0 * s + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = s;
      y2 = y1;
      y1 = y;
      s = static_cast<float>(y);
    }
  }
};

Biquad Peaking(double f, double q, double gainDb) {
  const double A = std::pow(10, gainDb / 40), w = 2 * std::numbers::pi * f / kRate;
  const double alpha = std::sin(w) / (2 * q), a0 = 1 + alpha / A;
  return {(1 + alpha * A) / a0, -2 * std::cos(w) / a0, (1 - alpha * A) / a0, -2 * std::cos(w) / a0,
          (1 - alpha / A) / a0};
}
Biquad HighPass(double f, double q) {
  const double w = 2 * std::numbers::pi * f / kRate, alpha = std::sin(w) / (2 * q);
  const double c = std::cos(w), a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}
Biquad HighShelf(double f, double gainDb) {
  const double A = std::pow(10, gainDb / 40), w = 2 * std::numbers::pi * f / kRate;
  const double c = std::cos(w), alpha = std::sin(w) / 2 * std::sqrt(2.0),
               s = 2 * std::sqrt(A) * alpha;
  const double a0 = (A + 1) - (A - 1) * c + s;
  return {A * ((A + 1) + (A - 1) * c + s) / a0, -2 * A * ((A - 1) + (A + 1) * c) / a0,
          A * ((A + 1) + (A - 1) * c - s) / a0, 2 * ((A - 1) - (A + 1) * c) / a0,
          ((A + 1) - (A - 1) * c - s) / a0};
}

// A microphone's colouring: low cut, a presence peak or dip, a softer or brighter top. (A
// low-pass would delay everything by its own group delay, about a sample at 10 kHz: that is a
// real shift of the sound, not an error of the measurement, so it is left out here.)
void Colour(std::mt19937& rng, Signal& x) {
  std::uniform_real_distribution<double> u(0, 1);
  HighPass(60 + 140 * u(rng), 0.7).Run(x);
  Peaking(1500 + 3500 * u(rng), 0.8 + u(rng), -6 + 14 * u(rng)).Run(x);
  HighShelf(6000 + 6000 * u(rng), -9 + 12 * u(rng)).Run(x);
}

double Power(const Signal& x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return e / double(std::max<size_t>(1, x.size()));
}

void AddNoise(std::mt19937& rng, Signal& x, double snrDb, double signalPower) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double sd = std::sqrt(signalPower / std::pow(10.0, snrDb / 10));
  for (float& v : x) v += static_cast<float>(sd * gauss(rng));
}

// --- material -------------------------------------------------------------------------------

struct Material {
  std::string name;
  Signal signal;
};

// Twelve seconds of a drum kit played from single recorded hits: a rock pattern at a tempo and
// with fills, accents and hit choices that vary, so that no two bars are the same.
Signal Drums(const std::vector<Signal>& hits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Signal out(static_cast<size_t>(12.5 * kRate), 0.0f);
  double t = 0.05;
  while (t < 12.0) {
    const double beat = 60.0 / (96 + 40 * u(rng));
    const size_t pick = static_cast<size_t>(u(rng) * double(hits.size())) % hits.size();
    const Signal& hit = hits[pick];
    const double gain = 0.3 + 0.7 * u(rng);
    const size_t at = static_cast<size_t>(t * kRate);
    for (size_t i = 0; i < hit.size() && at + i < out.size(); ++i)
      out[at + i] += float(gain * hit[i]);
    t += beat * (u(rng) < 0.5 ? 0.5 : (u(rng) < 0.5 ? 0.25 : 1.0));
  }
  return out;
}

// Periodic material: a 50 Hz hum with harmonics, or a sustained note with a slow tremolo.
Signal Periodic(std::mt19937& rng, size_t frames) {
  std::uniform_real_distribution<double> u(0, 1);
  Signal x(frames);
  const bool hum = u(rng) < 0.5;
  const double f0 = hum ? 50.0 * (1 + 0.01 * (u(rng) - 0.5)) : 110.0 + 330.0 * u(rng);
  for (size_t n = 0; n < frames; ++n) {
    const double t = double(n) / kRate;
    double v = 0;
    for (int k = 1; k <= 12; ++k) v += std::sin(2 * std::numbers::pi * f0 * k * t + k) / k;
    if (!hum) v *= 0.8 + 0.2 * std::sin(2 * std::numbers::pi * 5.0 * t);
    x[n] = static_cast<float>(0.2 * v);
  }
  return x;
}

// `seconds` of pieces (1 to 4 s) of every material in turn at random levels: long material that
// does not repeat.
Signal Assemble(std::mt19937& rng, const std::vector<Material>& all, double seconds) {
  std::uniform_real_distribution<double> u(0, 1);
  Signal x;
  while (double(x.size()) < seconds * kRate) {
    const Signal& m = all[size_t(u(rng) * double(all.size())) % all.size()].signal;
    const size_t n = size_t((1.0 + 3.0 * u(rng)) * kRate);
    const size_t from = size_t(u(rng) * double(m.size() - n - 1));
    const float gain = float(0.2 + 0.8 * u(rng));
    for (size_t i = 0; i < n; ++i) x.push_back(gain * m[from + i]);
  }
  x.resize(size_t(seconds * kRate));
  return x;
}

// Frames [from, from + n) of `x`, zero outside it.
Signal Slice(const Signal& x, int64_t from, size_t n) {
  Signal y(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const int64_t at = from + int64_t(i);
    if (at >= 0 && at < int64_t(x.size())) y[i] = x[size_t(at)];
  }
  return y;
}

// A room's reverberation added to the whole of `x` (the direct sound kept in place).
Signal InRoom(std::mt19937& rng, const Signal& x) {
  std::uniform_real_distribution<double> u(0, 1);
  // The response's direct sound sits at 16 samples: convolve 16 frames more than `x` (Convolve
  // answers as many frames as it is given) and read 16 later.
  Signal padded(x);
  padded.resize(x.size() + 16, 0.0f);
  const Signal wet = Convolve(padded, RoomResponse(rng, 16.0, 0.1 + 0.9 * u(rng), -3 + 9 * u(rng)));
  return Signal(wet.begin() + 16, wet.end());
}

// --- cases ----------------------------------------------------------------------------------

struct Case {
  Signal ref, other;
  bool hasTruth = true;
  double truth = 0;  // lag in samples (may be fractional for microphone pairs)
  int polarity = 1;
  double driftPpm = 0;
};

struct Condition {
  const char* name;
  const char* what;
};

const Condition kConditions[] = {
    {"shift", "delay only"},
    {"room", "room RT60 0.1-1 s"},
    {"colour+level", "colouring filter, level -20..+6 dB"},
    {"noise 0 dB", "white noise, SNR 0 dB"},
    {"noise -5 dB", "white noise, SNR -5 dB"},
    {"room+0 dB", "room, SNR 0 dB"},
    {"room-5 dB", "room, SNR -5 dB"},
    {"room+colour+0 dB", "room, colouring, SNR 0 dB"},
    {"inverted", "inverted, room, SNR 10 dB"},
    {"short OTHER", "OTHER 2-4 s starting part-way, room"},
    {"mic pair", "two microphones in a room, SNR 10 dB"},
    {"periodic", "hum, sustained note, busy tone (start and end outside)"},
    {"loop", "a machine-exact loop starting and ending inside both, room, 10 dB"},
    {"drift", "40 s, clocks 1-50 ppm apart, up to 3 s off, room, 10 dB"},
    {"minutes", "150 s, OTHER 20-100 s off, room, 10 dB"},
    {"unrelated", "different recordings"},
    {"silence", "OTHER silent"},
};

Case MakeCase(const std::string& condition, const Material& material,
              const std::vector<Material>& all, const Signal& busy, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  const Signal& x = material.signal;
  const size_t length = static_cast<size_t>((5.0 + 2.0 * u(rng)) * kRate);
  const size_t margin = kRate + 100;
  const size_t span = x.size() - length - 2 * margin;
  const size_t start = margin + static_cast<size_t>(u(rng) * double(span));
  // Integer lags in (-0.9 s, 0.9 s), with the small ones (0, +-1) as likely as any other decile.
  int64_t lag = static_cast<int64_t>(std::lround((u(rng) * 1.8 - 0.9) * kRate));
  if (u(rng) < 0.15) lag = static_cast<int64_t>(std::lround(u(rng) * 2)) - 1;
  Case c;
  auto excerpt = [&](int64_t shift, size_t frames) {
    Signal s(frames);
    for (size_t n = 0; n < frames; ++n) s[n] = x[static_cast<size_t>(int64_t(start + n) - shift)];
    return s;
  };
  c.ref = excerpt(0, length);
  c.truth = double(lag);
  const double refPower = Power(c.ref);
  bool room = false, colour = false, level = false;
  double snr = 100;
  if (condition == "room") room = true;
  if (condition == "colour+level") colour = level = true;
  if (condition == "noise 0 dB") snr = 0;
  if (condition == "noise -5 dB") snr = -5;
  if (condition == "room+colour+0 dB") room = colour = true, snr = 0;
  if (condition == "room+0 dB") room = true, snr = 0;
  if (condition == "room-5 dB") room = true, snr = -5;
  if (condition == "inverted") room = true, snr = 10, c.polarity = -1;
  if (condition == "short OTHER") room = true;

  if (condition == "mic pair") {
    // One source, two microphones 0.5 to 12 m away in the same room: the truth is the
    // difference of their direct-path delays, a fraction of a sample in general.
    const double d1 = (0.5 + 11.5 * u(rng)) / 343.7 * kRate + 20;
    const double d2 = (0.5 + 11.5 * u(rng)) / 343.7 * kRate + 20;
    const double rt60 = 0.1 + 0.9 * u(rng);
    Signal source = excerpt(0, length);
    c.ref = Convolve(source, RoomResponse(rng, d1, rt60, -3 + 9 * u(rng)));
    c.other = Convolve(source, RoomResponse(rng, d2, rt60, -3 + 9 * u(rng)));
    Colour(rng, c.other);
    const double p = Power(c.ref);
    AddNoise(rng, c.ref, 10, p);
    AddNoise(rng, c.other, 10, Power(c.other));
    c.truth = d2 - d1;
    return c;
  }
  if (condition == "periodic") {
    // Material that repeats: several lags fit about equally well. A right answer may be
    // reliable; a wrong one must not be.
    const Signal p = u(rng) < 0.35 ? busy : Periodic(rng, length + 3 * kRate);
    const int64_t shift = static_cast<int64_t>((u(rng) * 1.8 - 0.9) * kRate);
    const size_t frames = std::min(length, p.size() - 2 * kRate - 1);
    const size_t from = kRate + static_cast<size_t>(u(rng) * double(p.size() - frames - 2 * kRate));
    c.ref.assign(p.begin() + long(from), p.begin() + long(from + frames));
    c.other.resize(frames);
    for (size_t n = 0; n < frames; ++n) c.other[n] = p[size_t(int64_t(from + n) - shift)];
    c.truth = double(shift);
    AddNoise(rng, c.ref, 30, Power(c.ref));
    AddNoise(rng, c.other, 20, Power(c.other));
    return c;
  }
  if (condition == "loop") {
    // A piece of 0.3 to 1.2 s repeated exactly 4 to 12 times, with sound of its own before and
    // after, all inside both recordings.
    const size_t piece = size_t((0.3 + 0.9 * u(rng)) * kRate);
    const int times = 4 + int(u(rng) * 9);
    Signal loop(x.begin() + long(start), x.begin() + long(start + kRate));
    for (int k = 0; k < times; ++k)
      loop.insert(loop.end(), x.begin() + long(start + kRate),
                  x.begin() + long(start + kRate + piece));
    // The sound after it from past the longest piece, so that it repeats none of it.
    loop.insert(loop.end(), x.begin() + long(start + 3 * kRate),
                x.begin() + long(start + 4 * kRate));
    const size_t frames = loop.size() + 2 * kRate;
    c.ref = Slice(loop, -int64_t(kRate), frames);
    c.other = InRoom(rng, Slice(loop, -int64_t(kRate) - lag, frames));
    AddNoise(rng, c.other, 10, Power(c.other));
    AddNoise(rng, c.ref, 40, Power(c.ref));
    return c;
  }
  if (condition == "drift" || condition == "minutes") {
    const bool drift = condition == "drift";
    const Signal base = Assemble(rng, all, drift ? 40.0 : 150.0);
    const double ppm = drift ? (1 + 49 * u(rng)) * (u(rng) < 0.5 ? -1 : 1) : 0.0;
    const double offset =
        drift ? double(lag) * 3.0 : (20 + 80 * u(rng)) * kRate * (u(rng) < 0.5 ? -1 : 1);
    const size_t frames = size_t(double(base.size()) + std::max(0.0, offset));
    c.ref = base;
    c.other = InRoom(rng, Drifted(base, std::round(offset), ppm * 1e-6, frames));
    AddNoise(rng, c.other, 10, Power(c.other));
    AddNoise(rng, c.ref, 40, Power(c.ref));
    // The lag at the middle of the overlap, as align reports it.
    const double first = std::max(0.0, -std::round(offset));
    const double last = std::min(double(base.size() - 1), double(frames - 1) - std::round(offset));
    c.truth = std::round(offset) + ppm * 1e-6 * (first + last) / 2;
    c.driftPpm = ppm;
    return c;
  }
  if (condition == "unrelated") {
    c.hasTruth = false;
    const Material& another = all[(&material - all.data() + 1) % all.size()];
    const Signal& y = another.signal;
    const size_t from = static_cast<size_t>(u(rng) * double(y.size() - length));
    c.other.assign(y.begin() + long(from), y.begin() + long(from + length));
    if (u(rng) < 0.3) {  // or independent noise in both
      std::normal_distribution<double> gauss(0, 0.1);
      for (float& v : c.ref) v = float(gauss(rng));
      for (float& v : c.other) v = float(gauss(rng));
    }
    return c;
  }
  if (condition == "silence") {
    c.hasTruth = false;
    c.other.assign(length, 0.0f);
    return c;
  }

  size_t otherFrames = length;
  int64_t cut = 0;  // OTHER starts this many frames into the shifted excerpt
  if (condition == "short OTHER") {
    otherFrames = static_cast<size_t>((2.0 + 2.0 * u(rng)) * kRate);
    cut = static_cast<int64_t>(u(rng) * double(length - otherFrames));
    // The sound at OTHER frame 0 is at REF frame cut - lag; the lag against REF is lag - cut,
    // kept within the search range.
    lag = std::clamp<int64_t>(lag, cut - kMaxLag + kRate / 10, cut + kMaxLag - kRate / 10);
    c.truth = double(lag - cut);
  }
  Signal source(otherFrames);
  for (size_t n = 0; n < otherFrames; ++n) {
    source[n] = x[static_cast<size_t>(int64_t(start) + int64_t(n) + cut - lag)];
  }
  Signal other = source;
  if (room) {
    // The direct sound at 0: the room adds only later arrivals.
    const double rt60 = 0.1 + 0.9 * u(rng);
    // Convolving the excerpt alone would lose the reverberation of what came before it: take the
    // earlier material too, then keep the excerpt's span.
    const size_t pre = static_cast<size_t>(rt60 * kRate);
    Signal longer(pre + otherFrames);
    for (size_t n = 0; n < longer.size(); ++n) {
      const int64_t at = int64_t(start) + int64_t(n) - int64_t(pre) + cut - lag;
      longer[n] = at >= 0 ? x[static_cast<size_t>(at)] : 0.0f;
    }
    Signal wet = Convolve(longer, RoomResponse(rng, 16.0, rt60, -3 + 9 * u(rng)));
    // The response's direct sound sits at 16 samples: read 16 later.
    for (size_t n = 0; n < otherFrames; ++n) {
      const size_t at = pre + n + 16;
      other[n] = at < wet.size() ? wet[at] : 0.0f;
    }
  }
  if (colour) Colour(rng, other);
  if (level) {
    const double gain = std::pow(10.0, (-20 + 26 * u(rng)) / 20);
    for (float& v : other) v = float(v * gain);
  }
  if (snr < 100) AddNoise(rng, other, snr, Power(other));
  if (c.polarity < 0) {
    for (float& v : other) v = -v;
  }
  AddNoise(rng, c.ref, 40, refPower);
  c.other = std::move(other);
  return c;
}

// --- measuring ------------------------------------------------------------------------------

// What a method answers.
struct Answer {
  int64_t lag = 0;
  int polarity = 1;
  bool reliable = false;
  std::string reason;  // the search's, when unreliable
};

// The windowed meter over +-1 s alone, as earlier versions searched.
Answer MeasureWindowed(const Case& c) {
  LagOptions options;
  options.maxLag = kMaxLag;
  options.sampleRate = kRate;
  options.expectedFrames = int64_t(c.ref.size());
  LagMeter meter(options, 1);
  VectorSource ref(c.ref), other(c.other);
  tavlin::analysis::FrameSource* others[] = {&other};
  const auto counts = tavlin::analysis::FeedMeter(meter, ref, others);
  const LagResult r = meter.Finish(0, counts[0], counts[1]);
  return {r.lag, r.polarity, r.reliable, {}};
}

// align's default: every lag at which the two overlap.
Answer MeasureSearch(const Case& c) {
  tavlin::analysis::SearchOptions options;
  options.sampleRate = kRate;
  options.threads = 1;  // the cases run side by side
  VectorRecording ref(c.ref), other(c.other);
  const auto a = tavlin::analysis::MakeCoarseTrack(*ref.Open(), kRate);
  const auto b = tavlin::analysis::MakeCoarseTrack(*other.Open(), kRate);
  const auto r = tavlin::analysis::SearchOffset(ref, a, other, b, options);
  return {r.lag, r.polarity, r.reliable, r.reason};
}

struct Tally {
  int cases = 0, exact = 0, within1 = 0, over1ms = 0, over1msFlagged = 0, polarityRight = 0;
  int reliable = 0, rightReliable = 0, exactReliable = 0;
};

void Count(Tally& t, const Case& c, const Answer& r) {
  ++t.cases;
  if (r.reliable) ++t.reliable;
  if (!c.hasTruth) return;
  const double truth = c.truth;
  const double error = std::fabs(double(r.lag) - truth);
  const bool exact = r.lag == std::lround(truth);
  if (exact) ++t.exact;
  if (exact && r.reliable) ++t.exactReliable;
  if (error <= 1.0 + 1e-9 || exact) ++t.within1;
  if (error > kRate / 1000.0) {
    ++t.over1ms;
    if (!r.reliable) ++t.over1msFlagged;
  }
  if (r.polarity == c.polarity) ++t.polarityRight;
  if (error <= 1.0 && r.reliable) ++t.rightReliable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: align_bench MATERIAL_DIR [--trials N] [--seed S] [--threads T] "
                 "[--condition NAME] [--verbose]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  int trials = 40;
  uint32_t seed = 1;
  int threads = 4;
  std::string only;
  bool verbose = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "align_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--trials")
      trials = std::atoi(next().c_str());
    else if (a == "--seed")
      seed = static_cast<uint32_t>(std::atoi(next().c_str()));
    else if (a == "--threads")
      threads = std::max(1, std::atoi(next().c_str()));
    else if (a == "--condition")
      only = next();
    else if (a == "--verbose")
      verbose = true;
    else {
      std::fprintf(stderr, "align_bench: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  fftw_make_planner_thread_safe();
  fftwf_make_planner_thread_safe();

  std::vector<Signal> hits;
  for (const auto& e : fs::directory_iterator(dir / "percussion"))
    hits.push_back(ReadMono(e.path()));
  std::sort(hits.begin(), hits.end(),
            [](const Signal& a, const Signal& b) { return a.size() < b.size(); });
  std::vector<Material> materials{{"speech", ReadMono(dir / "speech.wav")},
                                  {"music", ReadMono(dir / "music.wav")},
                                  {"percussion", Drums(hits, seed)}};
  const Signal busy = ReadMono(dir / "busy.wav");
  if (verbose) {
    for (const Material& m : materials) {
      double sum = 0;
      for (size_t i = 0; i < m.signal.size(); ++i) sum += double(m.signal[i]) * double(i % 977);
      std::printf("material %s: %zu frames, checksum %.9g\n", m.name.c_str(), m.signal.size(), sum);
    }
  }

  struct Job {
    std::string condition;
    size_t material;
    int trial;
  };
  std::vector<Job> jobs;
  for (const Condition& cond : kConditions) {
    if (!only.empty() && only != cond.name) continue;
    const int n = std::string(cond.name) == "silence" ? std::max(1, trials / 10) : trials;
    for (size_t m = 0; m < materials.size(); ++m) {
      for (int t = 0; t < n; ++t) jobs.push_back({cond.name, m, t});
    }
  }
  std::map<std::string, Tally> phase, plain, whole;
  std::mutex lock;
  std::atomic<size_t> nextJob{0};
  auto work = [&] {
    for (size_t j; (j = nextJob++) < jobs.size();) {
      const Job& job = jobs[j];
      std::seed_seq seq{seed, static_cast<uint32_t>(j), static_cast<uint32_t>(job.trial)};
      std::mt19937 rng(seq);
      const Case c = MakeCase(job.condition, materials[job.material], materials, busy, rng);
      const Answer a = MeasureSearch(c);
      const Answer b = MeasureWindowed(c);
      const auto g0 = tavlin::testing_material::WholeFileGcc(c.ref, c.other);
      const Answer gcc{g0.lag, g0.polarity, false, {}};  // no verdict
      const std::lock_guard<std::mutex> g(lock);
      Count(phase[job.condition], c, a);
      Count(plain[job.condition], c, b);
      Count(whole[job.condition], c, gcc);
      if (verbose) {
        std::printf("%-18s %-10s truth %11.2f  search %9lld %s | windowed %9lld %s | %s\n",
                    job.condition.c_str(), materials[job.material].name.c_str(),
                    c.hasTruth ? c.truth : NAN, (long long)a.lag, a.reliable ? "R" : "-",
                    (long long)b.lag, b.reliable ? "R" : "-", a.reason.c_str());
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();

  std::printf(
      "| condition | method | cases | exact | within 1 | > 1 ms off | of those unreliable | "
      "polarity right | exact answers reliable |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
  Tally all;  // the search, every condition with a truth but periodic (where a lag is luck)
  bool safe = true;
  for (const Condition& cond : kConditions) {
    if (!phase.count(cond.name)) continue;
    for (int m = 0; m < 3; ++m) {
      const Tally& t = m == 0 ? phase[cond.name] : m == 1 ? plain[cond.name] : whole[cond.name];
      const char* method = m == 0 ? "search" : m == 1 ? "windowed +-1 s" : "whole-file GCC-PHAT";
      const std::string c = cond.name;
      if (c == "unrelated" || c == "silence") {
        std::printf("| %s | %s | %d | - | - | - | %d unreliable (%.0f%%) | - | - |\n", cond.name,
                    method, t.cases, t.cases - t.reliable, pct(t.cases - t.reliable, t.cases));
        if (m == 0 && t.reliable > 0) safe = false;
        continue;
      }
      std::printf("| %s | %s | %d | %.1f%% | %.1f%% | %d | %d | %.1f%% | %.1f%% |\n", cond.name,
                  method, t.cases, pct(t.exact, t.cases), pct(t.within1, t.cases), t.over1ms,
                  t.over1msFlagged, pct(t.polarityRight, t.cases), pct(t.exactReliable, t.exact));
      if (m != 0) continue;
      if (t.over1ms != t.over1msFlagged) safe = false;
      if (c == "periodic") continue;
      all.cases += t.cases;
      all.exact += t.exact;
      all.exactReliable += t.exactReliable;
    }
  }
  const double exactShare = pct(all.exact, all.cases);
  const double reliableShare = pct(all.exactReliable, all.exact);
  std::printf(
      "\nsearch, every condition with a truth but periodic: %d cases, exact %.1f%% (aim >= 98%%), "
      "exact answers reliable %.1f%% (aim >= 95%%); no reliable answer over 1 ms off and no "
      "unrelated or silent one reliable: %s\n",
      all.cases, exactShare, reliableShare, safe ? "yes" : "NO");
  std::printf("aims: %s\n", exactShare >= 98.0 && reliableShare >= 95.0 && safe ? "met" : "MISSED");
  return 0;
}
