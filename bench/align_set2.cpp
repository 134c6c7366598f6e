// Accuracy of align's offset search on the second test set (tests/support/AlignSetTwo.h:
// material, rooms, lengths, overlaps, dropouts and clocks made differently from align_bench's),
// beside one whole-file phase-transform correlation (GCC-PHAT, channels as they are, no drift
// model) of the same pairs in the same run.
//
//   align_set2 MATERIAL_DIR [--trials N] [--seed S] [--threads T] [--case K]
//
// Beside the set's conditions: loops with fills (one bar repeated exactly, a fill of its own every
// 6-12 s), and, when ffmpeg is on the PATH, pairs whose OTHER (or both) went through a codec and
// back: MP3 128 kb/s, Opus 64 kb/s, AAC 128 kb/s (room as in "room" first).
//
// SET2_VERBOSE=1 in the environment prints each wrong or unreliable answer with its case number;
// --case K measures that case alone (of the same seed and trials), to look at it again.
// MATERIAL_DIR holds speech/*.wav (48 kHz mono) and drums/*.wav (single hits); the music is
// made here (plucked strings). N cases per condition and material.
#include <fftw3.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlignSetTwo.h"
#include "LagMeter.h"
#include "OffsetSearch.h"
#include "VectorRecording.h"
#include "WholeFileGcc.h"

namespace fs = std::filesystem;
namespace two = tavlin::testing_material::settwo;
using two::Signal;

namespace {

using tavlin::testing_material::VectorRecording;
using tavlin::testing_material::VectorSource;

constexpr int kRate = 48000;

Signal ReadMono(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "align_set2: cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
    std::exit(1);
  }
  std::vector<float> frames(size_t(info.frames * info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  Signal mono(size_t(info.frames));
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = frames[i * size_t(info.channels)];
  return mono;
}

std::vector<Signal> ReadAll(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Signal> all;
  for (const auto& p : paths) all.push_back(ReadMono(p));
  return all;
}

void WriteFloat(const fs::path& path, const Signal& x) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "align_set2: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    std::exit(1);
  }
  sf_writef_float(f, x.data(), sf_count_t(x.size()));
  sf_close(f);
}

struct Codec {
  const char* name;  // the condition's
  const char* args;  // ffmpeg's encoder options
  const char* ext;
};
const Codec kCodecs[] = {{"mp3 128k", "-c:a libmp3lame -b:a 128k", "mp3"},
                         {"opus 64k", "-c:a libopus -b:a 64k", "opus"},
                         {"aac 128k", "-c:a aac -b:a 128k", "m4a"}};

// x encoded by the codec and decoded back by ffmpeg, in `dir` under `stem`.
Signal Coded(const Signal& x, const Codec& codec, const fs::path& dir, const std::string& stem) {
  const fs::path wav = dir / (stem + ".wav"), coded = dir / (stem + "." + codec.ext),
                 back = dir / (stem + "-back.wav");
  WriteFloat(wav, x);
  const std::string run = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + wav.string() +
                          "' " + codec.args + " '" + coded.string() + "' && ffmpeg -nostdin " +
                          "-hide_banner -loglevel error -y -i '" + coded.string() +
                          "' -c:a pcm_f32le -ar 48000 -ac 1 '" + back.string() + "'";
  if (std::system(run.c_str()) != 0) {
    std::fprintf(stderr, "align_set2: ffmpeg failed on %s (%s)\n", wav.c_str(), codec.name);
    std::exit(1);
  }
  Signal y = ReadMono(back);
  fs::remove(wav), fs::remove(coded), fs::remove(back);
  return y;
}

