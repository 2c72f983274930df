// The leaderboard's uncertainty on data whose answer is known: markets whose windows share
// shocks, a planted edge, small tables worked by hand, a normal sample against its closed
// form, and runs over time whose windows overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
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

// A sweep with no edge but the dependence of a market: one row per instrument and window
// (a run), of unit variance split among a shock per window and combination that every
// instrument shares, a shock per window and strategy (a group of combinations), an
// instrument's own luck with a combination, a shock per instrument and window that every
// combination shares, and noise. In hundredths, sd 5 %.
struct Market {
  uint32_t units = 20, windows = 40, strategies = 4, perStrategy = 6;
  double comboShock = 0.1, strategyShock = 0.1, luck = 0.05, instrumentShock = 0.2;
  double edge = 0;  // of combination 0, in sd
  // Neighbouring windows share bars, as runs closer than the window span do: each window's
  // market shocks are the mean of two stretches', the second shared with the next window.
  bool neighboursShare = false;
};

std::vector<Sample> market(const Market& m, uint64_t seed) {
  Normal z(seed);
  const uint32_t K = m.strategies * m.perStrategy;
  auto draw = [&](size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = z();
    return v;
  };
  std::vector<double> combo = draw((m.windows + 1) * K),
                      strategy = draw((m.windows + 1) * m.strategies);
  const std::vector<double> luck = draw(m.units * K), instrument = draw(m.units * m.windows);
  if (m.neighboursShare) {
    for (size_t i = 0; i < m.windows * K; ++i)
      combo[i] = (combo[i] + combo[i + K]) / std::sqrt(2.0);
    for (size_t i = 0; i < m.windows * m.strategies; ++i)
      strategy[i] = (strategy[i] + strategy[i + m.strategies]) / std::sqrt(2.0);
  }
  const double rest = std::sqrt(1 - m.comboShock - m.strategyShock - m.luck - m.instrumentShock);
  std::vector<Sample> s(K);
  for (uint32_t c = 0; c < K; ++c)
    for (uint32_t t = 0; t < m.windows; ++t)
      for (uint32_t u = 0; u < m.units; ++u) {
        const double v =
            (c == 0 ? m.edge : 0) + std::sqrt(m.comboShock) * combo[t * K + c] +
            std::sqrt(m.strategyShock) * strategy[t * m.strategies + c / m.perStrategy] +
            std::sqrt(m.luck) * luck[u * K + c] +
            std::sqrt(m.instrumentShock) * instrument[u * m.windows + t] + rest * z();
        s[c].cells.push_back(Cell{u, t, 1, std::llround(500 * v)});
      }
  return s;
}

Clusters oneInterval(size_t units, uint32_t windows) {
  return Clusters{units, std::vector<uint32_t>(windows, 0), {}};
}

// The same rows with every window collapsed into one: each instrument's rows sit in a window
// of its own that no draw resamples, so only instruments are drawn and clustered.
std::vector<Sample> collapsed(const std::vector<Sample>& s, uint32_t units) {
  std::vector<Sample> out(s.size());
  for (size_t c = 0; c < s.size(); ++c) {
    out[c].cells.resize(units);
    for (uint32_t u = 0; u < units; ++u) out[c].cells[u] = Cell{u, u, 0, 0};
    for (const Cell& x : s[c].cells) {
      out[c].cells[x.unit].rows += x.rows;
      out[c].cells[x.unit].sum += x.sum;
    }
  }
  return out;
}

Clusters windowPerInstrument(uint32_t units) {
  Clusters c{units, {}, {}};
  for (uint32_t u = 0; u < units; ++u) c.windowInterval.push_back(u);
  return c;
}

// Whether any combination is found at the 5 % level after adjustment.
bool anyFound(const std::vector<ComboStats>& st) {
  for (const ComboStats& c : st) {
    EXPECT_TRUE(c.pAdj.has_value());
    if (c.pAdj && *c.pAdj < 0.05) return true;
  }
  return false;
}

StatsOptions draws(int64_t b) {
  StatsOptions o;
  o.bootstrap = b;
  return o;
}

