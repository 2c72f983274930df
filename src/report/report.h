// perpsweep-report as a library: reading sweep and trade files, the leaderboard of
// (interval, strategy, threshold) combinations aggregated over instruments, and its
// renderings as a terminal table, CSV, JSON and a self-contained HTML page.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/common.h"
#include "records/record.h"
#include "report/stats.h"

namespace perpsweep::report {

// The texts that name a run and a combination, kept once however many rows share them.
struct RunKey {
  std::string RunAt, Host;
  std::optional<int64_t> Time;  // RunAt in milliseconds since the epoch; empty if unreadable
  int64_t Rows = 0;             // result rows of the run
};
struct ComboKey {
  std::string Interval, Strategy;
  double Threshold = 0;
  // The span of bars a row of it looks at, 300 bars of its interval; 0 for an interval
  // that is not one of the sweep's, whose rows have no market window.
  int64_t SpanMs = 0;
};

// A market window: the bars of one interval's window span that begin at Block x span.
// Rows of an interval whose run times fall in the same block share their market.
struct MarketWindow {
  uint32_t Interval = 0;        // position in the sweep grid's intervals
  int64_t Block = 0;            // floor(run time / span)
  int64_t First = 0, Last = 0;  // the earliest and latest run times of its rows
};

// Exact sums of realized ROI in hundredths over some rows; Exact is false once a value or
// a sum passed the range of exact hundredths.
struct RoiSum {
  int64_t Rows = 0;
  int64_t Sum = 0;
  bool Exact = true;
  void add(std::optional<int64_t> h);
};

// A combination's rows of one run, with the sum of their squared hundredths for the spread
// of its instruments there.
struct RunSum {
  RoiSum Roi;
  __int128 Squares = 0;
  void add(std::optional<int64_t> h);
};

// A combination's rows summed: what its leaderboard line needs.
struct ComboTally {
  int64_t Rows = 0;
  std::optional<int64_t> Trades = 0, Wins = 0;  // empty once past the int64 range
  double TradesSum = 0, WinsSum = 0;            // the same as doubles, for the rate
  RoiSum Roi;
  int64_t Profitable = 0;
  double WorstDrawdown = 0;
  // Each distinct realized ROI (as its bits, -0 as 0) and how many rows have it: the
  // median, and the total in ascending order when the sums are not exact.
  std::unordered_map<uint64_t, int64_t> Values;
  // The realized ROI before costs, when the sums are of the ROI net of them.
  std::optional<RoiSum> Gross;
};

// One instrument's rows of one combination.
struct MemberTally {
  uint32_t Combo = 0, Inst = 0;
  std::optional<int64_t> Trades = 0, Wins = 0;
  double RoiTotal = 0;  // as doubles, for a sum past exact hundredths
  RoiSum Roi;
  double WorstDrawdown = 0;
};

// Finds a result row seen before by its (run, instrument) pair and its combination: open
// addressing over row numbers, four bytes a slot. Beside it, about three bytes a row: the
// pair, the combination (two bytes while there are fewer than 65535), and the step from the
// line of the row before (one byte while it is below 255).
class RowIndex {
 public:
  // The number of an earlier row with this key, or empty after adding it as row size().
  std::optional<uint32_t> findOrAdd(uint32_t pair, uint32_t combo, uint32_t source, uint32_t line);
  // Where row n was read: index into Dataset::Names, line number.
  std::pair<uint32_t, uint32_t> where(uint32_t n) const;
  uint32_t size() const { return static_cast<uint32_t>(pairs_.size()); }

