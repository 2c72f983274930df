// The strategy simulator: replays one candle series bar by bar for one strategy at one
// entry threshold and returns the strategy's metrics and its closed trades.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace perpsweep {

// What one simulation yields. Trades carry the simulator's fields only; RunAt, Host,
// Provider, InstID, Interval, Strategy and Threshold are left empty or 0 for the driver.
struct SimResult {
  Metrics metrics;
  std::vector<Trade> trades;
};

// What every strategy reads of one candle series. The five indicator series have the
// series' length: RSI(14), MACD(12, 26, 9) signal and histogram, EMA(20) and EMA(50) of the
// closes. The two bar lists derive from them (findEntryBars).
struct SeriesIndicators {
  std::vector<double> rsis;
  std::vector<double> sig;
  std::vector<double> hist;
  std::vector<double> ema20;
  std::vector<double> ema50;
  // Ascending indices of the bars, from bar 35 on, at which a flat long (short) could open:
  // RSI, signal and histogram and the previous histogram are defined, RSI is at most 40
  // (at least 60) and the histogram crosses from <= 0 to > 0 (from >= 0 to < 0). Only the
  // score's threshold and the refined trend filter remain to be tested there.
  std::vector<size_t> longEntryBars;
  std::vector<size_t> shortEntryBars;
  // 1 at each bar that passes the undefined-value gate (RSI, signal, histogram and the
  // previous histogram defined), 0 elsewhere and before bar 35.
  std::vector<unsigned char> gateOpen;
};

// Computes the indicator series of c's closes, bit for bit equal to rsi, macd and ema
// from the indicators module, and their entry bars.
SeriesIndicators computeIndicators(const std::vector<Candle>& c);

// Sets longEntryBars and shortEntryBars from the five series; for series built by hand.
void findEntryBars(SeriesIndicators& ind);

// Runs one strategy at one threshold over one candle series. The empty result (all
// metrics 0, no trades) stands for a series of fewer than 80 candles and for a
// "strategy1_refined" run that allowStrategy1Refined refuses at the detected interval.
SimResult simulate(const std::vector<Candle>& c, std::string_view strategy, double th);

// The same simulation reading indicator series computed once per candle series, so that
// the 16 or 17 simulations of one grid cell share them:
//   const SeriesIndicators ind = computeIndicators(c);
//   for (...) SimResult r = simulate(c, ind, strategy, th);
// ind must come from computeIndicators(c) (or hold series of c's length whose entry bars
// findEntryBars has set); then the result is bit for bit that of simulate(c, strategy, th).
// Series of another length than c give the empty result.
SimResult simulate(const std::vector<Candle>& c, const SeriesIndicators& ind,
                   std::string_view strategy, double th);

// The interval label ("1m", "3m", "5m", "15m", "30m", "1h", "2h") whose spacing equals the
// open times of c[1] minus c[0] exactly, else "" (also for fewer than two candles, and
// for times so far apart that their difference does not fit in 64 bits).
std::string_view detectInterval(const std::vector<Candle>& c);

// The one threshold at which the refined long variant runs on an interval, if any.
struct RefinedTarget {
  double target = 0;
  bool ok = false;
};
RefinedTarget refinedThreshold(std::string_view intervalLabel);

// True when "strategy1_refined" may run on this interval at threshold th (within 1e-9).
bool allowStrategy1Refined(std::string_view intervalLabel, double th);

// Stop-loss distance, in ROI percent, of the refined long variant on an interval.
double refinedStop(std::string_view intervalLabel);

// Break-even lock of the refined long variant: the best ROI percent that arms it and the
// ROI percent at which it then closes the position.
struct BreakEven {
  double arm = 0;
  double floor = 0;
};
BreakEven refinedBreakEven(std::string_view intervalLabel);

// Time-stop length in bars: the label's hours counted in bars of c's first spacing, at
// least 12; 0 (no time stop) for fewer than two candles or a spacing of zero or less.
int64_t deriveMaxHoldBars(const std::vector<Candle>& c, std::string_view intervalLabel);

}  // namespace perpsweep
