// The rules applied on every bar: the confidence score and the entry conditions of each
// variant, and the management of an open position with its exits. They are inline because
// the single pass over a series runs them on every bar for every open position.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/common.h"
#include "simulator/simulator.h"

namespace perpsweep::sim {

// Everything that stays constant while one variant's positions are managed.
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

// 1 when x is undefined (NaN), else 0: a test as a bit, so that a bar's tests are joined
// with | and no branch between them.
inline unsigned undefinedBit(double x) { return static_cast<unsigned>(std::isnan(x)); }

// The undefined-value gate: a bar with an undefined RSI, histogram, previous histogram or
// signal is skipped whole, with no entry and no management.
inline bool passesGate(double r, double h, double hPrev, double sig) {
  return (undefinedBit(r) | undefinedBit(h) | undefinedBit(hPrev) | undefinedBit(sig)) == 0;
}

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
inline Score confidence(bool isShort, double r, double h, double hPrev, double close) {
  Score sc;
  sc.hSlope = h - hPrev;
  // Below a price of 1 the histogram enters the score unscaled.
  const double d = std::max(close, 1.0);
  if (isShort) {
    sc.rcomp = clamp((r - 60) / 20, 0, 1);
    sc.scomp = clamp(-1000 * sc.hSlope, 0, 1);
    sc.mc = h < 0 ? 1 : 0;
  } else {
    sc.rcomp = clamp((40 - r) / 20, 0, 1);
    sc.scomp = clamp(1000 * sc.hSlope, 0, 1);
    sc.mc = h > 0 ? 1 : 0;
  }
  sc.hcomp = std::min(std::abs(h) / d, 1.0);
  sc.conf = 0.45 * sc.rcomp + 0.25 * sc.hcomp + 0.2 * sc.scomp + 0.1 * sc.mc;
  return sc;
}

// The long signal: RSI at most 40 and the histogram crossing from <= 0 to > 0.
inline bool longSignal(double r, double h, double hPrev) {
  return (r <= 40) & (hPrev <= 0) & (h > 0);
}

// The short signal: RSI at least 60 and the histogram crossing from >= 0 to < 0.
inline bool shortSignal(double r, double h, double hPrev) {
  return (r >= 60) & (hPrev >= 0) & (h < 0);
}

// The strategy's entry conditions on one bar, without the threshold test.
inline bool entryConditions(const Settings& s, double r, double h, double hPrev, double ema20,
                            double ema50) {
  if (s.isShort) return shortSignal(r, h, hPrev);
  if (s.isRefinedLong) {
    // Trend filter: EMA(20) no lower than 99.5% of EMA(50); an undefined EMA means no entry.
    if (std::isnan(ema20) || std::isnan(ema50)) return false;
    if (!(ema20 >= 0.995 * ema50)) return false;
  }
  return longSignal(r, h, hPrev);
}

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
  double remain = 1;               // fraction still open
  double realized = 0;             // ROI percent realized so far, weighted by the fractions closed
  double peak = 0;                 // best ROI percent seen while open, never below 0
  double mae = 0;                  // worst ROI percent seen while open, never above 0
  int nextTP = 0;                  // index of the next take-profit level = levels taken
  std::array<int64_t, 3> tpBar{};  // the bar each level taken was taken on
};

// The position a variant of that side opens on bar i (candle bar) with RSI r, histogram h
// and the bar's score: stamped with the bar's open, filled at its close.
inline Position openPosition(Side side, const Candle& bar, int64_t i, double r, double h,
                             const Score& sc) {
  Position pos;
  pos.side = side;
  pos.entryTime = bar.OpenTime;
  pos.entryIdx = i;
  pos.entry = bar.Close;
  pos.conf = sc.conf;
  pos.entryRSI = r;
  pos.entryHist = h;
  pos.entrySlope = sc.hSlope;
  return pos;
}

enum class ExitReason { StopLoss, BreakEvenLock, TimeStop, TpFull, EndOfWindow };
std::string_view exitReasonText(ExitReason reason);

// How a position closed.
struct Fill {
  ExitReason reason = ExitReason::EndOfWindow;
  double exitPrice = 0;
};

// ROI percent on margin of a position entered at entry, valued at price: the price ratio
// minus 1, times leverage, times 100. A short measures entry over price, so its best ROI
// comes from a bar's low.
inline double roi(Side side, double entry, double price, double leverage) {
  const double ratio = side == Side::Long ? price / entry : entry / price;
  return (ratio - 1) * leverage * 100;
}

