// The planner's pass over a series: it skips straight to the next bar on which a signal
// fires or an open position may move, and there manages, closes and opens positions.
#include "simulator/planner.h"

#include <algorithm>
#include <cmath>

namespace perpsweep::sim {

Planner::Planner(const std::vector<Candle>& c, std::vector<PlannedTrade>& plan)
    : c_(c.data()),
      n_(c.size()),
      settings_{settingsOf(c, Variant::BaselineLong), settingsOf(c, Variant::RefinedLong),
                settingsOf(c, Variant::Short)},
      refinedRuns_(refinedThreshold(detectInterval(c)).ok),
      plan_(plan) {
  plan_.clear();
  // Real series have a handful of entry bars; the reserves make the common case allocate
  // each vector once.
  plan_.reserve(8);
  open_.reserve(4);
}

void Planner::run(const SeriesIndicators& ind, const unsigned char* candidates) {
  for (size_t i = nextVisit(kFirstBar, candidates); i < n_; i = nextVisit(i + 1, candidates)) {
    visit(i, ind, candidates[i]);
  }
}

size_t Planner::nextVisit(size_t from, const unsigned char* candidates) const {
  if (open_.empty()) {
    while (from < n_ && candidates[from] == 0) ++from;
    return from;
  }
  // With positions open, dueBar_ is at most the last bar.
  const size_t due = std::max(from, dueBar_);
  for (; from < due; ++from) {
    const Candle& k = c_[from];
    if (candidates[from] | !((k.High <= quietHigh_) & (k.Low >= quietLow_))) return from;
  }
  return due;
}

void Planner::visit(size_t i, const SeriesIndicators& ind, unsigned char candidates) {
  const double r = ind.rsis[i];
  const double h = ind.hist[i];
  const double hPrev = ind.hist[i - 1];
  // A bar that fails the undefined-value gate is passed over whole: no position opens on
  // it and no open position is managed on it.
  if (!passesGate(r, h, hPrev, ind.sig[i])) return;
  const unsigned char flags = candidates ? signalFlags(i, r, ind.sig[i], h, hPrev) : 0;
  // Open positions are managed before the bar's own signals, so that a position is never
  // managed on its entry bar.
  const int64_t idx = static_cast<int64_t>(i);
  const bool lastBar = i + 1 == n_;
  bool moved = false;
  for (size_t k = 0; k < open_.size();) {
    Holding& held = open_[k];
    if (!barMayAct(held.pos, c_[i], idx, lastBar, *held.s)) {
      ++k;
      continue;
    }
    moved = true;
    const std::optional<Fill> fill = manageBar(held.pos, c_[i], idx, lastBar, *held.s);
    if (!fill) {
      ++k;
      continue;
    }
    PlannedTrade& planned = plan_[held.planIndex];
    planned.closes = true;
    planned.realized = held.pos.realized;
    planned.trade = closedTrade(held.pos, c_[i], idx, *fill);
    held = open_.back();
    open_.pop_back();
  }
  if (flags & kLongSignal) {
    const Score sc = confidence(false, r, h, hPrev, c_[i].Close);
    open(Variant::BaselineLong, i, r, h, sc);
    if (refinedRuns_ &&
        entryConditions(settings_[kRefined], r, h, hPrev, ind.ema20[i], ind.ema50[i])) {
      open(Variant::RefinedLong, i, r, h, sc);
    }
    moved = true;
  }
  if (flags & kShortSignal) {
    open(Variant::Short, i, r, h, confidence(true, r, h, hPrev, c_[i].Close));
    moved = true;
  }
  if (moved) updateQuietBand();
}

void Planner::updateQuietBand() {
  quietHigh_ = std::numeric_limits<double>::infinity();
  quietLow_ = -std::numeric_limits<double>::infinity();
  dueBar_ = open_.empty() ? std::numeric_limits<size_t>::max() : n_ - 1;
  for (const Holding& held : open_) {
    const Position& pos = held.pos;
    const Settings& s = *held.s;
    quietHigh_ = std::min(quietHigh_, pos.highSeen);
    quietLow_ = std::max(quietLow_, pos.lowSeen);
    // Where barMayAct cannot rule a bar out by its prices, every bar is due.
    if (!roiFollowsPrice(pos)) dueBar_ = 0;
    if (s.isRefinedLong && pos.peak >= s.breakEvenArm) {
      // The armed lock fires on a low whose ROI is at most the floor, a low at or below the
      // floor's price. That price lies far below this bound whatever the rounding of ROI,
      // provided the entry has full precision.
      const double lockBound = pos.entry * (1 + s.breakEvenFloor / (s.leverage * 100) + 1e-9);
      if (std::isnormal(pos.entry)) {
        quietLow_ = std::max(quietLow_, lockBound);
      } else {
        dueBar_ = 0;
      }
    }
    if (s.isRefinedLong && s.maxHoldBars >= 1) {
      // The time stop is due maxHoldBars after the entry.
      const size_t entry = static_cast<size_t>(pos.entryIdx);
      const uint64_t hold = static_cast<uint64_t>(s.maxHoldBars);
      if (hold < n_ - entry) dueBar_ = std::min(dueBar_, entry + static_cast<size_t>(hold));
    }
  }
}

void Planner::open(Variant variant, size_t i, double r, double h, const Score& sc) {
  const int64_t idx = static_cast<int64_t>(i);
  PlannedTrade& planned = plan_.emplace_back();
  planned.variant = variant;
  planned.entryIdx = idx;
  planned.conf = sc.conf;
  Holding& held = open_.emplace_back();
  held.s = &settings_[variant == Variant::Short         ? kShort
                      : variant == Variant::RefinedLong ? kRefined
                                                        : kLong];
  held.planIndex = plan_.size() - 1;
  held.pos =
      openPosition(variant == Variant::Short ? Side::Short : Side::Long, c_[i], idx, r, h, sc);
}

}  // namespace perpsweep::sim
