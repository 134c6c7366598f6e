// The effect interface's defaults, the relays, the description operations of the delay effect,
// Destroy, and what becomes of an exception that the host callback throws inside an operation.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "EffectDispatch.h"
#include "LoadedModule.h"
#include "PinFormat.h"
#include "PinTypeRecord.h"
#include "SampleBlock.h"

namespace {

using namespace tavlin::test;

// The slots a derived effect does not replace, on an effect that replaces none of them, and
// on the delay effect for the slots it keeps. `defaultRelays` says whether slots 8 and 9 are the
// QVEffect relays (DefaultEffect) or the delay effect's own.
void ExpectKeptDefaults(QVEffect* e, RecordingHost& host, bool defaultRelays) {
  const EffectTable& t = *e->table;
  host.Clear();
  EXPECT_EQ(t.Extension13(e), 0);
  EXPECT_EQ(t.Extension14(e, 5), 0);
  EXPECT_EQ(t.Extension15(e, 1, 2, 3, 4, 5, 6, 7), 1);
  EXPECT_EQ(t.Extension16(e, 1, 2), 1);
  t.Extension21(e, 1, 2, 3);
  EXPECT_EQ(t.Extension23(e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), 0);
  EXPECT_TRUE(SameRequests(host.Take(), {}));

  // Relays: one request each, and the host's answer as it comes, negative included.
  host.relayAnswer = -5;
  EXPECT_EQ(t.RelayRequest129(e), -5);
  EXPECT_EQ(t.RelayRequest130(e), -5);
  host.relayAnswer = 77;
  EXPECT_EQ(t.RelayRequest2(e, 7, 9), 77);
  EXPECT_EQ(t.RelayRequest3(e, -1, 12), 77);
  if (defaultRelays) {
    EXPECT_TRUE(SameRequests(host.Take(), {{Op::OpRequest129},
                                           {Op::OpRequest130},
                                           {Op::OpRequest2, 7, 9},
                                           {Op::OpRequest3, -1, 12}}));
  } else {
    // The delay effect turns slots 8 and 9 into its own slots 6 and 7.
    EXPECT_TRUE(SameRequests(
        host.Take(),
        {{Op::OpRequest129}, {Op::OpRequest130}, {Op::OpRequest129}, {Op::OpRequest130}}));
  }
}

TEST(EffectInterface, AnEffectThatReplacesNothingAnswersTheDefaults) {
  RecordingHost host;
  DefaultEffect fx(&RecordingHost::Callback, host.Context(), 3);
  QVEffect* e = &fx;
  const EffectTable& t = *e->table;

  std::array<uint8_t, 8> block;
  block.fill(0x5A);
  SampleBlock in{block.data(), 0x02, 0, 1}, out{block.data(), 0x02, 0, 1};
  SampleBlock* ins[1] = {&in};
  SampleBlock* outs[1] = {&out};
  EXPECT_EQ(t.Process(e, ins, outs, nullptr), 1);
  EXPECT_EQ(block[0], 0x5A);

  char name[12];
  std::memset(name, 0x33, sizeof name);
  t.GetName(e, name);
  EXPECT_EQ(t.GetPinName(e, 0, 0, name), 0);
  EXPECT_EQ(name[0], 0x33);
  int32_t value = 44;
  EXPECT_EQ(t.GetParameter(e, 1, &value), 0);
  EXPECT_EQ(value, 44);
  t.SetParameter(e, 1, &value, 0);
  PinFormat format;
  std::memset(&format, 0x66, sizeof format);
  EXPECT_EQ(t.GetPinFormat(e, 0, 1, &format), 0);
  EXPECT_EQ(format.kind, 0x66666666);
  PinTypeRecord record{};
  record.formatFlags = 0x02;
  EXPECT_EQ(t.PinTypeChanged(e, 0, 0, &record), 0);
  double real = 1.0;
  EXPECT_EQ(t.StepParameter(e, 2, 1, 2, &real), 0);
  EXPECT_EQ(real, 1.0);
  t.Activate(e);
  t.Deactivate(e);
  t.SaveState(e);
  t.LoadState(e);
  t.SampleRateChanged(e, 48000, 1);
  t.LatencyChanged(e, 0, 1);
  t.RegisterParameters(e);
  EXPECT_TRUE(SameRequests(host.Take(), {}));

  ExpectKeptDefaults(e, host, true);
  t.Destroy(e, 0);  // the object lives on the stack: flags 0 leaves the memory alone
}

TEST(EffectObject, KeepsTheDefaultsOfTheSlotsItDoesNotReplace) {
  Effect fx;
  ExpectKeptDefaults(fx.e, fx.host, false);
}

TEST(EffectObject, GetNameWritesSixLettersAndSixZeros) {
  Effect fx;
  std::array<uint8_t, 16> name;
  name.fill(0xEE);
  fx.T().GetName(fx.e, reinterpret_cast<char*>(name.data()));
  const std::array<uint8_t, 16> expected = {'T', 'a', 'v', 'l', 'i',  'n',  0,    0,
                                            0,   0,   0,   0,   0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(name, expected);
  fx.T().GetName(fx.e, nullptr);
  EXPECT_TRUE(fx.host.log.empty());
}

TEST(EffectObject, GetPinNameNamesTwoPinsAndAlwaysAnswersTrue) {
  Effect fx;
  struct Case {
    int32_t pin;
    const char* name;  // null: the buffer is left alone
  };
  for (const Case c : {Case{0, "Input"}, Case{1, "Delay"}, Case{2, nullptr}, Case{-1, nullptr}}) {
    SCOPED_TRACE(c.pin);
    std::array<char, 10> buffer;
    buffer.fill('#');
    EXPECT_EQ(fx.T().GetPinName(fx.e, 99, c.pin, buffer.data()), 1);
    std::array<char, 10> expected;
    expected.fill('#');
    if (c.name != nullptr) std::memcpy(expected.data(), c.name, std::strlen(c.name) + 1);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(fx.T().GetPinName(fx.e, 0, c.pin, nullptr), 1);
  }
  EXPECT_TRUE(fx.host.log.empty());
}

TEST(EffectObject, GetPinFormatFillsFourFieldsWithTheRateAskedNow) {
  Effect fx(44100);
  fx.host.sampleRate = 48000;
  for (int32_t pin : {0, 1}) {
    SCOPED_TRACE(pin);
    std::array<uint8_t, 24> record;
    record.fill(0xEE);
    EXPECT_EQ(fx.T().GetPinFormat(fx.e, 7, pin, reinterpret_cast<PinFormat*>(record.data())), pin);
    const std::array<uint8_t, 24> expected = {0xEE, 0xEE, 0xEE, 0xEE, 2,    0,    0,    0,
                                              1,    0xEE, 0xEE, 0xEE, 0x80, 0xBB, 0,    0,
                                              0x80, 0xBB, 0,    0,    0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Hex({record.begin(), record.end()}), Hex({expected.begin(), expected.end()}));
    EXPECT_TRUE(SameRequests(fx.host.Take(), {{Op::OpGetSampleRate, 0, 1}}));
  }
  for (int32_t pin : {2, -1}) {
    std::array<uint8_t, 24> record;
    record.fill(0xEE);
    EXPECT_EQ(fx.T().GetPinFormat(fx.e, 0, pin, reinterpret_cast<PinFormat*>(record.data())), -1);
    EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0xEE; }));
  }
  // A null record: nothing to fill and nothing to ask, but the same answers.
  EXPECT_EQ(fx.T().GetPinFormat(fx.e, 0, 0, nullptr), 0);
  EXPECT_EQ(fx.T().GetPinFormat(fx.e, 0, 1, nullptr), 1);
  EXPECT_EQ(fx.T().GetPinFormat(fx.e, 0, 5, nullptr), -1);
  EXPECT_TRUE(SameRequests(fx.host.Take(), {}));
  // The rate asked here is not the effect's own: the msec value still uses 44100.
  fx.SetLength(441);
  fx.SetUnit(kMsec);
  EXPECT_EQ(fx.Value(), 10.0);
}