// A window's shock shared by every instrument moves a combination's mean as a whole; only
// clustering by window sees it. Drawing and clustering by instrument alone reads it as
// an edge.
TEST(Stats, CommonShocksOfAWindowAreNoFind) {
  struct Case {
    double comboShock;
  };
  const int kDatasets = 40;
  for (const Case& k : {Case{0.1}, Case{0.3}}) {
    Market m;
    m.comboShock = k.comboShock;
    int twoWay = 0, oneWay = 0;
    for (int d = 0; d < kDatasets; ++d) {
      const std::vector<Sample> s = market(m, 1000 + static_cast<uint64_t>(d));
      twoWay += anyFound(computeStats(s, oneInterval(m.units, m.windows), draws(400)));
      oneWay +=
          anyFound(computeStats(collapsed(s, m.units), windowPerInstrument(m.units), draws(400)));
    }
    const double twoWayShare = static_cast<double>(twoWay) / kDatasets;
    const double oneWayShare = static_cast<double>(oneWay) / kDatasets;
    EXPECT_LE(twoWayShare, 0.10) << "shock share " << k.comboShock;
    EXPECT_GE(oneWayShare, 0.40) << "shock share " << k.comboShock;
  }
}

// Windows in consecutive blocks whose rows share bars move together: the observed
// statistic counts their covariance, which a draw (picking windows apart) cannot show.
TEST(Stats, NeighbouringWindowsThatShareBarsAreNotIndependentEvidence) {
  Market m;
  m.comboShock = 0.3;
  m.windows = 16;
  m.neighboursShare = true;
  Clusters apart = oneInterval(m.units, m.windows), neighbours = apart;
  neighbours.sharesWithPrevious.assign(m.windows, true);
  const int kDatasets = 60;
  int counted = 0, ignored = 0;
  for (int d = 0; d < kDatasets; ++d) {
    const std::vector<Sample> s = market(m, 5000 + static_cast<uint64_t>(d));
    counted += anyFound(computeStats(s, neighbours, draws(400)));
    ignored += anyFound(computeStats(s, apart, draws(400)));
  }
  std::printf("neighbours counted: %d of %d found, ignored: %d\n", counted, kDatasets, ignored);
  EXPECT_LE(counted, kDatasets / 10);
  EXPECT_GT(ignored, counted);
}

TEST(Stats, PersistentEdgeIsFound) {
  Market m;
  m.windows = 32;
  m.edge = 0.5;
  const int kDatasets = 20;
  int found = 0;
  for (int d = 0; d < kDatasets; ++d) {
    const std::vector<ComboStats> st = computeStats(market(m, 5000 + static_cast<uint64_t>(d)),
                                                    oneInterval(m.units, m.windows), draws(400));
    ASSERT_TRUE(st[0].pAdj && st[0].ciLow);
    found += *st[0].pAdj < 0.05;
  }
  EXPECT_GE(found, 0.8 * kDatasets);
}

// Worked by hand. 3 instruments by 2 windows, one row a cell: N = 6, S = 500, m = 250/3.
// Window residuals 400 - 3m = 150 and -150: V_T = 2 (150^2 + 150^2) / 36 = 2500.
// Instruments 33.3, 33.3, -66.7: V_I = 277.8; cells: V_IT = 16944.4. The two-way sum is
// negative, so the larger one-way term stands: SE = 50.
// 3 by 3 with unequal rows, instrument and window effects: V_I = 15455.228,
// V_T = 13432.900, V_IT = 7658.572, V = 21229.555, SE = 145.70366.
TEST(Stats, TwoWaySeByHand) {
  const Sample floored{{{0, 0, 1, 500},
                        {0, 1, 1, -300},
                        {1, 0, 1, -200},
                        {1, 1, 1, 400},
                        {2, 0, 1, 100},
                        {2, 1, 1, 0}}};
  ASSERT_TRUE(twoWaySe(floored).has_value());
  EXPECT_NEAR(*twoWaySe(floored), 50, 1e-9);
  const Sample both{{{0, 0, 2, 1010},
                     {0, 1, 1, 80},
                     {0, 2, 3, 1050},
                     {1, 0, 1, 130},
                     {1, 1, 2, -600},
                     {1, 2, 1, -60},
                     {2, 0, 4, 800},
                     {2, 1, 1, -180},
                     {2, 2, 2, 70}}};
  ASSERT_TRUE(twoWaySe(both).has_value());
  EXPECT_NEAR(*twoWaySe(both), 145.7036562380867, 1e-9);
  EXPECT_FALSE(twoWaySe(Sample{{{0, 0, 1, 5}, {1, 0, 1, 7}}}).has_value()) << "one window";
  EXPECT_FALSE(twoWaySe(Sample{{{0, 0, 1, 5}, {0, 1, 1, 7}}}).has_value()) << "one instrument";
  EXPECT_FALSE(twoWaySe(Sample{{{0, 0, 1, 5}, {1, 1, 0, 0}}}).has_value()) << "no rows";
}

