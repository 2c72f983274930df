// The report's figures over several runs of the same instruments: the instrument as the
// resampling unit, thin data judged by instruments, exact ties, figures independent of the
// sort and of the input's order, and the readings over time (neighbouring runs, the best's
// top-decile share, the walk-forward).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/grid.h"
#include "records/records.h"
#include "report/report.h"

namespace perpsweep::report {
namespace {

// One result row as the sweep writes it.
std::string line(const std::string& runAt, const std::string& inst, const std::string& interval,
                 const std::string& strategy, double threshold, double roi) {
  Row r;
  r.RunAt = runAt;
  r.Host = "h";
  r.InstID = inst;
  r.Interval = interval;
  r.Strategy = strategy;
  r.Threshold = threshold;
  r.Candles = 300;
  r.Metrics.RealizedROI = roi;
  r.Metrics.Trades = roi == 0 ? 0 : 1;
  r.Metrics.Wins = roi > 0 ? 1 : 0;
  r.Metrics.Losses = r.Metrics.Trades - r.Metrics.Wins;
  return *encodeRow(r) + "\n";
}

std::string instrument(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "I%03d-USDT-SWAP", i);
  return buf;
}

// Combination k of a synthetic grid: 8 thresholds of five interval-strategy pairs.
struct Key {
  std::string interval, strategy;
  double threshold;
};
Key comboKey(size_t k) {
  static const char* kPairs[][2] = {{"1m", "strategy1_baseline"},
                                    {"5m", "strategy2_baseline"},
                                    {"15m", "strategy1_baseline"},
                                    {"1h", "strategy2_baseline"},
                                    {"2h", "strategy1_baseline"}};
  return {kPairs[k / 8][0], kPairs[k / 8][1], kThresholds[k % 8]};
}

std::string runAt(int run) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-01-%02dT00:00:00Z", run + 1);
  return buf;
}

// Pure noise over `instruments` and 40 combinations in `runs` runs, each later run the first
// plus small noise, as hourly runs that share most of their bars; ROI with two decimals.
std::vector<std::string> dependentRuns(uint64_t seed, int instruments, int runs) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> big(0, 5), small(0, 0.5);
  std::vector<std::string> lines;
  std::vector<double> first(static_cast<size_t>(instruments) * 40);
  for (double& v : first) v = big(gen);
  for (int run = 0; run < runs; ++run) {
    for (int i = 0; i < instruments; ++i) {
      for (size_t k = 0; k < 40; ++k) {
        const double v = first[static_cast<size_t>(i) * 40 + k] + (run > 0 ? small(gen) : 0);
        const Key key = comboKey(k);
        lines.push_back(line(runAt(run), instrument(i), key.interval, key.strategy, key.threshold,
                             std::round(v * 100) / 100));
      }
    }
  }
  return lines;
}

Dataset read(const std::vector<std::string>& lines) {
  Dataset d;
  std::string text;
  for (const std::string& l : lines) text += l;
  addSweepText(d, "sweep.jsonl", text);
  EXPECT_TRUE(d.Problems.empty()) << d.Problems.front();
  return d;
}

Report assessed(const Dataset& d, Column by, int64_t bootstrap = 200) {
  Report r = aggregate(d, by);
  StatsOptions o;
  o.bootstrap = bootstrap;
  assess(r, d, o);
  return r;
}

// Every figure of a report by combination, for comparing reports whatever their order.
struct Figures {
  std::map<std::string,
           std::tuple<std::optional<double>, std::optional<double>, std::optional<double>, double>>
      combos;
  std::optional<double> pbo, pboMin, pboMax;
  std::vector<double> logits;
  bool operator==(const Figures&) const = default;
};
Figures figures(const Report& r) {
  Figures f;
  for (const Combo& c : r.Combos)
    f.combos[c.Interval + " " + c.Strategy + " " + std::to_string(c.Threshold)] = {
        c.CILow, c.CIHigh, c.PAdj, c.MeanROI};
  f.pbo = r.Overfit.pbo;
  f.pboMin = r.Overfit.pboMin;
  f.pboMax = r.Overfit.pboMax;
  f.logits = r.Overfit.logits;
  std::sort(f.logits.begin(), f.logits.end());
  return f;
}

// Two runs of the same noise must not look like twice the evidence: the family-wise error
// stays near its nominal 5%, and the best in sample is as likely as not to fall below the
// median out of sample.
TEST(Runs, DependentRunsOfNoiseFindNothingMoreOftenThanTheLevel) {
  int falseFinds = 0;
  double pboSum = 0;
  const int seeds = 40;
  for (int seed = 1; seed <= seeds; ++seed) {
    Report r = assessed(read(dependentRuns(static_cast<uint64_t>(seed), 20, 2)), Column::MeanROI);
    bool any = false;
    for (const Combo& c : r.Combos) any |= c.PAdj && *c.PAdj < 0.05;
    falseFinds += any ? 1 : 0;
    ASSERT_TRUE(r.Overfit.pbo) << r.Overfit.why;
    pboSum += *r.Overfit.pbo;
  }
  EXPECT_LE(falseFinds, 0.15 * seeds);
  EXPECT_GT(pboSum / seeds, 0.35);
}

