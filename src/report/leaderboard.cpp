// The leaderboard: result rows grouped by (interval, strategy, threshold) into lines with
// their sort columns, the best threshold per strategy and interval, and failures grouped by
// error.
#include "report/leaderboard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "common/grid.h"

namespace perpsweep::report {
namespace {

// round2 and round4 scale x up first, which overflows for huge x; such x is whole and
// has no decimals to round.
double rounded(double x, double (*round)(double)) {
  double r = round(x);
  // Only a finite x whose rounding overflowed falls back to x; an infinite or NaN x keeps what
  // round made of it.
  return std::isfinite(r) || !std::isfinite(x) ? r : x;
}

}  // namespace

// The rank is the entry's distance from the start of kIntervals; an unknown label gets the table's
// size, one past the last valid rank.
int intervalRank(std::string_view interval) {
  const IntervalSpec* iv = findInterval(interval);
  return static_cast<int>(iv ? iv - kIntervals.data() : kIntervals.size());
}

int strategyRank(std::string_view strategy) {
  return static_cast<int>(std::find(kStrategies.begin(), kStrategies.end(), strategy) -
                          kStrategies.begin());
}

// Combos must be in its final order before the instruments and the best thresholds are worked out,
// since both steps refer to combinations by their position in it.
Leaderboard aggregate(const Sums& d, Column by) {
  Leaderboard r;
  r.SortedBy = by;
  r.Basis = d.Basis;
  r.RowsWithCosts = d.RowsWithCosts;
  r.RowsWithoutCosts = d.RowsWithoutCosts;
  r.MixedCosts = d.MixedCosts;
  r.MixedWhy = d.MixedWhy;
  r.RowsWithFunding = d.RowsWithFunding;
  r.FundingTrades = d.FundingTrades;
  r.FundingUnknownTrades = d.FundingUnknownTrades;
  r.ResultRows = d.ResultRows;
  r.FailureRows = static_cast<int64_t>(d.Failures.size());

  std::vector<int64_t> members(d.ComboKeys.size(), 0);
  // A tally stands for one instrument within one combination, so this counts an instrument once
  // however many runs it has rows from, while g.Rows counts each row.
  for (const MemberTally& m : d.Members) ++members[m.Combo];
  for (size_t k = 0; k < d.ComboKeys.size(); ++k) {
    const ComboTally& g = d.Combos[k];
    // Skipping combinations without rows also keeps the divisions by n and the values.back() below
    // from meeting an empty group.
    if (g.Rows == 0) continue;
    Combo c;
    c.Key = static_cast<uint32_t>(k);
    c.Interval = d.ComboKeys[k].Interval;
    c.Strategy = d.ComboKeys[k].Strategy;
    c.Threshold = d.ComboKeys[k].Threshold;
    c.Instruments = g.Rows;
    c.DistinctInstruments = members[k];
    c.Trades = g.Trades;
    c.Wins = g.Wins;
    c.WorstDrawdown = g.WorstDrawdown;
    const auto n = static_cast<double>(g.Rows);
    // The distinct values in ascending order with their counts.
    std::vector<std::pair<double, int64_t>> values;
    values.reserve(g.Values.size());
    // The values are keyed by their bit patterns, so they have to be turned back into doubles
    // before they can be sorted by size.
    for (const auto& [bits, count] : g.Values)
      values.emplace_back(std::bit_cast<double>(bits), count);
    std::sort(values.begin(), values.end());
    double trades = g.TradesSum, wins = g.WinsSum;
    // The exact counts are used when both exist; otherwise the floating-point sums still give a
    // win rate although a total has passed the int64 range.
    if (c.Trades && c.Wins) {
      trades = static_cast<double>(*c.Trades);
      wins = static_cast<double>(*c.Wins);
    }
    c.WinRate = trades > 0 ? round4(wins / trades) : 0;
    if (g.Roi.Exact) {
      // Sum is in hundredths of a percent: 1234 over 4 rows gives a total of 12.34 and a mean of
      // 1234 / 400 = 3.085.
      c.TotalROI = static_cast<double>(g.Roi.Sum) / 100;
      c.MeanROI = round4(static_cast<double>(g.Roi.Sum) / (100 * n));
    } else {
      double total = 0;  // in ascending order: the same for any input order
      for (const auto& [v, count] : values)
        for (int64_t i = 0; i < count; ++i) total += v;
      c.TotalROI = rounded(total, round2);
      c.MeanROI = rounded(total / n, round4);
    }
    c.GrossMeanROI = c.MeanROI;
    if (g.Gross)
      c.GrossMeanROI = g.Gross->Exact ? round4(static_cast<double>(g.Gross->Sum) / (100 * n))
                                      : std::numeric_limits<double>::quiet_NaN();
    c.ProfitableShare = round4(static_cast<double>(g.Profitable) / n);
    // The values at sorted positions mid - 1 and mid.
    const int64_t mid = g.Rows / 2;
    // Finds the value at a position of the sorted rows without expanding the counts. With 1.0
    // twice and 3.0 once, position 2 passes the first entry, becomes 0 and lands on 3.0.
    auto at = [&values](int64_t position) {
      for (const auto& [v, count] : values) {
        if (position < count) return v;
        position -= count;
      }
      return values.back().first;
    };
    double median = at(mid);
    if (g.Rows % 2 == 0) {
      const double other = at(mid - 1);
      // Adding two huge values may overflow, so in that case each is halved before the sum.
      median = std::isfinite(median + other) ? (median + other) / 2 : median / 2 + other / 2;
    }
    c.MedianROI = rounded(median, round4);
    r.Combos.push_back(std::move(c));
  }
  std::sort(r.Combos.begin(), r.Combos.end(),
            [by](const Combo& a, const Combo& b) { return comesBefore(a, b, by); });

  // The leading combinations' instruments, best first.
  const size_t leading = std::min(kHtmlBestCombos, r.Combos.size());
  // Maps a combination's key to its place among the leading ones; -1 marks those whose instruments
  // are not kept.
  std::vector<int> slot(d.ComboKeys.size(), -1);
  for (size_t i = 0; i < leading; ++i) slot[r.Combos[i].Key] = static_cast<int>(i);
  for (const MemberTally& m : d.Members) {
    if (slot[m.Combo] < 0) continue;
    InstrumentResult x;
    x.InstID = d.InstIDs[m.Inst];
    x.Rows = m.Roi.Rows;
    const auto rows = static_cast<double>(m.Roi.Rows);
    // A sum past the int64 range is held at the largest int64 here, because these fields have no
    // empty state.
    x.Metrics.Trades = m.Trades.value_or(std::numeric_limits<int64_t>::max());
    x.Metrics.Wins = m.Wins.value_or(std::numeric_limits<int64_t>::max());
    // Subtracting at most Trades keeps the losses from going below zero: 5 trades with 7 wins give
    // 0.
    x.Metrics.Losses = x.Metrics.Trades - std::min(x.Metrics.Trades, x.Metrics.Wins);
    x.Metrics.WinRate = m.Trades && m.Wins && *m.Trades > 0
                            ? round4(static_cast<double>(*m.Wins) / static_cast<double>(*m.Trades))
                            : 0;
    x.Metrics.RealizedROI = m.Roi.Exact
                                ? rounded(static_cast<double>(m.Roi.Sum) / (100 * rows), round4)
                                : rounded(m.RoiTotal / rows, round4);
    x.Metrics.MaxDrawdown = m.WorstDrawdown;
    r.Combos[static_cast<size_t>(slot[m.Combo])].Members.push_back(std::move(x));
  }
  for (size_t i = 0; i < leading; ++i) {
    std::sort(r.Combos[i].Members.begin(), r.Combos[i].Members.end(),
              [](const InstrumentResult& a, const InstrumentResult& b) {
                if (a.Metrics.RealizedROI != b.Metrics.RealizedROI)
                  return a.Metrics.RealizedROI > b.Metrics.RealizedROI;
                // Equal ROI falls back to the instrument id, so the order does not depend on the
                // order of the tallies.
                return a.InstID < b.InstID;
              });
  }

  // Best threshold: the first combination of each (strategy, interval) by the chosen
  // measure, listed in grid order.
  Column bestBy = bestThresholdColumn(by);
  std::map<std::pair<std::string, std::string>, size_t> best;
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    auto [it, fresh] = best.try_emplace({r.Combos[i].Strategy, r.Combos[i].Interval}, i);
    // A later combination replaces the stored one only if it comes strictly before it by bestBy,
    // which differs from the sort column when that is a key column.
    if (!fresh && comesBefore(r.Combos[i], r.Combos[it->second], bestBy)) it->second = i;
  }
  for (auto& [key, i] : best) r.BestThresholds.push_back(i);
  // The map yields its keys in alphabetical order, so the indexes are sorted again to follow the
  // grid.
  std::sort(r.BestThresholds.begin(), r.BestThresholds.end(), [&](size_t a, size_t b) {
    return comesBefore(r.Combos[a], r.Combos[b], Column::Strategy);  // grid order
  });

