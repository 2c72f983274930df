// Position management on one bar: ROI at the bar's extremes and close, the take-profit
// ladder, and the exit rules in priority order with their fill prices.
#include "simulator/internal.h"

namespace perpsweep::sim {

std::string_view exitReasonText(ExitReason reason) {
  switch (reason) {
    case ExitReason::StopLoss:
      return "stop_loss";
    case ExitReason::BreakEvenLock:
      return "break_even_lock";
    case ExitReason::TimeStop:
      return "time_stop";
    case ExitReason::TpFull:
      return "tp_full";
    case ExitReason::EndOfWindow:
      return "end_of_window";
  }
  return "end_of_window";
}

std::optional<Fill> manageBar(Position& pos, const Candle& bar, int64_t i, bool lastBar,
                              const Settings& s) {
  const double e = pos.entry;
  const bool isLong = pos.side == Side::Long;
  // ROI on margin: the price ratio minus 1, times leverage, times 100. A short measures
  // entry over price, so its best ROI comes from the bar's low.
  double peakROI;
  double worstROI;
  double closeROI;
  if (isLong) {
    peakROI = (bar.High / e - 1) * s.leverage * 100;
    worstROI = (bar.Low / e - 1) * s.leverage * 100;
    closeROI = (bar.Close / e - 1) * s.leverage * 100;
  } else {
    peakROI = (e / bar.Low - 1) * s.leverage * 100;
    worstROI = (e / bar.High - 1) * s.leverage * 100;
    closeROI = (e / bar.Close - 1) * s.leverage * 100;
  }
  if (peakROI > pos.peak) pos.peak = peakROI;
  if (worstROI < pos.mae) pos.mae = worstROI;

  // The favourable extreme comes first: levels are taken at the level itself, several on
  // one bar if reached; the last step is cut to what remains, which leaves exactly 0.
  while (pos.nextTP < 3 && peakROI >= s.tp[pos.nextTP]) {
    double frac = pos.nextTP == 0 ? s.cum[0] : s.cum[pos.nextTP] - s.cum[pos.nextTP - 1];
    if (frac > pos.remain) frac = pos.remain;
    pos.realized += s.tp[pos.nextTP] * frac;
    pos.remain -= frac;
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
    exit = closeROI;
  } else if (fullyTaken) {
    fill.reason = ExitReason::TpFull;
    fill.exitPrice = bar.Close;
    exit = 0;
  } else {
    fill.reason = ExitReason::EndOfWindow;
    fill.exitPrice = bar.Close;
    exit = closeROI;
  }
  pos.realized += pos.remain * exit;
  return fill;
}

}  // namespace perpsweep::sim
