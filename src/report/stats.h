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
#include <vector>

namespace perpsweep::report {

// One combination's results: the realized ROI % of each resampling unit (an instrument
// within a run) that has a row for it. Units are numbered 0 .. units-1.
struct Sample {
  std::vector<uint32_t> unit;
  std::vector<double> value;
};

struct StatsOptions {
  uint64_t seed = 1;          // the same input and seed give the same figures
  int64_t bootstrap = 10000;  // resamples B
  size_t minRows = 8;         // a combination with fewer rows gets no interval or p-value
  double level = 0.95;        // of the confidence intervals
};

// Confidence interval and adjusted p-value of one combination; empty when it has too few
// rows (then it is also left out of the family that the p-values adjust for).
struct ComboStats {
  std::optional<double> ciLow, ciHigh;
  std::optional<double> pAdj;  // for "mean ROI > 0", adjusted for every combination tried
};

// The probability of backtest overfitting; pbo is empty with a reason when there are fewer
// units than groups or fewer than two combinations.
struct Overfitting {
  std::optional<double> pbo;  // the mean over the groupings
  int groups = 0;              // S
  int64_t splits = 0;          // C(S, S/2)
  std::vector<double> logits;  // one per split that could rank its best combination
  std::string why;             // when pbo is empty
  std::optional<double> pboMin, pboMax;  // the spread over the groupings
  int groupings = 0;                     // random groupings of the instruments averaged
};

struct Stats {
  std::vector<ComboStats> combos;  // in the order of the samples
  Overfitting overfitting;
};

// The group count S for a number of units: 16 from 32 units (two or more a group), else 8.
int pboGroups(size_t units);

// Computes every figure. samples[i] is combination i; units is the number of units.
Stats computeStats(const std::vector<Sample>& samples, size_t units, const StatsOptions& opt);

// The percentile interval of the mean by bootstrap over the values alone (the same
// resampling as computeStats for a single combination), for checks against closed forms.
std::pair<double, double> bootstrapMeanInterval(const std::vector<double>& values,
                                                const StatsOptions& opt);

// Spearman's rank correlation of paired values (average ranks for ties); empty for fewer
// than three pairs or when either side is constant.
std::optional<double> spearman(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace perpsweep::report
