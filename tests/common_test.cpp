// Rounding helpers and clamp.
#include "common/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace perpsweep {
namespace {

// Checks the rounding helpers, clamp and escapeControls, mostly through tables of inputs and exact
// results. The four rounding helpers share one signature, so the tests call them through function
// pointers and run the same values through each. Literal cases fix the rule for halves, and a
// wider sweep compares every helper with std::round.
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
    // Even at the largest scale, 1e8, the input becomes -0.0001, which rounds to zero. The sign
    // needs signbit, because -0.0 and 0.0 compare equal.
    double r = fn(-1e-12);
    EXPECT_EQ(r, 0.0);
    EXPECT_TRUE(std::signbit(r));
  }
  EXPECT_TRUE(std::signbit(round2(-0.004)));
  EXPECT_FALSE(std::signbit(round2(0.004)));
}

TEST(Rounding, EqualsTheLibraryRoundBitForBit) {
  // Halves, the doubles next to them, the edges of the exact range, and a spread of
  // magnitudes from a fixed generator.
  std::vector<double> values = {0.5,
                                -0.5,
                                1.5,
                                2.5,
                                0.49999999999999994,
                                0x1p52,
                                0x1p53,
                                1e300,
                                -0.0,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // Adds both neighbours of each half and its negative. At 2^51 doubles lie 0.5 apart, so the
  // neighbours of 2^51 + 0.5 are whole numbers.
  for (double v : {0.5, 1.5, 2.5, 1234567.5, 0x1p51 + 0.5}) {
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 1e308));
    values.push_back(-v);
  }
  // A fixed seed gives the same 20000 values on every run, so a failure can be repeated.
  uint64_t state = 88172645463325252u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    // The top 53 bits, scaled into [0, 1). The next line shifts them to both signs and spreads
    // them over powers of ten from -8 to 15.
    const double unit = static_cast<double>(state >> 11) * 0x1p-53;
    values.push_back((unit - 0.5) * std::pow(10.0, static_cast<double>(i % 24) - 8));
  }
  struct Fn {
    double (*fn)(double);
    double factor;
  };
  for (const Fn& f : {Fn{round2, 100}, Fn{round4, 1e4}, Fn{round6, 1e6}, Fn{roundPrice, 1e8}}) {
    for (double v : values) {
      const double want = std::round(v * f.factor) / f.factor;
      const double got = f.fn(v);
      // Compares bytes, so a zero of the wrong sign fails. NaN is let through separately, since
      // its bits may differ.
      EXPECT_TRUE((std::isnan(want) && std::isnan(got)) ||
                  std::memcmp(&want, &got, sizeof want) == 0)
          << v << " at " << f.factor;
    }
  }
}

TEST(Clamp, BoundsAndNaN) {
  EXPECT_EQ(clamp(-0.5, 0, 1), 0);
  EXPECT_EQ(clamp(1.5, 0, 1), 1);
  EXPECT_EQ(clamp(0.25, 0, 1), 0.25);
  // NaN compares false with both bounds and must come back as NaN, not as 0 or 1.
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