 private:
  uint64_t key(uint32_t n) const;
  uint32_t probe(uint64_t key) const;  // the slot of key, or of the empty slot it would take
  uint32_t line(uint32_t n) const;
  std::vector<uint32_t> slots_;  // row number + 1; 0 is empty
  std::deque<uint32_t> pairs_;
  std::deque<uint16_t> combos_;                         // kWide: in wideCombos_
  std::unordered_map<uint32_t, uint32_t> wideCombos_;   // row -> combination
  std::deque<uint8_t> steps_;                           // kFar: in farLines_
  std::unordered_map<uint32_t, uint32_t> farLines_;     // row -> line
  std::vector<uint32_t> checkpoints_;                   // the line of every kEvery-th row
  uint32_t last_ = 0;                                   // the line of the last row
  std::vector<std::pair<uint32_t, uint32_t>> sources_;  // (first row, source), ascending
};

// The sums of one ROI figure over the result rows: the realized ROI, wins and drawdown
// before costs, or the same figures net of costs.
struct Tallies {
  std::vector<ComboTally> Combos;    // by Dataset::ComboKeys
  std::vector<MemberTally> Members;  // by (combination, instrument), in order of sighting
  // (member << 32 | window) -> the member's rows in that market window.
  std::unordered_map<uint64_t, RoiSum> WindowCells;
  // (combination << 32 | run) -> the combination's rows in that run.
  std::unordered_map<uint64_t, RunSum> RunCells;
};

// The ROI the figures are of: realized before costs, or net of the costs the replay charged.
enum class RoiBasis { Gross, Net };

// Everything read from the input files. Lines that are not valid records, and records
// already seen (same run, host and key), are left out and described in Problems as
// "<file>:<line>: <what is wrong>". Result rows are not kept: each is added into sums by
// combination, by combination and instrument, by combination, instrument and market
// window, and by combination and run. The dataset's own sums (its Tallies) are of the ROI
// it ranks by: while reading, the gross figures, with those net of costs kept in Net beside
// them; finishReading moves the net ones in when every row has them.
struct Dataset : Tallies {
  int64_t ResultRows = 0;
  std::vector<std::string> InstIDs;
  std::vector<int64_t> InstRows;  // result rows per instrument
  std::vector<RunKey> RunKeys;
  std::vector<ComboKey> ComboKeys;
  std::vector<MarketWindow> Windows;
  std::vector<Row> Failures;  // failure rows (non-empty Error)
  std::vector<Trade> Trades;
  std::vector<std::string> Problems;
  std::vector<std::string> Names;  // the inputs read so far, in order
  // The sums net of costs while reading; false keeps none (ranking gross by choice).
  bool KeepNet = true;
  Tallies Net;
  // Result rows with and without figures net of costs, and where the first of each was read
  // ("<file>:<line>").
  int64_t RowsWithCosts = 0, RowsWithoutCosts = 0;
  std::string FirstWithCosts, FirstWithoutCosts;
  // Of the rows with costs, those whose net figures include funding and those that leave it
  // out (a replay with --no-funding), with where the first of each was read; and over the
  // rows with funding, their trades and those whose funding history is not known.
  int64_t RowsWithFunding = 0, RowsWithoutFunding = 0;
  std::string FirstWithFunding, FirstWithoutFunding;
  int64_t FundingTrades = 0, FundingUnknownTrades = 0;
  // Set by finishReading: the ROI the sums are of, and when the rows mix gross and net
  // figures, the problem that says so.
  RoiBasis Basis = RoiBasis::Gross;
  std::string MixedCosts;
  std::string MixedWhy;  // the mix in a few words: "1 of 201 result rows have no …"
  // Key of every failure row and trade kept -> (index into Names, line number) of its
  // first sighting; result rows are found through Index.
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> Seen;
  std::unordered_map<std::string, uint32_t> InstIndex, RunIndex, ComboIndex, IntervalIndex;
  std::unordered_map<uint64_t, uint32_t> PairIndex;    // (run << 32 | inst) -> pair
  std::vector<int64_t> PairRows;                       // result rows per pair
  std::unordered_map<uint64_t, uint32_t> MemberIndex;  // (combo << 32 | inst) -> member
  std::map<std::pair<uint32_t, int64_t>, uint32_t> WindowIndex;
  // The candle fetches behind the rows: per pair, a bit for each of the first 64 interval
  // labels; the others as (pair << 32 | interval).
  std::vector<uint64_t> PairIntervals;
  std::unordered_set<uint64_t> MoreIntervals;
  RowIndex Index;
};

// Frees what only reading needs (the indexes that find repeated rows and intern keys);
// aggregate and assess need none of it. Reading more into the dataset afterwards is an error.
// Chooses the ROI to rank by: net of costs when `wanted` is net and every result row has its
// net figures; otherwise gross, with MixedCosts set when only some rows have them.
void finishReading(Dataset& d, RoiBasis wanted = RoiBasis::Net);

// Parses one sweep line into a row, or says what is wrong with it.
Result<Row> parseRow(std::string_view line);

// Parses one trade line into a trade, or says what is wrong with it.
Result<Trade> parseTrade(std::string_view line);

// Adds one decoded sweep row, as if read at line `line` of the input `name`: for datasets
// built without writing JSON first.
void addSweepRow(Dataset& d, std::string_view name, uint32_t line, Row row);

// Appends every valid line of the text to the dataset; `name` labels problems.
void addSweepText(Dataset& d, std::string_view name, std::string_view text);
void addTradeText(Dataset& d, std::string_view name, std::string_view text);

// Reads a file line by line into the dataset, holding one block of it at a time, or
// returns "open <path>: <reason>" (or "read ...").
Status addSweepFile(Dataset& d, const std::string& path);
Status addTradeFile(Dataset& d, const std::string& path);

// Reads a whole file, or returns "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);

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
  int64_t DistinctWindows = 0;        // market windows among them (filled by assess)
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
  // Filled by assess.
  std::optional<StatsOptions> Assessed;  // the seed and resamples used; empty before assess
  int64_t Units = 0;                     // instruments resampled: those with rows in a window
  // Each interval of the result rows, in grid order, with its number of market windows.
  std::vector<std::pair<std::string, int64_t>> MarketWindows;
  int64_t Family = 0;                 // combinations with an adjusted p-value
  Overfitting Overfit;                // the probability of backtest overfitting
  std::vector<RunPair> RunStability;  // each run with the next, in run_at order
  OverTime Time;                      // the readings over time
};

// Aggregates the dataset. The best threshold of a strategy and interval is the first
// by bestThresholdColumn(by). Sums of realized ROI are exact, in hundredths.
Report aggregate(const Dataset& d, Column by);

// Says how far to believe the leaderboard: the combinations' confidence intervals and
// adjusted p-values, the probability of backtest overfitting, and the readings over time.
// The resampling unit is the instrument with all its rows, across every run and shard.
// Deterministic for a seed, whatever the sort column and the order of the input.
void assess(Report& r, const Dataset& d, const StatsOptions& options);

// What the report's ROI figures are of, in words: "net of costs", or "before costs" when
// rows had costs but the figures are gross; empty when no row had costs.
std::string_view basisWords(const Report& r);

// Once more than 1% of the ranked trades were held where the funding history is unknown,
// how many, in words; else empty.
std::string unknownFunding(const Report& r);

// The verdict under the terminal's leaderboard on its first combination, such as
// "best: 30m s2_base 0.05, mean +1.43% [-0.80, +3.90] per instrument, p_adj 0.62 over
// 115 combinations; PBO 0.71: as good as luck", in lines that fit 80 columns.
std::string verdict(const Report& r);

// The market windows of an interval in the report's data (0 for an interval it lacks), and
// why they are too few for any figure, in words; empty when there are enough.
int64_t marketWindows(const Report& r, std::string_view interval);
std::string tooFewWindows(const Report& r, std::string_view interval);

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
