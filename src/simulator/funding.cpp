// Funding over a closed position's holding stretch: the funding times it was open at, the
// fraction still open and the price at each, and whether its stretch is known complete.
#include <algorithm>
#include <cstdint>

#include "simulator/simulator.h"

namespace perpsweep {
namespace {

// The end of a bar opening at openMs: its open plus the interval, the moment its close is
// known; the latest time there is for a bar at the end of the range.
int64_t closeAt(int64_t openMs, int64_t spacingMs) {
  int64_t end;
  return __builtin_add_overflow(openMs, spacingMs, &end) ? INT64_MAX : end;
}

int64_t closeOf(std::span<const Candle> c, int64_t k, int64_t spacingMs) {
  return closeAt(c[static_cast<size_t>(k)].OpenTime, spacingMs);
}

}  // namespace

double fundingAt(const PositionFills& fills, std::span<const Candle> c, int64_t spacingMs,
                 int64_t t, double rate) {
  const PositionFill& entry = fills.at[0];
  // The fraction open at t: take-profit fills count as closed once their bar has closed.
  double remain = 1;
  for (size_t k = 1; k < fills.count; ++k) {
    const PositionFill& f = fills.at[k];
    if (f.kind == PositionFill::TakeProfit && closeOf(c, f.bar, spacingMs) <= t)
      remain -= f.fraction;
  }
  // The close of the last bar closed by t; the entry bar's is, since t >= its close.
  const auto after = std::upper_bound(
      c.begin() + entry.bar, c.begin() + fills.exitBar + 1, t,
      [spacingMs](int64_t time, const Candle& b) { return time < closeAt(b.OpenTime, spacingMs); });
  const double sign = fills.isShort ? -1 : 1;  // a long pays a positive rate
  return sign * remain * rate * fills.leverage * 100 * (std::prev(after)->Close / entry.price);
}

TradeFunding fundingOf(const PositionFills& fills, std::span<const Candle> c, int64_t spacingMs,
                       const FundingSchedule& funding) {
  TradeFunding out;
  if (fills.count == 0 || c.empty()) return out;
  const PositionFill& entry = fills.at[0];
  const auto n = static_cast<int64_t>(c.size());
  if (entry.bar < 0 || entry.bar >= n || fills.exitBar < entry.bar || fills.exitBar >= n)
    return out;
  const int64_t from = closeOf(c, entry.bar, spacingMs);
  const int64_t to = fills.exitAtClose ? closeOf(c, fills.exitBar, spacingMs)
                                       : c[static_cast<size_t>(fills.exitBar)].OpenTime;
  if (from >= to) return out;  // closed on the bar after its entry, before any funding time
  out.Unknown = std::none_of(funding.known.begin(), funding.known.end(), [&](const auto& span) {
    return span.first <= from && to <= span.second;
  });
  const auto first = std::lower_bound(funding.times.begin(), funding.times.end(), from);
  for (auto it = first; it != funding.times.end() && *it < to; ++it) {
    const double rate = funding.rates[static_cast<size_t>(it - funding.times.begin())];
    out.FundingROI += fundingAt(fills, c, spacingMs, *it, rate);
  }
  return out;
}

}  // namespace perpsweep
