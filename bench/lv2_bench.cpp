// The cost of one LV2 run() call, side by side in one lilv host: the Tavlin bundle, the module's
// own Process through its table on the same blocks (what the bridge adds is the difference),
// and, when installed, the other delay plug-ins Debian ships (x42's nodelay, LSP's delay
// compensator). Every plug-in delays by 480 samples; the controls stay as they are, so each
// run() is the steady state of a host playing.
//
// The cases of one block size are timed in rounds, each case once per round, in an order
// turned every round; the figure is the median of the rounds (ns per run() call), so that a
// slow spell of a shared machine falls on every case alike.
//
//   tavlin_lv2_bench [--rounds N] [--bundle DIR]
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Controls.h"
#include "Diagnostics.h"
#include "EffectSet.h"
#include "EffectTable.h"
#include "FormatFlags.h"
#include "ModuleLoader.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr uint32_t kMaxBlock = 1024;
constexpr float kDelay = 480;

// A block of floats on a cache line, as hosts' buffers usually are.
struct Buffer {
  Buffer() : data(static_cast<float*>(std::aligned_alloc(64, kMaxBlock * sizeof(float)))) {
    for (uint32_t i = 0; i < kMaxBlock; ++i) data[i] = float(i % 97) / 97.0f;
  }
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  float* data;
};

// The host's features: URIDs, a log, options with the block lengths, a worker whose work is
// done after the timed calls (steady state schedules none).
class Host {
 public:
  Host() {
    map_ = {this, &Host::Map};
    log_ = {this, &Host::Printf, &Host::Vprintf};
    schedule_ = {this, &Host::Schedule};
    minBlock_ = 1;
    maxBlock_ = int32_t(kMaxBlock);
    rate_ = float(kRate);
    const LV2_URID intType = Map(this, LV2_ATOM__Int);
    const LV2_URID floatType = Map(this, LV2_ATOM__Float);
    options_[0] = {LV2_OPTIONS_INSTANCE, 0,       Map(this, LV2_BUF_SIZE__minBlockLength),
                   sizeof(int32_t),      intType, &minBlock_};
    options_[1] = {LV2_OPTIONS_INSTANCE, 0,       Map(this, LV2_BUF_SIZE__maxBlockLength),
                   sizeof(int32_t),      intType, &maxBlock_};
    options_[2] = {
        LV2_OPTIONS_INSTANCE, 0,         Map(this, "http://lv2plug.in/ns/lv2core#sampleRate"),
        sizeof(float),        floatType, &rate_};
    options_[3] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    features_ = {{LV2_URID__map, &map_},
                 {LV2_LOG__log, &log_},
                 {LV2_WORKER__schedule, &schedule_},
                 {LV2_OPTIONS__options, options_},
                 {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
    for (LV2_Feature& f : features_) list_.push_back(&f);
    list_.push_back(nullptr);
  }
  const LV2_Feature* const* Features() const { return list_.data(); }
  LV2_URID Urid(const char* uri) { return Map(this, uri); }

 private:
  static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri) {
    auto& ids = static_cast<Host*>(handle)->ids_;
    return ids.emplace(uri, LV2_URID(ids.size() + 1)).first->second;
  }
  static int Printf(LV2_Log_Handle, LV2_URID, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(stderr, format, args);
    va_end(args);
    return n;
  }
  static int Vprintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) {
    return std::vfprintf(stderr, format, args);
  }
  static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle, uint32_t, const void*) {
    return LV2_WORKER_ERR_NO_SPACE;  // nothing is asked while the controls stand still
  }

  LV2_URID_Map map_{};
  LV2_Log_Log log_{};
  LV2_Worker_Schedule schedule_{};
  int32_t minBlock_, maxBlock_;
  float rate_;
  LV2_Options_Option options_[4];
  std::vector<LV2_Feature> features_;
  std::vector<const LV2_Feature*> list_;
  std::map<std::string, LV2_URID> ids_;
};