// `units` instruments by `windows` windows, one row each, noise of sd 5 % around `edge` sd.
Sample grid(uint32_t units, uint32_t windows, double edge, uint64_t seed) {
  Normal z(seed);
  Sample s;
  for (uint32_t u = 0; u < units; ++u)
    for (uint32_t t = 0; t < windows; ++t)
      s.cells.push_back(Cell{u, t, 1, std::llround(500 * (edge + z()))});
  return s;
}

// Seven instruments or seven windows give no figure and leave the family: the reference
// combination's adjusted p-value is what it is alone. Eight by eight joins, which the same
// reference shows by moving.
TEST(Stats, TooLittleDataOrOutOfRangeGivesNoFigure) {
  const Sample reference = grid(10, 10, 0.25, 3);
  const Clusters clusters = oneInterval(10, 10);
  const StatsOptions o = draws(1000);
  const std::optional<double> alone = computeStats({reference}, clusters, o)[0].pAdj;
  ASSERT_TRUE(alone.has_value());
  ASSERT_GT(*alone, 0.002) << "the reference must leave room to move";
  struct Case {
    uint32_t units, windows;
    bool figures;
  };
  for (const Case& k : {Case{7, 10, false}, Case{10, 7, false}, Case{8, 8, true}}) {
    const std::vector<ComboStats> st =
        computeStats({reference, grid(k.units, k.windows, 0, 4)}, clusters, o);
    EXPECT_EQ(st[1].pAdj.has_value(), k.figures) << k.units << " by " << k.windows;
    EXPECT_EQ(st[1].ciLow.has_value(), k.figures) << k.units << " by " << k.windows;
    EXPECT_EQ(st[0].pAdj != alone, k.figures) << k.units << " by " << k.windows;
  }

  // Values past exact hundredths are left out, not resampled into overflow: a draw weighs
  // a cell up to instruments times windows, 10 x 10 here.
  std::vector<Sample> huge(4, grid(10, 10, 0, 5));
  huge[0].inRange = false;
  huge[2].cells[0].sum = int64_t{1} << 60;
  huge[3].cells[0].sum = int64_t{1} << 56;  // times 10 instruments fits; times 100 does not
  const std::vector<ComboStats> h = computeStats(huge, clusters, o);
  EXPECT_FALSE(h[0].pAdj.has_value());
  EXPECT_TRUE(h[1].pAdj.has_value());
  EXPECT_FALSE(h[2].pAdj.has_value());
  EXPECT_FALSE(h[3].pAdj.has_value());
  EXPECT_EQ(hundredths(6.99), 699);
  EXPECT_EQ(hundredths(-0.015), -2);
  EXPECT_EQ(hundredths(1e11), std::nullopt);
  EXPECT_EQ(hundredths(std::nan("")), std::nullopt);

  // A cell naming an instrument or a window that does not exist voids every figure.
  for (const Cell bad : {Cell{10, 0, 1, 1}, Cell{0, 10, 1, 1}}) {
    std::vector<Sample> s = {reference, reference};
    s[1].cells.push_back(bad);
    for (const ComboStats& c : computeStats(s, clusters, o)) {
      EXPECT_FALSE(c.pAdj.has_value());
      EXPECT_FALSE(c.ciLow.has_value());
    }
  }
}

// The percentile interval of a normal sample's mean is close to mean ± z s / sqrt(n) when
// only instruments vary: one row each, all in one window.
TEST(Stats, BootstrapIntervalOfANormalSampleMatchesTheClosedForm) {
  Normal n(7);
  Sample s;
  double mean = 0, ss = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    s.cells.push_back(Cell{i, 0, 1, std::llround(100 + 200 * n())});
    mean += static_cast<double>(s.cells.back().sum) / 100 / 400;
  }
  for (const Cell& c : s.cells)
    ss += (static_cast<double>(c.sum) / 100 - mean) * (static_cast<double>(c.sum) / 100 - mean);
  const double se = std::sqrt(ss / 399) / std::sqrt(400.0);
  auto [lo, hi] = bootstrapMeanInterval(s, oneInterval(400, 1), StatsOptions{});
  EXPECT_NEAR(lo, mean - 1.959964 * se, 0.06 * se * 1.96);
  EXPECT_NEAR(hi, mean + 1.959964 * se, 0.06 * se * 1.96);
}

