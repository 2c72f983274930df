// The planner: opens a position for every variant on each of the variant's entry bars and
// manages it until it closes, so that every threshold's run only has to pick from the
// finished plan. It visits only the bars on which a position can do more than widen its
// extremes, and brings those extremes up to date when it next visits.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "simulator/internal.h"
#include "simulator/rules.h"

namespace perpsweep::sim {

// Flags of one bar that passes the undefined-value gate: a long or a short signal.
constexpr unsigned char kLongSignal = 1;
constexpr unsigned char kShortSignal = 2;
// The mark of a bar that may fail the gate: its RSI, histogram or signal, or the bar
// before's histogram, is undefined.
constexpr unsigned char kUndefined = 4;

// The flags of bar i from its indicator values (0 before the first bar a position may open
// on, and on a bar that fails the gate).
inline unsigned char signalFlags(size_t i, double r, double sig, double h, double hPrev) {
  const bool open = (i >= kFirstBar) & passesGate(r, h, hPrev, sig);
  return static_cast<unsigned char>(
      open * (longSignal(r, h, hPrev) * kLongSignal | shortSignal(r, h, hPrev) * kShortSignal));
}

// Marks the bars of a series one at a time, in order. A bar's mark holds the sides the
// MACD histogram has there and did not have on the bar before (kLongSignal above 0,
// kShortSignal below 0; a bar's long or short signal implies that bit, so the planner
// tests the whole signal on marked bars only), and kUndefined when the bar's RSI, signal
// or histogram, or the histogram of the bar before, is undefined.
class BarMarker {
 public:
  unsigned char next(double r, double sig, double h) {
    const unsigned side = (h > 0) | (h < 0) << 1;
    const unsigned undefined = undefinedBit(r) | undefinedBit(sig) | undefinedBit(h);
    const unsigned mark = (side & ~prevSide_) | (undefined | prevUndefined_) * kUndefined;
    prevSide_ = side;
    prevUndefined_ = undefined;
    return static_cast<unsigned char>(mark);
  }

 private:
  unsigned prevSide_ = 0;
  unsigned prevUndefined_ = 1;  // before the first bar, nothing is defined
};

class Planner {
 public:
  // Plans the positions of c into plan, which is cleared; both must outlive the planner. No
  // position opens on a bar before firstEntry.
  Planner(std::span<const Candle> c, std::vector<PlannedTrade>& plan, size_t firstEntry = 0);
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  // Plans from ind's five series, of c's length, and the marks of every bar.
  void run(const SeriesIndicators& ind, const unsigned char* marks);

 private:
  static constexpr size_t kLong = 0, kRefined = 1, kShort = 2;
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // An open position, the settings it is managed by, its entry in the plan and its
  // triggers: a bar whose high stays below up, and whose low and high stay above down, can
  // change the position only by widening its extremes. When the triggers cannot be relied
  // on, every bar is visited.
  struct Holding {
    Position pos;
    const Settings* s;
    size_t planIndex;
    double up;
    double down;
    bool everyBar;
  };

  // True when bar i is before dueBar_, its high below quietHigh_, and its low and high
  // above quietLow_: no open position can do more on it than widen its extremes.
  bool quietBar(size_t i) const;
  // Adds bar i to the bars passed over since the last visit.
  void passOver(size_t i);
  size_t nextVisit(size_t from, const unsigned char* marks);
  void visit(size_t i, const SeriesIndicators& ind, unsigned char mark);
  void catchUp();
  void open(Variant variant, size_t i, double r, double h, const Score& sc);
  static void setTriggers(Holding& held);
  void updateQuietBand();

  const Candle* c_;
  size_t n_;
  std::array<Settings, 3> settings_;
  bool refinedRuns_;   // the refined long variant has a threshold on c's interval
  size_t firstEntry_;  // no position opens on a bar before it
  std::vector<PlannedTrade>& plan_;
  std::vector<Holding> open_;
  // The band of quiet bars, from the open positions' triggers and due bars.
  double quietHigh_ = kInf;
  double quietLow_ = -kInf;
  size_t dueBar_ = std::numeric_limits<size_t>::max();
  // The highest high and lowest low of the quiet bars passed over since the last visit.
  double passedHigh_ = -kInf;
  double passedLow_ = kInf;
};

}  // namespace perpsweep::sim