// What the timing loop calls: one run() of every instance of a case, on blocks of `frames`.
class Case {
 public:
  virtual ~Case() = default;
  virtual void Run(uint32_t frames) = 0;
  std::string name;
  int channels = 1;
};

// One or more instances of an LV2 plug-in (x42's nodelay is mono only: stereo is two).
class PluginCase : public Case {
 public:
  PluginCase(LilvWorld* world, Host& host, const char* uri, int instances,
             const std::map<std::string, float>& settings)
      : host_(host) {
    LilvNode* node = lilv_new_uri(world, uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
    lilv_node_free(node);
    if (plugin == nullptr) return;
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    for (int k = 0; k < instances; ++k) {
      LilvInstance* instance = lilv_plugin_instantiate(plugin, kRate, host.Features());
      if (instance == nullptr) return;
      instances_.push_back(instance);
      for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        const bool isInput = lilv_port_is_a(plugin, port, input);
        void* data = nullptr;
        if (lilv_port_is_a(plugin, port, audio)) {
          buffers_.push_back(std::make_unique<Buffer>());
          data = buffers_.back()->data;
          (isInput ? inputs_ : outputs_).push_back(buffers_.back()->data);
          channels = int(std::max(inputs_.size(), outputs_.size()));
        } else if (lilv_port_is_a(plugin, port, control)) {
          const char* symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
          auto it = settings.find(symbol);
          controls_.push_back(std::make_unique<float>(it != settings.end()      ? it->second
                                                      : std::isnan(defaults[p]) ? 0.0f
                                                                                : defaults[p]));
          data = controls_.back().get();
        } else if (lilv_port_is_a(plugin, port, atom)) {
          atoms_.push_back(std::make_unique<Sequence>());
          Sequence& s = *atoms_.back();
          s.header.atom.type = host.Urid(LV2_ATOM__Sequence);
          if (isInput) {
            s.header.atom.size = sizeof(LV2_Atom_Sequence_Body);
          } else {
            atomOutputs_.push_back(&s);
          }
          data = &s;
        }
        lilv_instance_connect_port(instance, p, data);
      }
      lilv_instance_activate(instance);
    }
    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(atom);
    lilv_node_free(input);
    ok_ = true;
  }
  ~PluginCase() override {
    for (LilvInstance* instance : instances_) {
      lilv_instance_deactivate(instance);
      lilv_instance_free(instance);
    }
  }
  bool Ok() const { return ok_; }
  void Run(uint32_t frames) override {
    // A host gives each output atom port its capacity again before every run().
    for (Sequence* s : atomOutputs_) s->header.atom.size = sizeof s->body;
    for (LilvInstance* instance : instances_) lilv_instance_run(instance, frames);
  }
  // The first instance's output, for the check that it delays by 480 samples.
  const std::vector<float*>& Inputs() const { return inputs_; }
  const std::vector<float*>& Outputs() const { return outputs_; }

 private:
  struct Sequence {
    LV2_Atom_Sequence header{};
    uint8_t body[8192]{};
  };
  Host& host_;
  bool ok_ = false;
  std::vector<LilvInstance*> instances_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<std::unique_ptr<float>> controls_;
  std::vector<std::unique_ptr<Sequence>> atoms_;
  std::vector<Sequence*> atomOutputs_;
  std::vector<float*> inputs_, outputs_;
};

