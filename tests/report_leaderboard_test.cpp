// perpsweep-report's leaderboard: the known answers of the hand-made files of
// fixtures/report, each sort column's order with the best thresholds it picks, and the sort
// columns found by name or prefix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/leaderboard.h"
#include "report/read.h"
#include "support/report_inputs.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::fixtures;
using perpsweep::testing::key;

// The leaderboard's combinations in order.
std::vector<std::string> order(const Leaderboard& r) {
  std::vector<std::string> keys;
  for (const Combo& c : r.Combos) keys.push_back(key(c));
  return keys;
}

// Two sweep files go through one reader, so the combination 1h 0.1 gathers instruments from both
// files and hosts before anything is averaged.
TEST(Leaderboard, KnownAnswersOfTheFixtures) {
  Leaderboard r = aggregate(fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}).finish(), Column::MeanROI);
  struct Want {
    std::string key;
    int64_t instruments, trades, wins;
    // The doubles are compared exactly below, so these are the values rounded to four decimals:
    // for 1h 0.1 the win rate is 4/7 = 0.5714, the mean 11.25/4 = 2.8125, the median of -4.25, 0,
    // 5 and 10.5 is (0 + 5)/2 = 2.5, and two of four instruments gain, so 0.5. No trades gives a
    // win rate of 0, not a division by zero.
    double winRate, total, mean, median, profitable, drawdown;
  };
  // 1h 0.1: AAA 10.5, BBB -4.25, CCC 0, EEE 5 (the second file, another host).
  // 1h 0.2: AAA 3, BBB 1, CCC -1.5. 5m: one instrument each.
  const std::vector<Want> want = {
      {"1h strategy1_baseline 0.1", 4, 7, 4, 0.5714, 11.25, 2.8125, 2.5, 0.5, 6.5},
      {"1h strategy1_baseline 0.2", 3, 4, 3, 0.75, 2.5, 0.8333, 1, 0.6667, 3},
      {"5m strategy1_baseline 0.1", 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"5m strategy2_baseline 0.05", 1, 3, 1, 0.3333, -2, -2, -2, 0, 4},
  };
  // Stops the test on a wrong count, because the loop indexes Combos by the positions of want.
  ASSERT_EQ(r.Combos.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Combo& c = r.Combos[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(key(c), w.key);
    EXPECT_EQ(c.Instruments, w.instruments);
    EXPECT_EQ(c.Trades, w.trades);
    EXPECT_EQ(c.Wins, w.wins);
    EXPECT_EQ(c.WinRate, w.winRate);
    EXPECT_EQ(c.TotalROI, w.total);
    EXPECT_EQ(c.MeanROI, w.mean);
    EXPECT_EQ(c.MedianROI, w.median);
    EXPECT_EQ(c.ProfitableShare, w.profitable);
    EXPECT_EQ(c.WorstDrawdown, w.drawdown);
  }
  // Members run from the best ROI to the worst: AAA with 10.5 first, BBB with -4.25 last.
  EXPECT_EQ(r.Combos[0].Members.front().InstID, "AAA-USDT-SWAP");
  EXPECT_EQ(r.Combos[0].Members.back().InstID, "BBB-USDT-SWAP");

  // The sum of the instruments above: 4 + 3 + 1 + 1.
  EXPECT_EQ(r.ResultRows, 9);
  EXPECT_EQ(r.FailureRows, 3);
  EXPECT_EQ(r.InstrumentCount, 6);
  EXPECT_EQ(r.Fetches, 9);  // (run, host, instrument, interval); CCC 1h on two hosts
  EXPECT_EQ(r.Runs,
            (std::vector<std::string>{"2026-03-07T14:05:09Z h1", "2026-03-07T14:05:11Z h2"}));
  // Failures are grouped by error text: the same error at 1m and 5m is one entry with a count of
  // 2, and its instrument is listed once.
  ASSERT_EQ(r.Failures.size(), 2u);
  EXPECT_EQ(r.Failures[0].Error, "okx code=50011 msg=Too Many Requests");
  EXPECT_EQ(r.Failures[0].Count, 2);
  EXPECT_EQ(r.Failures[0].Intervals, (std::vector<std::string>{"1m", "5m"}));
  EXPECT_EQ(r.Failures[0].Instruments, (std::vector<std::string>{"DDD-USDT-SWAP"}));
  EXPECT_EQ(r.Failures[1].Error, "candles too few: 48");
}

TEST(Leaderboard, EachColumnSortsBestFirstWithGridOrderOnTies) {
  const std::string t1 = "1h strategy1_baseline 0.1", t2 = "1h strategy1_baseline 0.2",
                    m1 = "5m strategy1_baseline 0.1", m2 = "5m strategy2_baseline 0.05";
  struct Case {
    std::string sort;
    std::vector<std::string> order;
    // Only 1h strategy1_baseline has two thresholds to choose from, so only the middle entry
    // changes between the cases.
    std::vector<std::string> best;  // best threshold per strategy and interval, grid order
  };
  // Worst drawdown puts the smallest first: 0, 3, 4, 6.5. On instruments m1 and m2 tie at 1 and
  // keep grid order. Intervals sort by duration, 5m before 1h, where text order would reverse
  // them.
  const std::vector<Case> cases = {
      {"mean_roi_pct", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"total", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"median", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"win", {t2, t1, m2, m1}, {m1, t2, m2}},
      {"trades", {t1, t2, m2, m1}, {m1, t1, m2}},
      {"instruments", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"profitable_share", {t2, t1, m1, m2}, {m1, t2, m2}},
      {"worst", {m1, t2, m2, t1}, {m1, t2, m2}},
      {"interval", {m1, m2, t1, t2}, {m1, t1, m2}},
      {"strategy", {m1, t1, t2, m2}, {m1, t1, m2}},
      {"threshold", {m2, m1, t1, t2}, {m1, t1, m2}},
  };
  const Sums d = fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}).finish();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto col = findColumn(c.sort);
    ASSERT_TRUE(col.ok()) << col.error();
    Leaderboard r = aggregate(d, col.value());
    EXPECT_EQ(order(r), c.order);
    std::vector<std::string> best;
    // BestThresholds holds positions in this leaderboard's Combos, so they must be looked up in
    // the same r that was sorted by this column.
    for (size_t i : r.BestThresholds) best.push_back(key(r.Combos[i]));
    EXPECT_EQ(best, c.best);
  }
}

TEST(Leaderboard, SortColumnsByNameOrUniquePrefix) {
  struct Case {
    std::string name;
    std::string found;  // column name, or the start of the error
  };
  // A prefix has to match at the start, so "roi" finds nothing although total_roi_pct contains it.
  // The empty name is reported as unknown, not as ambiguous.
  const std::vector<Case> cases = {
      {"mean_roi_pct", "mean_roi_pct"},
      {"mean", "mean_roi_pct"},
      {"prof", "profitable_share"},
      {"tr", "trades"},
      {"t", "ambiguous sort column \"t\" (could be threshold, trades, total_roi_pct)"},
      {"roi", "unknown sort column \"roi\" (one of interval, strategy, threshold,"},
      {"", "unknown sort column"},
  };
  for (const auto& c : cases) {
    auto col = findColumn(c.name);
    std::string got = col.ok() ? std::string(columnName(col.value())) : col.error();
    // Only the first found.size() characters are compared, which lets a case give just the start
    // of a long error.
    EXPECT_EQ(got.substr(0, c.found.size()), c.found) << c.name;
  }
}

}  // namespace
}  // namespace perpsweep::report
