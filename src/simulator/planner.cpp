// The planner's pass over a series: it skips straight to the next bar on which a signal
// may fire or an open position may reach a level, and there manages, closes and opens
// positions.
#include "simulator/planner.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace perpsweep::sim {

Planner::Planner(std::span<const Candle> c, std::vector<PlannedTrade>& plan, size_t firstEntry)
    : c_(c.data()),
      n_(c.size()),
      settings_{settingsOf(c, Variant::BaselineLong), settingsOf(c, Variant::RefinedLong),
                settingsOf(c, Variant::Short)},
      refinedRuns_(refinedThreshold(detectInterval(c)).ok),
      firstEntry_(firstEntry),
      plan_(plan) {
  plan_.clear();
  // Real series have a handful of entry bars; the reserves make the common case allocate
  // each vector once.
  plan_.reserve(8);
  open_.reserve(4);
}

void Planner::run(const SeriesIndicators& ind, const unsigned char* marks) {
  for (size_t i = nextVisit(kFirstBar, marks); i < n_; i = nextVisit(i + 1, marks)) {
    visit(i, ind, marks[i]);
  }
}

bool Planner::quietBar(size_t i) const {
  // The smaller of a NaN low and the high is the NaN, so a NaN price is never quiet and
  // the extremes passed over are numbers.
  const double high = c_[i].High;
  return i < dueBar_ && high < quietHigh_ && std::min(c_[i].Low, high) > quietLow_;
}

void Planner::passOver(size_t i) {
  passedHigh_ = std::max(passedHigh_, c_[i].High);
  passedLow_ = std::min(passedLow_, c_[i].Low);
}

size_t Planner::nextVisit(size_t from, const unsigned char* marks) {
  if (open_.empty()) {
    while (from < n_ && marks[from] == 0) ++from;
    return from;
  }
  // With positions open, dueBar_ is at most the last bar.
  for (; from < n_ && marks[from] == 0 && quietBar(from); ++from) passOver(from);
  return from;
}

void Planner::catchUp() {
  // Managing a quiet bar only widens a position's extremes, and ROI follows the price
  // monotonically there, so the bars passed over count as one bar with their highest high
  // and lowest low.
  if (passedHigh_ == -kInf) return;
  for (Holding& held : open_) {
    Position& pos = held.pos;
    const bool isLong = pos.side == Side::Long;
    const double leverage = held.s->leverage;
    const double peakROI = roi(pos.side, pos.entry, isLong ? passedHigh_ : passedLow_, leverage);
    const double worstROI = roi(pos.side, pos.entry, isLong ? passedLow_ : passedHigh_, leverage);
    if (peakROI > pos.peak) pos.peak = peakROI;
    if (worstROI < pos.mae) pos.mae = worstROI;
  }
  passedHigh_ = -kInf;
  passedLow_ = kInf;
}

void Planner::visit(size_t i, const SeriesIndicators& ind, unsigned char mark) {
  const double r = ind.rsis[i];
  const double h = ind.hist[i];
  const double hPrev = ind.hist[i - 1];
  const unsigned char flags = mark & (kLongSignal | kShortSignal) && i >= firstEntry_
                                  ? signalFlags(i, r, ind.sig[i], h, hPrev)
                                  : 0;
  // A histogram crossing without a signal, on a bar quiet for every open position, is
  // passed over like any quiet bar.
  if (flags == 0 && !(mark & kUndefined) && !open_.empty() && quietBar(i)) {
    passOver(i);
    return;
  }
  catchUp();
  // A bar that fails the undefined-value gate is passed over whole: no position opens on
  // it and no open position is managed on it.
  if (!passesGate(r, h, hPrev, ind.sig[i])) return;
  // Open positions are managed before the bar's own signals, so that a position is never
  // managed on its entry bar.
  const int64_t idx = static_cast<int64_t>(i);
  const bool lastBar = i + 1 == n_;
  for (size_t k = 0; k < open_.size();) {
    Holding& held = open_[k];
    const std::optional<Fill> fill = manageBar(held.pos, c_[i], idx, lastBar, *held.s);
    if (!fill) {
      setTriggers(held);
      ++k;
      continue;
    }
    PlannedTrade& planned = plan_[held.planIndex];
    planned.closes = true;
    planned.realized = held.pos.realized;
    planned.trade = closedTrade(held.pos, c_[i], idx, *fill);
    planned.fills = fillsOf(held.pos, *held.s, *fill, idx);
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
  }
  if (flags & kShortSignal) {
    open(Variant::Short, i, r, h, confidence(true, r, h, hPrev, c_[i].Close));
  }
  updateQuietBand();
}

void Planner::setTriggers(Holding& held) {
  const Position& pos = held.pos;
  const Settings& s = *held.s;
  const double e = pos.entry;
  const double scale = s.leverage * 100;
  // Each level is a price at which the side's ROI reaches it. The triggers lie a relative
  // 1e-9 inside those prices, far beyond any rounding of ROI; where that margin is lost,
  // at prices counted in subnormal steps, the level rounds to the nearest step, on the grid
  // the bar prices lie on. ROI follows the price monotonically at positive prices, and
  // quiet bars have positive prices. At an entry of zero or below, up lies below down and
  // no bar is quiet. A level beyond the double range means every bar is visited.
  bool usable = true;
  const auto level = [&usable](double price) {
    usable = usable && std::isfinite(price);
    return price;
  };
  double up = kInf;
  double down = 0;
  if (pos.side == Side::Long) {
    // A long's ROI reaches x at the price e * (1 + x / scale).
    if (pos.nextTP < 3) up = level(e * (1 + s.tp[pos.nextTP] / scale));
    down = level(e * (1 - s.stop / scale));
    if (s.isRefinedLong) {
      if (pos.peak >= s.breakEvenArm) {
        down = std::max(down, level(e * (1 + s.breakEvenFloor / scale)));
      } else {
        up = std::min(up, level(e * (1 + s.breakEvenArm / scale)));
      }
    }
  } else {
    // A short's ROI reaches x at the price e / (1 + x / scale), and turns at a price of 0,
    // below which down never falls.
    if (pos.nextTP < 3) down = level(e / (1 + s.tp[pos.nextTP] / scale));
    up = level(e / (1 - s.stop / scale));
  }
  held.up = up * (1 - 1e-9);
  held.down = down * (1 + 1e-9);
  held.everyBar = !usable;
}

void Planner::updateQuietBand() {
  quietHigh_ = kInf;
  quietLow_ = -kInf;
  dueBar_ = open_.empty() ? std::numeric_limits<size_t>::max() : n_ - 1;
  for (const Holding& held : open_) {
    const Settings& s = *held.s;
    quietHigh_ = std::min(quietHigh_, held.up);
    quietLow_ = std::max(quietLow_, held.down);
    if (held.everyBar) dueBar_ = 0;
    if (s.isRefinedLong && s.maxHoldBars >= 1) {
      // The time stop is due maxHoldBars after the entry.
      const size_t entry = static_cast<size_t>(held.pos.entryIdx);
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
  setTriggers(held);
}

}  // namespace perpsweep::sim