// The module's Process alone, through its table, one effect per channel, on the same blocks:
// the part of run() that is the delay itself.
class ModuleCase : public Case {
 public:
  ModuleCase(tavlin::host::Module& module, int channelCount) {
    channels = channelCount;
    set_.reset(tavlin::lv2::EffectSet::Create(module.loadEffect, channels, kRate));
    tavlin::lv2::Controls controls;
    controls.unit = 1;
    controls.delay[1] = kDelay;
    set_->Apply(controls);
    set_->Activate();
    constexpr int32_t flags =
        static_cast<int32_t>(FormatFlags::FormatGeneral | FormatFlags::FormatWidth4Alt);
    for (int c = 0; c < channels; ++c) {
      in_[c] = std::make_unique<Buffer>();
      out_[c] = std::make_unique<Buffer>();
      blocks_[c][0] = {in_[c]->data, flags, 0, 0};
      blocks_[c][1] = {out_[c]->data, flags, 0, 0};
      inputs_[c][0] = &blocks_[c][0];
      outputs_[c][0] = &blocks_[c][1];
    }
  }
  ~ModuleCase() override { set_->Deactivate(); }
  void Run(uint32_t frames) override {
    for (int c = 0; c < channels; ++c) {
      QVEffect* e = set_->Effect(c);
      blocks_[c][0].count = int32_t(frames);
      e->table->Process(e, inputs_[c], outputs_[c], nullptr);
    }
  }

 private:
  std::unique_ptr<tavlin::lv2::EffectSet> set_;
  std::unique_ptr<Buffer> in_[2], out_[2];
  SampleBlock blocks_[2][2] = {};
  SampleBlock* inputs_[2][1] = {};
  SampleBlock* outputs_[2][1] = {};
};

double NsPerCall(Case& c, uint32_t frames, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) c.Run(frames);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

