// The leaderboard's uncertainty on data whose answer is known: pure noise, a planted edge,
// a normal sample against its closed-form interval, and the same figures for the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "report/stats.h"

namespace perpsweep::report {
namespace {

// Normal deviates by Box-Muller from the raw output of a seeded Mersenne Twister, so that
// the data are the same wherever the test runs.
class Normal {
 public:
  explicit Normal(uint64_t seed) : gen_(seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(gen_() >> 11) + 1) / 9007199254740993.0;
    const double u2 = static_cast<double>(gen_() >> 11) / 9007199254740992.0;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
  }

 private:
  std::mt19937_64 gen_;
};

// `combos` combinations over `units` instruments, one row each, every value noise of sd 5
// around zero, in hundredths.
std::vector<Sample> noise(size_t combos, size_t units, uint64_t seed) {
  Normal n(seed);
  std::vector<Sample> s(combos);
  for (Sample& c : s)
    for (uint32_t u = 0; u < units; ++u)
      c.cells.push_back(Cell{u, 1, static_cast<int64_t>(std::llround(500 * n()))});
  return s;
}

StatsOptions fast() {
  StatsOptions o;
  o.bootstrap = 2000;
  return o;
}

// On pure noise no combination is significant after adjustment, and the best in sample is
// as likely as not to fall below the median out of sample: PBO averages about one half. A
// single data set's PBO varies widely, as the splits share their groups.
TEST(Stats, PureNoiseFindsNothing) {
  double pboSum = 0;
  const std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint64_t dataSeed : seeds) {
    std::vector<Sample> s = noise(115, 60, dataSeed);
    Stats st = computeStats(s, 60, fast());
    double smallest = 1;
    for (const ComboStats& c : st.combos) {
      ASSERT_TRUE(c.pAdj.has_value());
      smallest = std::min(smallest, *c.pAdj);
    }
    EXPECT_GE(smallest, 0.05) << "data seed " << dataSeed;
    ASSERT_TRUE(st.overfitting.pbo.has_value()) << st.overfitting.why;
    pboSum += *st.overfitting.pbo;
    EXPECT_EQ(st.overfitting.groups, 16);
    EXPECT_EQ(st.overfitting.splits, 12870);
    EXPECT_EQ(st.overfitting.groupings, kGroupings);
    EXPECT_EQ(st.overfitting.logits.size(), 12870u * kGroupings);
    EXPECT_LE(*st.overfitting.pboMin, *st.overfitting.pbo);
    EXPECT_GE(*st.overfitting.pboMax, *st.overfitting.pbo);
  }
  const double meanPbo = pboSum / static_cast<double>(seeds.size());
  EXPECT_GT(meanPbo, 0.3);
  EXPECT_LT(meanPbo, 0.7);
}

TEST(Stats, PlantedEdgeStandsOut) {
  for (uint64_t dataSeed : {1, 2, 3}) {
    std::vector<Sample> s = noise(115, 60, dataSeed);
    const size_t edge = 40;
    for (Cell& c : s[edge].cells) c.sum = 300;
    Stats st = computeStats(s, 60, fast());
    ASSERT_TRUE(st.combos[edge].pAdj && st.combos[edge].ciLow);
    EXPECT_LT(*st.combos[edge].pAdj, 0.01);
    EXPECT_GT(*st.combos[edge].ciLow, 0);
    ASSERT_TRUE(st.overfitting.pbo.has_value());
    EXPECT_LT(*st.overfitting.pbo, 0.2);
    for (size_t c = 0; c < s.size(); ++c) {
      if (c == edge) continue;
      EXPECT_GE(*st.combos[c].pAdj, 0.05) << c;
    }
  }
}

