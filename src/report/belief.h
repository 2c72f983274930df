// How far to believe the leaderboard, the report's third value, from the sums and the
// leaderboard: each combination's confidence interval and adjusted p-value, the probability
// of backtest overfitting, and the readings over time (each run against the next, the
// walk-forward). The resampling unit is the instrument with all its rows, across every run
// and shard, and independently the market window (stats.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/leaderboard.h"
#include "report/stats.h"
#include "report/sums.h"

namespace perpsweep::report {

// How far to believe one combination: the bootstrap confidence interval of its mean ROI, the
// p-value of "mean ROI > 0" adjusted for every combination tried (both empty for a
// combination with too few rows), and the market windows among its rows.
struct ComboBelief {
  std::optional<double> CILow, CIHigh, PAdj;
  int64_t DistinctWindows = 0;
};

// The rank correlation of the combinations' mean ROI between two runs.
struct RunPair {
  std::string RunA, RunB;          // "run_at host"
  int64_t Combinations = 0;        // combinations with rows in both
  std::optional<double> Spearman;  // empty for fewer than three, or a constant side
};

// One run in the readings over time, runs in run_at order.
struct RunReading {
  std::string Run;              // "run_at host"
  std::optional<int64_t> Time;  // run_at in milliseconds since the epoch; empty if unreadable
  int64_t Instruments = 0;      // distinct instruments with result rows in the run
  // Mean ROI per instrument in this run of each leading combination (OverTime::Leaders);
  // empty where the combination has no row in the run.
  std::vector<std::optional<double>> Leaders;
  // The first leader's 95% bootstrap interval in this run, instruments resampled within
  // the run; empty for fewer than two of its instruments in the run.
  std::optional<double> BandLow, BandHigh;
  // Spearman's rank correlation with the previous run; empty for the first run.
  std::optional<double> Spearman;
  // Walk-forward: the combination best on all earlier runs (from the fourth run on), its
  // rank in this run among the run's combinations (1 = best, ties share the mean rank) and
  // its mean ROI per instrument here. Empty when there is no pick or it has no rows here.
  std::optional<size_t> Pick;  // index into Leaderboard::Combos
  std::optional<double> PickRank;
  std::optional<double> PickROI;
};

// The leaderboard over time: how the ranking holds from one run to the next.
struct OverTime {
  std::vector<size_t> Leaders;  // indexes into Leaderboard::Combos: the leading combinations
  std::vector<RunReading> Runs;
  // Neighbouring runs' Spearman correlations: how many, their median and quartiles.
  int64_t Pairs = 0;
  std::optional<double> PairsMedian, PairsQ1, PairsQ3;
  // Share of the runs with rows of the overall best combination (by mean ROI) in which it
  // ranked in the run's top decile.
  std::optional<double> BestTopDecileShare;
  // Walk-forward over the runs that have a pick with rows: steps, the picks' mean ROI in
  // their next run, the median of their ranks, and the share above that run's median.
  int64_t Steps = 0;
  std::optional<double> MeanNextROI, MedianNextRank, ShareAboveMedian;
};

// Runs that the walk-forward needs before its first pick.
inline constexpr size_t kWalkForwardWarmUp = 3;

// How far to believe a leaderboard. A Belief{} stands for a leaderboard not assessed: the
// renderers then leave out every figure of it.
struct Belief {
  std::optional<StatsOptions> Assessed;  // the seed and resamples used; empty: not assessed
  std::vector<ComboBelief> Combos;       // by position in Leaderboard::Combos
  int64_t Units = 0;                     // instruments resampled: those with rows in a window
  // Each interval of the result rows, in grid order, with its number of market windows.
  std::vector<std::pair<std::string, int64_t>> MarketWindows;
  int64_t Family = 0;                 // combinations with an adjusted p-value
  Overfitting Overfit;                // the probability of backtest overfitting
  std::vector<RunPair> RunStability;  // each run with the next, in run_at order
  OverTime Time;                      // the readings over time

  // The figures of the leaderboard's combination at `position`; empty ones where there are
  // none.
  const ComboBelief& of(size_t position) const;
};

// Says how far to believe the leaderboard. Deterministic for a seed, whatever the sort
// column and the order of the input.
Belief assess(const Sums& d, const Leaderboard& board, const StatsOptions& options);

// The market windows of an interval in the data (0 for an interval it lacks).
int64_t marketWindows(const Belief& b, std::string_view interval);

}  // namespace perpsweep::report