TEST(EffectObject, DestroyReleasesTheRingWithoutAskingTheHost) {
  for (int32_t flags : {0, 1, 3, -1}) {
    SCOPED_TRACE(flags);
    RecordingHost host;
    host.active = 1;
    QVEffect* e = Module::Get().load(&RecordingHost::Callback, host.Context(), 0);
    ASSERT_NE(e, nullptr);
    e->table->Activate(e);
    host.Clear();
    e->table->Destroy(e, flags);
    EXPECT_TRUE(host.log.empty());
    if ((flags & 1) == 0) std::free(e);  // after flags 0 the memory is ours
  }
}

// An exception out of the host callback inside an operation stays in the module; the
// operation answers its default result and the effect goes on working.
TEST(EffectObject, ExceptionOfTheCallbackInAnOperationGivesTheDefaultResult) {
  struct Case {
    const char* what;
    Op throwOn;
    std::function<int32_t(QVEffect*)> call;  // the operation's result, or 0 for none
    int32_t expected;
  };
  PinTypeRecord record{};
  record.formatFlags = 0x02;
  double real = 2.0;
  int32_t unit = kMsec;
  int32_t preset = 1;
  uint8_t destination[64];
  PinFormat format{};
  const Case cases[] = {
      {"RelayRequest129", Op::OpRequest129,
       [](QVEffect* e) { return e->table->RelayRequest129(e); }, 0},
      {"RelayRequest2", Op::OpRequest129,
       [](QVEffect* e) { return e->table->RelayRequest2(e, 1, 2); }, 0},
      {"RelayRequest3", Op::OpRequest130,
       [](QVEffect* e) { return e->table->RelayRequest3(e, 1, 2); }, 0},
      {"GetPinFormat", Op::OpGetSampleRate,
       [&](QVEffect* e) { return e->table->GetPinFormat(e, 0, 1, &format); }, 0},
      {"GetParameter 3", Op::OpGetPinType,
       [&](QVEffect* e) { return e->table->GetParameter(e, 3, destination); }, 0},
      {"PinTypeChanged", Op::OpSetPinTypeA,
       [&](QVEffect* e) { return e->table->PinTypeChanged(e, 0, 0, &record); }, 0},
      {"SetParameter 1", Op::OpBeginChange,
       [&](QVEffect* e) {
         e->table->SetParameter(e, 1, &unit, 0);
         return 0;
       },
       0},
      {"SetParameter 5", Op::OpGetLatency,
       [&](QVEffect* e) {
         e->table->SetParameter(e, 5, &preset, 0);
         return 0;
       },
       0},
      {"Activate", Op::OpGetPinType,
       [](QVEffect* e) {
         e->table->Activate(e);
         return 0;
       },
       0},
      {"SaveState", Op::OpWriteState,
       [](QVEffect* e) {
         e->table->SaveState(e);
         return 0;
       },
       0},
      {"LoadState", Op::OpReadState,
       [](QVEffect* e) {
         e->table->LoadState(e);
         return 0;
       },
       0},
      {"SampleRateChanged", Op::OpRefreshParameter,
       [](QVEffect* e) {
         e->table->SampleRateChanged(e, 48000, 1);
         return 0;
       },
       0},
      {"LatencyChanged", Op::OpRefreshParameter,
       [](QVEffect* e) {
         e->table->LatencyChanged(e, 0, 1);
         return 0;
       },
       0},
      {"RegisterParameters", Op::OpRegisterParameter,
       [](QVEffect* e) {
         e->table->RegisterParameters(e);
         return 0;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx;
    fx.host.active = 1;
    fx.host.SetStream(std::vector<uint8_t>(13, 0));
    fx.host.throwOn = int32_t(c.throwOn);
    int32_t result = -99;
    EXPECT_NO_THROW(result = c.call(fx.e));
    EXPECT_EQ(result, c.expected);
    ASSERT_TRUE(fx.host.firstThrow.has_value());
    for (size_t k = *fx.host.firstThrow + 1; k < fx.host.log.size(); ++k) {
      EXPECT_EQ(fx.host.log[k].opcode, int32_t(Op::OpEndChange))
          << "the operation went on after the throw: " << fx.host.log[k];
    }
    // The effect still works afterwards.
    fx.host.throwOn.reset();
    EXPECT_EQ(fx.T().StepParameter(fx.e, 2, 1, 2, &real), 1);
    const uint64_t in[2] = {5, 6};
    uint64_t out[2] = {};
    EXPECT_EQ(ProcessBlock(fx.e, 0x02, in, out, 2), 1);
  }
}

// The same effect after an exception of its host, whatever it interrupted: a throw inside the
// inner bracket of a preset still closes both brackets, innermost first; a throw there and at
// every request after it still ends with the one OpEndChange that throws, and then a single
// throw closes both again. Each call gets a latency of its own, so that its length changes
// and the inner bracket opens.
void ExpectLaterBracketsClose(Effect& fx) {
  static int32_t latency = 5000;
  for (bool keepThrowing : {true, false}) {
    SCOPED_TRACE(keepThrowing ? "later: throw inside two brackets, and at every request after"
                              : "later: throw inside two brackets");
    fx.host.throwAt.reset();
    fx.host.firstThrow.reset();
    fx.host.throwOn = int32_t(Op::OpIsActive);
    fx.host.keepThrowing = keepThrowing;
    fx.host.depth = 0;
    fx.host.active = 1;
    fx.host.inputLatency = latency += 100;
    fx.host.Clear();
    int32_t preset = 1;
    EXPECT_NO_THROW(fx.T().SetParameter(fx.e, kDelayPreset, &preset, 1));
    std::vector<Expected> expected = {Begin(), Latency(0), Latency(1), Begin(), IsActive(), End()};
    if (!keepThrowing) expected.push_back(End());
    EXPECT_TRUE(SameRequests(fx.host.Take(), expected));
  }
  fx.host.throwOn.reset();
  fx.host.keepThrowing = false;
  fx.host.depth = 0;
}

// A host that throws at each request of an operation in turn, once or from then on: every
// bracket that was open is closed, innermost first, and nothing else is asked after the
// throw; if a closing OpEndChange throws too, nothing more is asked at all. Brackets of the
// same effect close as well after that.
TEST(EffectObject, BracketsOpenAtAnExceptionOfTheHostAreClosed) {
  struct Operation {
    const char* what;
    std::function<void(Effect&)> setUp;  // quiet, before any request is made to throw
    std::function<void(Effect&)> call;
  };
  PinTypeRecord record{};
  record.formatFlags = 0x02;
  const auto none = [](Effect&) {};
  const Operation operations[] = {
      {"unit", none,
       [](Effect& fx) {
         int32_t v = kMsec;
         fx.T().SetParameter(fx.e, kDelayType, &v, 0);
       }},
      {"delay value, active", none,
       [](Effect& fx) {
         double v = 441;
         fx.T().SetParameter(fx.e, kDelayValue, &v, 0);
       }},
      {"pin type", none, [&](Effect& fx) { fx.T().SetParameter(fx.e, kPinType, &record, 0); }},
      {"bypass", none,
       [](Effect& fx) {
         uint8_t v = 1;
         fx.T().SetParameter(fx.e, kByPass, &v, 0);
       }},
      {"preset, active", none,
       [](Effect& fx) {
         int32_t v = 3;
         fx.T().SetParameter(fx.e, kDelayPreset, &v, 0);
       }},
      {"PinTypeChanged", none, [&](Effect& fx) { fx.T().PinTypeChanged(fx.e, 0, 0, &record); }},
      {"LatencyChanged", [](Effect& fx) { fx.SetPreset(1); },
       [](Effect& fx) { fx.T().LatencyChanged(fx.e, 0, 1); }},
      {"LoadState, unit and length",
       [](Effect& fx) {
         fx.host.SetStream(Cat({Le32(0), Le32(441), Le32(kMsec), {1}}));
       },
       [](Effect& fx) { fx.T().LoadState(fx.e); }},
      {"SampleRateChanged in msec", [](Effect& fx) { fx.SetUnit(kMsec); },
       [](Effect& fx) { fx.T().SampleRateChanged(fx.e, 48000, 1); }},
  };
  auto prepare = [](Effect& fx, const Operation& op) {
    fx.host.active = 1;
    fx.host.inputLatency = 128;
    fx.host.outputLatency = 384;
    op.setUp(fx);
    fx.host.inputLatency = 300;
    fx.host.Clear();
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.what);
    Effect plain;
    prepare(plain, op);
    op.call(plain);
    const std::vector<Request> all = plain.host.Take();
    ASSERT_FALSE(all.empty());
    int depth = 0;  // brackets open before request k
    for (size_t k = 0; k < all.size(); ++k) {
      const int32_t opcode = all[k].opcode;
      // A throwing OpBeginChange opens nothing; a throwing OpEndChange has closed its bracket.
      const int open = opcode == int32_t(Op::OpEndChange) ? depth - 1 : depth;
      for (bool keepThrowing : {false, true}) {
        SCOPED_TRACE(testing::Message() << "throw at request " << k << ", " << all[k]
                                        << (keepThrowing ? ", and at every one after" : ""));
        Effect fx;
        prepare(fx, op);
        fx.host.checkBrackets = !keepThrowing;
        fx.host.throwAt = k;
        fx.host.keepThrowing = keepThrowing;
        EXPECT_NO_THROW(op.call(fx));
        std::vector<Expected> expected;
        for (size_t j = 0; j <= k; ++j) {
          expected.push_back({Op(all[j].opcode), all[j].index, 0, AnyData});
        }
        const int closed = keepThrowing ? std::min(open, 1) : open;
        for (int j = 0; j < closed; ++j) expected.push_back(End());
        EXPECT_TRUE(SameRequests(fx.host.Take(), expected));
        EXPECT_EQ(fx.host.depth, open - closed);
        ExpectLaterBracketsClose(fx);
      }
      if (opcode == int32_t(Op::OpBeginChange)) ++depth;
      if (opcode == int32_t(Op::OpEndChange)) --depth;
    }
  }
}

}  // namespace
