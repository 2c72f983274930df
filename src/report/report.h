// perpsweep-report as a library: reading sweep and trade files, the leaderboard of
// (interval, strategy, threshold) combinations aggregated over instruments, and its
// renderings as a terminal table, CSV, JSON and a self-contained HTML page.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/common.h"
#include "report/stats.h"

namespace perpsweep::report {

// The texts that name a run and a combination, kept once however many rows share them.
struct RunKey {
  std::string RunAt, Host;
};
struct ComboKey {
  std::string Interval, Strategy;
  double Threshold = 0;
};

// A result row with its texts replaced by indexes into the dataset's tables, so that a
// dataset of millions of rows holds no row's text.
struct ResultRow {
  uint32_t Run = 0, Inst = 0, Combo = 0;  // into RunKeys, InstIDs, ComboKeys
  uint32_t Source = 0, Line = 0;          // where it was read: into Names, line number
  int64_t Trades = 0, Wins = 0;
  double WinRate = 0, RealizedROI = 0, MaxDrawdown = 0;
};

// Finds a result row by its run, instrument and combination: open addressing over indexes
// into Dataset::Results, four bytes a slot.
class RowIndex {
 public:
  // The row with the same key as `row`, or the row itself after adding its index.
  uint32_t findOrAdd(const std::deque<ResultRow>& rows, uint32_t index);

 private:
  std::vector<uint32_t> slots_;  // index + 1; 0 is empty
  size_t used_ = 0;
};

// Everything read from the input files. Lines that are not valid records, and records
// already seen (same run, host and key), are left out and described in Problems as
// "<file>:<line>: <what is wrong>".
struct Dataset {
  std::deque<ResultRow> Results;  // result rows, in reading order
  std::vector<std::string> InstIDs;
  std::vector<RunKey> RunKeys;
  std::vector<ComboKey> ComboKeys;
  std::vector<Row> Failures;  // failure rows (non-empty Error)
  std::vector<Trade> Trades;
  std::vector<std::string> Problems;
  std::vector<std::string> Names;  // the inputs read so far, in order
  // Key of every failure row and trade kept -> (index into Names, line number) of its
  // first sighting; result rows are found through Index.
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> Seen;
  std::unordered_map<std::string, uint32_t> InstIndex, RunIndex, ComboIndex;
  RowIndex Index;
};

// Parses one sweep line into a row, or says what is wrong with it.
Result<Row> parseRow(std::string_view line);

// Parses one trade line into a trade, or says what is wrong with it.
Result<Trade> parseTrade(std::string_view line);

// Appends every valid line of the text to the dataset; `name` labels problems.
void addSweepText(Dataset& d, std::string_view name, std::string_view text);
void addTradeText(Dataset& d, std::string_view name, std::string_view text);

// Reads a file line by line into the dataset, holding one block of it at a time, or
// returns "open <path>: <reason>" (or "read ...").
Status addSweepFile(Dataset& d, const std::string& path);
Status addTradeFile(Dataset& d, const std::string& path);

// Reads a whole file, or returns "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);

// One instrument's result inside a combination.
struct InstrumentResult {
  std::string InstID;
  std::string RunAt;
  std::string Host;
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
  double MedianROI = 0;               // median of the instruments' realized ROI %, round4
  double ProfitableShare = 0;         // share of instruments with realized ROI % > 0, round4
  double WorstDrawdown = 0;           // largest max drawdown %
  // By realized ROI, best first; kept for the first kHtmlBestCombos combinations only.
  std::vector<InstrumentResult> Members;
  uint32_t Key = 0;  // index into the dataset's ComboKeys
  // How far to believe it (filled by assess): the bootstrap confidence interval of
  // MeanROI, and the p-value of "mean ROI > 0" adjusted for every combination tried.
  // Empty for a combination with too few rows.
  std::optional<double> CILow, CIHigh, PAdj;
};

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
  std::optional<size_t> Pick;  // index into Report::Combos
  std::optional<double> PickRank;
  std::optional<double> PickROI;
};

// The leaderboard over time: how the ranking holds from one run to the next.
struct OverTime {
  std::vector<size_t> Leaders;  // indexes into Report::Combos: the leading combinations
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

struct Report {
  Column SortedBy = Column::MeanROI;
  std::vector<Combo> Combos;           // sorted by SortedBy, best first
  std::vector<size_t> BestThresholds;  // indexes into Combos, by strategy then interval
  std::vector<FailureGroup> Failures;  // most frequent first
  int64_t ResultRows = 0;
  int64_t FailureRows = 0;
  int64_t Fetches = 0;            // distinct (run, host, instrument, interval)
  int64_t InstrumentCount = 0;    // distinct instrument ids
  std::vector<std::string> Runs;  // distinct "run_at host", sorted
  // Filled by assess.
  std::optional<StatsOptions> Assessed;  // the seed and resamples used; empty before assess
  int64_t Units = 0;                     // instruments resampled: those with result rows
  int64_t Family = 0;                    // combinations with an adjusted p-value
  Overfitting Overfit;                   // the probability of backtest overfitting
  std::vector<RunPair> RunStability;     // each run with the next, in run_at order
  OverTime Time;                         // the readings over time
};

// Aggregates the dataset. The best threshold of a strategy and interval is the first
// by bestThresholdColumn(by). Sums of realized ROI are exact, in hundredths.
Report aggregate(const Dataset& d, Column by);

// Says how far to believe the leaderboard: the combinations' confidence intervals and
// adjusted p-values, the probability of backtest overfitting, and the readings over time.
// The resampling unit is the instrument with all its rows, across every run and shard.
// Deterministic for a seed, whatever the sort column and the order of the input.
void assess(Report& r, const Dataset& d, const StatsOptions& options);

// The verdict under the terminal's leaderboard on its first combination, such as
// "best: 30m s2_base 0.05, mean +1.43% [-0.80, +3.90] per instrument, p_adj 0.62 over
// 115 combinations; PBO 0.71: as good as luck", in lines that fit 80 columns.
std::string verdict(const Report& r);

// How a PBO reads: "holds up out of sample" (0.2 or less), "partly luck" (below 0.5),
// "as good as luck".
std::string_view pboReading(double pbo);

// Position of an interval label in the sweep grid (common/grid.h, 1m ... 2h); unknown
// labels come after.
int intervalRank(std::string_view interval);
// Position of a strategy name in the sweep grid; unknown names come after.
int strategyRank(std::string_view strategy);

// The terminal report: summary line, leaderboard (top N, 0 = all), best thresholds and
// failed fetches, in columns that fit 80 characters.
std::string renderText(const Report& r, size_t top);

// The leaderboard as CSV with a header line, every combination in sorted order.
std::string renderCsv(const Report& r);

// The leaderboard, best thresholds and failures as one JSON object.
std::string renderJson(const Report& r);

// The HTML page; trades (may be empty) feed the cumulative ROI chart.
std::string renderHtml(const Report& r, const std::vector<Trade>& trades);

// How many of the best combinations the page details and charts.
inline constexpr size_t kHtmlBestCombos = 5;
// Most cells (intervals × thresholds) of one strategy's heatmap; the grid of a sweep has
// 56. A strategy with a larger grid gets a note on the page instead.
inline constexpr size_t kMaxHeatmapCells = 400;

}  // namespace perpsweep::report
