// The single pass over one candle series: the indicator series of its closes, from the
// indicators module's steps, and the marks of the bars the planner must visit; then the plan.
#include <cstddef>
#include <span>

#include "indicators/indicators.h"
#include "simulator/internal.h"
#include "simulator/planner.h"
#include "simulator/simulator.h"

namespace perpsweep {

SeriesIndicators computeIndicators(std::span<const Candle> c, size_t firstEntry) {
  const size_t n = c.size();
  SeriesIndicators ind;
  ind.rsis.resize(n);
  ind.sig.resize(n);
  ind.hist.resize(n);
  ind.ema20.resize(n);
  ind.ema50.resize(n);
  std::vector<unsigned char> marks(n);
  RsiStep rsi14(14);
  MacdStep macd(12, 26, 9);
  EmaStep e20(20);
  EmaStep e50(50);
  sim::BarMarker marker;
  for (size_t i = 0; i < n; ++i) {
    const double close = c[i].Close;
    const double r = rsi14.step(i, close);
    const MacdStep::Value m = macd.step(i, close);
    ind.rsis[i] = r;
    ind.sig[i] = m.sig;
    ind.hist[i] = m.hist;
    ind.ema20[i] = e20.step(i, close);
    ind.ema50[i] = e50.step(i, close);
    marks[i] = marker.next(r, m.sig, m.hist);
  }
  sim::Planner(c, ind.plan, firstEntry).run(ind, marks.data());
  return ind;
}

namespace sim {

bool seriesFit(std::span<const Candle> c, const SeriesIndicators& ind) {
  const size_t n = c.size();
  return ind.rsis.size() == n && ind.sig.size() == n && ind.hist.size() == n &&
         ind.ema20.size() == n && ind.ema50.size() == n;
}

void planTrades(std::span<const Candle> c, SeriesIndicators& ind) {
  ind.plan.clear();
  if (!seriesFit(c, ind)) return;
  const size_t n = c.size();
  std::vector<unsigned char> marks(n);
  BarMarker marker;
  for (size_t i = 0; i < n; ++i) marks[i] = marker.next(ind.rsis[i], ind.sig[i], ind.hist[i]);
  Planner(c, ind.plan).run(ind, marks.data());
}

}  // namespace sim
}  // namespace perpsweep
