// The leaderboard, the report's second value, from the sums alone: each (interval,
// strategy, threshold) combination aggregated over its result rows, sorted by a column, the
// best threshold per strategy and interval, and the failed fetches grouped by error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "records/record.h"
#include "report/sums.h"

namespace perpsweep::report {

// One instrument's result inside a combination, over all its rows: trades and wins summed,
// realized ROI the mean per row, max drawdown the largest.
struct InstrumentResult {
  std::string InstID;
  int64_t Rows = 0;  // one per run
  ::perpsweep::Metrics Metrics;
};

// One (interval, strategy, threshold) combination aggregated over its result rows.
// Ratios are rounded to 4 decimals and ROI sums to 2, so that equal values compare equal.
// An aggregate that its type cannot represent (a sum past the int64 or double range) is
// empty or infinite; the renderers show it as null (JSON), an empty field (CSV) or "–".
struct Combo {
  std::string Interval;
  std::string Strategy;
  double Threshold = 0;
  int64_t Instruments = 0;            // result rows: one per instrument and run
  int64_t DistinctInstruments = 0;    // distinct instrument ids among them
  std::optional<int64_t> Trades = 0;  // sum of trades
  std::optional<int64_t> Wins = 0;    // sum of wins
  double WinRate = 0;                 // Wins / Trades, 0 without trades
  double TotalROI = 0;                // sum of realized ROI %, round2
  double MeanROI = 0;                 // TotalROI / Instruments, round4
  // The mean before costs: MeanROI itself when the figures are gross; NaN when its sum
  // passed the range of exact hundredths.
  double GrossMeanROI = 0;
  double MedianROI = 0;        // median of the instruments' realized ROI %, round4
  double ProfitableShare = 0;  // share of instruments with realized ROI % > 0, round4
  double WorstDrawdown = 0;    // largest max drawdown %
  // By realized ROI, best first; kept for the first kHtmlBestCombos combinations only.
  std::vector<InstrumentResult> Members;
  uint32_t Key = 0;  // index into the sums' ComboKeys
};

// How many of the best combinations the leaderboard details (their instruments) and the
// page charts.
inline constexpr size_t kHtmlBestCombos = 5;

// Failure rows with the same error text.
struct FailureGroup {
  std::string Error;
  int64_t Count = 0;
  std::vector<std::string> Intervals;    // in grid order
  std::vector<std::string> Instruments;  // distinct, sorted
};

// The leaderboard's columns, in display order; each is a --sort key.
enum class Column {
  Interval,
  Strategy,
  Threshold,
  Instruments,
  Trades,
  WinRate,
  TotalROI,
  MeanROI,
  MedianROI,
  ProfitableShare,
  WorstDrawdown,
};

// The column's export name, such as "mean_roi_pct".
std::string_view columnName(Column c);
// All columns in display order.
const std::vector<Column>& allColumns();
// Finds a column by its export name or a prefix that names only one, or says why not.
Result<Column> findColumn(std::string_view name);
// Best-first comparison on one column; ties fall back to grid order.
bool comesBefore(const Combo& a, const Combo& b, Column by);
// The column that picks the best threshold of a strategy and interval when the leaderboard
// is sorted by `sortedBy`: the same column, or mean ROI for a key column (interval,
// strategy, threshold), which says nothing about which threshold is best.
Column bestThresholdColumn(Column sortedBy);
// The columns' definitions as --help lists them, one "  name  definition" line each.
std::string columnHelp();

// Position of an interval label in the sweep grid (common/grid.h, 1m ... 2h); unknown
// labels come after.
int intervalRank(std::string_view interval);
// Position of a strategy name in the sweep grid; unknown names come after.
int strategyRank(std::string_view strategy);

struct Leaderboard {
  Column SortedBy = Column::MeanROI;
  // The ROI every figure is of, the result rows with and without net figures, and the
  // problem with rows that mix them (empty when they do not).
  RoiBasis Basis = RoiBasis::Gross;
  int64_t RowsWithCosts = 0, RowsWithoutCosts = 0;
  std::string MixedCosts, MixedWhy;
  // Rows whose net figures include funding, their trades, and those of unknown funding.
  int64_t RowsWithFunding = 0, FundingTrades = 0, FundingUnknownTrades = 0;
  std::vector<Combo> Combos;           // sorted by SortedBy, best first
  std::vector<size_t> BestThresholds;  // indexes into Combos, by strategy then interval
  std::vector<FailureGroup> Failures;  // most frequent first
  int64_t ResultRows = 0;
  int64_t FailureRows = 0;
  int64_t Fetches = 0;            // distinct (run, host, instrument, interval)
  int64_t InstrumentCount = 0;    // distinct instrument ids
  std::vector<std::string> Runs;  // distinct "run_at host", sorted
};

// Aggregates the sums. The best threshold of a strategy and interval is the first
// by bestThresholdColumn(by). Sums of realized ROI are exact, in hundredths.
Leaderboard aggregate(const Sums& d, Column by);

}  // namespace perpsweep::report
