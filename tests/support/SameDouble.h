// Exact comparison of doubles: the same bit pattern, with both values shown in hexadecimal
// when they differ. Header-only, for the tests with and without the module.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ios>

namespace tavlin::test {

// Bit pattern of a double.
inline uint64_t Bits(double v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace tavlin::test

#define EXPECT_SAME_DOUBLE(actual, expected)                                         \
  EXPECT_EQ(::tavlin::test::Bits(actual), ::tavlin::test::Bits(expected)) << #actual \
      " = " << std::hexfloat << (actual) << ", expected " << (expected) << std::defaultfloat
