// Throughput of the audio path.
//
// For every element width, block length and delay length three things are measured in the
// same run, one after the other:
//   Process     the effect's Process, called through its table, on an active effect whose
//               ring has the given length;
//   Floor       the bare memcpy calls that the ring step makes for the same block, on a ring
//               and blocks of the same sizes at the same offsets, with nothing else around
//               them: what Process cannot beat;
//   PerElement  a plain per-element circular buffer, the way most delay lines are written.
// Throughput is counted in block bytes (count × width) per second for all three, so the
// ratio Process / Floor is the share of the copying speed that Process keeps, and
// Process / PerElement its speedup over the usual loop.
//
// After the runs a table compares the three for each case and checks the targets: at least
// 0.9 of the floor for blocks of 256 elements and more, 0.7 for 64, and at least 8 times the
// per-element loop for blocks of 256 and more. Any Google Benchmark flag can be given; the
// defaults here are five repetitions of 0.1 s each, run in random order, of which the median
// counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "EffectTable.h"
#include "FormatFlags.h"
#include "HostCallback.h"
#include "PinTypeRecord.h"
#include "PlugIn.h"
#include "QVEffect.h"
#include "SampleBlock.h"

extern "C" QVEffect* LoadEffect(HostCallback callback, uintptr_t hostContext, uintptr_t hostTag);

namespace {

constexpr int32_t kSampleRate = 48000;
constexpr int32_t kWidths[] = {4, 8};
constexpr int32_t kBlocks[] = {64, 256, 1024, 4096, 16384};
constexpr int32_t kDelays[] = {441, 48000};

// Format flags of a block and of the pin type for an element width: the general pass with the
// 4-byte bit, or the 8-byte pass.
int32_t FlagsFor(int32_t width) {
  return width == 8 ? int32_t(FormatFlags::Format8Byte)
                    : int32_t(FormatFlags::FormatGeneral | FormatFlags::FormatWidth4);
}

// The smallest host that keeps an effect active: a fixed rate, "active" always, and the pin
// type whose flags the effect's hostContext carries. Every other request answers 0.
int32_t BenchHost(QVEffect* effect, int32_t opcode, int32_t, intptr_t data) {
  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::OpGetSampleRate:
      return kSampleRate;
    case HostOpcode::OpIsActive:
      return 1;
    case HostOpcode::OpGetPinType: {
      auto* record = reinterpret_cast<PinTypeRecord*>(data);
      std::memset(record, 0, sizeof *record);
      record->formatFlags = int32_t(effect->hostContext);
      return 0;
    }
    default:
      return 0;
  }
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tavlin_bench: %s\n", what);
  std::exit(2);
}

