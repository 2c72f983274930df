// How much to believe a leaderboard: bootstrap confidence intervals of each combination's
// mean ROI per instrument, p-values adjusted for every combination tried (White's Reality
// Check with Romano and Wolf's stepdown, on studentized means), the probability of
// backtest overfitting by combinatorially symmetric cross-validation, and Spearman's rank
// correlation. Everything is a pure function of its input and a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace perpsweep::report {

// One instrument's rows of one combination: how many, and the sum of their realized ROI in
// hundredths of a percent (the values carry two decimals, so the sums are exact).
struct Cell {
  uint32_t unit = 0;  // the instrument
  int64_t rows = 0;
  int64_t sum = 0;
};

// One combination's results by instrument, the resampling unit: a draw takes an instrument
// with all its rows, across every run and shard. Units are numbered 0 .. units-1.
struct Sample {
  std::vector<Cell> cells;  // each unit at most once
  // False when a value or a sum is past the range of exact hundredths (see hundredths()):
  // the combination then gets no figures and takes no part in PBO.
  bool inRange = true;
};

// Largest magnitude, in hundredths, of a value the statistics take.
inline constexpr int64_t kMaxHundredths = int64_t{1} << 40;

// A realized ROI % in whole hundredths, rounded to the nearest; empty past kMaxHundredths
// or for a value that is not finite.
std::optional<int64_t> hundredths(double roi);

struct StatsOptions {
  uint64_t seed = 1;          // the same input and seed give the same figures
  int64_t bootstrap = 10000;  // resamples B
  size_t minInstruments = 8;  // a combination with fewer gets no interval or p-value
  double level = 0.95;        // of the confidence intervals
};

// Confidence interval and adjusted p-value of one combination; empty when it has too few
// instruments (then it is also left out of the family that the p-values adjust for).
struct ComboStats {
  std::optional<double> ciLow, ciHigh;
  std::optional<double> pAdj;  // for "mean ROI > 0", adjusted for every combination tried
};

// The probability of backtest overfitting by combinatorially symmetric cross-validation over
// groups of instruments, averaged over kGroupings random groupings; pbo is empty with a
// reason when there are fewer instruments than groups or fewer than two combinations.
struct Overfitting {
  std::optional<double> pbo;             // the mean over the groupings
  int groups = 0;                        // S
  int64_t splits = 0;                    // C(S, S/2) in each grouping
  std::vector<double> logits;            // one per split of every grouping that could rank its best
  std::string why;                       // when pbo is empty
  std::optional<double> pboMin, pboMax;  // the spread over the groupings
  int groupings = 0;                     // random groupings of the instruments averaged
};

struct Stats {
  std::vector<ComboStats> combos;  // in the order of the samples
  Overfitting overfitting;
};

// The group count S for a number of instruments: 16 from 32 (two or more a group), else 8.
int pboGroups(size_t units);

// Random groupings of the instruments that PBO averages over.
inline constexpr int kGroupings = 16;

// Computes every figure. samples[i] is combination i, in grid order: ties between
// combinations go to the earlier one. units is the number of instruments.
Stats computeStats(const std::vector<Sample>& samples, size_t units, const StatsOptions& opt);

// The percentile interval of the mean of one combination, the same resampling as
// computeStats, for checks against closed forms; in percent.
std::pair<double, double> bootstrapMeanInterval(const Sample& sample, size_t units,
                                                const StatsOptions& opt);

// The percentile interval of the mean of values resampled among themselves (one unit a
// value); empty for fewer than two values. For the band of a combination within one run.
std::optional<std::pair<double, double>> valuesInterval(const std::vector<double>& values,
                                                        const StatsOptions& opt, uint64_t stream);

// The q-quantile (0..1) of values by linear interpolation between order statistics; NaN for
// none. The values are reordered.
double quantile(std::vector<double>& values, double q);

// Spearman's rank correlation of paired values (average ranks for ties); empty for fewer
// than three pairs or when either side is constant.
std::optional<double> spearman(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace perpsweep::report
