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
#include "report/stats.h"

namespace perpsweep::report {
namespace {

// Grid order: strategy, interval, threshold; unknown labels after the known ones, by name.
bool gridBefore(const Combo& a, const Combo& b) {
  // Unknown labels all share the rank one past the known ones, so the name after each rank is what
  // tells them apart.
  return std::make_tuple(strategyRank(a.Strategy), std::string_view(a.Strategy),
                         intervalRank(a.Interval), std::string_view(a.Interval), a.Threshold) <
         std::make_tuple(strategyRank(b.Strategy), std::string_view(b.Strategy),
                         intervalRank(b.Interval), std::string_view(b.Interval), b.Threshold);
}

// A number to sort a field by; a count past the int64 range is larger than any other.
double sortKey(const Value& v) {
  // An empty count is one that addTo gave up on because it overflowed.
  if (v.kind != Value::Kind::Count) return v.number;
  return v.count ? static_cast<double>(*v.count) : std::numeric_limits<double>::infinity();
}

// round2 and round4 scale x up first, which overflows for huge x; such x is whole and
// has no decimals to round.
double rounded(double x, double (*round)(double)) {
  // With round2, 1e307 times 100 overflows to infinity, so 1e307 itself is returned. An x that was
  // never finite keeps whatever round gives.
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

// The position in kIntervals, or the table's size for an unknown label, which puts it after every
// known one.
int intervalRank(std::string_view interval) {
  const IntervalSpec* iv = findInterval(interval);
  return static_cast<int>(iv ? iv - kIntervals.data() : kIntervals.size());
}

int strategyRank(std::string_view strategy) {
  return static_cast<int>(std::find(kStrategies.begin(), kStrategies.end(), strategy) -
                          kStrategies.begin());
}

// A tie in the chosen column falls through to grid order, so equal figures still sort the same way
// on every run.
bool comesBefore(const Combo& a, const Combo& b, Column by) {
  switch (by) {
    case Column::Interval:
      if (intervalRank(a.Interval) != intervalRank(b.Interval))
        return intervalRank(a.Interval) < intervalRank(b.Interval);
      // Two different unknown intervals have the same rank and are ordered by name here.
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
      // Overflowed counts have an infinite key: they lead a descending column and tie with each
      // other.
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
  // Used for failure rows, which carry their own strings; result rows hold indices and are noted
  // separately below. The \x1f separator keeps neighbouring fields from running together, and both
  // places must build the same key so that a fetch with failures and results counts once.
  auto noteRow = [&](const Row& row) {
    instruments.insert(row.InstID);
    runs.insert(row.RunAt + " " + row.Host);
    fetches.insert(row.RunAt + "\x1f" + row.Host + "\x1f" + row.InstID + "\x1f" + row.Interval);
  };

  // Per combination: its sums, exact in hundredths while every value fits, and its values
  // for the median.
  struct Sums {
    Combo c;
    int64_t hundredths = 0;
    bool exact = true;
    std::vector<double> values;
    std::set<uint32_t> instruments;
  };
  // One slot per combination key, so row.Combo indexes it directly. Keys without result rows keep
  // an empty slot.
  std::vector<Sums> groups(d.ComboKeys.size());
  // Flags by index spare a string insertion for every result row.
  std::vector<bool> instSeen(d.InstIDs.size()), runSeen(d.RunKeys.size());
  for (const ResultRow& row : d.Results) {
    Sums& g = groups[row.Combo];
    Combo& c = g.c;
    ++c.Instruments;
    addTo(c.Trades, row.Trades);
    addTo(c.Wins, row.Wins);
    std::optional<int64_t> h = hundredths(row.RealizedROI);
    // Once a value has no hundredths or the sum overflows, exact stays false and the integer sum
    // is no longer used. Otherwise 1.25 and -0.50 add as 125 - 50 = 75, giving a total of 0.75.
    if (!h || !g.exact || __builtin_add_overflow(g.hundredths, *h, &g.hundredths)) g.exact = false;
    g.values.push_back(row.RealizedROI);
    g.instruments.insert(row.Inst);
    // A count of rows with a ROI above zero for now; it becomes a share when divided by n below.
    if (row.RealizedROI > 0) c.ProfitableShare += 1;
    c.WorstDrawdown = std::max(c.WorstDrawdown, row.MaxDrawdown);
    instSeen[row.Inst] = true;
    runSeen[row.Run] = true;
  }
  for (size_t i = 0; i < d.InstIDs.size(); ++i)
    if (instSeen[i]) instruments.insert(d.InstIDs[i]);
  for (size_t i = 0; i < d.RunKeys.size(); ++i)
    if (runSeen[i]) runs.insert(d.RunKeys[i].RunAt + " " + d.RunKeys[i].Host);
  {
    // Fetches: distinct (run, instrument, interval) of the result rows.
    std::set<std::tuple<uint32_t, uint32_t, std::string_view>> seen;
    // Rows of one interval that differ only in strategy or threshold collapse into one entry. The
    // views point into d.ComboKeys, which outlives the set.
    for (const ResultRow& row : d.Results)
      seen.emplace(row.Run, row.Inst, std::string_view(d.ComboKeys[row.Combo].Interval));
    for (const auto& [run, inst, interval] : seen)
      fetches.insert(d.RunKeys[run].RunAt + "\x1f" + d.RunKeys[run].Host + "\x1f" +
                     d.InstIDs[inst] + "\x1f" + std::string(interval));
  }
  for (size_t k = 0; k < groups.size(); ++k) {
    Sums& g = groups[k];
    Combo& c = g.c;
    // Skipping empty slots also guarantees that n is above zero and values is not empty below.
    if (c.Instruments == 0) continue;
    c.Key = static_cast<uint32_t>(k);
    c.Interval = d.ComboKeys[k].Interval;
    c.Strategy = d.ComboKeys[k].Strategy;
    c.Threshold = d.ComboKeys[k].Threshold;
    c.DistinctInstruments = static_cast<int64_t>(g.instruments.size());
    auto n = static_cast<double>(c.Instruments);
    // The median needs this order as well as the sum.
    std::sort(g.values.begin(), g.values.end());
    double total = 0;
    for (double v : g.values) total += v;  // in ascending order: the same for any input order
    double trades = 0, wins = 0;
    if (c.Trades && c.Wins) {
      trades = static_cast<double>(*c.Trades);
      wins = static_cast<double>(*c.Wins);
    } else {
      // Exact counts do not fit: their sums as doubles still give the rate.
      for (const ResultRow& row : d.Results) {
        // A full pass over the results for this one combination, made only when a count
        // overflowed.
        if (row.Combo != k) continue;
        trades += static_cast<double>(row.Trades);
        wins += static_cast<double>(row.Wins);
      }
    }
    // Weighted by trades, not a mean of the rows' rates: 1 win of 1 trade and 1 of 9 give 2/10 =
    // 0.2, where the mean of the rates would be about 0.56.
    c.WinRate = trades > 0 ? round4(wins / trades) : 0;
    if (g.exact) {
      c.TotalROI = static_cast<double>(g.hundredths) / 100;
      // Divides the integer sum once, so the mean does not inherit rounding from TotalROI: 150
      // hundredths over 3 rows give 0.5.
      c.MeanROI = round4(static_cast<double>(g.hundredths) / (100 * n));
    } else {
      c.TotalROI = rounded(total, round2);
      c.MeanROI = rounded(total / n, round4);
    }
    c.ProfitableShare = round4(c.ProfitableShare / n);
    size_t mid = g.values.size() / 2;
    double median = g.values[mid];
    // With an even number of values the middle two are averaged: for four, those at indices 1 and
    // 2. If their sum overflows, each is halved before adding.
    if (g.values.size() % 2 == 0) {
      double other = g.values[mid - 1];
      median = std::isfinite(median + other) ? (median + other) / 2 : median / 2 + other / 2;
    }
    c.MedianROI = rounded(median, round4);
    r.Combos.push_back(std::move(c));
  }
  // Frees the value lists before the member lists are built; the combinations were moved out
  // above.
  groups.clear();
  std::sort(r.Combos.begin(), r.Combos.end(),
            [by](const Combo& a, const Combo& b) { return comesBefore(a, b, by); });

  // The leading combinations' instruments, best first.
  const size_t leading = std::min(kHtmlBestCombos, r.Combos.size());
  // Maps a combination's key to its place in the sorted r.Combos, -1 when it is not among the
  // leading ones. Only the leading ones get Members, so this has to follow the sort.
  std::vector<int> slot(d.ComboKeys.size(), -1);
  for (size_t i = 0; i < leading; ++i) slot[r.Combos[i].Key] = static_cast<int>(i);
  for (const ResultRow& row : d.Results) {
    if (slot[row.Combo] < 0) continue;
    ::perpsweep::Metrics m;
    m.Trades = row.Trades;
    m.Wins = row.Wins;
    // Every trade that is not a win counts as a loss.
    m.Losses = row.Trades - row.Wins;
    m.WinRate = row.WinRate;
    m.RealizedROI = row.RealizedROI;
    m.MaxDrawdown = row.MaxDrawdown;
    r.Combos[static_cast<size_t>(slot[row.Combo])].Members.push_back(
        {d.InstIDs[row.Inst], d.RunKeys[row.Run].RunAt, d.RunKeys[row.Run].Host, m});
  }
  for (size_t i = 0; i < leading; ++i) {
    std::sort(r.Combos[i].Members.begin(), r.Combos[i].Members.end(),
              [](const InstrumentResult& a, const InstrumentResult& b) {
                if (a.Metrics.RealizedROI != b.Metrics.RealizedROI)
                  return a.Metrics.RealizedROI > b.Metrics.RealizedROI;
                // Instrument, run time and host break ties in ROI, so the list does not depend on
                // input order.
                return std::tie(a.InstID, a.RunAt, a.Host) < std::tie(b.InstID, b.RunAt, b.Host);
              });
  }

  // Best threshold: the first combination of each (strategy, interval) by the chosen
  // measure, listed in grid order.
  Column bestBy = bestThresholdColumn(by);
  // Holds positions in r.Combos, as BestThresholds does, so r.Combos must not be reordered from
  // here on.
  std::map<std::pair<std::string, std::string>, size_t> best;
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    auto [it, fresh] = best.try_emplace({r.Combos[i].Strategy, r.Combos[i].Interval}, i);
    // bestBy can differ from the column the list is sorted by, so the first combination met is not
    // necessarily the best and each later one is compared.
    if (!fresh && comesBefore(r.Combos[i], r.Combos[it->second], bestBy)) it->second = i;
  }
  for (auto& [key, i] : best) r.BestThresholds.push_back(i);
  // The map ran through its keys by name; this puts them in grid order.
  std::sort(r.BestThresholds.begin(), r.BestThresholds.end(),
            [&](size_t a, size_t b) { return gridBefore(r.Combos[a], r.Combos[b]); });

  // Grouped by the exact error text, so messages that differ in any character form separate
  // groups.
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
    // The set gave byte order; intervals are listed by grid rank instead, with unknown ones last
    // by name.
    std::sort(g.Intervals.begin(), g.Intervals.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(intervalRank(a), a) < std::make_tuple(intervalRank(b), b);
    });
    g.Instruments.assign(failureInstruments[error].begin(), failureInstruments[error].end());
    r.Failures.push_back(std::move(g));
  }
  // The groups arrive sorted by error text, and a stable sort keeps that order among equal counts.
  std::stable_sort(r.Failures.begin(), r.Failures.end(),
                   [](const FailureGroup& a, const FailureGroup& b) { return a.Count > b.Count; });

  // Taken last because failure rows add to these sets too: an instrument or run that only failed
  // is still counted.
  r.Fetches = static_cast<int64_t>(fetches.size());
  r.InstrumentCount = static_cast<int64_t>(instruments.size());
  r.Runs.assign(runs.begin(), runs.end());
  return r;
}

}  // namespace perpsweep::report