  std::map<std::string, FailureGroup> failures;
  std::map<std::string, std::set<std::string>> failureIntervals, failureInstruments;
  for (const Row& row : d.Failures) {
    FailureGroup& g = failures[row.Error];
    g.Error = row.Error;
    ++g.Count;
    failureIntervals[row.Error].insert(row.Interval);
    failureInstruments[row.Error].insert(row.InstID);
  }
  for (auto& [error, g] : failures) {
    g.Intervals.assign(failureIntervals[error].begin(), failureIntervals[error].end());
    std::sort(g.Intervals.begin(), g.Intervals.end(), [](const auto& a, const auto& b) {
      // Unknown labels share one rank, so the label itself decides their order.
      return std::make_tuple(intervalRank(a), a) < std::make_tuple(intervalRank(b), b);
    });
    g.Instruments.assign(failureInstruments[error].begin(), failureInstruments[error].end());
    r.Failures.push_back(std::move(g));
  }
  // Being stable, the sort leaves groups of equal count in the order of their error texts, which
  // the map provided.
  std::stable_sort(r.Failures.begin(), r.Failures.end(),
                   [](const FailureGroup& a, const FailureGroup& b) { return a.Count > b.Count; });

  r.Fetches = d.Fetches;
  r.InstrumentCount = static_cast<int64_t>(d.InstIDs.size());
  std::set<std::string> runs;
  // The set drops repeated pairs and sorts them as text, by run_at first and then host.
  for (const RunKey& run : d.RunKeys) runs.insert(run.RunAt + " " + run.Host);
  r.Runs.assign(runs.begin(), runs.end());
  return r;
}

}  // namespace perpsweep::report
