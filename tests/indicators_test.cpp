// Tests of the indicator series: where each series gets its first value, the seeds and
// recurrences in their stated form, and how undefined inputs spread.
#include "indicators/indicators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace perpsweep {
namespace {

// NaN stands for "no value" in every series here. It compares unequal even to itself, so the tests
// compare lists of defined indices instead of whole series.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> ramp(size_t n, double start, double step) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

// Indices that hold a value.
std::vector<size_t> definedAt(const std::vector<double>& s) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only NaN counts as undefined; an infinity or a zero would be listed as a value.
    if (!std::isnan(s[i])) idx.push_back(i);
  }
  return idx;
}

// The indices first..last inclusive (empty when first > last).
std::vector<size_t> span(size_t first, size_t last) {
  std::vector<size_t> idx;
  for (size_t i = first; i <= last; ++i) idx.push_back(i);
  return idx;
}

TEST(Ema, SeedIsThePlainAverageAtIndexPeriodMinusOne) {
  // Three inputs cannot fill a seed window of four, so no index gets a value.
  EXPECT_EQ(definedAt(ema({1, 2, 3}, 4)), std::vector<size_t>{});
  const std::vector<double> out = ema({1, 2, 3, 4}, 4);
  EXPECT_EQ(definedAt(out), std::vector<size_t>{3});
  // (1+2+3+4)/4 is 2.5, which binary holds exactly, so the comparison needs no tolerance.
  EXPECT_EQ(out[3], 2.5);
}

TEST(Ema, RecurrenceKeepsItsWrittenForm) {
  // With these inputs the two algebraically equal forms of the step round differently.
  const std::vector<double> out = ema({0.1, 0.1, 0.3}, 2);
  // The step weight is 2/(period+1), here 2/3 for period 2.
  const double k = 2.0 / 3.0;
  const double seed = (0.0 + 0.1 + 0.1) / 2;
  const double written = 0.3 * k + seed * (1 - k);
  const double rewritten = seed + k * (0.3 - seed);
  // If both forms rounded alike, the last check could not tell them apart, so the test stops here
  // instead of passing for nothing.
  ASSERT_NE(written, rewritten);
  EXPECT_EQ(out[1], seed);
  EXPECT_EQ(out[2], written);
}

TEST(Ema, UndefinedInputMakesEveryLaterValueUndefined) {
  std::vector<double> in = ramp(30, 10, 0.5);
  // The window for period 5 is indices 0 to 4. A NaN there spoils the average, and each later step
  // builds on the value before it.
  in[3] = kNaN;  // inside the seed window
  EXPECT_EQ(definedAt(ema(in, 5)), std::vector<size_t>{});
  in = ramp(30, 10, 0.5);
  in[12] = kNaN;  // after the seed
  // Values run from the seed at 4 to 11, the last index before the NaN enters the recurrence.
  EXPECT_EQ(definedAt(ema(in, 5)), span(4, 11));
}

TEST(EmaSkipNaN, StartsAtTheFirstDefinedInput) {
  struct Case {
    size_t n;
    std::vector<size_t> defined;
  };
  // With 25 undefined inputs in front, the seed of 9 covers indices 25 to 33, so 33 inputs are one
  // too few and 34 give exactly one value.
  const std::vector<Case> cases = {{33, {}}, {34, {33}}, {40, span(33, 39)}};
  for (const Case& tc : cases) {
    std::vector<double> in = ramp(tc.n, 1, 0.25);
    for (size_t i = 0; i < 25 && i < tc.n; ++i) in[i] = kNaN;
    EXPECT_EQ(definedAt(emaSkipNaN(in, 9)), tc.defined) << "n=" << tc.n;
  }
  EXPECT_EQ(definedAt(emaSkipNaN(std::vector<double>(12, kNaN), 3)), std::vector<size_t>{});
}

TEST(EmaSkipNaN, EqualsEmaOfTheTailAtTheSameIndices) {
  std::vector<double> in = ramp(60, 3.7, -0.013);
  for (size_t i = 0; i < 25; ++i) in[i] = kNaN;
  const std::vector<double> tail(in.begin() + 25, in.end());
  const std::vector<double> skip = emaSkipNaN(in, 9);
  const std::vector<double> plain = ema(tail, 9);
  // Index 33 maps to 8, the first value of a period 9 average. Two NaNs would compare unequal, so
  // this also proves that both series are defined here.
  for (size_t i = 33; i < 60; ++i) EXPECT_EQ(skip[i], plain[i - 25]) << i;
}

TEST(EmaSkipNaN, ALaterGapIsNotSkipped) {
  std::vector<double> in = ramp(50, 2, 0.1);
  for (size_t i = 0; i < 5; ++i) in[i] = kNaN;
  in[20] = kNaN;
  // The start is index 5 and the seed covers 5 to 8. The NaN at 20 then ends the series as it
  // would in the plain average.
  EXPECT_EQ(definedAt(emaSkipNaN(in, 4)), span(8, 19));
}

TEST(Rsi, FirstValueNeedsPeriodPlusOneInputs) {
  // Fourteen closes give only 13 differences, while the seed averages 14.
  EXPECT_EQ(definedAt(rsi(ramp(14, 100, 1), 14)), std::vector<size_t>{});
  EXPECT_EQ(definedAt(rsi(ramp(15, 100, 1), 14)), std::vector<size_t>{14});
}

