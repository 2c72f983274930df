// Internal pieces of the simulator, shared by its source files and driven directly by its
// tests: the settings of one call, the ledger that records closed trades, the bar loop, and
// (through rules.h) the per-bar entry and exit rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "simulator/rules.h"
#include "simulator/simulator.h"

namespace perpsweep::sim {

// The bar loop starts here; bars before it are never visited.
constexpr size_t kFirstBar = 35;
// Series shorter than this are not simulated.
constexpr size_t kMinCandles = 80;

// The two flags that a strategy name decodes to; neither set means the baseline long.
struct StrategyFlags {
  bool isShort = false;
  bool isRefinedLong = false;
};

// Decodes a strategy name, compared whole and case-sensitively.
StrategyFlags decodeStrategy(std::string_view strategy);

// The settings of strategy on c, or nothing when the refined long variant is not allowed
// at c's detected interval and threshold th.
std::optional<Settings> prepareSettings(const std::vector<Candle>& c, std::string_view strategy,
                                        double th);

// Records closed trades in closing order, follows the equity curve and totals the metrics.
class Ledger {
 public:
  // capacity: the most trades the call can close, reserved so that closing never allocates.
  explicit Ledger(size_t capacity);

  // Records pos, closed on bar i (candle exitBar) with fill.
  void close(Position pos, const Candle& exitBar, int64_t i, const Fill& fill);

  // The metrics and the trades; the ledger is spent afterwards.
  SimResult finish();

 private:
  std::vector<Trade> trades_;  // their RealizedROI column is the list of per-trade ROIs
  double equity_ = 0;          // running sum of unrounded realized ROI
  double peak_ = 0;            // running maximum of equity_, from 0
  double dd_ = 0;              // largest fall of equity_ below a positive peak_
};

// Runs the bar loop over c with its indicator series and prepared settings.
SimResult runBars(const std::vector<Candle>& c, const SeriesIndicators& ind, const Settings& s,
                  double th);

}  // namespace perpsweep::sim