TEST(Runs, TheSameRowsTwiceGiveTheFiguresOfOnce) {
  std::vector<std::string> once = dependentRuns(7, 20, 1);
  std::vector<std::string> twice = once;
  for (const std::string& l : once) {
    std::string copy = l;
    copy.replace(copy.find(runAt(0)), runAt(0).size(), runAt(1));
    twice.push_back(copy);
  }
  Report a = assessed(read(once), Column::MeanROI), b = assessed(read(twice), Column::MeanROI);
  EXPECT_EQ(figures(a), figures(b));
  EXPECT_EQ(a.Units, 20);
  EXPECT_EQ(b.Units, 20);
  EXPECT_NE(verdict(b).find("20 instruments in 2 runs"), std::string::npos) << verdict(b);
}

// Four instruments in two runs are eight rows but only four units: no interval, no
// p-value.
TEST(Runs, ThinDataIsJudgedByInstrumentsNotRows) {
  Report r = assessed(read(dependentRuns(3, 4, 2)), Column::MeanROI);
  for (const Combo& c : r.Combos) {
    EXPECT_EQ(c.Instruments, 8);
    EXPECT_FALSE(c.CILow || c.PAdj);
  }
  EXPECT_FALSE(r.Overfit.pbo);
  EXPECT_EQ(r.Overfit.why, "too few instruments: 4 for 8 groups");
}

// Sixteen combinations, each with one instrument's gain among zeros, have t = 1 exactly:
// twelve over 30 instruments, four over 15. A draw that puts 10 instruments into one of the
// four, 2 of them its gain, gives it t = 1 exactly too; whether such a draw exceeds must not
// be left to rounding, so all sixteen get the same p_adj.
TEST(Runs, EqualStatisticsGetEqualFigures) {
  std::vector<std::string> lines;
  for (size_t k = 0; k < 16; ++k) {
    const Key key = comboKey(k);
    const int instruments = k < 12 ? 30 : 15;
    for (int i = 0; i < instruments; ++i) {
      const double roi = i == static_cast<int>(k % 12) ? 0.01 * static_cast<double>(k * 37 + 3) : 0;
      lines.push_back(
          line(runAt(0), instrument(i), key.interval, key.strategy, key.threshold, roi));
    }
  }
  Report r = assessed(read(lines), Column::MeanROI, 2000);
  ASSERT_EQ(r.Combos.size(), 16u);
  for (const Combo& c : r.Combos) {
    ASSERT_TRUE(c.PAdj);
    EXPECT_EQ(*c.PAdj, *r.Combos.front().PAdj) << c.Interval << " " << c.Threshold;
  }
}

// Means equal as fractions are equal: 0.1 and 0.2 average 0.15 exactly, so two combinations
// tie in the first run and share their rank.
TEST(Runs, TiedMeansShareTheirRank) {
  std::vector<std::string> lines;
  const double first[3][2] = {{0.1, 0.2}, {0.15, 0.15}, {1, 1}};
  for (int run = 0; run < 2; ++run)
    for (size_t k = 0; k < 3; ++k)
      for (int i = 0; i < 2; ++i) {
        const Key key = comboKey(k);
        const double roi = run == 0 ? first[k][i] : static_cast<double>(k + 1);
        lines.push_back(
            line(runAt(run), instrument(i), key.interval, key.strategy, key.threshold, roi));
      }
  Report r = assessed(read(lines), Column::MeanROI);
  ASSERT_EQ(r.RunStability.size(), 1u);
  EXPECT_DOUBLE_EQ(*r.RunStability[0].Spearman, 1.5 / std::sqrt(3.0));
}

// The sort column, the order of the lines and their split into files change nothing.
TEST(Runs, FiguresDoNotDependOnTheSortOrTheInputOrder) {
  std::vector<std::string> lines = dependentRuns(11, 40, 3);
  // Many zeros, as in real files: ties in sample and out of sample.
  for (size_t i = 0; i < lines.size(); i += 3) {
    size_t at = lines[i].find("\"realized_roi_pct\":");
    size_t end = lines[i].find(',', at);
    lines[i].replace(at, end - at, "\"realized_roi_pct\":0");
  }
  const Figures want = figures(assessed(read(lines), Column::MeanROI));
  for (Column by : {Column::MedianROI, Column::Trades, Column::Interval, Column::WorstDrawdown})
    EXPECT_TRUE(figures(assessed(read(lines), by)) == want) << columnName(by);
  std::vector<std::string> shuffled = lines;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
  Dataset d;
  std::string a, b;
  for (size_t i = 0; i < shuffled.size(); ++i) (i % 2 ? a : b) += shuffled[i];
  addSweepText(d, "b.jsonl", b);
  addSweepText(d, "a.jsonl", a);
  EXPECT_TRUE(figures(assessed(d, Column::MeanROI)) == want);
}

