// The indicator series of one candle series, computed in a single pass over the closes from
// the indicators module's steps, and the bars at which they let a position open.
#include <cmath>
#include <cstddef>
#include <limits>

#include "indicators/indicators.h"
#include "simulator/internal.h"
#include "simulator/simulator.h"

namespace perpsweep {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

SeriesIndicators computeIndicators(const std::vector<Candle>& c) {
  const size_t n = c.size();
  SeriesIndicators ind;
  ind.rsis.resize(n);
  ind.sig.resize(n);
  ind.hist.resize(n);
  ind.ema20.resize(n);
  ind.ema50.resize(n);
  RsiStep rsi14(14);
  MacdStep macd(12, 26, 9);
  EmaStep e20(20);
  EmaStep e50(50);
  for (size_t i = 0; i < n; ++i) {
    const double close = c[i].Close;
    ind.rsis[i] = rsi14.step(i, close);
    const MacdStep::Value m = macd.step(i, close);
    ind.sig[i] = m.sig;
    ind.hist[i] = m.hist;
    ind.ema20[i] = e20.step(i, close);
    ind.ema50[i] = e50.step(i, close);
  }
  findEntryBars(ind);
  return ind;
}

void findEntryBars(SeriesIndicators& ind) {
  ind.longEntryBars.clear();
  ind.shortEntryBars.clear();
  ind.gateOpen.assign(ind.hist.size(), 0);
  sim::Settings longSide;
  sim::Settings shortSide;
  shortSide.isShort = true;
  for (size_t i = sim::kFirstBar; i < ind.hist.size(); ++i) {
    if (!sim::passesGate(ind.rsis.data(), ind.hist.data(), ind.sig.data(), i)) continue;
    ind.gateOpen[i] = 1;
    const double r = ind.rsis[i];
    const double h = ind.hist[i];
    const double hPrev = ind.hist[i - 1];
    if (sim::entryConditions(longSide, r, h, hPrev, kNaN, kNaN)) ind.longEntryBars.push_back(i);
    if (sim::entryConditions(shortSide, r, h, hPrev, kNaN, kNaN)) {
      ind.shortEntryBars.push_back(i);
    }
  }
}

}  // namespace perpsweep
