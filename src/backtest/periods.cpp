// Cutting one slot's positions into periods: each fill's P&L and costs go to the period of
// its bar, each funding time's charge to the period that holds it, and the mark of what is
// open at a period's last close carries the value from one period to the next.
#include "backtest/periods.h"

#include <algorithm>

namespace perpsweep::backtest {
namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The end of a bar opening at openMs, the moment its close is known.
int64_t closeAt(int64_t openMs, int64_t spacingMs) {
  int64_t end;
  return __builtin_add_overflow(openMs, spacingMs, &end) ? INT64_MAX : end;
}

// The rows being built, one a period with bars, and where each period's bars end.
struct Rows {
  std::vector<PeriodFigures> rows;
  std::vector<int64_t> keys;      // floor(open / length) of each row's period
  std::vector<size_t> lastBar;    // the index of each row's last bar
  std::vector<double> lastClose;  // and its close

  // The row of the period holding time t, or rows.size() when no bar opens in that period.
  size_t at(int64_t t, int64_t lengthMs) const {
    const int64_t key = floorDiv(t, lengthMs);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key ? static_cast<size_t>(it - keys.begin()) : rows.size();
  }
};

}  // namespace

int64_t Periods::startOf(int64_t t) const {
  return std::max(from, floorDiv(t, lengthMs) * lengthMs);
}

int64_t Periods::endOf(int64_t t) const {
  const int64_t start = floorDiv(t, lengthMs) * lengthMs;
  return std::min(to, start > INT64_MAX - lengthMs ? INT64_MAX : start + lengthMs);
}

double contractPnl(bool isShort, double fraction, double entry, double price, double leverage) {
  const double move = isShort ? 1 - price / entry : price / entry - 1;
  return fraction * move * leverage * 100;
}

std::vector<PeriodFigures> periodsOf(std::span<const Candle> bars, int64_t spacingMs,
                                     const std::vector<const PositionFills*>& positions,
                                     const Periods& periods, const CostRates* costs,
                                     const FundingSchedule* funding) {
  Rows r;
  for (size_t i = 0; i < bars.size(); ++i) {
    const int64_t t = bars[i].OpenTime;
    if (t < periods.from || t >= periods.to) continue;
    const int64_t key = floorDiv(t, periods.lengthMs);
    if (r.keys.empty() || r.keys.back() != key) {
      PeriodFigures p;
      p.start = periods.startOf(t);
      p.end = periods.endOf(t);
      r.rows.push_back(p);
      r.keys.push_back(key);
      r.lastBar.push_back(i);
      r.lastClose.push_back(bars[i].Close);
    }
    ++r.rows.back().candles;
    r.lastBar.back() = i;
    r.lastClose.back() = bars[i].Close;
  }
  const auto n = static_cast<int64_t>(bars.size());
  for (const PositionFills* position : positions) {
    const PositionFills& f = *position;
    if (f.count == 0) continue;
    const PositionFill& entry = f.at[0];
    if (entry.bar < 0 || entry.bar >= n || f.exitBar < entry.bar || f.exitBar >= n) continue;
    const double e = entry.price;
    const auto openOf = [&](int64_t bar) { return bars[static_cast<size_t>(bar)].OpenTime; };
    const int64_t held = closeAt(openOf(entry.bar), spacingMs);
    const int64_t until = f.exitAtClose ? closeAt(openOf(f.exitBar), spacingMs) : openOf(f.exitBar);
    const size_t first = r.at(openOf(entry.bar), periods.lengthMs);
    const size_t last = r.at(openOf(f.exitBar), periods.lengthMs);
    double whole = 0;  // the trade's net ROI
    // The fills: the contract's P&L of each exit, and every fill's costs.
    for (size_t k = 0; k < f.count; ++k) {
      const PositionFill& fill = f.at[k];
      const size_t row = r.at(openOf(fill.bar), periods.lengthMs);
      double pnl = 0;
      if (fill.kind != PositionFill::Entry)
        pnl = contractPnl(f.isShort, fill.fraction, e, fill.price, f.leverage);
      const FillCosts c = costs ? costsOfFill(fill, e, f.leverage, *costs) : FillCosts{};
      whole += pnl - c.Fees - c.Slippage;
      if (row == r.rows.size()) continue;
      r.rows[row].pnl += pnl;
      r.rows[row].fees += c.Fees;
      r.rows[row].slippage += c.Slippage;
    }
    // The mark of the open remainder at the last close of each period it stays open past.
    double mark = 0;
    if (first < r.rows.size() && last < r.rows.size()) {
      for (size_t row = first; row < last; ++row) {
        double remain = 1;
        for (size_t k = 1; k < f.count; ++k)
          if (f.at[k].kind == PositionFill::TakeProfit &&
              static_cast<size_t>(f.at[k].bar) <= r.lastBar[row])
            remain -= f.at[k].fraction;
        const double now = contractPnl(f.isShort, remain, e, r.lastClose[row], f.leverage);
        r.rows[row].pnl += now - mark;
        mark = now;
      }
      r.rows[last].pnl -= mark;
    }
    // Funding: at each funding time in its holding stretch, the fraction open then pays.
    if (costs && funding) {
      const auto begin = std::lower_bound(funding->times.begin(), funding->times.end(), held);
      for (auto it = begin; it != funding->times.end() && *it < until; ++it) {
        const int64_t t = *it;
        const double rate = funding->rates[static_cast<size_t>(it - funding->times.begin())];
        const double charge = fundingAt(f, bars, spacingMs, t, rate);
        whole -= charge;
        const size_t row = r.at(t, periods.lengthMs);
        if (row < r.rows.size()) r.rows[row].funding += charge;
      }
    }
    // Exposure, positions opened and closed, and funding not known, period by period.
    if (first < r.rows.size()) ++r.rows[first].trades;
    for (size_t row = first; row < r.rows.size() && row <= last; ++row) {
      PeriodFigures& p = r.rows[row];
      const int64_t from = std::max(held, p.start), to = std::min(until, p.end);
      if (from < to) {
        p.exposure += static_cast<double>(to - from) / static_cast<double>(p.end - p.start);
        if (costs && funding &&
            std::none_of(funding->known.begin(), funding->known.end(),
                         [&](const auto& span) { return span.first <= from && to <= span.second; }))
          ++p.fundingUnknown;
      }
    }
    if (last < r.rows.size()) {
      PeriodFigures& p = r.rows[last];
      ++p.closed;
      if (whole > 0) {
        ++p.netWins;
        p.netProfit += whole;
      } else {
        p.netLoss += whole;
      }
    }
  }
  return std::move(r.rows);
}

}  // namespace perpsweep::backtest