// Whether the case's first output channel is its input 480 frames later, after enough blocks
// to fill the line: a plug-in that is not delaying would be timed for something else.
bool Delays(PluginCase& c) {
  if (c.Inputs().empty() || c.Outputs().empty()) return false;
  std::vector<float> stream;
  std::vector<float> out;
  for (int block = 0; block < 8; ++block) {
    for (int ch = 0; ch < c.channels; ++ch) {
      for (uint32_t i = 0; i < 256; ++i) c.Inputs()[size_t(ch)][i] = float(block * 256 + i + 1);
    }
    c.Run(256);
    out.insert(out.end(), c.Outputs()[0], c.Outputs()[0] + 256);
  }
  for (size_t i = 480; i < out.size(); ++i) {
    if (out[i] != float(i - 480 + 1)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  std::string bundle = TAVLIN_LV2_BUNDLE;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--bundle" && i + 1 < argc) {
      bundle = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tavlin_lv2_bench [--rounds N] [--bundle DIR]\n");
      return 2;
    }
  }

  // The system's LV2 folders for the other plug-ins; this build's bundle in a world of its own,
  // so that an installed bundle of the same plug-ins cannot stand in for it.
  LilvWorld* world = lilv_world_new();
  lilv_world_load_all(world);
  LilvWorld* tavlinWorld = lilv_world_new();
  LilvNode* bundleNode = lilv_new_file_uri(tavlinWorld, nullptr, (bundle + "/").c_str());
  lilv_world_load_bundle(tavlinWorld, bundleNode);
  lilv_node_free(bundleNode);
  Host host;
  std::unique_ptr<tavlin::host::Module> module;
  try {
    module = std::make_unique<tavlin::host::Module>(bundle + "/Tavlin.so");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavlin_lv2_bench: %s\n", e.what());
    return 1;
  }

  struct Row {
    std::unique_ptr<Case> c;
    std::vector<double> ns;
  };
  std::vector<Row> rows;
  auto addPlugin = [&](const char* name, const char* uri, int instances,
                       std::map<std::string, float> settings) {
    LilvWorld* from = std::string(uri).rfind("urn:tavlin:", 0) == 0 ? tavlinWorld : world;
    auto c = std::make_unique<PluginCase>(from, host, uri, instances, settings);
    if (!c->Ok()) {
      std::printf("%-28s not installed (%s)\n", name, uri);
      return;
    }
    if (!Delays(*c)) {
      std::printf("%-28s does not delay by 480 samples here: left out\n", name);
      return;
    }
    c->name = name;
    rows.push_back({std::move(c), {}});
  };
  auto addModule = [&](const char* name, int channels) {
    auto c = std::make_unique<ModuleCase>(*module, channels);
    c->name = name;
    rows.push_back({std::move(c), {}});
  };
  const std::map<std::string, float> tavlin = {{"unit", 1}, {"delay_samples", kDelay}};
  const std::map<std::string, float> nodelay = {{"delay", kDelay}, {"report_latency", 0}};
  const std::map<std::string, float> lsp = {{"mode", 0}, {"samp", kDelay}};
  addModule("module Process mono", 1);
  addPlugin("tavlin mono", TAVLIN_LV2_URI_MONO, 1, tavlin);
  addPlugin("x42 nodelay mono", "http://gareus.org/oss/lv2/nodelay", 1, nodelay);
  addPlugin("LSP delay compensator mono", "http://lsp-plug.in/plugins/lv2/comp_delay_mono", 1, lsp);
  addModule("module Process stereo", 2);
  addPlugin("tavlin stereo", TAVLIN_LV2_URI_STEREO, 1, tavlin);
  addPlugin("x42 nodelay x2", "http://gareus.org/oss/lv2/nodelay", 2, nodelay);
  addPlugin("LSP delay compensator stereo", "http://lsp-plug.in/plugins/lv2/comp_delay_stereo", 1,
            lsp);

  const uint32_t blocks[] = {32, 64, 256, 1024};
  std::vector<std::vector<double>> medians(rows.size());
  for (uint32_t frames : blocks) {
    const int calls = int((uint32_t{1} << 21) / frames);
    for (Row& r : rows) {
      r.ns.clear();
      NsPerCall(*r.c, frames, calls / 4 + 1);  // warm
    }
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < rows.size(); ++k) {
        Row& r = rows[(k + size_t(round)) % rows.size()];
        r.ns.push_back(NsPerCall(*r.c, frames, calls));
      }
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      std::vector<double>& ns = rows[k].ns;
      std::sort(ns.begin(), ns.end());
      medians[k].push_back(ns[ns.size() / 2]);
    }
  }

  std::printf("\nns per run() call, median of %d rounds, delay 480 samples at %d Hz\n\n", rounds,
              kRate);
  std::printf("| plug-in | 32 frames | 64 | 256 | 1024 |\n|---|---|---|---|---|\n");
  for (size_t k = 0; k < rows.size(); ++k) {
    std::printf("| %s |", rows[k].c->name.c_str());
    for (double v : medians[k]) std::printf(" %.1f |", v);
    std::printf("\n");
  }
  // What the bridge adds to the module's Process, and the bundle against the fastest peer.
  std::printf("\n");
  for (size_t k = 0; k + 1 < rows.size(); ++k) {
    if (rows[k].c->name.rfind("module", 0) != 0) continue;
    const Row& bridge = rows[k + 1];
    std::printf("%s over the module's Process (ns):", bridge.c->name.c_str());
    for (size_t b = 0; b < medians[k].size(); ++b) {
      std::printf(" %.1f", medians[k + 1][b] - medians[k][b]);
    }
    std::printf("\n");
    std::printf("%s over the fastest other plug-in (ratio):", bridge.c->name.c_str());
    for (size_t b = 0; b < medians[k].size(); ++b) {
      double fastest = 0;
      for (size_t j = k + 2; j < rows.size() && rows[j].c->name.rfind("module", 0) != 0; ++j) {
        if (fastest == 0 || medians[j][b] < fastest) fastest = medians[j][b];
      }
      if (fastest > 0) {
        std::printf(" %.2f", medians[k + 1][b] / fastest);
      } else {
        std::printf(" -");
      }
    }
    std::printf("\n");
  }
  rows.clear();
  lilv_world_free(tavlinWorld);
  lilv_world_free(world);
  return 0;
}
