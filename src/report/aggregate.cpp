// The leaderboard: result rows grouped by (interval, strategy, threshold), the sort
// columns, the best threshold per strategy and interval, and failures grouped by error.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "common/grid.h"
#include "report/internal.h"

namespace perpsweep::report {
namespace {

// Grid order: strategy, interval, threshold; unknown labels after the known ones, by name.
bool gridBefore(const Combo& a, const Combo& b) {
  return std::make_tuple(strategyRank(a.Strategy), std::string_view(a.Strategy),
                         intervalRank(a.Interval), std::string_view(a.Interval), a.Threshold) <
         std::make_tuple(strategyRank(b.Strategy), std::string_view(b.Strategy),
                         intervalRank(b.Interval), std::string_view(b.Interval), b.Threshold);
}

// A number to sort a field by; a count past the int64 range is larger than any other.
double sortKey(const Value& v) {
  if (v.kind != Value::Kind::Count) return v.number;
  return v.count ? static_cast<double>(*v.count) : std::numeric_limits<double>::infinity();
}

// round2 and round4 scale x up first, which overflows for huge x; such x is whole and
// has no decimals to round.
double rounded(double x, double (*round)(double)) {
  double r = round(x);
  return std::isfinite(r) || !std::isfinite(x) ? r : x;
}

// Adds x to an optional sum; a sum that passes the int64 range stays empty.
void addTo(std::optional<int64_t>& sum, int64_t x) {
  int64_t r;
  if (sum && !__builtin_add_overflow(*sum, x, &r))
    sum = r;
  else
    sum.reset();
}

}  // namespace

int intervalRank(std::string_view interval) {
  const IntervalSpec* iv = findInterval(interval);
  return static_cast<int>(iv ? iv - kIntervals.data() : kIntervals.size());
}

int strategyRank(std::string_view strategy) {
  return static_cast<int>(std::find(kStrategies.begin(), kStrategies.end(), strategy) -
                          kStrategies.begin());
}

bool comesBefore(const Combo& a, const Combo& b, Column by) {
  switch (by) {
    case Column::Interval:
      if (intervalRank(a.Interval) != intervalRank(b.Interval))
        return intervalRank(a.Interval) < intervalRank(b.Interval);
      if (a.Interval != b.Interval) return a.Interval < b.Interval;
      break;
    case Column::Threshold:
      if (a.Threshold != b.Threshold) return a.Threshold < b.Threshold;
      break;
    case Column::Strategy:
      break;  // grid order starts with the strategy
    default: {
      const Field& f = field(by);
      double x = sortKey(f.get(a)), y = sortKey(f.get(b));
      if (x != y) return f.ascending ? x < y : x > y;
    }
  }
  return gridBefore(a, b);
}

Report aggregate(const Dataset& d, Column by) {
  Report r;
  r.SortedBy = by;
  r.ResultRows = static_cast<int64_t>(d.Results.size());
  r.FailureRows = static_cast<int64_t>(d.Failures.size());

  std::set<std::string> instruments, runs, fetches;
  auto noteRow = [&](const Row& row) {
    instruments.insert(row.InstID);
    runs.insert(row.RunAt + " " + row.Host);
    fetches.insert(row.RunAt + "\x1f" + row.Host + "\x1f" + row.InstID + "\x1f" + row.Interval);
  };

  std::map<std::tuple<std::string, std::string, double>, Combo> groups;
  for (const Row& row : d.Results) {
    noteRow(row);
    Combo& c = groups[{row.Interval, row.Strategy, row.Threshold}];
    c.Members.push_back({row.InstID, row.RunAt, row.Host, row.Metrics});
  }
  for (auto& [key, c] : groups) {
    c.Interval = std::get<0>(key);
    c.Strategy = std::get<1>(key);
    c.Threshold = std::get<2>(key);
    c.Instruments = static_cast<int64_t>(c.Members.size());
    double total = 0, trades = 0, wins = 0;
    int64_t profitable = 0;
    for (const InstrumentResult& m : c.Members) {
      addTo(c.Trades, m.Metrics.Trades);
      addTo(c.Wins, m.Metrics.Wins);
      trades += static_cast<double>(m.Metrics.Trades);
      wins += static_cast<double>(m.Metrics.Wins);
      total += m.Metrics.RealizedROI;
      if (m.Metrics.RealizedROI > 0) ++profitable;
      c.WorstDrawdown = std::max(c.WorstDrawdown, m.Metrics.MaxDrawdown);
    }
    auto n = static_cast<double>(c.Instruments);
    // Exact counts when they fit, else their sums as doubles: the rate is still known.
    if (c.Trades && c.Wins) {
      trades = static_cast<double>(*c.Trades);
      wins = static_cast<double>(*c.Wins);
    }
    c.WinRate = trades > 0 ? round4(wins / trades) : 0;
    c.TotalROI = rounded(total, round2);
    c.MeanROI = rounded(total / n, round4);
    c.ProfitableShare = round4(static_cast<double>(profitable) / n);
    std::stable_sort(c.Members.begin(), c.Members.end(),
                     [](const InstrumentResult& a, const InstrumentResult& b) {
                       if (a.Metrics.RealizedROI != b.Metrics.RealizedROI)
                         return a.Metrics.RealizedROI > b.Metrics.RealizedROI;
                       return std::tie(a.InstID, a.RunAt, a.Host) <
                              std::tie(b.InstID, b.RunAt, b.Host);
                     });
    size_t mid = c.Members.size() / 2;
    double median = c.Members[mid].Metrics.RealizedROI;
    if (c.Members.size() % 2 == 0) {
      double other = c.Members[mid - 1].Metrics.RealizedROI;
      median = std::isfinite(median + other) ? (median + other) / 2 : median / 2 + other / 2;
    }
    c.MedianROI = rounded(median, round4);
    r.Combos.push_back(std::move(c));
  }
  std::sort(r.Combos.begin(), r.Combos.end(),
            [by](const Combo& a, const Combo& b) { return comesBefore(a, b, by); });

  // Best threshold: the first combination of each (strategy, interval) by the chosen
  // measure, listed in grid order.
  Column bestBy = bestThresholdColumn(by);
  std::map<std::pair<std::string, std::string>, size_t> best;
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    auto [it, fresh] = best.try_emplace({r.Combos[i].Strategy, r.Combos[i].Interval}, i);
    if (!fresh && comesBefore(r.Combos[i], r.Combos[it->second], bestBy)) it->second = i;
  }
  for (auto& [key, i] : best) r.BestThresholds.push_back(i);
  std::sort(r.BestThresholds.begin(), r.BestThresholds.end(),
            [&](size_t a, size_t b) { return gridBefore(r.Combos[a], r.Combos[b]); });

  std::map<std::string, FailureGroup> failures;
  std::map<std::string, std::set<std::string>> failureIntervals, failureInstruments;
  for (const Row& row : d.Failures) {
    noteRow(row);
    FailureGroup& g = failures[row.Error];
    g.Error = row.Error;
    ++g.Count;
    failureIntervals[row.Error].insert(row.Interval);
    failureInstruments[row.Error].insert(row.InstID);
  }
  for (auto& [error, g] : failures) {
    g.Intervals.assign(failureIntervals[error].begin(), failureIntervals[error].end());
    std::sort(g.Intervals.begin(), g.Intervals.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(intervalRank(a), a) < std::make_tuple(intervalRank(b), b);
    });
    g.Instruments.assign(failureInstruments[error].begin(), failureInstruments[error].end());
    r.Failures.push_back(std::move(g));
  }
  std::stable_sort(r.Failures.begin(), r.Failures.end(),
                   [](const FailureGroup& a, const FailureGroup& b) { return a.Count > b.Count; });

  r.Fetches = static_cast<int64_t>(fetches.size());
  r.InstrumentCount = static_cast<int64_t>(instruments.size());
  r.Runs.assign(runs.begin(), runs.end());
  return r;
}

}  // namespace perpsweep::report
