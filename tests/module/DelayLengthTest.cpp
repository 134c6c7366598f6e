// The delay length through the table: values entered and shown in each unit (bit for bit),
// the requests of a new length, the rescaling on a rate change, the step of "Delay Value", the
// latency presets and LatencyChanged.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "LoadedModule.h"
#include "StreamModel.h"

namespace {

using namespace tavlin::test;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest int32 value, which a double holds exactly, so a saturated length can be compared bit
// for bit.
constexpr double kMax = 2147483647.0;

// One row: an effect made at the given rate gets the unit and then the value, and both the length
// and the shown value are read back.
struct EntryCase {
  int32_t rate;
  int32_t unit;
  double entered;
  double length;  // in samples afterwards
  double shown;   // GetParameter 2 afterwards, in the unit
};

TEST(DelayLength, EnteredValuesBecomeWholeSamplesAndAreShownBack) {
  // The entered time or distance is turned into samples and floored, and the shown value is worked
  // out from that whole number. At 48000, 100 cm gives 100 × 48000 / 34370 = 139.66, so 139
  // samples, which are shown as 139 × 34370 / 48000 = 99.53 cm.
  const EntryCase cases[] = {
      {44100, kMsec, 10, 441, 10.0},
      {48000, kMsec, 10, 480, 10.0},
      {44100, kMsec, 0.5, 22, 0.4988662131519275},  // floor(22.05), not 23
      {48000, kCm, 100, 139, 99.52979166666665},
      {44100, kCm, 343.7, 441, 343.7},
      {44100, kSamples, 10.9, 10, 10.0},
      {44100, kSamples, 0.9, 0, 0.0},
      {44100, kSamples, -5, 0, 0.0},
      {44100, kMsec, -5, 0, 0.0},
      {44100, kCm, -5, 0, 0.0},
      // 3 samples are shown as this value; entered back it gives 2.9999999999999996, so 2.
      {44100, kMsec, 0.06802721088435373, 2, 0.045351473922902494},
      // Lengths beyond the int32 range saturate; -inf is negative.
      {44100, kSamples, 1e300, kMax, kMax},
      {44100, kSamples, 2147483648.0, kMax, kMax},
      {44100, kSamples, kInf, kMax, kMax},
      {44100, kSamples, -kInf, 0, 0.0},
      {2147483647, kMsec, 1e12, kMax, 1000.0},
      // A rate of 0 gives 0 samples (and shows 0); a negative product gives 0.
      {0, kMsec, 10, 0, 0.0},
      {0, kCm, 10, 0, 0.0},
      {-44100, kMsec, 10, 0, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "rate " << c.rate << ", unit " << c.unit << ", value " << c.entered);
    Effect fx(c.rate);
    // The unit comes first because the value is read in the unit in force: 10 means 441 samples in
    // msec but 10 in samples.
    fx.SetUnit(c.unit);
    fx.SetValue(c.entered);
    // The comparison must tell the sign of zero: a length of 0 at a rate of -44100 is shown as
    // -0.0, which an ordinary == would accept as 0.0.
    EXPECT_SAME_DOUBLE(fx.Value(), c.shown);
    EXPECT_SAME_DOUBLE(fx.Length(), c.length);
  }
}

TEST(DelayLength, ShownValueFollowsTheRateItWasMadeWith) {
  Effect fx(-44100);
  fx.SetLength(441);
  fx.SetUnit(kMsec);
  EXPECT_SAME_DOUBLE(fx.Value(), -10.0);  // a negative rate follows the formula
  // 441 samples at 44100 go there and back unchanged in msec and in cm.
  Effect other(44100);
  // 441 samples are chosen because they are exactly 10 msec at 44100. Not all lengths survive the
  // trip: 3 samples come back as 2 in the table above.
  other.SetLength(441);
  for (int32_t unit : {kMsec, kCm}) {
    other.SetUnit(unit);
    other.SetValue(other.Value());
    EXPECT_SAME_DOUBLE(other.Length(), 441.0) << unit;
  }
}

TEST(DelayLength, NotANumberLeavesTheLengthWithoutARequest) {
  Effect fx;
  fx.SetLength(441);
  for (int32_t unit : {kMsec, kSamples, kCm}) {
    fx.SetUnit(unit);
    double value = kNaN;
    fx.T().SetParameter(fx.e, kDelayValue, &value, 1);
    EXPECT_TRUE(SameRequests(fx.host.Take(), {})) << unit;
    // With a last argument of 0 the same NaN leads to two reports to the host, the second carrying
    // the value, and still leaves the length alone.
    fx.T().SetParameter(fx.e, kDelayValue, &value, 0);
    EXPECT_TRUE(SameRequests(fx.host.Take(), {Report(1), Report(2, &value)})) << unit;
    EXPECT_SAME_DOUBLE(fx.Length(), 441.0);
  }
  // inf × a rate of 0 is not a number either.
  Effect zero(0);
  // Starting from 5 tells a kept length from the 0 that a finite value gives at this rate.
  zero.SetLength(5);
  zero.SetUnit(kMsec);
  zero.SetValue(kInf);
  EXPECT_SAME_DOUBLE(zero.Length(), 5.0);
}

TEST(DelayLength, NewLengthIsBracketedRebuiltWhenActiveAndRefreshed) {
  // PinType is the mark of a rebuild. It is expected between IsActive and End, so the ring is
  // replaced inside the bracket, and the refreshes follow once the bracket is closed.
  const struct {
    int32_t active;
    double entered;
    std::vector<Expected> requests;
  } cases[] = {
      {0, 441, {Begin(), IsActive(), End(), Refresh(2), Refresh(5)}},
      {1, 441, {Begin(), IsActive(), PinType(), End(), Refresh(2), Refresh(5)}},
      {0, 1.7, {}},  // floor gives the current length: nothing at all
      {1, 1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.active << ", value " << c.entered);
    // A new effect starts with a length of 1 sample, which is why 1.7 and 1.0 count as no change.
    Effect fx;
    fx.host.active = c.active;
    double value = c.entered;
    fx.T().SetParameter(fx.e, kDelayValue, &value, 1);
    EXPECT_TRUE(SameRequests(fx.host.Take(), c.requests));
  }
}

struct RateCase {
  const char* what;
  int32_t unit;
  int32_t oldRate;
  double length;
  int32_t newRate;
  int32_t flag;
  double lengthAfter;
  std::vector<Expected> requests;
  int32_t rateAfter;  // the rate the msec value is shown with afterwards
};

TEST(DelayLength, RateChangeKeepsTimeOrDistance) {
  // Unlike an entered value, a rate change rebuilds with no Begin and End around it and without
  // asking IsActive.
  const std::vector<Expected> rebuilt = {PinType(), Refresh(2)};
  // In msec and cm the length is scaled by new rate over old: 441 × 48000 / 44100 = 480. Rounding
  // on the way shows in the row with 62 samples, where exact arithmetic gives 31 but the result
  // falls just below and is floored to 30. At an unchanged rate 3 stays 3, so rescaling is not the
  // same as entering the shown value again. An old rate of 0 or less cannot be scaled from: the
  // length stays, yet the new rate is taken.
  const RateCase cases[] = {
      {"msec", kMsec, 44100, 441, 48000, 1, 480, rebuilt, 48000},
      {"cm", kCm, 44100, 441, 48000, 1, 480, rebuilt, 48000},
      {"samples", kSamples, 44100, 441, 48000, 1, 441, {Refresh(2)}, 48000},
      {"msec, same rate", kMsec, 44100, 3, 44100, 1, 3, rebuilt, 44100},
      {"msec, floor", kMsec, 48000, 1, 44100, 1, 0, rebuilt, 44100},
      {"msec, order of the rescale", kMsec, 44100, 62, 22050, 1, 30, rebuilt, 22050},
      {"new rate 0", kMsec, 44100, 441, 0, 1, 0, rebuilt, 0},
      {"flag 0", kMsec, 44100, 441, 48000, 0, 441, {}, 44100},
      {"flag 2", kCm, 44100, 441, 48000, 2, 441, {}, 44100},
      {"old rate 0", kMsec, 0, 1, 48000, 1, 1, {Refresh(2)}, 48000},
      {"old rate negative", kCm, -44100, 441, 48000, 1, 441, {Refresh(2)}, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx(c.oldRate);
    fx.SetLength(c.length);
    fx.SetUnit(c.unit);
    fx.T().SampleRateChanged(fx.e, c.newRate, c.flag);  // inactive: rebuilt all the same
    EXPECT_TRUE(SameRequests(fx.host.Take(), c.requests));
    EXPECT_SAME_DOUBLE(fx.Length(), c.lengthAfter);
    // Showing the length in msec reveals which rate the effect now holds. With flag 0 it must
    // still be 441 at 44100, which is 10 msec; at 48000 it would be 9.1875.
    fx.SetUnit(kMsec);
    // Dividing before multiplying matters here, since another order may round differently and the
    // comparison is bit for bit.
    const double shown = c.rateAfter == 0 ? 0.0 : (c.lengthAfter / c.rateAfter) * 1000.0;
    EXPECT_SAME_DOUBLE(fx.Value(), shown);
  }
}

TEST(DelayLength, RateChangeEmptiesTheRing) {
  Effect fx;
  fx.host.active = 1;
  fx.SetUnit(kMsec);
  fx.SetValue(10);  // 441 samples
  fx.T().Activate(fx.e);
  DelayModel model(441, 8);
  std::vector<unsigned char> out(500 * 8);
  // 500 samples are more than the 441 the ring holds, so it is full of input when the rate
  // changes.
  auto in = model.NextInput(500);
  ProcessBlock(fx.e, 0x02, in.data(), out.data(), 500);
  fx.T().SampleRateChanged(fx.e, 48000, 1);
  // A fresh model of 480 samples stands for an emptied ring: the first 480 outputs are silent and
  // the last 20 are the start of this block. Anything left from the first block would show up
  // among the silent ones.
  DelayModel rebuilt(480, 8);
  in = rebuilt.NextInput(500);
  ProcessBlock(fx.e, 0x02, in.data(), out.data(), 500);
  EXPECT_EQ(out, rebuilt.Feed(in));
}

struct StepCase {
  int32_t rate;
  int32_t unit;
  double length;
  int32_t s1, s2, s3;
  // Passed in through the same double that receives the result, so a refused step leaves it as it
  // was.
  double direction;
  int32_t result;
  double written;
};

TEST(DelayLength, StepWritesTheShownValuePlusOrMinusOneStep) {
  // One step is 0.5 msec, 1 sample or 1 cm. At 44100 one sample is 34370 / 44100 = 0.779 cm, and a
  // step down gives -0.221. A direction of 0 or NaN is written back as it came, not replaced by
  // the shown value. The last four rows each break the accepted triple 2, 1, 2 and get 0.
  const StepCase cases[] = {
      {44100, kMsec, 441, 2, 1, 2, 1, 1, 10.5},
      {44100, kMsec, 441, 2, 1, 2, -3, 1, 9.5},
      {44100, kMsec, 441, 2, 1, 2, 1e-300, 1, 10.5},  // only the sign counts
      {44100, kSamples, 441, 2, 1, 2, 1, 1, 442},
      {44100, kCm, 1, 2, 1, 2, -1, 1, -0.22063492063492063},  // not limited to 0 or more
      {44100, kMsec, 441, 2, 1, 2, 0, 1, 0.0},
      {44100, kMsec, 441, 2, 1, 2, kNaN, 1, kNaN},
      {44100, kSamples, 1, 2, 1, 2, -1, 1, 0.0},
      // 0.9999997090486734 cm less one step is within 0.000001 of zero: exactly 0.
      {3437001, kCm, 100, 2, 1, 2, -1, 1, 0.0},
      {3437001, kCm, 100, 2, 1, 2, 1, 1, 1.9999997090486734},
      {44100, kMsec, 441, 5, 1, 2, 1, 0, 1},
      {44100, kMsec, 441, 2, 0, 2, 1, 0, 1},
      {44100, kMsec, 441, 2, 1, 1, 1, 0, 1},
      {44100, kMsec, 441, 1, 1, 2, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "rate " << c.rate << ", unit " << c.unit << ", length " << c.length << ", ("
                 << c.s1 << ", " << c.s2 << ", " << c.s3 << "), direction " << c.direction);
    Effect fx(c.rate);
    fx.SetLength(c.length);
    fx.SetUnit(c.unit);
    double value = c.direction;
    EXPECT_EQ(fx.T().StepParameter(fx.e, c.s1, c.s2, c.s3, &value), c.result);
    EXPECT_SAME_DOUBLE(value, c.written);
    // Stepping just computes a value: the host is asked nothing and the length stays until that
    // value is set as the parameter.
    EXPECT_TRUE(SameRequests(fx.host.Take(), {}));
    EXPECT_SAME_DOUBLE(fx.Length(), c.length);
  }
  Effect fx;
  EXPECT_EQ(fx.T().StepParameter(fx.e, 2, 1, 2, nullptr), 0);
}

struct PresetCase {
  const char* what;
  int32_t rate;
  int32_t unit;
  double length;  // before
  int32_t input, output;
  int32_t preset;
  int32_t active;
  double lengthAfter;
  std::vector<Expected> requests;
};

TEST(LatencyPreset, SetsTheLengthFromTheLatenciesInNestedBrackets) {
  // The inner bracket belongs to the change of length and the outer one to the preset. Both
  // latencies are asked for whichever preset is chosen, and Refresh(5) waits until the outer
  // bracket is closed.
  const std::vector<Expected> changedActive = {Begin(),    Latency(0), Latency(1), Begin(),
                                               IsActive(), PinType(),  End(),      Refresh(2),
                                               End(),      Refresh(2), Refresh(5)};
  const std::vector<Expected> changed = {Begin(), Latency(0), Latency(1), Begin(),    IsActive(),
                                         End(),   Refresh(2), End(),      Refresh(2), Refresh(5)};
  const std::vector<Expected> unchanged = {Begin(), Latency(0), Latency(1),
                                           End(),   Refresh(2), Refresh(5)};
  // Preset 1 takes the input latency, 2 the output latency, 3 their sum, and 0 leaves everything
  // alone. In msec and cm the latency passes through the unit and is floored again, so it can lose
  // a sample, as 3 becomes 2.
  const PresetCase cases[] = {
      {"input+output, active", 44100, kSamples, 1, 128, 384, 3, 1, 512, changedActive},
      {"input+output", 44100, kSamples, 1, 128, 384, 3, 0, 512, changed},
      {"input", 44100, kSamples, 1, 256, 384, 1, 0, 256, changed},
      {"output", 44100, kSamples, 1, 256, 384, 2, 0, 384, changed},
      {"latency equal to the length", 44100, kSamples, 256, 256, 9, 1, 0, 256, unchanged},
      {"custom", 44100, kSamples, 77, 256, 384, 0, 1, 77, {}},
      {"no such preset: one sample", 44100, kSamples, 441, 256, 384, 7, 0, 1, changed},
      {"no such preset in msec", 44100, kMsec, 441, 256, 384, 7, 0, 1, changed},
      {"msec, 441", 44100, kMsec, 1, 441, 0, 1, 0, 441, changed},
      {"msec, 3 becomes 2", 44100, kMsec, 1, 3, 0, 1, 0, 2, changed},
      {"cm, 480 becomes 479", 44100, kCm, 1, 480, 0, 1, 0, 479, changed},
      {"cm at 48000, 441 becomes 440", 48000, kCm, 1, 441, 0, 1, 0, 440, changed},
      {"negative latency", 44100, kSamples, 5, -5, 0, 1, 0, 0, changed},
      // The sum is made in 64 bits: it saturates, or stays negative, instead of wrapping.
      {"sum saturates", 44100, kSamples, 1, 2147483647, 2147483647, 3, 0, kMax, changed},
      {"sum just past the range", 44100, kSamples, 1, 2147483647, 1, 3, 0, kMax, changed},
      {"negative sum", 44100, kSamples, 5, -2147483647 - 1, -1, 3, 0, 0, changed},
      // No rate to express the latency with: the length stays, brackets and refreshes go on.
      {"rate 0 in msec", 0, kMsec, 5, 441, 0, 1, 0, 5, unchanged},
      {"negative rate in cm", -48000, kCm, 5, 441, 0, 1, 0, 5, unchanged},
      {"rate 0 in samples", 0, kSamples, 5, 300, 0, 1, 0, 300, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Effect fx(c.rate);
    fx.SetLength(c.length);
    fx.SetUnit(c.unit);
    // The latencies must be in place before the preset is written, because that write asks for
    // them at once.
    fx.host.inputLatency = c.input;
    fx.host.outputLatency = c.output;
    fx.host.active = c.active;
    int32_t preset = c.preset;
    fx.T().SetParameter(fx.e, kDelayPreset, &preset, 1);
    EXPECT_TRUE(SameRequests(fx.host.Take(), c.requests));
    EXPECT_SAME_DOUBLE(fx.Length(), c.lengthAfter);
    EXPECT_EQ(fx.Preset(), c.preset) << "the preset stays in force";
    EXPECT_EQ(fx.Unit(), c.unit);
  }
}

TEST(LatencyPreset, LatencyChangedAppliesTheCurrentPresetAgain) {
  Effect fx;
  fx.host.outputLatency = 100;
  fx.SetPreset(2);
  ASSERT_EQ(fx.Length(), 100.0);
  fx.host.outputLatency = 200;
  // The host already reports 200 here, so a flag other than 1 that was acted on would change the
  // length from 100.
  for (int32_t flag : {0, 2, -1}) {
    fx.T().LatencyChanged(fx.e, 9, flag);
    EXPECT_TRUE(SameRequests(fx.host.Take(), {})) << flag;
  }
  EXPECT_EQ(fx.Length(), 100.0);
  // The 9 does not become the length: the preset asks the host again and gets 200. Refresh(3)
  // comes last, after the whole preset sequence.
  fx.T().LatencyChanged(fx.e, 9, 1);
  EXPECT_TRUE(
      SameRequests(fx.host.Take(), {Begin(), Latency(0), Latency(1), Begin(), IsActive(), End(),
                                    Refresh(2), End(), Refresh(2), Refresh(5), Refresh(3)}));
  EXPECT_EQ(fx.Length(), 200.0);
  EXPECT_EQ(fx.Preset(), 2);

  // A new effect has preset 0, so the output latency of 200 is ignored and Refresh(3) is the one
  // request left.
  Effect custom;
  custom.host.outputLatency = 200;
  custom.T().LatencyChanged(custom.e, 0, 1);
  EXPECT_TRUE(SameRequests(custom.host.Take(), {Refresh(3)}));
  EXPECT_EQ(custom.Length(), 1.0);
}

}  // namespace
