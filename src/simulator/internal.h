// Internal pieces of the simulator, shared by its source files and driven directly by its
// tests: the catalogue of per-interval settings, the planner that works out every possible
// position of a series in one pass, and the ledger that totals the trades one run takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/grid.h"
#include "simulator/rules.h"
#include "simulator/simulator.h"

namespace perpsweep {

// The interval label ("1m", "3m", "5m", "15m", "30m", "1h", "2h") whose spacing equals the
// open times of c[1] minus c[0] exactly, else "" (also for fewer than two candles, and
// for times so far apart that their difference does not fit in 64 bits).
std::string_view detectInterval(std::span<const Candle> c);

// The one threshold at which the refined long variant runs on an interval, if any.
struct RefinedTarget {
  double target = 0;
  bool ok = false;
};
RefinedTarget refinedThreshold(std::string_view intervalLabel);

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
int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel);

namespace sim {

// No position opens before this bar.
constexpr size_t kFirstBar = 35;

// Decodes a strategy name, compared whole and case-sensitively; an unknown name is the
// baseline long.
Variant decodeStrategy(std::string_view strategy);

// The settings of a variant on c's detected interval.
Settings settingsOf(std::span<const Candle> c, Variant variant);

// The settings of strategy on c, or nothing when the refined long variant is not allowed
// at c's detected interval and threshold th.
std::optional<Settings> prepareSettings(std::span<const Candle> c, std::string_view strategy,
                                        double th);

// True when each of ind's five series has the length of c.
bool seriesFit(std::span<const Candle> c, const SeriesIndicators& ind);

// Sets ind.plan from c and ind's five series, as computeIndicators does in its pass; for
// series built by hand. The plan stays empty when a series' length is not c's.
void planTrades(std::span<const Candle> c, SeriesIndicators& ind);

// The record of pos, closed on bar i (candle exitBar) with fill.
Trade closedTrade(const Position& pos, const Candle& exitBar, int64_t i, const Fill& fill);

// The largest fall of a running sum below a positive peak, the sum starting at 0.
class Drawdown {
 public:
  void add(double x) {
    equity_ += x;
    if (equity_ > peak_) peak_ = equity_;
    if (peak_ > 0 && peak_ - equity_ > dd_) dd_ = peak_ - equity_;
  }
  double value() const { return dd_; }

 private:
  double equity_ = 0;  // running sum
  double peak_ = 0;    // running maximum of equity_, from 0
  double dd_ = 0;
};

// Records closed trades in closing order, follows the equity curve and totals the metrics;
// with costs, also each trade's costs and the equity curve net of them.
class Ledger {
 public:
  // capacity: the trades the run will record, reserved so that recording never allocates.
  // With costs, each trade's costs are charged; with a funding schedule too, its funding over
  // the bars c, spacingMs apart.
  explicit Ledger(size_t capacity, const CostRates* costs = nullptr,
                  const FundingSchedule* funding = nullptr, std::span<const Candle> c = {},
                  int64_t spacingMs = 0);

  // Records a closed trade, its unrounded realized ROI percent and its fills.
  void record(const Trade& trade, double realized, const PositionFills& fills = {});

  // Records pos, closed on bar i (candle exitBar) with fill under settings s.
  void close(const Position& pos, const Candle& exitBar, int64_t i, const Fill& fill,
             const Settings& s = {}) {
    record(closedTrade(pos, exitBar, i, fill), pos.realized, fillsOf(pos, s, fill, i));
  }

  // The metrics and the trades; the ledger is spent afterwards.
  SimResult finish();

 private:
  std::vector<Trade> trades_;
  const CostRates* costs_;
  const FundingSchedule* funding_;
  std::span<const Candle> c_;
  int64_t spacingMs_;
  Drawdown gross_;  // over unrounded realized ROI
  Drawdown net_;    // over unrounded net ROI
};

}  // namespace sim
}  // namespace perpsweep
