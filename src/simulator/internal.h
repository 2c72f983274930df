// Internal pieces of the simulator, shared by its source files and driven directly by its
// tests: the settings of one call, the confidence score and entry rule, the open position
// and its management on one bar, and the ledger that records closed trades.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/common.h"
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

// Everything that stays constant during one call's bar loop.
struct Settings {
  std::string_view intervalLabel;
  bool isShort = false;
  bool isRefinedLong = false;
  double leverage = 5;
  double stop = 10;  // a position stops out at -stop ROI percent
  std::array<double, 3> tp = {10, 15, 20};
  std::array<double, 3> cum = {0.34, 0.67, 1.0};  // fraction closed once each level is taken
  int64_t maxHoldBars = 0;                        // 0: no time stop
  double breakEvenArm = 0;
  double breakEvenFloor = 0;
};

// The settings of strategy on c, or nothing when the refined long variant is not allowed
// at c's detected interval and threshold th.
std::optional<Settings> prepareSettings(const std::vector<Candle>& c, std::string_view strategy,
                                        double th);

// The confidence score of one bar and its components.
struct Score {
  double hSlope = 0;
  double rcomp = 0;
  double hcomp = 0;
  double scomp = 0;
  double mc = 0;
  double conf = 0;
};

// Scores a bar from its RSI r, histogram h, previous histogram hPrev and close.
Score confidence(bool isShort, double r, double h, double hPrev, double close);

// The strategy's entry conditions on one bar, without the threshold test.
bool entryConditions(const Settings& s, double r, double h, double hPrev, double ema20,
                     double ema50);

enum class Side { Long, Short };
std::string_view sideText(Side side);

// The one open position, from its entry bar until it closes.
struct Position {
  Side side = Side::Long;
  int64_t entryTime = 0;
  int64_t entryIdx = 0;
  double entry = 0;
  double conf = 0;
  double entryRSI = 0;
  double entryHist = 0;
  double entrySlope = 0;
  double remain = 1;    // fraction still open
  double realized = 0;  // ROI percent realized so far, weighted by the fractions closed
  double peak = 0;      // best ROI percent seen while open, never below 0
  double mae = 0;       // worst ROI percent seen while open, never above 0
  int nextTP = 0;       // index of the next take-profit level = levels taken
};

enum class ExitReason { StopLoss, BreakEvenLock, TimeStop, TpFull, EndOfWindow };
std::string_view exitReasonText(ExitReason reason);

// How a position closed.
struct Fill {
  ExitReason reason = ExitReason::EndOfWindow;
  double exitPrice = 0;
};

// Manages pos on bar i (always after its entry bar): ROI extremes, the take-profit ladder
// and the exit rules. On a close, pos.realized is final and the fill is returned.
std::optional<Fill> manageBar(Position& pos, const Candle& bar, int64_t i, bool lastBar,
                              const Settings& s);

// Records closed trades in closing order, follows the equity curve and totals the metrics.
class Ledger {
 public:
  // capacity: the most trades the call can close, reserved so that closing never allocates.
  explicit Ledger(size_t capacity);

  // Records pos, closed on bar i (candle exitBar) with fill.
  void close(const Position& pos, const Candle& exitBar, int64_t i, const Fill& fill);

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
