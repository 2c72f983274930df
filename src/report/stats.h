// How much to believe a leaderboard: bootstrap confidence intervals of each combination's
// mean ROI per row, p-values adjusted for every combination tried (White's Reality Check
// with Romano and Wolf's stepdown, on studentized means), the probability of backtest
// overfitting by combinatorially symmetric cross-validation over time, and Spearman's rank
// correlation. Results cluster two ways: by instrument (swaps move together, but an
// instrument's own luck carries across runs) and by market window (every instrument of a
// window shares that window's market). Everything is a pure function of its input and a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace perpsweep::report {

// One combination's rows of one instrument in one market window: how many, and the sum of
// their realized ROI in hundredths of a percent (the values carry two decimals, so the sums
// are exact).
struct Cell {
  uint32_t unit = 0;    // the instrument, 0 .. Clusters::units-1
  uint32_t window = 0;  // the market window, 0 .. Clusters::windowInterval.size()-1
  int64_t rows = 0;
  int64_t sum = 0;
};

// One combination's results by instrument and market window.
struct Sample {
  std::vector<Cell> cells;  // each (unit, window) at most once
  // False when a value or a sum is past the range of exact hundredths (see hundredths()):
  // the combination then gets no figures.
  bool inRange = true;
};

// The clusters a bootstrap draw resamples. A draw picks as many instruments as there are,
// with replacement, and independently, for each interval, as many of its market windows as
// it has, with replacement (the pigeonhole bootstrap); a cell's weight is its instrument's
// count times its window's count. Each drawn copy of a cluster is a cluster of its own.
struct Clusters {
  size_t units = 0;
  // The interval (any small number naming it) of each market window: windows are drawn
  // among those of their own interval.
  std::vector<uint32_t> windowInterval;
  // Whether each window shares bars with the window before it, the windows of an interval
  // being numbered in time order (empty: none does). A row of block b looks at bars of
  // blocks b - 1 and b, so runs closer than the span put shared bars into neighbouring
  // windows: a draw then takes such windows in pairs of neighbours, and the standard error
  // counts the covariance of every pair drawn together.
  std::vector<bool> sharesWithPrevious;
};

// Largest magnitude, in hundredths, of a value the statistics take.
inline constexpr int64_t kMaxHundredths = int64_t{1} << 40;

// A realized ROI % in whole hundredths, rounded to the nearest; empty past kMaxHundredths
// or for a value that is not finite.
std::optional<int64_t> hundredths(double roi);

struct StatsOptions {
  uint64_t seed = 1;          // the same input and seed give the same figures
  int64_t bootstrap = 10000;  // resamples B
  size_t minInstruments = 8;  // a combination with fewer gets no interval or p-value ...
  size_t minWindows = 8;      // ... and so does one with fewer market windows
  double level = 0.95;        // of the confidence intervals
};

// Confidence interval and adjusted p-value of one combination; empty when it has too few
// instruments or market windows (then it is also left out of the family that the p-values
// adjust for).
struct ComboStats {
  std::optional<double> ciLow, ciHigh;
  std::optional<double> pAdj;  // for "mean ROI > 0", adjusted for every combination tried
};

// The two-way cluster-robust standard error of a mean (Cameron, Gelbach and Miller):
// V = V_instrument + V_window - V_both, each term G/(G-1) sum_g (S_g - m N_g)^2 / N^2 over
// its clusters, and never below the larger one-way term. In hundredths; empty with fewer
// than two instruments or two windows.
std::optional<double> twoWaySe(const Sample& s);

// Computes the intervals and adjusted p-values. samples[i] is combination i, in grid order:
// ties between combinations go to the earlier one.
std::vector<ComboStats> computeStats(const std::vector<Sample>& samples, const Clusters& clusters,
                                     const StatsOptions& opt);

// The percentile interval of the mean of one combination, the same resampling as
// computeStats, for checks against closed forms; in percent.
std::pair<double, double> bootstrapMeanInterval(const Sample& sample, const Clusters& clusters,
                                                const StatsOptions& opt);

// One combination's rows of one run, for the splits over time.
struct RunCell {
  uint32_t time = 0;  // index into the distinct run times
  int64_t rows = 0;
  int64_t sum = 0;
};

// One combination over time: its window span and its rows by run time. A row of a run at
// time t looks at the bars of [t - span, t).
struct Series {
  int64_t spanMs = 0;
  std::vector<RunCell> runs;
  bool inRange = true;  // as Sample::inRange
};

// The probability of backtest overfitting by combinatorially symmetric cross-validation
// over time: the distinct run times, in order, are cut into S contiguous groups, and every
// way of taking half of them as the sample is a split. A row counts on a side only when
// its whole window lies inside that side's groups (the rest is purged). pbo is empty with a
// reason when there are too few run times or fewer than two combinations.
struct Overfitting {
  std::optional<double> pbo;             // share of the ranked splits whose logit is <= 0
  int groups = 0;                        // S; 0 when there are too few run times
  int64_t splits = 0;                    // C(S, S/2)
  std::vector<double> logits;            // one per split that could rank its best
  std::string why;                       // when pbo is empty
  std::optional<double> pboMin, pboMax;  // equal to pbo: the grouping is not random
  int groupings = 0;                     // 1 with a PBO, else 0
};

// The group count S for a number of distinct run times: 16 from 32, 8 from 16, else 0.
int pboGroups(size_t times);

// PBO over time. series[i] is combination i in grid order (ties in sample go to the
// earlier one); times are the distinct run times in milliseconds, ascending.
Overfitting overfitOverTime(const std::vector<Series>& series, const std::vector<int64_t>& times);

// The q-quantile (0..1) of values by linear interpolation between order statistics; NaN for
// none. The values are reordered.
double quantile(std::vector<double>& values, double q);

// Spearman's rank correlation of paired values (average ranks for ties); empty for fewer
// than three pairs or when either side is constant.
std::optional<double> spearman(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace perpsweep::report