// A window is drawn only among its own interval's windows: a lone window of its interval
// is in every draw exactly once, and eight of another interval fill eight draws. With 1 %
// a row in the lone window and 0 in the rest, every draw's mean is 1/9 %.
TEST(Stats, WindowsAreDrawnWithinTheirInterval) {
  Sample s;
  for (uint32_t u = 0; u < 4; ++u)
    for (uint32_t t = 0; t < 9; ++t) s.cells.push_back(Cell{u, t, 1, t == 0 ? 100 : 0});
  Clusters clusters{4, std::vector<uint32_t>(9, 3), {}};
  clusters.windowInterval[0] = 7;
  auto [lo, hi] = bootstrapMeanInterval(s, clusters, draws(200));
  EXPECT_DOUBLE_EQ(lo, 1.0 / 9);
  EXPECT_DOUBLE_EQ(hi, 1.0 / 9);
  auto [pooledLo, pooledHi] = bootstrapMeanInterval(s, oneInterval(4, 9), draws(200));
  EXPECT_LT(pooledLo, pooledHi);
}

TEST(Stats, SameSeedSameFiguresOtherSeedOtherDraws) {
  Market m;
  m.windows = 12;
  const std::vector<Sample> s = market(m, 9);
  const Clusters clusters = oneInterval(m.units, m.windows);
  StatsOptions o = draws(300);
  const std::vector<ComboStats> a = computeStats(s, clusters, o), b = computeStats(s, clusters, o);
  o.seed = 2;
  const std::vector<ComboStats> c = computeStats(s, clusters, o);
  bool differs = false;
  for (size_t i = 0; i < s.size(); ++i) {
    ASSERT_TRUE(a[i].ciLow.has_value());
    EXPECT_EQ(a[i].ciLow, b[i].ciLow);
    EXPECT_EQ(a[i].ciHigh, b[i].ciHigh);
    EXPECT_EQ(a[i].pAdj, b[i].pAdj);
    differs |= a[i].ciLow != c[i].ciLow;
  }
  EXPECT_TRUE(differs);
}

TEST(Stats, SpearmanRanksWithTies) {
  EXPECT_DOUBLE_EQ(*spearman({1, 2, 3, 4}, {10, 20, 30, 40}), 1);
  EXPECT_DOUBLE_EQ(*spearman({1, 2, 3, 4}, {4, 3, 2, 1}), -1);
  EXPECT_NEAR(*spearman({1, 2, 2, 3}, {1, 3, 2, 4}), 0.9486832980505138, 1e-12);
  EXPECT_FALSE(spearman({1, 2}, {1, 2}).has_value());
  EXPECT_FALSE(spearman({1, 1, 1}, {1, 2, 3}).has_value());
}

constexpr int64_t kHour = 3600000;

std::vector<int64_t> hourly(size_t n) {
  std::vector<int64_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<int64_t>(i) * kHour);
  return t;
}

// A combination with ten rows in each of the given runs, each row 1 %.
Series at(const std::vector<uint32_t>& runs, int64_t span = 0) {
  Series s;
  s.spanMs = span;
  for (uint32_t t : runs) s.runs.push_back(RunCell{t, 10, 1000});
  return s;
}

