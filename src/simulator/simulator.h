// The strategy simulator: replays one candle series bar by bar for one strategy at one
// entry threshold and returns the strategy's metrics and its closed trades.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "records/record.h"

namespace perpsweep {

// What one simulation yields. Trades carry the simulator's fields only; RunAt, Host,
// Provider, InstID, Interval, Strategy and Threshold are left empty or 0 for the driver.
struct SimResult {
  Metrics metrics;
  std::vector<Trade> trades;
};

// One fill of a position: its entry (a market order at the entry bar's close), a
// take-profit level (a resting limit order at the level's price), or its exit (a stop
// market order at the stop or lock price, or a market order at a bar's close).
struct PositionFill {
  enum Kind : unsigned char { Entry, TakeProfit, Exit };
  Kind kind = Entry;
  double fraction = 0;  // of the position's size at entry
  double price = 0;
  int64_t bar = 0;  // the index of the bar it filled on
};

// A closed position's fills in the order they happened: the entry, each take-profit level
// taken, and the exit of what remained (none when the ladder's last level closed it).
struct PositionFills {
  std::array<PositionFill, 5> at{};
  unsigned char count = 0;
  double leverage = 5;
  bool isShort = false;
  int64_t exitBar = 0;       // the bar the position closed on
  bool exitAtClose = false;  // at that bar's close (time stop, end of window), else inside it
};

// Trading costs in basis points of notional: the fee of a market or stop order (taker), of a
// resting limit order (maker), and the slippage every market or stop order pays.
struct CostRates {
  double TakerFeeBp = 5;
  double MakerFeeBp = 2;
  double SlippageBp = 2;
};

// A trade's costs in ROI percent of margin, unrounded.
struct FillCosts {
  double Fees = 0;
  double Slippage = 0;
};

// The costs of a position's fills, summed in the order they happened. A fill of fraction f at
// price P, of a position entered at E, costs f x (P / E) x bps x leverage / 100 ROI percent:
// the taker fee and the slippage on the entry and the exit, the maker fee on a take-profit
// level.
FillCosts costsOf(const PositionFills& fills, const CostRates& rates);
// The costs of one of those fills, of a position entered at entry.
FillCosts costsOfFill(const PositionFill& fill, double entry, double leverage,
                      const CostRates& rates);

// An instrument's funding as the replay charges it: the funding times (ascending, ms) with
// their rates, and the spans of funding times [first, second) known complete, ascending.
struct FundingSchedule {
  std::vector<int64_t> times;
  std::vector<double> rates;
  std::vector<std::pair<int64_t, int64_t>> known;
};

// The funding a closed position paid, in ROI percent of margin (negative: received), over
// the bars c it was planned on, spacingMs apart. It is held from its entry fill (the entry
// bar's close) to its exit (the exit bar's close for an exit at the close, else its open);
// at each funding time t in that stretch, the fraction still open (less the take-profit
// fills on bars closed by t) pays fraction x rate x leverage x 100 x (P / E), P the close of
// the last bar closed by t. A long pays a positive rate, a short receives it. Unknown when
// the stretch is not wholly inside one known span; the known times are charged all the same.
// What the funding time t, inside that stretch, charges the position at rate.
double fundingAt(const PositionFills& fills, std::span<const Candle> c, int64_t spacingMs,
                 int64_t t, double rate);
TradeFunding fundingOf(const PositionFills& fills, std::span<const Candle> c, int64_t spacingMs,
                       const FundingSchedule& funding);

// The three strategy variants.
enum class Variant : unsigned char { BaselineLong, RefinedLong, Short };

// A position that one variant may open on an entry bar, and the trade it closes as. How a
// position ends depends only on its entry bar and the bars after it, never on the
// threshold, so it is worked out once per candle series for all thresholds.
struct PlannedTrade {
  Variant variant = Variant::BaselineLong;
  int64_t entryIdx = 0;
  double conf = 0;      // the entry bar's unrounded score, tested against the threshold
  bool closes = false;  // false: still open when the series ends, so no trade
  double realized = 0;  // the unrounded ROI percent realized, for the drawdown
  Trade trade;          // the closed trade's record
  PositionFills fills;  // the closed trade's fills, for its costs
};

// What every strategy reads of one candle series: RSI(14), MACD(12, 26, 9) signal and
// histogram, EMA(20) and EMA(50) of the closes, each of the series' length, and the plan
// of every variant's possible positions in ascending entry bar.
struct SeriesIndicators {
  std::vector<double> rsis;
  std::vector<double> sig;
  std::vector<double> hist;
  std::vector<double> ema20;
  std::vector<double> ema50;
  std::vector<PlannedTrade> plan;
};

// Computes the indicator series of c's closes, bit for bit equal to rsi, macd and ema
// from the indicators module, and the plan, all in one pass over c. No position of the plan
// opens on a bar before firstEntry (nor before the planner's own first bar): the bars before
// it only warm the indicators up.
SeriesIndicators computeIndicators(std::span<const Candle> c, size_t firstEntry = 0);

// Runs one strategy at one threshold over one candle series. The empty result (all
// metrics 0, no trades) stands for a series of fewer than 80 candles and for a
// "strategy1_refined" run that allowStrategy1Refined refuses at the detected interval.
// With costs, every trade also carries its costs and the metrics their net figures; the
// gross figures are the same either way. With funding too (bars spacingMs apart), each trade
// also pays its funding, and the net figures include it.
SimResult simulate(std::span<const Candle> c, std::string_view strategy, double th,
                   const CostRates* costs = nullptr, const FundingSchedule* funding = nullptr,
                   int64_t spacingMs = 0);

// The same simulation reading the series and plan computed once per candle series, so that
// the 16 or 17 simulations of one grid cell share them:
//   const SeriesIndicators ind = computeIndicators(c);
//   for (...) SimResult r = simulate(c, ind, strategy, th);
// With ind from computeIndicators(c) the result is bit for bit that of simulate(c, strategy,
// th). Series of another length than c give the empty result.
SimResult simulate(std::span<const Candle> c, const SeriesIndicators& ind,
                   std::string_view strategy, double th, const CostRates* costs = nullptr,
                   const FundingSchedule* funding = nullptr, int64_t spacingMs = 0);

// The positions of ind's plan that one strategy at one threshold takes over c, in order, as
// simulate takes them: their trades and fills, for figures of one's own (a backtest's
// periods); none where simulate gives the empty result.
std::vector<const PlannedTrade*> takenPositions(std::span<const Candle> c,
                                                const SeriesIndicators& ind,
                                                std::string_view strategy, double th);

// True when "strategy1_refined" may run on this interval label ("1m" ... "2h") at
// threshold th (within 1e-9).
bool allowStrategy1Refined(std::string_view intervalLabel, double th);

}  // namespace perpsweep
