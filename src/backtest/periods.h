// A backtest's account of one margin slot, traded by one combination over one piece of a
// series, cut into UTC periods: what each period's row holds. Pure functions of the piece's
// bars, the positions the simulator took over them, the costs and the funding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/common.h"
#include "simulator/simulator.h"

namespace perpsweep::backtest {

// The periods of a backtest: epoch-aligned UTC periods of lengthMs, cut to [from, to).
struct Periods {
  int64_t lengthMs = 86400000;
  int64_t from = 0, to = 0;
  // The period [start, end) that holds t, cut to [from, to).
  int64_t startOf(int64_t t) const;
  int64_t endOf(int64_t t) const;
};

// What one period of the slot holds, unrounded, in ROI percent of the slot's margin.
struct PeriodFigures {
  int64_t start = 0, end = 0;  // the period, cut to the range
  int64_t candles = 0;         // bars of the piece that open in it
  int64_t trades = 0;          // positions opened in it
  int64_t closed = 0;          // positions whose last fill is in it
  int64_t netWins = 0;         // of those, the ones that closed with net ROI above 0
  // The change of the slot's value before costs: the contract's P&L of the fills in the
  // period, plus the change in the mark of what is still open at the period's last close.
  double pnl = 0;
  double fees = 0, slippage = 0;      // of the fills in the period
  double funding = 0;                 // of the funding times in the period (negative: received)
  double netProfit = 0, netLoss = 0;  // whole net ROI of the closed trades that gained, lost
  double exposure = 0;                // the share of the period's time with a position open
  int64_t fundingUnknown = 0;         // positions open in it whose stretch there is not known
  double net() const { return pnl - fees - slippage - funding; }
};

// The contract's P&L of a fill of fraction f at price P of a position entered at E, in ROI
// percent of its margin on a USDT-margined linear swap: f x (P / E - 1) x leverage x 100 for
// a long, f x (1 - P / E) x leverage x 100 for a short.
double contractPnl(bool isShort, double fraction, double entry, double price, double leverage);

// The rows of one piece: a period for each that holds a bar of bars (ascending, spacingMs
// apart at most), in time order. positions are the fills of the positions taken, in order,
// each closed within the piece. With costs, each fill pays its fee and slippage; with funding
// too, each funding time in a position's holding stretch pays as the replay charges it.
std::vector<PeriodFigures> periodsOf(std::span<const Candle> bars, int64_t spacingMs,
                                     const std::vector<const PositionFills*>& positions,
                                     const Periods& periods, const CostRates* costs,
                                     const FundingSchedule* funding);

}  // namespace perpsweep::backtest