// Block memory as a host would hand it over: cache-line aligned, filled with a pattern.
struct Block {
  unsigned char* bytes;
  explicit Block(size_t size) {
    const size_t rounded = (size + 63) / 64 * 64;
    bytes = static_cast<unsigned char*>(std::aligned_alloc(64, rounded));
    if (bytes == nullptr) Fail("out of memory");
    for (size_t i = 0; i < rounded; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  ~Block() { std::free(bytes); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

// An active effect with a ring of `delay` elements of `width` bytes.
struct ActiveEffect {
  QVEffect* effect;
  ActiveEffect(int32_t width, int32_t delay) {
    effect = LoadEffect(&BenchHost, uintptr_t(FlagsFor(width)), 0);
    if (effect == nullptr) Fail("LoadEffect gave no effect");
    effect->table->Activate(effect);
    int32_t samples = int32_t(tavlin::dsp::Unit::Samples);
    effect->table->SetParameter(effect, int32_t(ParameterId::ParamDelayType), &samples, 1);
    double length = delay;
    effect->table->SetParameter(effect, int32_t(ParameterId::ParamDelayValue), &length, 1);
    const PlugIn::RingView ring = static_cast<const PlugIn*>(effect)->Ring();
    if (ring.data == nullptr || ring.length != delay || ring.width != width) {
      Fail("the effect did not build the ring it was asked for");
    }
  }
  ~ActiveEffect() {
    effect->table->Deactivate(effect);
    effect->table->Destroy(effect, 1);
  }
  ActiveEffect(const ActiveEffect&) = delete;
  ActiveEffect& operator=(const ActiveEffect&) = delete;
};

// The memory of one case, shared by its Process and Floor runs: the effect (and so its ring),
// the two blocks, and a ring of the floor's own at the same offset within its page as the
// effect's, so that only the code around the copies differs. (Where the ring lies against the
// blocks changes the speed of copies on some processors; this way it shows in both figures
// alike.)
struct CaseMemory {
  ActiveEffect fx;
  Block in, out;
  SampleBlock inBlock, outBlock;
  unsigned char* floorStorage;
  unsigned char* floorRing;
  CaseMemory(int32_t width, int32_t count, int32_t delay)
      : fx(width, delay),
        in(size_t(count) * size_t(width)),
        out(size_t(count) * size_t(width)),
        inBlock{in.bytes, FlagsFor(width), 0, count},
        outBlock{out.bytes, FlagsFor(width), 0, count} {
    constexpr size_t kPage = 4096;
    const size_t bytes = size_t(delay) * size_t(width);
    floorStorage =
        static_cast<unsigned char*>(std::aligned_alloc(kPage, (bytes / kPage + 2) * kPage));
    if (floorStorage == nullptr) Fail("out of memory");
    const auto* effectRing = static_cast<const PlugIn*>(fx.effect)->Ring().data;
    floorRing = floorStorage + reinterpret_cast<uintptr_t>(effectRing) % kPage;
    std::memset(floorRing, 0, bytes);
  }
  ~CaseMemory() { std::free(floorStorage); }
  CaseMemory(const CaseMemory&) = delete;
  CaseMemory& operator=(const CaseMemory&) = delete;
};

CaseMemory& MemoryFor(int32_t width, int32_t count, int32_t delay) {
  static std::map<std::tuple<int32_t, int32_t, int32_t>, std::unique_ptr<CaseMemory>> cases;
  auto& slot = cases[{width, count, delay}];
  if (!slot) slot = std::make_unique<CaseMemory>(width, count, delay);
  return *slot;
}

void ProcessCase(benchmark::State& state, int32_t width, int32_t count, int32_t delay) {
  CaseMemory& memory = MemoryFor(width, count, delay);
  SampleBlock* inputs[1] = {&memory.inBlock};
  SampleBlock* outputs[1] = {&memory.outBlock};
  QVEffect* effect = memory.fx.effect;
  const auto process = effect->table->Process;
  for (auto _ : state) {
    process(effect, inputs, outputs, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * width);
}

// One memcpy call of the ring step, with its arguments resolved.
struct Copy {
  unsigned char* to;
  const unsigned char* from;
  size_t bytes;
};
struct StepCopies {
  Copy copies[4];
  int count;
};

// The copies the ring step makes for every block of `count` elements, from writeIndex 0 until
// the ring position comes back to 0, with exactly the lengths and offsets of the step's three
// cases (copies of length 0 included: the step makes those calls too).
std::vector<StepCopies> FloorCycle(unsigned char* ring, int32_t delay, int32_t width,
                                   const unsigned char* in, unsigned char* out, int32_t count) {
  const auto at = [width](int64_t elements) { return size_t(elements) * size_t(width); };
  const int64_t d = delay;
  const int64_t n = count;
  std::vector<StepCopies> cycle;
  int64_t w = 0;
  do {
    StepCopies step{};
    if (w + n <= d) {
      step.copies[0] = {out, ring + at(w), at(n)};
      step.copies[1] = {ring + at(w), in, at(n)};
      step.count = 2;
      w = (w + n) % d;
    } else if (d <= n) {
      step.copies[0] = {out, ring + at(w), at(d - w)};
      step.copies[1] = {out + at(d - w), ring, at(w)};
      step.copies[2] = {out + at(d), in, at(n - d)};
      step.copies[3] = {ring, in + at(n - d), at(d)};
      step.count = 4;
      w = 0;
    } else {
      const int64_t tail = d - w;
      step.copies[0] = {out, ring + at(w), at(tail)};
      step.copies[1] = {out + at(tail), ring, at(n - tail)};
      step.copies[2] = {ring + at(w), in, at(tail)};
      step.copies[3] = {ring, in + at(tail), at(n - tail)};
      step.count = 4;
      w = n - tail;
    }
    cycle.push_back(step);
  } while (w != 0);
  return cycle;
}

void FloorCase(benchmark::State& state, int32_t width, int32_t count, int32_t delay) {
  CaseMemory& memory = MemoryFor(width, count, delay);
  unsigned char* ring = memory.floorRing;
  const std::vector<StepCopies> cycle =
      FloorCycle(ring, delay, width, memory.in.bytes, memory.out.bytes, count);
  size_t next = 0;
  for (auto _ : state) {
    const StepCopies& step = cycle[next];
    for (int c = 0; c < step.count; ++c) {
      std::memcpy(step.copies[c].to, step.copies[c].from, step.copies[c].bytes);
    }
    if (++next == cycle.size()) next = 0;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * width);
}

// The usual delay line: one element at a time through a ring with a wrapping index.
template <class Element>
[[gnu::noinline]] void PerElementStep(Element* ring, int32_t delay, int32_t& writeIndex,
                                      const Element* in, Element* out, int32_t count) {
  int32_t w = writeIndex;
  for (int32_t i = 0; i < count; ++i) {
    out[i] = ring[w];
    ring[w] = in[i];
    w = (w + 1) % delay;
  }
  writeIndex = w;
}

template <class Element>
void PerElementCase(benchmark::State& state, int32_t count, int32_t delay) {
  const size_t bytes = size_t(count) * sizeof(Element);
  Block in(bytes), out(bytes);
  auto* ring = static_cast<Element*>(std::calloc(size_t(delay), sizeof(Element)));
  if (ring == nullptr) Fail("out of memory");
  int32_t writeIndex = 0;
  const auto* input = reinterpret_cast<const Element*>(in.bytes);
  auto* output = reinterpret_cast<Element*>(out.bytes);
  for (auto _ : state) {
    PerElementStep(ring, delay, writeIndex, input, output, count);
    benchmark::ClobberMemory();
  }
  std::free(ring);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

enum Kind { kProcess = 0, kFloor = 1, kPerElement = 2 };
const char* const kKindNames[] = {"Process", "Floor", "PerElement"};

struct Case {
  int32_t width, count, delay;
  double rate[3] = {0, 0, 0};  // bytes per second, by Kind
  bool median[3] = {false, false, false};
};

std::vector<Case> gCases;
std::map<std::string, std::pair<size_t, Kind>> gByName;

// Prints as the console reporter does and keeps each benchmark's throughput: the median when
// there are repetitions, else the single run.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool isMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !isMedian) continue;
      const auto found = gByName.find(run.run_name.function_name);
      const auto counter = run.counters.find("bytes_per_second");
      if (found == gByName.end() || counter == run.counters.end()) continue;
      Case& c = gCases[found->second.first];
      const Kind kind = found->second.second;
      if (c.median[kind] && !isMedian) continue;
      c.rate[kind] = counter->second.value;
      c.median[kind] = isMedian;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void RegisterAll() {
  for (int32_t width : kWidths) {
    for (int32_t delay : kDelays) {
      for (int32_t count : kBlocks) {
        const size_t index = gCases.size();
        gCases.push_back(Case{width, count, delay});
        for (Kind kind : {kProcess, kFloor, kPerElement}) {
          const std::string name =
              std::string(kKindNames[kind]) + "/width:" + std::to_string(width) +
              "/block:" + std::to_string(count) + "/delay:" + std::to_string(delay);
          gByName[name] = {index, kind};
          switch (kind) {
            case kProcess:
              benchmark::RegisterBenchmark(name.c_str(), ProcessCase, width, count, delay);
              break;
            case kFloor:
              benchmark::RegisterBenchmark(name.c_str(), FloorCase, width, count, delay);
              break;
            case kPerElement:
              if (width == 8) {
                benchmark::RegisterBenchmark(name.c_str(), PerElementCase<uint64_t>, count, delay);
              } else {
                benchmark::RegisterBenchmark(name.c_str(), PerElementCase<uint32_t>, count, delay);
              }
              break;
          }
        }
      }
    }
  }
}

// Ratio floor for a block length; the speedup target applies from 256 elements on.
double RatioTarget(int32_t count) { return count >= 256 ? 0.9 : 0.7; }
constexpr double kSpeedupTarget = 8.0;

int PrintSummary() {
  std::printf("\nThroughput in block bytes per second (GB/s = 1e9 B/s), median of the runs\n");
  std::printf("%5s %6s %6s  %12s  %10s  %6s  %16s  %7s  %s\n", "width", "block", "delay",
              "process GB/s", "floor GB/s", "ratio", "per-element GB/s", "speedup", "target");
  int met = 0;
  int checked = 0;
  for (const Case& c : gCases) {
    const double process = c.rate[kProcess];
    const double ratio = c.rate[kFloor] > 0 ? process / c.rate[kFloor] : 0;
    const double speedup = c.rate[kPerElement] > 0 ? process / c.rate[kPerElement] : 0;
    if (process == 0 || c.rate[kFloor] == 0 || c.rate[kPerElement] == 0) continue;
    bool ok = ratio >= RatioTarget(c.count);
    if (c.count >= 256) ok = ok && speedup >= kSpeedupTarget;
    ++checked;
    met += ok ? 1 : 0;
    std::printf("%5d %6d %6d  %12.2f  %10.2f  %6.2f  %16.2f  %6.1fx  %s\n", c.width, c.count,
                c.delay, process / 1e9, c.rate[kFloor] / 1e9, ratio, c.rate[kPerElement] / 1e9,
                speedup, ok ? "ok" : "MISS");
  }
  std::printf(
      "targets met: %d of %d cases (ratio >= 0.9 from 256 elements, >= 0.7 at 64; "
      "speedup >= %.0fx from 256 elements)\n",
      met, checked, kSpeedupTarget);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults that keep a loaded machine's noise out of the figures; flags given win.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::string minTime = "--benchmark_min_time=0.1";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    }
    return false;
  };
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
  if (!given("--benchmark_report_aggregates_only")) {
    args.insert(args.begin() + 1, aggregates.data());
  }
  if (!given("--benchmark_min_time")) args.insert(args.begin() + 1, minTime.data());
  // Repetitions of all benchmarks in random order, so that a slow spell of a loaded machine
  // spreads over every kind instead of falling on one.
  if (!given("--benchmark_enable_random_interleaving")) {
    args.insert(args.begin() + 1, interleave.data());
  }
  int count = int(args.size());
  args.push_back(nullptr);

  RegisterAll();
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return PrintSummary();
}
