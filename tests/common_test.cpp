// Rounding helpers and clamp.
#include "common/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace perpsweep {
namespace {

TEST(Rounding, HalvesGoAwayFromZeroAndSignIsKept) {
  struct Case {
    double (*fn)(double);
    double in;
    double want;
  };
  const Case cases[] = {
      {round2, 0.125, 0.13},
      {round2, -0.125, -0.13},
      {round2, 1.005, 1},  // 1.005 is below the half
      {round2, 14.95, 14.95},
      {round2, 2.5e-3, 0.0},
      {round4, 0.66666666, 0.6667},
      {round4, 0.00005, 0.0001},
      {round6, -1.2345675, -1.234568},
      {roundPrice, 102.123456785, 102.12345679},
      {round2, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

TEST(Rounding, TinyNegativeBecomesNegativeZero) {
  for (auto fn : {round2, round4, round6, roundPrice}) {
    double r = fn(-1e-12);
    EXPECT_EQ(r, 0.0);
    EXPECT_TRUE(std::signbit(r));
  }
  EXPECT_TRUE(std::signbit(round2(-0.004)));
  EXPECT_FALSE(std::signbit(round2(0.004)));
}

TEST(Clamp, BoundsAndNaN) {
  EXPECT_EQ(clamp(-0.5, 0, 1), 0);
  EXPECT_EQ(clamp(1.5, 0, 1), 1);
  EXPECT_EQ(clamp(0.25, 0, 1), 0.25);
  EXPECT_TRUE(std::isnan(clamp(std::numeric_limits<double>::quiet_NaN(), 0, 1)));
}

}  // namespace
}  // namespace perpsweep