std::vector<uint32_t> everyRun(size_t n) {
  std::vector<uint32_t> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

// The run times are cut as numpy's array_split cuts them, the first n mod S groups one
// larger. A combination seen only in two runs takes part in the splits that put their
// groups on opposite sides: none when the runs share a group.
TEST(Pbo, GroupsAreContiguousRunTimesTheFirstOnesLarger) {
  EXPECT_EQ(pboGroups(15), 0);
  EXPECT_EQ(pboGroups(16), 8);
  EXPECT_EQ(pboGroups(31), 8);
  EXPECT_EQ(pboGroups(32), 16);
  const Overfitting few = overfitOverTime({at(everyRun(15)), at(everyRun(15))}, hourly(15));
  EXPECT_FALSE(few.pbo.has_value());
  EXPECT_EQ(few.groups, 0);
  EXPECT_EQ(few.why, "too few run times: 15, need 16");
  const Overfitting one = overfitOverTime({at(everyRun(16))}, hourly(16));
  EXPECT_FALSE(one.pbo.has_value());
  EXPECT_EQ(one.why, "fewer than two combinations");

  struct Case {
    size_t times;
    uint32_t a, b;
    size_t splits;  // in which the two runs fall on opposite sides
  };
  // 20 in 8 groups: 3 3 3 3 2 2 2 2. 17: 3 2 2 2 2 2 2 2. 40 in 16: eight of 3, eight of 2.
  for (const Case& k :
       {Case{20, 3, 5, 0}, Case{20, 5, 6, 40}, Case{20, 11, 12, 40}, Case{20, 12, 13, 0},
        Case{17, 0, 2, 0}, Case{17, 2, 3, 40}, Case{40, 21, 23, 0}, Case{40, 23, 24, 6864}}) {
    const Overfitting o = overfitOverTime({at({k.a, k.b}), at(everyRun(k.times))}, hourly(k.times));
    EXPECT_EQ(o.logits.size(), k.splits) << k.times << " times, runs " << k.a << ", " << k.b;
    EXPECT_EQ(o.groups, pboGroups(k.times));
  }
}

// 16 hourly runs in 8 groups of two. A combination seen in run 4 (group 2) and run 9
// (group 4): without purging it takes part in the 40 splits that part groups 2 and 4.
// A window of 1.5 hours from run 4 reaches back into group 1, so run 4's rows count only
// where groups 1 and 2 are on one side: 20 splits. A window of exactly one hour ends where
// group 1 ends and purges nothing; a window over the whole history purges every row.
TEST(Pbo, RowsWhoseWindowsCrossASplitArePurged) {
  struct Case {
    int64_t span;
    size_t splits;
  };
  for (const Case& k :
       {Case{0, 40}, Case{kHour, 40}, Case{kHour * 3 / 2, 20}, Case{kHour * 100, 0}}) {
    const Overfitting o = overfitOverTime({at({4, 9}, k.span), at(everyRun(16))}, hourly(16));
    EXPECT_EQ(o.logits.size(), k.splits) << "span " << k.span;
    EXPECT_EQ(o.pbo.has_value(), k.splits > 0) << "span " << k.span;
    if (k.splits == 0) {
      EXPECT_EQ(o.why, "no split could rank its best combination");
    }
  }
}

// `combos` combinations over n hourly runs with ten rows a run, noise of sd 5 % a row
// around `edge` sd for combination 0. Runs in blocks of `copied` carry the same rows, as
// runs whose windows overlap do (the blocks start one run in, so that they do not line up
// with the groups).
std::vector<Series> overTime(size_t combos, size_t n, int64_t span, double edge, size_t copied,
                             uint64_t seed) {
  Normal z(seed);
  std::vector<Series> s(combos);
  for (size_t c = 0; c < combos; ++c) {
    s[c].spanMs = span;
    int64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (i == 0 || (i + 1) % copied == 0)
        sum = std::llround(500 * ((c == 0 ? edge : 0) * 10 + std::sqrt(10.0) * z()));
      s[c].runs.push_back(RunCell{i, 10, sum});
    }
  }
  return s;
}

// On noise the best in sample is as likely as not to fall below the median out of sample,
// so PBO averages about a half (a single data set's varies widely, as the splits share
// their groups); a persistent edge stays on top.
TEST(Pbo, NoiseAveragesAHalfAnEdgeStaysOnTop) {
  const std::vector<int64_t> times = hourly(40);
  const int kDatasets = 20;
  double sum = 0;
  for (int d = 0; d < kDatasets; ++d) {
    const Overfitting o =
        overfitOverTime(overTime(20, 40, kHour, 0, 1, 100 + static_cast<uint64_t>(d)), times);
    ASSERT_TRUE(o.pbo.has_value()) << o.why;
    EXPECT_EQ(o.groups, 16);
    EXPECT_EQ(o.splits, 12870);
    EXPECT_EQ(o.groupings, 1);
    EXPECT_EQ(o.pboMin, o.pbo);
    sum += *o.pbo;
  }
  EXPECT_GT(sum / kDatasets, 0.35);
  EXPECT_LT(sum / kDatasets, 0.65);
  for (uint64_t seed : {200, 201, 202, 203, 204}) {
    const Overfitting o = overfitOverTime(overTime(20, 40, kHour, 0.5, 1, seed), times);
    ASSERT_TRUE(o.pbo.has_value()) << o.why;
    EXPECT_LT(*o.pbo, 0.2) << "seed " << seed;
  }
}

// Runs three hours apart with windows of three hours share rows with their neighbours.
// Unpurged, a split's two sides share those rows and noise reads as persistence; purged,
// it is noise again.
TEST(Pbo, OverlappingRunsReadAsPersistenceUnlessPurged) {
  const std::vector<int64_t> times = hourly(40);
  const int kDatasets = 20;
  double purged = 0, unpurged = 0;
  for (int d = 0; d < kDatasets; ++d) {
    const uint64_t seed = 300 + static_cast<uint64_t>(d);
    const Overfitting p = overfitOverTime(overTime(20, 40, 3 * kHour, 0, 3, seed), times);
    const Overfitting u = overfitOverTime(overTime(20, 40, 0, 0, 3, seed), times);
    ASSERT_TRUE(p.pbo && u.pbo);
    purged += *p.pbo;
    unpurged += *u.pbo;
  }
  EXPECT_GT(purged / kDatasets, 0.4);
  EXPECT_LT(unpurged / kDatasets, 0.35);
}

}  // namespace
}  // namespace perpsweep::report
