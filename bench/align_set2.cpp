// Accuracy of align's offset search on the second test set (tests/support/AlignSetTwo.h:
// material, rooms, lengths, overlaps, dropouts and clocks made differently from align_bench's),
// beside one whole-file phase-transform correlation (GCC-PHAT, channels as they are, no drift
// model) of the same pairs in the same run.
//
//   align_set2 MATERIAL_DIR [--trials N] [--seed S] [--threads T] [--case K]
//
// SET2_VERBOSE=1 in the environment prints each wrong or unreliable answer with its case number;
// --case K measures that case alone (of the same seed and trials), to look at it again.
// MATERIAL_DIR holds speech/*.wav (48 kHz mono) and drums/*.wav (single hits); the music is
// made here (plucked strings). N cases per condition and material.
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
  const int total = trials * int(two::kConditions.size()) * int(materials.size());
  std::map<std::string, Tally> byCondition;
  Tally all;
  std::mutex mutex;
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      for (int k; (k = next++) < total;) {
        if (only >= 0 && k != only) continue;
        std::mt19937 rng(seed * 7919u + unsigned(k));
        // Conditions in turn, then materials, then trials.
        const int index = k % (int(two::kConditions.size()) * int(materials.size()));
        const two::Case c = two::Make(rng, materials, index, kRate);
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
        for (Tally* t : {&byCondition[c.condition], &all}) {
          ++t->cases;
          t->truths += c.hasTruth;
          t->right += right;
          t->rightReliable += right && r.reliable;
          t->confidentErrors += !right && r.reliable;
          t->gccRight += gccRight || gccPart;
        }
        if (std::getenv("SET2_VERBOSE") && (!right || !r.reliable)) {
          std::fprintf(stderr, "case %d: %-9s %-6s lag %lld truth %.0f (mid) %s %s\n", k,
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
  for (const char* name : two::kConditions) row(name, byCondition[name]);
  row("all", all);
  return 0;
}