// Runs in run_at order, whatever the time zone they were written in: 2026-01-01T06:00+08:00
// comes before 2026-01-01T00:00Z. Each run is paired with the next, all of them.
TEST(Runs, NeighbouringRunsInTimeOrderAndTheWalkForward) {
  std::vector<std::string> lines;
  std::vector<std::string> times;
  for (int run = 0; run < 25; ++run) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:00:00+08:00", run + 2, 6);
    times.push_back(buf);
  }
  times[0] = "2026-01-01T06:00:00+08:00";  // 2025-12-31T22:00Z
  times[1] = "2026-01-01T00:00:00Z";
  // Combination 0 leads every run by far; the others are noise around zero. In the run at
  // times[5] it falls to the bottom.
  std::mt19937_64 gen(1);
  std::uniform_int_distribution<int> noise(-300, 300);
  for (int run = 0; run < 25; ++run) {
    for (int i = 0; i < 10; ++i) {
      for (size_t k = 0; k < 12; ++k) {
        const Key key = comboKey(k);
        double roi = noise(gen) / 100.0;
        if (k == 0) roi = run == 5 ? -50 : 20;
        lines.push_back(line(times[static_cast<size_t>(run)], instrument(i), key.interval,
                             key.strategy, key.threshold, roi));
      }
    }
  }
  Dataset d = read(lines);
  Report r = assessed(d, Column::MeanROI);
  const OverTime& t = r.Time;
  ASSERT_EQ(t.Runs.size(), 25u);
  EXPECT_EQ(t.Runs[0].Run, times[0] + " h");
  EXPECT_EQ(t.Runs[1].Run, times[1] + " h");
  EXPECT_EQ(*t.Runs[1].Time - *t.Runs[0].Time, 2 * 3600 * 1000);
  ASSERT_EQ(r.RunStability.size(), 24u);
  EXPECT_EQ(r.RunStability[0].RunA, times[0] + " h");
  EXPECT_EQ(r.RunStability[23].RunB, times[24] + " h");
  EXPECT_EQ(t.Pairs, 24);
  EXPECT_FALSE(t.Runs[0].Spearman);
  EXPECT_TRUE(t.Runs[1].Spearman);

  // The leader is the best in 24 of 25 runs.
  EXPECT_DOUBLE_EQ(*t.BestTopDecileShare, 24.0 / 25);
  // Picks from the fourth run on, always the leader: 22 steps, one at the bottom.
  EXPECT_EQ(t.Steps, 22);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(t.Runs[i].Pick);
  for (size_t i = 3; i < 25; ++i) {
    ASSERT_TRUE(t.Runs[i].Pick) << i;
    EXPECT_EQ(r.Combos[*t.Runs[i].Pick].Key, r.Combos.front().Key);
    EXPECT_EQ(*t.Runs[i].PickRank, i == 5 ? 12 : 1) << i;
    EXPECT_EQ(*t.Runs[i].PickROI, i == 5 ? -50 : 20) << i;
  }
  EXPECT_DOUBLE_EQ(*t.MeanNextROI, (21 * 20.0 - 50) / 22);
  EXPECT_EQ(*t.MedianNextRank, 1);
  EXPECT_DOUBLE_EQ(*t.ShareAboveMedian, 21.0 / 22);
  // The leaders' lines and the first one's band within each run.
  ASSERT_EQ(t.Leaders.size(), 5u);
  EXPECT_EQ(*t.Runs[0].Leaders[0], 20);
  EXPECT_EQ(*t.Runs[0].BandLow, 20);
  EXPECT_EQ(*t.Runs[0].BandHigh, 20);

  auto j = nlohmann::json::parse(renderJson(r));
  EXPECT_EQ(j["resampling_unit"], "instrument");
  EXPECT_EQ(j["run_stability_summary"]["pairs"], 24);
  EXPECT_TRUE(j["run_stability_summary"]["median"].is_number());
  EXPECT_EQ(j["walk_forward"]["steps"], 22);
  EXPECT_EQ(j["walk_forward"]["median_next_rank"], 1);
  EXPECT_EQ(j["overfitting"]["groupings"], kGroupings);
  EXPECT_LE(j["overfitting"]["pbo_min"].get<double>(), j["overfitting"]["pbo"].get<double>());
  EXPECT_GE(j["overfitting"]["pbo_max"].get<double>(), j["overfitting"]["pbo"].get<double>());
  const std::string v = verdict(r);
  EXPECT_NE(v.find("\n  walk-forward: the best-so-far averaged +16.82% in the next run over 22 "
                   "steps,\n  above the median in 95%\n"),
            std::string::npos)
      << v;
}

}  // namespace
}  // namespace perpsweep::report
