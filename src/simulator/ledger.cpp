// Trade records and strategy metrics: one Trade per closed position, the equity curve of
// closed trades for the drawdown, and the totals after the bar loop.
#include "simulator/internal.h"

namespace perpsweep::sim {

std::string_view sideText(Side side) { return side == Side::Short ? "SHORT" : "LONG"; }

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

Ledger::Ledger(size_t capacity) { trades_.reserve(capacity); }

Trade closedTrade(const Position& pos, const Candle& exitBar, int64_t i, const Fill& fill) {
  Trade t;
  t.Side = sideText(pos.side);
  t.EntryTime = pos.entryTime;
  t.ExitTime = exitBar.OpenTime;
  t.EntryIndex = pos.entryIdx;
  t.ExitIndex = i;
  t.HoldBars = i - pos.entryIdx;
  t.EntryPrice = roundPrice(pos.entry);
  t.ExitPrice = roundPrice(fill.exitPrice);
  t.EntryRSI = round4(pos.entryRSI);
  t.EntryHist = round6(pos.entryHist);
  t.EntrySlope = round6(pos.entrySlope);
  t.Confidence = round4(pos.conf);
  t.MFE = round2(pos.peak);
  t.MAE = round2(pos.mae);
  t.RealizedROI = round2(pos.realized);
  t.TPHits = pos.nextTP;
  t.ExitReason = exitReasonText(fill.reason);
  return t;
}

void Ledger::record(const Trade& trade, double realized) {
  trades_.push_back(trade);
  // The drawdown follows unrounded results, and only below a peak above 0.
  equity_ += realized;
  if (equity_ > peak_) peak_ = equity_;
  if (peak_ > 0 && peak_ - equity_ > dd_) dd_ = peak_ - equity_;
}

SimResult Ledger::finish() {
  SimResult r;
  int64_t wins = 0;
  double total = 0;
  for (const Trade& t : trades_) {
    if (t.RealizedROI > 0) ++wins;
    total += t.RealizedROI;
  }
  const int64_t count = static_cast<int64_t>(trades_.size());
  r.metrics.Trades = count;
  r.metrics.Wins = wins;
  r.metrics.Losses = count - wins;
  r.metrics.WinRate =
      count > 0 ? round4(static_cast<double>(wins) / static_cast<double>(count)) : 0;
  r.metrics.RealizedROI = round2(total);
  r.metrics.MaxDrawdown = round2(dd_);
  r.trades = std::move(trades_);
  return r;
}

}  // namespace perpsweep::sim
