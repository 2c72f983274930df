// Shared vocabulary of every subsystem: the candle, the output records that the
// simulator and the driver fill, the rounding helpers, errors as values and the sleeper.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace perpsweep {

// One bar of a candle series; a series is ascending by OpenTime.
struct Candle {
  int64_t OpenTime = 0;  // milliseconds since the Unix epoch, the bar's open
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Volume = 0;
};

// Rounding to 2, 4, 6 and 8 decimals: scale, round half away from zero (keeping the
// sign, so a tiny negative value becomes -0), scale back.
double round2(double x);
double round4(double x);
double round6(double x);
double roundPrice(double x);

// Returns lo for v < lo, hi for v > hi, else v (a NaN passes through unchanged).
double clamp(double v, double lo, double hi);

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

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t utf8SequenceLength(std::string_view s, size_t i);

// s made safe for a terminal: C0 control bytes, DEL and bytes outside valid UTF-8 as \xHH,
// C1 control characters as \u00HH; everything else unchanged. For every text taken from
// outside (the network, a file, the command line) on its way to standard error.
std::string escapeControls(std::string_view s);

// s as one CSV field: quoted, its quotes doubled, when it holds a comma, a quote or a line
// break; a text that a spreadsheet would take for a formula (one beginning with =, +, -, @,
// a tab or a carriage return) gets a ' in front, so that opening the file runs nothing.
std::string csvText(std::string_view s);

// Whether a and b are equal but for the case of ASCII letters.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

// A JSON reader's error message without the "[json.exception.parse_error.101] " tag in
// front, its wording kept.
std::string withoutReaderTag(std::string message);

// t in the local time zone as RFC 3339 to the second, "Z" at offset zero.
std::string formatRunAt(std::time_t t);

// An RFC 3339 time ("2025-03-07T14:05:09+08:00", "2025-03-07T06:05:09.5Z") as
// milliseconds since the Unix epoch; empty when the text is not one.
std::optional<int64_t> parseRfc3339Millis(std::string_view s);

// Outcome of an operation without a value: ok, or an error text formed where the
// failure was understood.
class Status {
 public:
  Status() = default;
  static Status Error(std::string text) { return Status(std::move(text)); }
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  explicit Status(std::string text) : failed_(true), error_(std::move(text)) {}
  bool failed_ = false;
  std::string error_;
};

// A value or an error text.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}       // NOLINT: implicit on purpose
  Result(Status error) : error_(std::move(error)) {}  // NOLINT: error must not be ok
  bool ok() const { return value_.has_value(); }
  const std::string& error() const { return error_.error(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Status error_;
};

// Blocking pauses go through a sleeper so that tests can record them instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepMs(int64_t ms) = 0;
};

// Really sleeps.
class RealSleeper : public Sleeper {
 public:
  void sleepMs(int64_t ms) override;
};

// Reading the time goes through a clock so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wallMs() = 0;    // milliseconds since the Unix epoch
  virtual int64_t steadyMs() = 0;  // milliseconds on a clock that never steps back
};

// The system's clocks.
class RealClock : public Clock {
 public:
  int64_t wallMs() override;
  int64_t steadyMs() override;
};

}  // namespace perpsweep