TEST(Rsi, FlatRisingAndFallingSeries) {
  struct Case {
    const char* name;
    std::vector<double> closes;
    double reading;
  };
  const std::vector<Case> cases = {
      {"flat", std::vector<double>(40, 7.5), 100},
      {"rising", ramp(40, 100, 0.5), 100},
      {"falling", ramp(40, 100, -0.5), 0},
  };
  for (const Case& tc : cases) {
    const std::vector<double> out = rsi(tc.closes, 14);
    EXPECT_EQ(definedAt(out), span(14, 39)) << tc.name;
    // With no losses the reading is 100, even for a flat series without gains; with no gains but
    // some losses it is 0.
    for (size_t i = 14; i < 40; ++i) EXPECT_EQ(out[i], tc.reading) << tc.name << " at " << i;
  }
}

TEST(Rsi, WilderSmoothingWorkedValues) {
  // Period 2. Seed over +1, -1: gain 1 and loss 1 each divided by 2, RSI 50.
  // Then +2: ag = (0.5*1 + 2)/2 = 1.25, al = (0.5*1 + 0)/2 = 0.25, rs = 5.
  const std::vector<double> out = rsi({1, 2, 1, 3}, 2);
  EXPECT_EQ(definedAt(out), span(2, 3));
  EXPECT_EQ(out[2], 50);
  EXPECT_EQ(out[3], 100 - 100 / (1 + 5.0));
  // A zero difference takes the gain branch in the seed and adds nothing; afterwards it
  // decays both averages alike, so the reading stays.
  const std::vector<double> flatStep = rsi({3, 1, 2, 2}, 2);
  // The seed differences -2 and +1 give average gain 0.5 and average loss 1, so rs is 0.5 and the
  // reading about 33.3.
  EXPECT_EQ(flatStep[2], 100 - 100 / (1 + 0.5));
  // The step halves the averages to 0.25 and 0.5; their ratio is still 0.5.
  EXPECT_EQ(flatStep[3], flatStep[2]);
}

TEST(Rsi, UndefinedCloseSpreadsForward) {
  // These are the first, a middle and the last of the 15 closes that feed the seed.
  for (size_t j : {0, 7, 14}) {
    std::vector<double> in = ramp(40, 50, 0.3);
    in[j] = kNaN;
    EXPECT_EQ(definedAt(rsi(in, 14)), std::vector<size_t>{}) << "NaN at " << j;
  }
  std::vector<double> in = ramp(40, 50, 0.3);
  in[20] = kNaN;
  EXPECT_EQ(definedAt(rsi(in, 14)), span(14, 19));
}

TEST(RsiVal, Readings) {
  struct Case {
    double g;
    double l;
    double want;
  };
  // A zero loss decides the reading before the gain matters, which is why a NaN gain still gives
  // 100. For 3 and 1, rs is 3 and the reading 100 - 100/4 = 75.
  const std::vector<Case> cases = {
      {5, 0, 100}, {0, 0, 100}, {kNaN, 0, 100}, {0, 3, 0}, {1, 1, 50}, {3, 1, 75},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(rsiVal(tc.g, tc.l), tc.want) << tc.g << "/" << tc.l;
  }
  EXPECT_TRUE(std::isnan(rsiVal(1, kNaN)));
}

TEST(Macd, FirstDefinedIndicesByLength) {
  struct Case {
    size_t n;
    std::vector<size_t> line;
    std::vector<size_t> sig;
  };
  // The line starts with the slow average at 26 - 1 = 25, and the signal needs nine line values,
  // so it starts at 25 + 8 = 33.
  const std::vector<Case> cases = {
      {25, {}, {}},
      {26, {25}, {}},
      {33, span(25, 32), {}},
      {34, span(25, 33), {33}},
      {60, span(25, 59), span(33, 59)},
  };
  for (const Case& tc : cases) {
    const MacdSeries m = macd(ramp(tc.n, 100, 0.7), 12, 26, 9);
    EXPECT_EQ(definedAt(m.line), tc.line) << "n=" << tc.n;
    EXPECT_EQ(definedAt(m.sig), tc.sig) << "n=" << tc.n;
    EXPECT_EQ(definedAt(m.hist), tc.sig) << "n=" << tc.n;
  }
}

TEST(Macd, LineSignalAndHistogramFromTheirParts) {
  std::vector<double> in = ramp(70, 100, 0.7);
  // On a straight ramp the averages lag by 5.5 and 12.5 steps, so the line would stay near 7 * 0.7
  // = 4.9 and the histogram near zero. The bumps make all three series move.
  for (size_t i = 0; i < in.size(); i += 3) in[i] += 1.3;
  const MacdSeries m = macd(in, 12, 26, 9);
  const std::vector<double> ef = ema(in, 12);
  const std::vector<double> es = ema(in, 26);
  const std::vector<double> sig = emaSkipNaN(m.line, 9);
  for (size_t i = 33; i < in.size(); ++i) {
    EXPECT_EQ(m.line[i], ef[i] - es[i]) << i;
    EXPECT_EQ(m.sig[i], sig[i]) << i;
    EXPECT_EQ(m.hist[i], m.line[i] - m.sig[i]) << i;
  }
}

TEST(Macd, FlatPriceOf100ReadsExactlyZero) {
  const std::vector<double> flat(60, 100);
  // The weighted sum 100*k + 100*(1-k) must round back to 100, or the zero checks below could miss
  // by a rounding error.
  EXPECT_EQ(ema(flat, 12)[40], 100);
  const MacdSeries m = macd(flat, 12, 26, 9);
  for (size_t i = 25; i < 60; ++i) EXPECT_EQ(m.line[i], 0) << i;
  for (size_t i = 33; i < 60; ++i) {
    EXPECT_EQ(m.sig[i], 0) << i;
    EXPECT_EQ(m.hist[i], 0) << i;
  }
}

}  // namespace
}  // namespace perpsweep
