// The rules that the bar loop applies on every bar: the confidence score and the entry
// conditions of each variant, and the management of an open position with its exits. They
// are inline because the loop runs them once per bar for every simulation.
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

// The undefined-value gate: a bar with an undefined RSI, histogram, previous histogram or
// signal is skipped whole, with no entry and no management.
inline bool passesGate(const double* rsis, const double* hist, const double* sig, size_t i) {
  return !std::isnan(rsis[i]) && !std::isnan(hist[i]) && !std::isnan(hist[i - 1]) &&
         !std::isnan(sig[i]);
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

// The strategy's entry conditions on one bar, without the threshold test.
inline bool entryConditions(const Settings& s, double r, double h, double hPrev, double ema20,
                            double ema50) {
  if (s.isShort) return r >= 60 && hPrev >= 0 && h < 0;
  if (s.isRefinedLong) {
    // Trend filter: EMA(20) no lower than 99.5% of EMA(50); an undefined EMA means no entry.
    if (std::isnan(ema20) || std::isnan(ema50)) return false;
    if (!(ema20 >= 0.995 * ema50)) return false;
  }
  return r <= 40 && hPrev <= 0 && h > 0;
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

// The fields of an open position that change while it is managed, kept apart from the
// rest so that the bar loop can hold them in registers for the length of a hold.
struct Running {
  double remain = 1;
  double realized = 0;
  double peak = 0;
  double mae = 0;
  int nextTP = 0;
};

// Manages the position (entry price e, side, entry bar entryIdx; running fields r) on bar i,
// always after its entry bar: ROI extremes, the take-profit ladder and the exit rules. On a
// close, r.realized is final and the fill is returned.
inline std::optional<Fill> manageRunning(Running& r, double e, Side side, int64_t entryIdx,
                                         const Candle& bar, int64_t i, bool lastBar,
                                         const Settings& s) {
  const bool isLong = side == Side::Long;
  // ROI on margin at a price: the price ratio minus 1, times leverage, times 100. A short
  // measures entry over price, so its best ROI comes from the bar's low.
  auto roiAt = [&](double price) {
    return isLong ? (price / e - 1) * s.leverage * 100 : (e / price - 1) * s.leverage * 100;
  };
  // The bar's best and worst ROI go through that formula side by side in the two lanes of
  // one vector, each lane rounding exactly as the scalar operations would.
  using Lanes = double __attribute__((vector_size(16)));
  const Lanes extremes = isLong ? Lanes{bar.High, bar.Low} : Lanes{bar.Low, bar.High};
  const Lanes ratio = isLong ? extremes / e : e / extremes;
  const Lanes roi = (ratio - 1) * s.leverage * 100;
  const double peakROI = roi[0];
  const double worstROI = roi[1];
  if (peakROI > r.peak) r.peak = peakROI;
  if (worstROI < r.mae) r.mae = worstROI;

  // The favourable extreme comes first: levels are taken at the level itself, several on
  // one bar if reached; the last step is cut to what remains, which leaves exactly 0.
  while (r.nextTP < 3 && peakROI >= s.tp[r.nextTP]) {
    double frac = r.nextTP == 0 ? s.cum[0] : s.cum[r.nextTP] - s.cum[r.nextTP - 1];
    if (frac > r.remain) frac = r.remain;
    r.realized += s.tp[r.nextTP] * frac;
    r.remain -= frac;
    r.nextTP += 1;
  }

  bool shouldBreakEven = false;
  bool shouldTimeExit = false;
  if (s.isRefinedLong) {
    // peak already includes this bar, so the lock can arm and fire on the same bar.
    shouldBreakEven = r.peak >= s.breakEvenArm && worstROI <= s.breakEvenFloor;
    shouldTimeExit = s.maxHoldBars >= 1 && i - entryIdx >= s.maxHoldBars;
  }
  const bool stopHit = worstROI <= -s.stop;
  const bool fullyTaken = r.remain <= 0.000001;
  if (!stopHit && !shouldBreakEven && !shouldTimeExit && !fullyTaken && !lastBar) {
    return std::nullopt;
  }

  // The stop and the lock fill at the prices where the side's ROI equals -stop and the
  // floor, not at a price of the bar, even when the bar gaps through them. The ROI at the
  // close is needed only by the exits that fill at the close.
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
    exit = roiAt(bar.Close);
  } else if (fullyTaken) {
    fill.reason = ExitReason::TpFull;
    fill.exitPrice = bar.Close;
    exit = 0;
  } else {
    fill.reason = ExitReason::EndOfWindow;
    fill.exitPrice = bar.Close;
    exit = roiAt(bar.Close);
  }
  r.realized += r.remain * exit;
  return fill;
}

inline Running runningOf(const Position& pos) {
  return Running{pos.remain, pos.realized, pos.peak, pos.mae, pos.nextTP};
}

inline void storeRunning(Position& pos, const Running& r) {
  pos.remain = r.remain;
  pos.realized = r.realized;
  pos.peak = r.peak;
  pos.mae = r.mae;
  pos.nextTP = r.nextTP;
}

// Manages pos on bar i (always after its entry bar): ROI extremes, the take-profit ladder
// and the exit rules. On a close, pos.realized is final and the fill is returned.
inline std::optional<Fill> manageBar(Position& pos, const Candle& bar, int64_t i, bool lastBar,
                                     const Settings& s) {
  Running r = runningOf(pos);
  std::optional<Fill> fill =
      manageRunning(r, pos.entry, pos.side, pos.entryIdx, bar, i, lastBar, s);
  storeRunning(pos, r);
  return fill;
}

}  // namespace perpsweep::sim
