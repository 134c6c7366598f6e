// The host layer: loading, the registry's decoding of the module's records, the change
// brackets, the state stream and the pin types, against the built module and small effects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "Effect.h"
#include "EffectDispatch.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "Text.h"

using namespace tavlin::host;

namespace {

// Drives Module, Effect and ParameterRegistry through their public calls and compares what comes
// back with fixed texts, numbers and bytes. The built module is loaded once, on first use, into a
// static that the tests share, while the Effects on top of it belong to single tests. Host rules
// that need misbehaviour are tested with hand-made descriptors or with ScriptedEffect, which
// replays a list of host calls from a static script and appends the answers to a static vector. A
// test therefore sets the script before the operation that runs it. Broken rules do not throw
// there but gather in Faults(), which is read after the operation.
Module& TavlinModule() {
  static Module module(TAVLIN_MODULE_PATH);
  return module;
}

// Gives the text of the HostError that loading `path` throws, or an empty string when the load
// succeeds. Another kind of exception passes through and fails the calling test.
std::string LoadError(const std::string& path) {
  try {
    Module module(path);
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

// --- loading --------------------------------------------------------------------------------

// A file's extension is the last component's, and a name that is only a dot and an extension
// has none: a dot in a folder's name is no extension.
TEST(Text, TheExtensionIsTheLastComponentsOwn) {
  // The last component decides: in "dir.d/out" the dot belongs to the folder, in "a.tar.gz" the
  // last dot counts, and "dir/" ends in an empty component. The case of the extension is kept, as
  // "FLAC" shows; lowering it is LowerCase's work.
  const std::pair<const char*, const char*> cases[] = {
      {"out.wav", "wav"}, {"dir.d/out", ""}, {"dir.d/out.FLAC", "FLAC"},
      {".wav", ""},       {"dir/.wav", ""},  {"a.tar.gz", "gz"},
      {"noext", ""},      {"dir/", ""},
  };
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(tavlin::host::ExtensionOf(path), extension) << path;
  }
  EXPECT_EQ(tavlin::host::LowerCase("WaV-1.5S"), "wav-1.5s");
}

TEST(ModuleLoader, LoadsTheModuleAndReadsItsInfo) {
  const ModuleInfo info = TavlinModule().Info();
  EXPECT_EQ(info.name, "Tavlin");
  EXPECT_EQ(info.interfaceNumber, 75);
  EXPECT_EQ(info.infoWords[0], 1);
  EXPECT_EQ(info.infoWords[1], 1);
  EXPECT_EQ(info.infoWords[4], 1);
}

TEST(ModuleLoader, RefusesWhatIsNotAModuleWithAMessageNamingTheFile) {
  const std::string text = testing::TempDir() + "not-a-module.so";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loader opens it.
  std::ofstream(text) << "plain text\n";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/nonexistent/Tavlin.so", "No such file"},
      {text, "not a loadable module"},
      {FAKE_NO_LOAD_EFFECT_PATH, "not a module of this interface (no LoadEffect"},
      {FAKE_INTERFACE_74_PATH, "not a module of this interface (interface 74"},
  };
  for (const Case& c : cases) {
    const std::string message = LoadError(c.path);
    // An empty message, meaning the file did load, fails here too, since no path is found in it.
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

// --- the registry against the module's descriptors -------------------------------------------

TEST(Registry, DecodesTheFiveParametersOfTheModule) {
  Effect effect(TavlinModule(), HostSettings{});
  effect.RegisterParameters();
  // The streamed front() is evaluated only when the assertion fails, so it is not called on an
  // empty list.
  ASSERT_TRUE(effect.Faults().empty()) << effect.Faults().front();
  const auto& all = effect.Registry().All();
  ASSERT_EQ(all.size(), 5u);

  // In the order the module sends them, which is not the order of ids. The checks further down
  // index `all` by this order: 0 pin type, 1 bypass, 2 delay type, 3 delay value, 4 preset.
  struct Expected {
    int32_t id;
    const char* name;
    ParameterKind kind;
    int32_t valueSize;
  } expected[] = {
      {3, "Pin Type", ParameterKind::KindPinType, 60},
      {4, "ByPass", ParameterKind::KindSwitch, 1},
      {1, "Delay Type", ParameterKind::KindEnum, 4},
      {2, "Delay Value", ParameterKind::KindNumber, 8},
      {5, "Delay Preset", ParameterKind::KindEnum, 4},
  };
  for (size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(all[k].id, expected[k].id);
    EXPECT_EQ(all[k].name, expected[k].name);
    EXPECT_EQ(all[k].Kind(), expected[k].kind);
    EXPECT_EQ(all[k].valueSize, expected[k].valueSize);
    EXPECT_EQ(all[k].descriptorFlag, 1);
  }

  // Flattens the choices to name and value pairs, so one comparison covers order, names and
  // values. A value is not the position in the list: the preset's first choice has value 3 and its
  // last has 0.
  auto choices = [](const ParameterInfo& p) {
    std::vector<std::pair<std::string, int32_t>> list;
    for (const EnumChoice& c : p.choices) list.emplace_back(c.name, c.value);
    return list;
  };
  using List = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ(choices(all[2]), (List{{"msec", 0}, {"samples", 1}, {"cm", 2}}));
  EXPECT_EQ(choices(all[4]), (List{{"Use Input+Output Latency", 3},
                                   {"Use Output Latency", 2},
                                   {"Use Input Latency", 1},
                                   {"Custom", 0}}));
  ASSERT_TRUE(all[1].switchLabels);
  EXPECT_EQ(all[1].switchLabels->first, "ON");
  EXPECT_EQ(all[1].switchLabels->second, "OFF");
  ASSERT_TRUE(all[3].range);
  // The range is symmetric, so its lower end is one above the smallest int32_t. Both ends are
  // exact in a double, which allows the plain equality.
  EXPECT_EQ(all[3].range->maxValue, 2147483647.0);
  EXPECT_EQ(all[3].range->minValue, -2147483647.0);
  EXPECT_EQ(all[3].range->rangeFlag, 1);
  EXPECT_EQ(all[3].range->rangeOption, 0);
  EXPECT_FALSE(all[0].range || all[0].switchLabels || !all[0].choices.empty());

  // The effect sends all five again on every call; the registry keeps one entry per id.
  effect.RegisterParameters();
  EXPECT_EQ(effect.Registry().All().size(), 5u);
  EXPECT_TRUE(effect.Faults().empty());
}

TEST(Registry, ReadsChoiceValuesThroughTheirCellsAndReportsBrokenRecords) {
  // The items hold pointers to these cells, not the values, so cells and items have to outlive the
  // Register call that follows them.
  const int32_t cells[2] = {7, -3};
  EnumItem items[2] = {};
  std::strcpy(items[0].name, "seven");
  items[0].valueCell = &cells[0];
  std::strcpy(items[1].name, "minus three");
  items[1].valueCell = &cells[1];
  EnumList list{int32_t(ExtensionTag::TagEnumList), int32_t(sizeof(EnumList)), 2, items};

  auto descriptor = [](int32_t id, ParameterKind kind, void* extension) {
    ParameterDescriptor d{};
    std::strcpy(d.name, "P");
    d.descriptorFlag = 1;
    d.kind = int32_t(kind);
    d.valueSize = 4;
    d.id = id;
    d.extension = extension;
    return d;
  };

  ParameterRegistry registry;
  std::vector<std::string> faults;
  registry.Register(descriptor(1, ParameterKind::KindEnum, &list), faults);
  EXPECT_TRUE(faults.empty());
  EXPECT_EQ(registry.FindId(1)->ChoiceValue("seven"), 7);
  EXPECT_EQ(registry.FindId(1)->ChoiceValue("minus three"), -3);

  // Each broken record is one fault naming its parameter, and nothing is read past it.
  NumberRange wrongSize{int32_t(ExtensionTag::TagNumberRange), 28, 1, {}, 0, 1.0, 0.0};
  // The count claims one more than kMaxEnumItems while `items` has two, so a registry that walked
  // the list before checking the count would read far past the array.
  EnumList tooMany{int32_t(ExtensionTag::TagEnumList), int32_t(sizeof(EnumList)), kMaxEnumItems + 1,
                   items};
  // Size, count and items are those of a good list; the tag alone contradicts the enum kind it is
  // registered under.
  EnumList wrongTag{int32_t(ExtensionTag::TagSwitchLabels), int32_t(sizeof(EnumList)), 2, items};
  ParameterDescriptor unterminated = descriptor(10, ParameterKind::KindPinType, nullptr);
  // Fills the whole field and leaves no terminating zero, so reading the name as a C string would
  // run on into the fields after it.
  std::memset(unterminated.name, 'x', sizeof unterminated.name);
  int32_t someRecord = 0;
  const ParameterDescriptor broken[] = {
      descriptor(11, ParameterKind::KindNumber, &wrongSize),
      descriptor(12, ParameterKind::KindEnum, &tooMany),
      descriptor(13, ParameterKind::KindEnum, &wrongTag),
      descriptor(14, ParameterKind::KindSwitch, nullptr),
      descriptor(15, ParameterKind::KindPinType, &someRecord),
      descriptor(16, ParameterKind(99), nullptr),
      unterminated,
  };
  for (const ParameterDescriptor& d : broken) {
    // Faults add up across Register calls; clearing them makes the size check count this record
    // alone.
    faults.clear();
    registry.Register(d, faults);
    ASSERT_EQ(faults.size(), 1u) << "parameter " << d.id;
    // rfind from position 0 tests for a prefix. The fault names the parameter by id, which also
    // works for the one whose name cannot be read.
    EXPECT_EQ(faults[0].rfind("parameter " + std::to_string(d.id) + ":", 0), 0u) << faults[0];
    // A broken record still gets its entry under its id, only without choices or range. The ids
    // differ from each other and from the good parameter 1, so no entry found here is left from an
    // earlier record.
    EXPECT_TRUE(registry.FindId(d.id)->choices.empty());
    EXPECT_FALSE(registry.FindId(d.id)->range);
  }
}

// --- change brackets, OpIsActive and the state stream, with an effect of our own ------------

// Does in each operation what the test has put in `script` for it.
struct ScriptedEffect : QVEffect {
  ScriptedEffect(HostCallback callback, uintptr_t context, uintptr_t tag)
      : QVEffect(EffectTableFor<ScriptedEffect>::table, callback, context, tag) {
    // Calls the host from inside the constructor, so the callback has to answer before the load
    // function has returned the effect's pointer.
    Host(HostOpcode::OpGetSampleRate, 1, 1);
  }
  // Shared by all ScriptedEffects and kept from one test to the next. It is read when an operation
  // runs, so it can be exchanged between two operations of the same effect.
  static std::vector<std::pair<HostOpcode, int32_t>> script;
  // Grows with every scripted call and is never emptied here; a test that compares it clears it
  // first.
  static std::vector<int32_t> answers;
  // Plays the script in order and records each answer. For the state operations the index is a
  // number of bytes and the buffer is where they are read from or written to, so a script should
  // not ask for more than its 64 bytes.
  void Run() {
    uint8_t buffer[64] = {};
    for (auto [op, index] : script) answers.push_back(Host(op, index, buffer));
  }
  void Activate() { Run(); }
  void Deactivate() { Run(); }
  void SaveState() { Run(); }
  void LoadState() { Run(); }
};
std::vector<std::pair<HostOpcode, int32_t>> ScriptedEffect::script;
std::vector<int32_t> ScriptedEffect::answers;

extern "C" QVEffect* LoadScriptedEffect(HostCallback callback, uintptr_t context, uintptr_t tag) {
  // The memory comes from malloc and the object is built in place, so it has to be released with
  // free and not with delete. If malloc fails, no constructor runs and the caller gets nullptr.
  void* memory = std::malloc(sizeof(ScriptedEffect));
  return memory ? new (memory) ScriptedEffect(callback, context, tag) : nullptr;
}

TEST(ChangeBrackets, AnOpenBracketOrAStrayEndIsAFaultOfTheOperation) {
  using Op = HostOpcode;
  // The depth is counted over one operation: begin, begin, end goes 1, 2, 1 and returns with one
  // open, while begin, end, end meets its last end at depth 0.
  struct Case {
    std::vector<std::pair<Op, int32_t>> script;
    const char* fault;  // nullptr: none
  } cases[] = {
      {{{Op::OpBeginChange, 0}, {Op::OpBeginChange, 0}, {Op::OpEndChange, 0}, {Op::OpEndChange, 0}},
       nullptr},
      {{{Op::OpBeginChange, 0}}, "Activate: returned with 1 change bracket(s) open"},
      {{{Op::OpBeginChange, 0}, {Op::OpBeginChange, 0}, {Op::OpEndChange, 0}},
       "Activate: returned with 1 change bracket(s) open"},
      {{{Op::OpEndChange, 0}}, "Activate: OpEndChange without OpBeginChange"},
      {{{Op::OpBeginChange, 0}, {Op::OpEndChange, 0}, {Op::OpEndChange, 0}},
       "Activate: OpEndChange without OpBeginChange"},
  };
  for (const Case& c : cases) {
    ScriptedEffect::script = c.script;
    Effect effect(&LoadScriptedEffect, HostSettings{});
    effect.Activate();
    if (c.fault == nullptr) {
      EXPECT_TRUE(effect.Faults().empty()) << effect.Faults().front();
      EXPECT_EQ(effect.Host().deepestBracket, 2);
    } else {
      ASSERT_EQ(effect.Faults().size(), 1u);
      EXPECT_EQ(effect.Faults()[0], c.fault);
    }
    // The next operation starts with no bracket open.
    ScriptedEffect::script = {{Op::OpBeginChange, 0}, {Op::OpEndChange, 0}};
    // The fault of the first operation stays in the list, so the count is compared instead of
    // expecting none. A depth of 1 carried over from Activate would leave this balanced script
    // with one bracket open and add a fault.
    const size_t before = effect.Faults().size();
    effect.SaveState();
    EXPECT_EQ(effect.Faults().size(), before);
  }
}

TEST(HostAnswers, IsActiveFromActivateToDeactivate) {
  ScriptedEffect::script = {{HostOpcode::OpIsActive, 0}};
  ScriptedEffect::answers.clear();
  Effect effect(&LoadScriptedEffect, HostSettings{});
  effect.SaveState();
  effect.Activate();
  effect.SaveState();
  effect.Deactivate();
  effect.SaveState();
  // One answer per operation, in call order. Activate itself already sees 1 and Deactivate still
  // sees 1, so the host turns the state on before calling the first and off only after the second
  // returns.
  EXPECT_EQ(ScriptedEffect::answers, (std::vector<int32_t>{0, 1, 1, 1, 0}));
}

TEST(StateStream, WritesAppendAndReadsAnswerTheBytesDelivered) {
  using Op = HostOpcode;
  ScriptedEffect::answers.clear();
  Effect effect(&LoadScriptedEffect, HostSettings{});
  ScriptedEffect::script = {{Op::OpWriteState, 4}, {Op::OpWriteState, 1}};
  EXPECT_EQ(effect.SaveState().size(), 5u);
  EXPECT_EQ(ScriptedEffect::answers, (std::vector<int32_t>{4, 1}));

  ScriptedEffect::answers.clear();
  ScriptedEffect::script = {{Op::OpReadState, 4}, {Op::OpReadState, 4}, {Op::OpReadState, 1}};
  EXPECT_EQ(effect.LoadState({1, 2, 3, 4, 5, 6}), 6u);
  // Six bytes are there: the first read takes four, the second asks for four and gets the two that
  // are left, the third gets none. Running out of bytes is a short answer and not a fault.
  EXPECT_EQ(ScriptedEffect::answers, (std::vector<int32_t>{4, 2, 0}));
  EXPECT_TRUE(effect.Faults().empty());
}

// --- the module through the handle ----------------------------------------------------------

TEST(StateStream, TheModuleStateSurvivesASaveAndALoadIntoAFreshEffect) {
  HostSettings settings;
  settings.sampleRate = 44100;
  Effect first(TavlinModule(), settings);
  EXPECT_EQ(first.SaveState(), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  first.RegisterParameters();
  first.SetChoice("Delay Type", "msec");
  first.SetNumber("Delay Value", 10.0);
  first.SetSwitch("ByPass", true);
  const std::vector<uint8_t> saved = first.SaveState();
  // 10 ms at 44100 Hz are 441 samples, 0x1B9, stored low byte first as B9 01. The word after it
  // went from 1 to 0, the values of "samples" and "msec", and the last byte follows the bypass
  // switch.
  EXPECT_EQ(saved, (std::vector<uint8_t>{0, 0, 0, 0, 0xB9, 1, 0, 0, 0, 0, 0, 0, 1}));

  Effect second(TavlinModule(), settings);
  second.RegisterParameters();
  EXPECT_EQ(second.LoadState(saved), 13u);
  EXPECT_EQ(second.SaveState(), saved);
  // The saved bytes hold 441 samples and no 10.0, so the number is worked out again from the
  // length and the sample rate. It matches because both effects have the same settings.
  EXPECT_EQ(second.GetNumber("Delay Value"), 10.0);
  EXPECT_EQ(second.GetByte("ByPass"), 1);
  EXPECT_TRUE(first.Faults().empty() && second.Faults().empty());

  // A state cut short is delivered as far as it goes and changes nothing.
  Effect third(TavlinModule(), settings);
  EXPECT_EQ(third.LoadState(std::vector<uint8_t>(saved.begin(), saved.end() - 1)), 12u);
  // The twelve bytes delivered include the whole length of 441, yet the effect keeps its initial
  // 1: a state is taken over complete or not at all.
  EXPECT_EQ(third.StoredLengthSamples(), 1);
}

TEST(Effects, ManyAtOnceEachWithItsOwnHost) {
  HostSettings at44{44100, 256, 128, SampleType::Float32};
  HostSettings at48{48000, 0, 64, SampleType::Float32};
  Effect a(TavlinModule(), at44);
  Effect b(TavlinModule(), at48);
  // Both effects are alive and take the same calls in turn, so a sample rate or latency shared
  // between them would show in the lengths: 10 ms are 441 samples at 44100 Hz and 480 at 48000 Hz.
  for (Effect* e : {&a, &b}) {
    e->RegisterParameters();
    e->Activate();
    e->SetChoice("Delay Type", "msec");
    e->SetNumber("Delay Value", 10.0);
  }
  EXPECT_EQ(a.StoredLengthSamples(), 441);
  EXPECT_EQ(b.StoredLengthSamples(), 480);
  // The preset opens a bracket around the length's own: two deep, both closed. (In samples:
  // in msec a latency can come back one sample short, which is the module's arithmetic.)
  a.SetChoice("Delay Type", "samples");
  b.SetChoice("Delay Type", "samples");
  a.SetChoice("Delay Preset", "Use Input+Output Latency");
  b.SetChoice("Delay Preset", "Use Output Latency");
  // 256 + 128 from the settings of `a`; `b` takes just its output latency of 64.
  EXPECT_EQ(a.StoredLengthSamples(), 384);
  EXPECT_EQ(b.StoredLengthSamples(), 64);
  EXPECT_EQ(a.Host().deepestBracket, 2);
  EXPECT_TRUE(a.Faults().empty() && b.Faults().empty());
}

TEST(PinTypes, EachSampleTypeIsDelayedInElementsOfItsWidth) {
  for (SampleType type :
       {SampleType::Int16, SampleType::Int32, SampleType::Float32, SampleType::Float64}) {
    SCOPED_TRACE(SampleTypeName(type));
    const size_t width = static_cast<size_t>(ElementBytes(type));
    Effect effect(TavlinModule(), HostSettings{48000, 0, 0, type});
    effect.RegisterParameters();
    // The delay type is left at its initial value, samples, so 3.0 means three elements whatever
    // their width.
    effect.SetNumber("Delay Value", 3.0);
    effect.Activate();
    // Eight elements with distinct bytes, then a second block of eight.
    std::vector<uint8_t> input(16 * width), output(16 * width, 0xEE);
    // The longest input is 16 * 8 = 128 bytes, so the values 1 to 128 neither repeat nor wrap.
    // None is 0, the silence expected first, or 0xEE, which marks output that was not written.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i + 1);
    // The delay line has to carry over between the calls: the first three elements of the second
    // block are the last three of the first block's input.
    for (int half = 0; half < 2; ++half) {
      SampleBlock in{input.data() + half * 8 * width, int32_t(PinFlagsFor(type)), 0, 8};
      SampleBlock out{output.data() + half * 8 * width, int32_t(PinFlagsFor(type)), 0, 8};
      effect.Process(in, out);
    }
    // Three elements of silence, then the input without its last three, which are still in the
    // delay line. For Int16 that is 6 zero bytes and 26 of the 32 input bytes.
    std::vector<uint8_t> expected(3 * width, 0);
    expected.insert(expected.end(), input.begin(), input.end() - static_cast<ptrdiff_t>(3 * width));
    EXPECT_EQ(output, expected);
    EXPECT_TRUE(effect.Faults().empty());
  }
}

}  // namespace
