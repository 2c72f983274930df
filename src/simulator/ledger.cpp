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

// Funding is kept only together with costs, so a set funding_ implies a set costs_; record() and
// finish() both rely on this. The rates, the schedule and the candles are held by reference and
// must outlive the ledger.
Ledger::Ledger(size_t capacity, const CostRates* costs, const FundingSchedule* funding,
               std::span<const Candle> c, int64_t spacingMs)
    : costs_(costs), funding_(costs ? funding : nullptr), c_(c), spacingMs_(spacingMs) {
  trades_.reserve(capacity);
}

// The peak, worst and realized ROI are rounded here for display, so the unrounded pos.realized has
// to reach record() separately. ExitTime is the open time of the exit bar, and an entry on bar 40
// closed on bar 43 holds 3 bars.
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

// Call order matters: both drawdowns build on the running sum of the trades recorded before.
void Ledger::record(const Trade& trade, double realized, const PositionFills& fills) {
  trades_.push_back(trade);
  // The drawdown follows unrounded results, and only below a peak above 0.
  gross_.add(realized);
  if (!costs_) return;
  const FillCosts c = costsOf(fills, *costs_);
  double net = realized - c.Fees - c.Slippage;
  if (funding_) {
    const TradeFunding f = fundingOf(fills, c_, spacingMs_, *funding_);
    // FundingROI is positive when the position pays, so funding received raises the net: 10
    // realized less 0.8 fees, 0.4 slippage and -0.1 funding gives 9.3.
    net -= f.FundingROI;
    trades_.back().Funding = TradeFunding{round2(f.FundingROI), f.Unknown};
  }
  net_.add(net);
  trades_.back().Costs = TradeCosts{round2(net), round2(c.Fees), round2(c.Slippage)};
}

SimResult Ledger::finish() {
  SimResult r;
  int64_t wins = 0;
  double total = 0;
  for (const Trade& t : trades_) {
    // A win needs a rounded ROI above zero; a trade at 0.004 rounds to 0 and falls into Losses,
    // which takes the remainder.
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
  r.metrics.MaxDrawdown = round2(gross_.value());
  if (costs_) {
    // Summed and rounded as the realized ROI is: over the trades' rounded figures.
    NetMetrics n;
    double net = 0, fees = 0, slippage = 0;
    for (const Trade& t : trades_) {
      // Costs is set on each trade here, because record() fills it whenever costs_ is set.
      if (t.Costs->NetROI > 0) ++n.NetWins;
      net += t.Costs->NetROI;
      fees += t.Costs->Fees;
      slippage += t.Costs->Slippage;
    }
    n.NetROI = round2(net);
    n.Fees = round2(fees);
    n.Slippage = round2(slippage);
    n.NetMaxDrawdown = round2(net_.value());
    r.metrics.Net = n;
  }
  if (funding_) {
    FundingMetrics f;
    double paid = 0;
    for (const Trade& t : trades_) {
      paid += t.Funding->FundingROI;
      // The flag adds 1 per trade with unknown funding, whose known part is still in the sum.
      f.FundingUnknownTrades += t.Funding->Unknown;
    }
    f.FundingROI = round2(paid);
    r.metrics.Funding = f;
  }
  // The move comes last because the loops above read trades_.
  r.trades = std::move(trades_);
  return r;
}

}  // namespace perpsweep::sim

namespace perpsweep {

FillCosts costsOfFill(const PositionFill& f, double entry, double leverage,
                      const CostRates& rates) {
  FillCosts c;
  // One basis point is 0.01% of notional, hence leverage / 100 in ROI percent on margin.
  const double perBp = leverage / 100;
  // The closed fraction is revalued at the fill price: half a position entered at 100 and filled
  // at 110 counts 0.55, so 5 bp at leverage 10 costs 0.275.
  const double notional = f.fraction * (f.price / entry);
  if (f.kind == PositionFill::TakeProfit) {
    c.Fees = notional * rates.MakerFeeBp * perBp;
  } else {
    c.Fees = notional * rates.TakerFeeBp * perBp;
    c.Slippage = notional * rates.SlippageBp * perBp;
  }
  return c;
}

FillCosts costsOf(const PositionFills& fills, const CostRates& rates) {
  FillCosts c;
  // The first fill is the entry, which is charged too. Without fills the loop never runs, so the 0
  // is never a divisor.
  const double e = fills.count > 0 ? fills.at[0].price : 0;
  for (size_t k = 0; k < fills.count; ++k) {
    const FillCosts one = costsOfFill(fills.at[k], e, fills.leverage, rates);
    c.Fees += one.Fees;
    c.Slippage += one.Slippage;
  }
  return c;
}

}  // namespace perpsweep
