// The output records that the simulator and the drivers fill and the records module writes
// and reads: a simulation's metrics, a trade, a row of the sweep file, the run summary, and a
// run's totals, the one type in which every figure of the summary is summed and rounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace perpsweep {

// A simulation's figures net of trading costs, in ROI percent of margin: fees and
// slippage summed over the trades, and what the trades realized after them.
struct NetMetrics {
  double NetROI = 0;
  double Fees = 0;
  double Slippage = 0;
  int64_t NetWins = 0;  // trades with net ROI > 0
  double NetMaxDrawdown = 0;
};

// The funding a simulation's trades paid, in ROI percent of margin (negative: received), and
// how many of them were held over times whose funding history is not known.
struct FundingMetrics {
  double FundingROI = 0;
  int64_t FundingUnknownTrades = 0;
};

// The result of one simulation, as written under "metrics". Net is there only when the
// simulation charged costs (the replay does; the live sweep never does), Funding only when it
// charged funding too; the net figures then include it.
struct Metrics {
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  double WinRate = 0;
  double RealizedROI = 0;
  double MaxDrawdown = 0;
  std::optional<NetMetrics> Net;
  std::optional<FundingMetrics> Funding;
};

// The funding one trade paid in ROI percent of margin (negative: received), and whether any
// of its holding period lies outside the known funding history (then only the known part
// is in it).
struct TradeFunding {
  double FundingROI = 0;
  bool Unknown = false;
};

// One trade's costs in ROI percent of margin, and its realized ROI after them.
struct TradeCosts {
  double NetROI = 0;
  double Fees = 0;
  double Slippage = 0;
};

// One closed trade. The simulator fills Side onwards; the driver stamps the first seven.
struct Trade {
  std::string RunAt;
  std::string Host;
  std::string Provider;
  std::string InstID;
  std::string Interval;
  std::string Strategy;
  double Threshold = 0;
  std::string Side;
  int64_t EntryTime = 0;
  int64_t ExitTime = 0;
  int64_t EntryIndex = 0;
  int64_t ExitIndex = 0;
  int64_t HoldBars = 0;
  double EntryPrice = 0;
  double ExitPrice = 0;
  double EntryRSI = 0;
  double EntryHist = 0;
  double EntrySlope = 0;
  double Confidence = 0;
  double MFE = 0;
  double MAE = 0;
  double RealizedROI = 0;
  int64_t TPHits = 0;
  std::string ExitReason;
  std::optional<TradeCosts> Costs;      // when the simulation charged costs
  std::optional<TradeFunding> Funding;  // when it charged funding too
};

// One line of the sweep file: a result row, or a failure row when Error is not empty.
struct Row {
  std::string RunAt;
  std::string Host;
  std::string Provider = "okx_public";
  std::string InstID;
  std::string Interval;
  std::string Strategy;
  double Threshold = 0;
  int64_t Candles = 0;
  ::perpsweep::Metrics Metrics;
  std::string Error;
};

// A run's totals net of costs, in ROI percent, and the rates it charged, in basis points of
// notional.
struct SummaryCosts {
  double NetROI = 0;
  double Fees = 0;
  double Slippage = 0;
  double TakerFeeBp = 0;
  double MakerFeeBp = 0;
  double SlippageBp = 0;
};

// The run summary printed on standard output.
struct Summary {
  std::string RunAt;
  std::string Host;
  int64_t Shard = 0;
  int64_t Shards = 0;
  int64_t Symbols = 0;
  int64_t Combos = 0;
  int64_t Failed = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  double RealizedROI = 0;
  std::string Output;
  std::optional<SummaryCosts> Costs;      // when the run charged costs
  std::optional<FundingMetrics> Funding;  // when it charged funding too
};

// A run's totals: what its simulations and failure rows add up to, summed as cells finish
// (in any order: integer counts and sums of doubles added cell by cell in the run's order)
// and rounded once, for the summary. The live run, each grid cell and the replay's
// temporary files all hold them in this one type.
struct RunTotals {
  int64_t Combos = 0;
  int64_t Failed = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  double RealizedROI = 0;
  double NetROI = 0, Fees = 0, Slippage = 0;  // of the simulations that charged costs
  FundingMetrics Funding;                     // of those that charged funding

  // Adds one simulation's figures, and counts it.
  void add(const Metrics& m);
  RunTotals& operator+=(const RunTotals& other);
  // The ROI sums to 2 decimals, as the summary writes them.
  RunTotals rounded() const;
  // Sets the summary's figures to these: its costs and funding where it has them.
  void into(Summary& s) const;
};

}  // namespace perpsweep
