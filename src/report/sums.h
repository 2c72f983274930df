// The report's first value: the result rows added up as they are read, by combination, by
// combination and instrument, by combination, instrument and market window, and by
// combination and run, beside the names that number them. The reader (read.h) fills it;
// every later stage takes it read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "records/record.h"

namespace perpsweep::report {

// The texts that name a run and a combination, kept once however many rows share them.
struct RunKey {
  std::string RunAt, Host;
  std::optional<int64_t> Time;  // RunAt in milliseconds since the epoch; empty if unreadable
  int64_t Rows = 0;             // result rows of the run
  int64_t Instruments = 0;      // distinct instruments with result rows in the run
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

// Rows and the sum of their realized ROI in whole hundredths, so that their mean is exact as
// a fraction; Exact is false once a value or the sum passed the range of exact hundredths.
struct RoiSum {
  int64_t Rows = 0;
  int64_t Sum = 0;
  bool Exact = true;
  void add(std::optional<int64_t> h);
  // The mean in percent.
  double percent() const { return static_cast<double>(Sum) / (100 * static_cast<double>(Rows)); }
};

// a.Sum / a.Rows against b.Sum / b.Rows without rounding, for exact sums of rows: -1, 0 or 1.
int compareMeans(const RoiSum& a, const RoiSum& b);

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

// The sums of one ROI figure over the result rows: the realized ROI, wins and drawdown
// before costs, or the same figures net of costs.
struct Tallies {
  std::vector<ComboTally> Combos;    // by Sums::ComboKeys
  std::vector<MemberTally> Members;  // by (combination, instrument), in order of sighting
  // (member << 32 | window) -> the member's rows in that market window.
  std::unordered_map<uint64_t, RoiSum> WindowCells;
  // (combination << 32 | run) -> the combination's rows in that run.
  std::unordered_map<uint64_t, RunSum> RunCells;
};

// Where a result row is added, numbered as the sums number them: its combination, its
// instrument, their member, its market window (none when it has no window) and its run.
struct RowPlace {
  uint32_t combo = 0, inst = 0, member = 0;
  std::optional<uint32_t> window;
  uint32_t run = 0;
};

// The ROI the figures are of: realized before costs, or net of the costs the replay charged.
enum class RoiBasis { Gross, Net };

// Everything read from the input files. Lines that are not valid records, and records
// already seen (same run, host and key), are left out and described in Problems as
// "<file>:<line>: <what is wrong>". Result rows are not kept, only their sums (the Tallies),
// which are of the ROI in Basis.
struct Sums : Tallies {
  int64_t ResultRows = 0;
  std::vector<std::string> InstIDs;
  std::vector<RunKey> RunKeys;
  std::vector<ComboKey> ComboKeys;
  std::vector<MarketWindow> Windows;
  std::vector<Row> Failures;  // failure rows (non-empty Error)
  std::vector<Trade> Trades;
  std::vector<std::string> Problems;
  int64_t Fetches = 0;  // distinct candle fetches (run, host, instrument, interval) of the rows
  // Result rows with and without figures net of costs; of those with them, the rows whose net
  // figures include funding and those that leave it out (a replay with --no-funding); and
  // over the rows with funding, their trades and those whose funding history is not known.
  int64_t RowsWithCosts = 0, RowsWithoutCosts = 0;
  int64_t RowsWithFunding = 0, RowsWithoutFunding = 0;
  int64_t FundingTrades = 0, FundingUnknownTrades = 0;
  // The ROI the sums are of, and when the rows mix gross and net figures, the problem that
  // says so and the mix in a few words ("1 of 201 result rows have no …").
  RoiBasis Basis = RoiBasis::Gross;
  std::string MixedCosts, MixedWhy;

  // Adds a result row at its place: its figures before costs into these sums, and those net
  // of costs into `net` when it has them and `net` is given.
  void addResult(const Metrics& m, const RowPlace& at, Tallies* net);
  // Takes the sums net of costs of every result row in place of the gross ones, each
  // combination keeping its gross ROI beside them.
  void rankNet(Tallies net);
};

}  // namespace perpsweep::report
