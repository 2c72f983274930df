// simulate: the prologue that refuses short series and gated refined runs, and the run
// that takes, from the series' plan, the positions one threshold opens.
#include "simulator/internal.h"
#include "simulator/simulator.h"

namespace perpsweep {

namespace {

// Calls take(planned) for each trade that variant takes at threshold th, in order, and
// returns how many it took. One position is open at a time: a planned position opens when
// the variant is flat on its entry bar and its score reaches th; the bar on which a
// position closes is never an entry bar, and a position still open at the end of the
// series (opened on the last bar, or never managed again) lets nothing open after it.
template <typename Take>
size_t takeTrades(const std::vector<PlannedTrade>& plan, Variant variant, double th, Take take) {
  size_t taken = 0;
  int64_t flatFrom = 0;
  for (const PlannedTrade& planned : plan) {
    if (planned.variant != variant || planned.entryIdx < flatFrom || !(th <= planned.conf)) {
      continue;
    }
    if (!planned.closes) break;
    take(planned);
    ++taken;
    flatFrom = planned.trade.ExitIndex + 1;
  }
  return taken;
}

// The result without trades; with costs (and funding), its net figures are zeros too.
SimResult emptyResult(const CostRates* costs, const FundingSchedule* funding) {
  SimResult r;
  if (costs) r.metrics.Net = NetMetrics{};
  if (costs && funding) r.metrics.Funding = FundingMetrics{};
  return r;
}

}  // namespace

SimResult simulate(std::span<const Candle> c, std::string_view strategy, double th,
                   const CostRates* costs, const FundingSchedule* funding, int64_t spacingMs) {
  if (c.size() < static_cast<size_t>(kMinCandles)) return emptyResult(costs, funding);
  const SeriesIndicators ind = computeIndicators(c);
  return simulate(c, ind, strategy, th, costs, funding, spacingMs);
}

SimResult simulate(std::span<const Candle> c, const SeriesIndicators& ind,
                   std::string_view strategy, double th, const CostRates* costs,
                   const FundingSchedule* funding, int64_t spacingMs) {
  if (c.size() < static_cast<size_t>(kMinCandles) || !sim::seriesFit(c, ind))
    return emptyResult(costs, funding);
  const Variant variant = sim::decodeStrategy(strategy);
  if (variant == Variant::RefinedLong && !allowStrategy1Refined(detectInterval(c), th))
    return emptyResult(costs, funding);
  // Counted first, so that the trades returned are the one allocation.
  sim::Ledger ledger(takeTrades(ind.plan, variant, th, [](const PlannedTrade&) {}), costs, funding,
                     c, spacingMs);
  takeTrades(ind.plan, variant, th, [&](const PlannedTrade& planned) {
    ledger.record(planned.trade, planned.realized, planned.fills);
  });
  return ledger.finish();
}

std::vector<const PlannedTrade*> takenPositions(std::span<const Candle> c,
                                                const SeriesIndicators& ind,
                                                std::string_view strategy, double th) {
  std::vector<const PlannedTrade*> out;
  if (c.size() < static_cast<size_t>(kMinCandles) || !sim::seriesFit(c, ind)) return out;
  const Variant variant = sim::decodeStrategy(strategy);
  if (variant == Variant::RefinedLong && !allowStrategy1Refined(detectInterval(c), th)) return out;
  takeTrades(ind.plan, variant, th, [&](const PlannedTrade& planned) { out.push_back(&planned); });
  return out;
}

}  // namespace perpsweep