struct Tally {
  int cases = 0, truths = 0, right = 0, rightReliable = 0, confidentErrors = 0, gccRight = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: align_set2 MATERIAL_DIR [--trials N] [--seed S] [--threads T] [--case K]\n");
    return 2;
  }
  int trials = 6, threads = 4, only = -1;
  unsigned seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--trials")) trials = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = unsigned(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--case")) only = std::atoi(argv[i + 1]);
  }
  const fs::path dir = argv[1];
  std::vector<two::Material> materials;
  materials.push_back({"speech", ReadAll(dir / "speech")});
  {
    std::mt19937 rng(seed + 1000);
    two::Material music{"music", {}};
    for (int k = 0; k < 8; ++k) music.pieces.push_back(two::Plucks(rng, 20, kRate));
    materials.push_back(std::move(music));
  }
  materials.push_back({"drums", ReadAll(dir / "drums")});
  // The set's conditions, then the loops with fills and the codecs.
  std::vector<std::string> conditions(two::kConditions.begin(), two::kConditions.end());
  conditions.push_back("loop+fills");
  const bool ffmpeg = std::system("command -v ffmpeg >&2") == 0;
  if (ffmpeg) {
    for (const Codec& codec : kCodecs) conditions.push_back(codec.name);
    conditions.push_back("coded both");
  } else {
    std::fprintf(stderr, "align_set2: ffmpeg not found, the codecs' pairs left out\n");
  }
  const int perRound = int(conditions.size()) * int(materials.size());
  const int set = int(two::kConditions.size()) * int(materials.size());
  const int total = trials * perRound;
  const fs::path scratch =
      fs::temp_directory_path() / ("tavlin-align-set2-" + std::to_string(long(getpid())));
  if (ffmpeg) fs::create_directories(scratch);
  std::map<std::string, Tally> byCondition;
  Tally all, setAll;  // every pair, and the set's seven conditions alone
  std::mutex mutex;
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      for (int k; (k = next++) < total;) {
        // The set's cases first, numbered as before; then the others.
        const int trial = k / perRound, within = k % perRound;
        const int number = within < set ? trial * set + within
                                        : trials * set + trial * (perRound - set) + within - set;
        if (only >= 0 && number != only) continue;
        std::mt19937 rng(seed * 7919u + unsigned(number));
        two::Case c;
        if (within < set) {
          c = two::Make(rng, materials, within, kRate);  // conditions in turn, then materials
        } else {
          const int extra = (within - set) / int(materials.size());
          const two::Material& m = materials[size_t((within - set) % int(materials.size()))];
          const std::string name = conditions[two::kConditions.size() + size_t(extra)];
          if (name == "loop+fills") {
            c = two::LoopWithFills(rng, m, kRate);
          } else {
            // A room as in "room" (its material's case), then OTHER, or both, through codecs.
            c = two::Make(rng, materials,
                          int(two::kConditions.size()) * ((within - set) % int(materials.size())),
                          kRate);
            const std::string stem = std::to_string(number);
            if (name == "coded both") {
              const size_t a = size_t(rng() % 3), b = (a + 1 + rng() % 2) % 3;
              c.ref = Coded(c.ref, kCodecs[a], scratch, stem + "r");
              c.other = Coded(c.other, kCodecs[b], scratch, stem + "o");
            } else {
              c.other = Coded(c.other, kCodecs[extra - 1], scratch, stem + "o");
            }
          }
          c.condition = name;
        }
        tavlin::analysis::SearchOptions options;
        options.sampleRate = kRate;
        options.threads = 1;
        VectorRecording ref(c.ref), other(c.other);
        const auto a = tavlin::analysis::MakeCoarseTrack(*ref.Open(), kRate);
        const auto b = tavlin::analysis::MakeCoarseTrack(*other.Open(), kRate);
        const auto r = tavlin::analysis::SearchOffset(ref, a, other, b, options);
        const bool right = two::Right(c, r.lag, r.segments, kRate);
        const int64_t gcc = tavlin::testing_material::WholeFileGcc(c.ref, c.other).lag;
        const bool gccRight = c.hasTruth && c.dropAt < 0 && two::Right(c, gcc, {}, kRate);
        // A dropout: the plain correlation is right when it finds either part.
        const bool gccPart =
            c.dropAt >= 0 && (std::fabs(double(gcc) - c.LagAt(0)) <= 48 ||
                              std::fabs(double(gcc) - c.LagAt(double(c.ref.size()))) <= 48);
        const std::lock_guard<std::mutex> lock(mutex);
        for (Tally* t : {&byCondition[c.condition], &all, within < set ? &setAll : nullptr}) {
          if (!t) continue;
          ++t->cases;
          t->truths += c.hasTruth;
          t->right += right;
          t->rightReliable += right && r.reliable;
          t->confidentErrors += !right && r.reliable;
          t->gccRight += gccRight || gccPart;
        }
        if (std::getenv("SET2_VERBOSE") && (!right || !r.reliable)) {
          std::fprintf(stderr, "case %d: %-9s %-6s lag %lld truth %.0f (mid) %s %s\n", number,
                       c.condition.c_str(), c.material.c_str(), (long long)r.lag, c.LagAt(0),
                       right ? "right" : "WRONG", r.reliable ? "RELIABLE" : r.reason.c_str());
          for (const auto& cand : r.candidates)
            std::fprintf(stderr, "   candidate %lld strength %.2f\n", (long long)cand.lag,
                         cand.strength);
          std::fprintf(stderr,
                       "   confidence %.2f ptn %.1f coherence %.3f windows %d agreeing %d\n",
                       r.confidence, r.peakToNoise, r.coherence, r.windows, r.agreeing);
          if (c.dropAt >= 0)
            std::fprintf(stderr, "   dropped %lld at %lld\n", (long long)c.dropped,
                         (long long)c.dropAt);
          for (const auto& s : r.segments)
            std::fprintf(stderr, "   [%lld, %lld) lag %.2f (truth %.2f) drift %.2f\n",
                         (long long)s.refStart, (long long)s.refEnd, s.lagAtStart,
                         c.LagAt(double(s.refStart)), s.driftPpm);
        }
      }
    });
  }
  for (auto& worker : pool) worker.join();
  std::printf(
      "| condition | cases | right (1 ms) | right and reliable | confident errors | whole-file "
      "GCC-PHAT right |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const auto row = [](const std::string& name, const Tally& t) {
    std::printf("| %s | %d | %d of %d | %d (%.1f%% of right) | %d | %d of %d |\n", name.c_str(),
                t.cases, t.right, t.truths, t.rightReliable,
                t.right > 0 ? 100.0 * t.rightReliable / t.right : 0.0, t.confidentErrors,
                t.gccRight, t.truths);
  };
  for (const std::string& name : conditions) row(name, byCondition[name]);
  row("the set's seven", setAll);
  row("all", all);
  if (ffmpeg) fs::remove_all(scratch);
  return 0;
}