// Manages pos on bar i (always after its entry bar): ROI extremes, the take-profit ladder
// and the exit rules. On a close, pos.realized is final and the fill is returned.
inline std::optional<Fill> manageBar(Position& pos, const Candle& bar, int64_t i, bool lastBar,
                                     const Settings& s) {
  const bool isLong = pos.side == Side::Long;
  const double e = pos.entry;
  const double peakROI = roi(pos.side, e, isLong ? bar.High : bar.Low, s.leverage);
  const double worstROI = roi(pos.side, e, isLong ? bar.Low : bar.High, s.leverage);
  if (peakROI > pos.peak) pos.peak = peakROI;
  if (worstROI < pos.mae) pos.mae = worstROI;

  // The favourable extreme comes first: levels are taken at the level itself, several on
  // one bar if reached; the last step is cut to what remains, which leaves exactly 0.
  while (pos.nextTP < 3 && peakROI >= s.tp[pos.nextTP]) {
    double frac = pos.nextTP == 0 ? s.cum[0] : s.cum[pos.nextTP] - s.cum[pos.nextTP - 1];
    if (frac > pos.remain) frac = pos.remain;
    pos.realized += s.tp[pos.nextTP] * frac;
    pos.remain -= frac;
    pos.tpBar[pos.nextTP] = i;
    pos.nextTP += 1;
  }

  bool shouldBreakEven = false;
  bool shouldTimeExit = false;
  if (s.isRefinedLong) {
    // peak already includes this bar, so the lock can arm and fire on the same bar.
    shouldBreakEven = pos.peak >= s.breakEvenArm && worstROI <= s.breakEvenFloor;
    shouldTimeExit = s.maxHoldBars >= 1 && i - pos.entryIdx >= s.maxHoldBars;
  }
  const bool stopHit = worstROI <= -s.stop;
  const bool fullyTaken = pos.remain <= 0.000001;
  if (!stopHit && !shouldBreakEven && !shouldTimeExit && !fullyTaken && !lastBar) {
    return std::nullopt;
  }

  // The stop and the lock fill at the prices where the side's ROI equals -stop and the
  // floor, not at a price of the bar, even when the bar gaps through them.
  const double roiScale = s.leverage * 100;
  Fill fill;
  double exit;
  if (stopHit) {
    fill.reason = ExitReason::StopLoss;
    fill.exitPrice = isLong ? e * (1 - s.stop / roiScale) : e / (1 - s.stop / roiScale);
    exit = -s.stop;
  } else if (shouldBreakEven) {
    fill.reason = ExitReason::BreakEvenLock;
    fill.exitPrice = e * (1 + s.breakEvenFloor / roiScale);
    exit = s.breakEvenFloor;
  } else if (shouldTimeExit) {
    fill.reason = ExitReason::TimeStop;
    fill.exitPrice = bar.Close;
    exit = roi(pos.side, e, bar.Close, s.leverage);
  } else if (fullyTaken) {
    fill.reason = ExitReason::TpFull;
    fill.exitPrice = bar.Close;
    exit = 0;
  } else {
    fill.reason = ExitReason::EndOfWindow;
    fill.exitPrice = bar.Close;
    exit = roi(pos.side, e, bar.Close, s.leverage);
  }
  pos.realized += pos.remain * exit;
  return fill;
}

// The fills of pos, closed with fill on bar i: the ladder's fractions are worked out as manageBar
// takes them, so that they are the very fractions realized.
inline PositionFills fillsOf(const Position& pos, const Settings& s, const Fill& fill, int64_t i) {
  PositionFills f;
  f.leverage = s.leverage;
  f.isShort = pos.side == Side::Short;
  f.exitBar = i;
  f.exitAtClose = fill.reason == ExitReason::TimeStop || fill.reason == ExitReason::EndOfWindow;
  const double e = pos.entry;
  const double scale = s.leverage * 100;
  f.at[f.count++] = {PositionFill::Entry, 1, e, pos.entryIdx};
  double remain = 1;
  for (int k = 0; k < pos.nextTP && k < 3; ++k) {
    double frac = k == 0 ? s.cum[0] : s.cum[k] - s.cum[k - 1];
    if (frac > remain) frac = remain;
    remain -= frac;
    const double price =
        pos.side == Side::Long ? e * (1 + s.tp[k] / scale) : e / (1 + s.tp[k] / scale);
    f.at[f.count++] = {PositionFill::TakeProfit, frac, price, pos.tpBar[k]};
  }
  if (fill.reason != ExitReason::TpFull)
    f.at[f.count++] = {PositionFill::Exit, pos.remain, fill.exitPrice, i};
  return f;
}

}  // namespace perpsweep::sim