// The percentile interval of a normal sample's mean is close to mean ± z s / sqrt(n).
TEST(Stats, BootstrapIntervalOfANormalSampleMatchesTheClosedForm) {
  Normal n(7);
  Sample s;
  double mean = 0, ss = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    s.cells.push_back(Cell{i, 1, std::llround(100 + 200 * n())});
    mean += static_cast<double>(s.cells.back().sum) / 100 / 400;
  }
  for (const Cell& c : s.cells)
    ss += (static_cast<double>(c.sum) / 100 - mean) * (static_cast<double>(c.sum) / 100 - mean);
  const double se = std::sqrt(ss / 399) / std::sqrt(400.0);
  StatsOptions o;
  auto [lo, hi] = bootstrapMeanInterval(s, 400, o);
  EXPECT_NEAR(lo, mean - 1.959964 * se, 0.06 * se * 1.96);
  EXPECT_NEAR(hi, mean + 1.959964 * se, 0.06 * se * 1.96);
}

TEST(Stats, SameSeedSameFiguresOtherSeedOtherDraws) {
  std::vector<Sample> s = noise(20, 30, 9);
  StatsOptions o = fast();
  Stats a = computeStats(s, 30, o), b = computeStats(s, 30, o);
  o.seed = 2;
  Stats c = computeStats(s, 30, o);
  bool differs = false;
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(a.combos[i].ciLow, b.combos[i].ciLow);
    EXPECT_EQ(a.combos[i].ciHigh, b.combos[i].ciHigh);
    EXPECT_EQ(a.combos[i].pAdj, b.combos[i].pAdj);
    differs |= a.combos[i].ciLow != c.combos[i].ciLow;
  }
  EXPECT_EQ(a.overfitting.logits, b.overfitting.logits);
  EXPECT_TRUE(differs);
}

TEST(Stats, TooFewInstrumentsOrValuesOutOfRangeGiveNoFigure) {
  std::vector<Sample> s = noise(3, 7, 1);
  s[1].cells.resize(5);
  for (Cell& c : s[2].cells) c.rows = 40;  // many rows, still seven instruments
  Stats st = computeStats(s, 7, fast());
  EXPECT_FALSE(st.combos[1].ciLow.has_value());
  EXPECT_FALSE(st.combos[1].pAdj.has_value());
  EXPECT_FALSE(st.combos[0].pAdj.has_value()) << "7 instruments are below the minimum of 8";
  EXPECT_FALSE(st.combos[2].pAdj.has_value()) << "rows do not count, instruments do";
  EXPECT_FALSE(st.overfitting.pbo.has_value());
  EXPECT_EQ(st.overfitting.why, "too few instruments: 7 for 8 groups");
  EXPECT_EQ(pboGroups(31), 8);
  EXPECT_EQ(pboGroups(32), 16);
  // Values past exact hundredths are left out, not resampled into overflow.
  std::vector<Sample> huge = noise(3, 10, 1);
  huge[0].inRange = false;
  huge[2].cells[0].sum = int64_t{1} << 60;  // a sum of many rows: a draw could overflow
  Stats h = computeStats(huge, 10, fast());
  EXPECT_FALSE(h.combos[0].pAdj.has_value());
  EXPECT_TRUE(h.combos[1].pAdj.has_value());
  EXPECT_FALSE(h.combos[2].pAdj.has_value());
  EXPECT_EQ(hundredths(6.99), 699);
  EXPECT_EQ(hundredths(-0.015), -2);
  EXPECT_EQ(hundredths(1e11), std::nullopt);
  EXPECT_EQ(hundredths(std::nan("")), std::nullopt);
}

TEST(Stats, SpearmanRanksWithTies) {
  EXPECT_DOUBLE_EQ(*spearman({1, 2, 3, 4}, {10, 20, 30, 40}), 1);
  EXPECT_DOUBLE_EQ(*spearman({1, 2, 3, 4}, {4, 3, 2, 1}), -1);
  EXPECT_NEAR(*spearman({1, 2, 2, 3}, {1, 3, 2, 4}), 0.9486832980505138, 1e-12);
  EXPECT_FALSE(spearman({1, 2}, {1, 2}).has_value());
  EXPECT_FALSE(spearman({1, 1, 1}, {1, 2, 3}).has_value());
}

}  // namespace
}  // namespace perpsweep::report
