// Rounding helpers and clamp.
#include "common/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

// Texts bound for a terminal: every byte that could steer it is shown escaped, and
// everything else, non-ASCII text included, passes unchanged.
TEST(EscapeControls, ShowsControlBytesAndKeepsText) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain text: 0.5 < 1 & \"q\"", "plain text: 0.5 < 1 & \"q\""},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\nfeed\ttab\rret", "line\\x0afeed\\x09tab\\x0dret"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b and \xc2\x85", "c1 \\u009b and \\u0085"},
      {"stray \x9b and \xff and cut \xe2\x82", "stray \\x9b and \\xff and cut \\xe2\\x82"},
      {"é 中 € \xc2\xa0 \xe2\x80\xa8 😀", "é 中 € \xc2\xa0 \xe2\x80\xa8 😀"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace perpsweep
