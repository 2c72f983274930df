// The planner: opens a position for every variant on each of the variant's entry bars and
// manages it until it closes, so that every threshold's run only has to pick from the
// finished plan. It visits only the bars on which something can happen.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "simulator/internal.h"
#include "simulator/rules.h"

namespace perpsweep::sim {

// Flags of one bar that passes the undefined-value gate: a long or a short signal.
constexpr unsigned char kLongSignal = 1;
constexpr unsigned char kShortSignal = 2;

// The flags of bar i from its indicator values (0 before the first bar a position may open
// on, and on a bar that fails the gate).
inline unsigned char signalFlags(size_t i, double r, double sig, double h, double hPrev) {
  const bool open = (i >= kFirstBar) & passesGate(r, h, hPrev, sig);
  return static_cast<unsigned char>(
      open * (longSignal(r, h, hPrev) * kLongSignal | shortSignal(r, h, hPrev) * kShortSignal));
}

// The histogram's side at one bar: kLongSignal above 0, kShortSignal below 0, neither at 0
// or when undefined.
inline unsigned histSide(double h) { return (h > 0) | (h < 0) << 1; }

// The crossing candidates of a bar, from the histogram's side there and on the bar before:
// the sides it has now and did not have then. A bar's long or short signal implies its
// candidate bit, so the planner tests the whole signal on candidate bars only.
inline unsigned char crossings(unsigned side, unsigned prevSide) {
  return static_cast<unsigned char>(side & ~prevSide);
}

class Planner {
 public:
  // Plans the positions of c into plan, which is cleared; both must outlive the planner.
  Planner(const std::vector<Candle>& c, std::vector<PlannedTrade>& plan);
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  // Plans from ind's five series, of c's length, and the crossing candidates of every bar.
  void run(const SeriesIndicators& ind, const unsigned char* candidates);

 private:
  static constexpr size_t kLong = 0, kRefined = 1, kShort = 2;

  // An open position, the settings it is managed by and its entry in the plan.
  struct Holding {
    Position pos;
    const Settings* s;
    size_t planIndex;
  };

  size_t nextVisit(size_t from, const unsigned char* candidates) const;
  void visit(size_t i, const SeriesIndicators& ind, unsigned char candidates);
  void open(Variant variant, size_t i, double r, double h, const Score& sc);
  void updateQuietBand();

  const Candle* c_;
  size_t n_;
  std::array<Settings, 3> settings_;
  bool refinedRuns_;  // the refined long variant has a threshold on c's interval
  std::vector<PlannedTrade>& plan_;
  std::vector<Holding> open_;
  // A bar before dueBar_ whose high and low lie in [quietLow_, quietHigh_] is one on
  // which barMayAct is false for every open position.
  double quietHigh_ = std::numeric_limits<double>::infinity();
  double quietLow_ = -std::numeric_limits<double>::infinity();
  size_t dueBar_ = std::numeric_limits<size_t>::max();
};

}  // namespace perpsweep::sim
