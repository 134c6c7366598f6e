// The unit conversions, bit for bit: every expected value is the double that the written order
// of operations gives in 64-bit arithmetic, each step rounded. A build that computes in extended
// precision, contracts into fused operations or reorders a product shows here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SameDouble.h"
#include "tavlin/dsp/DelayUnits.h"

namespace {

using tavlin::dsp::Unit;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ShownCase {
  Unit unit;
  double samples;
  int32_t rate;
  double shown;
};

TEST(DelayUnits, ShownValueFollowsTheFormulaOfEachUnit) {
  const ShownCase cases[] = {
      {Unit::Msec, 441, 44100, 10.0},
      {Unit::Msec, 3, 44100, 0.06802721088435373},
      {Unit::Msec, 1, 44100, 0.022675736961451247},
      {Unit::Msec, 441, 48000, 9.1875},
      {Unit::Msec, 480, 44100, 10.884353741496598},
      {Unit::Msec, 441, -44100, -10.0},  // a negative rate follows the formula
      {Unit::Msec, 441, 0, 0.0},         // a rate of 0 shows 0
      {Unit::Cm, 441, 44100, 343.7},
      {Unit::Cm, 1, 44100, 0.7793650793650794},
      {Unit::Cm, 100, 3437001, 0.9999997090486734},
      {Unit::Cm, 441, 0, 0.0},
      {Unit::Samples, 441, 0, 441.0},
      {Unit::Samples, 2147483647, 44100, 2147483647.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "unit " << int(c.unit) << ", " << c.samples << " samples at " << c.rate);
    EXPECT_SAME_DOUBLE(tavlin::dsp::ShownValue(c.unit, c.samples, c.rate), c.shown);
  }
}

struct EnteredCase {
  Unit unit;
  double value;
  int32_t rate;
  double beforeFloor;  // ValueToSamples
  double length;       // WholeLength of it
};

TEST(DelayUnits, EnteredValueIsMultipliedFirstThenDividedThenFloored) {
  const EnteredCase cases[] = {
      {Unit::Msec, 10, 44100, 441.0, 441},
      {Unit::Msec, 10, 48000, 480.0, 480},
      {Unit::Msec, 0.5, 44100, 22.05, 22},  // floor, not nearest
      // 3 samples shown in msec and entered back: one sample is lost.
      {Unit::Msec, 0.06802721088435373, 44100, 2.9999999999999996, 2},
      {Unit::Msec, 0.022675736961451247, 44100, 1.0, 1},
      {Unit::Cm, 100, 48000, 139.65667733488507, 139},
      {Unit::Cm, 343.7, 44100, 441.0, 441},
      // One division by 34370: by 343.7 and then by 100 gives 1.2830957230142568.
      {Unit::Cm, 1, 44100, 1.2830957230142566, 1},
      {Unit::Samples, 10.9, 44100, 10.9, 10},
      {Unit::Samples, 0.9, 44100, 0.9, 0},
      {Unit::Samples, -5, 44100, -5.0, 0},
      {Unit::Msec, -5, 44100, -220.5, 0},
      {Unit::Msec, 10, 0, 0.0, 0},          // a rate of 0 gives 0 samples
      {Unit::Msec, 10, -44100, -441.0, 0},  // a negative product gives 0
      {Unit::Samples, 2147483648.0, 44100, 2147483648.0, 2147483647},
      {Unit::Msec, 1e12, 2147483647, 2.147483647e18, 2147483647},
      {Unit::Samples, kInf, 44100, kInf, 2147483647},
      {Unit::Samples, -kInf, 44100, -kInf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "unit " << int(c.unit) << ", value " << c.value << " at " << c.rate);
    const double x = tavlin::dsp::ValueToSamples(c.unit, c.value, c.rate);
    EXPECT_SAME_DOUBLE(x, c.beforeFloor);
    const auto n = tavlin::dsp::WholeLength(x);
    ASSERT_TRUE(n.has_value());
    EXPECT_SAME_DOUBLE(*n, c.length);
  }
}

TEST(DelayUnits, NotANumberMakesNoLength) {
  EXPECT_FALSE(tavlin::dsp::WholeLength(kNaN).has_value());
  EXPECT_FALSE(tavlin::dsp::WholeLength(tavlin::dsp::ValueToSamples(Unit::Msec, kInf, 0)));
}

struct RescaleCase {
  Unit unit;
  double samples;
  int32_t oldRate;
  int32_t newRate;
  std::optional<double> length;  // after WholeLength; nullopt: the length is kept
};

TEST(DelayUnits, RescaleKeepsTimeOrDistanceInItsOwnOrder) {
  const RescaleCase cases[] = {
      {Unit::Msec, 441, 44100, 48000, 480},
      {Unit::Cm, 441, 44100, 48000, 480},
      {Unit::Samples, 441, 44100, 48000, 441},
      {Unit::Msec, 3, 44100, 44100, 3},
      {Unit::Msec, 1, 48000, 44100, 0},  // floor(0.91875)
      // 30.999999999999993 in the written order; (s × new) / old would give 31.
      {Unit::Msec, 62, 44100, 22050, 30},
      {Unit::Msec, 441, 44100, 0, 0},  // a new rate of 0
      {Unit::Msec, 441, 44100, -48000, 0},
      {Unit::Msec, 441, 0, 48000, std::nullopt},  // an old rate of 0 or less keeps the length
      {Unit::Cm, 441, -1, 48000, std::nullopt},
      {Unit::Samples, 441, 0, 48000, 441},
      {Unit::Msec, 2147483647, 1, 2147483647, 2147483647},  // saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << int(c.unit) << ", " << c.samples << " samples "
                                    << c.oldRate << " -> " << c.newRate);
    const auto x = tavlin::dsp::RescaledLength(c.unit, c.samples, c.oldRate, c.newRate);
    ASSERT_EQ(x.has_value(), c.length.has_value());
    if (!x) continue;
    const auto n = tavlin::dsp::WholeLength(*x);
    ASSERT_TRUE(n.has_value());
    EXPECT_SAME_DOUBLE(*n, *c.length);
  }
  // The msec order (÷ old × 1000 ÷ 1000 × new) is not the order of entering a value.
  EXPECT_SAME_DOUBLE(*tavlin::dsp::RescaledLength(Unit::Cm, 480, 44100, 44100), 479.9999999999999);
}

TEST(DelayUnits, SampleCountInAUnitRefusesRatesThatAreNotPositive) {
  EXPECT_SAME_DOUBLE(*tavlin::dsp::SamplesInUnit(Unit::Msec, 3, 44100), 0.06802721088435373);
  EXPECT_SAME_DOUBLE(*tavlin::dsp::SamplesInUnit(Unit::Cm, 480, 44100), 374.095238095238);
  EXPECT_SAME_DOUBLE(*tavlin::dsp::SamplesInUnit(Unit::Samples, 7, 0), 7.0);
  for (int32_t rate : {0, -1, -44100}) {
    EXPECT_FALSE(tavlin::dsp::SamplesInUnit(Unit::Msec, 441, rate).has_value()) << rate;
    EXPECT_FALSE(tavlin::dsp::SamplesInUnit(Unit::Cm, 441, rate).has_value()) << rate;
  }
}

}  // namespace
