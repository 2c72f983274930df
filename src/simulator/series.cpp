// The indicator series of one candle series, computed in a single pass over the closes, and
// the bars at which they let a position open. Each value is formed by the same operations,
// in the same order, as rsi, macd and ema of the indicators module, so the series equal
// theirs bit for bit.
#include <cmath>
#include <cstddef>
#include <limits>

#include "indicators/indicators.h"
#include "simulator/internal.h"
#include "simulator/simulator.h"

namespace perpsweep {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// max(x, 0) as the RSI recurrence takes it: a NaN stays NaN, a zero of either sign is +0.
double positivePart(double x) {
  if (std::isnan(x)) return x;
  return x > 0 ? x : 0.0;
}

// ema(vals, period) one input at a time: step(i, vals[i]) gives out[i].
class EmaStep {
 public:
  explicit EmaStep(int period)
      : period_(period),
        p_(static_cast<size_t>(period)),
        k_(2.0 / static_cast<double>(period + 1)) {}

  double step(size_t i, double v) {
    if (i + 1 < p_) {
      sum_ += v;
      return kNaN;
    }
    if (i + 1 == p_) {
      sum_ += v;
      prev_ = sum_ / period_;
      return prev_;
    }
    prev_ = v * k_ + prev_ * (1 - k_);
    return prev_;
  }

 private:
  int period_;
  size_t p_;
  double k_;
  double sum_ = 0;
  double prev_ = kNaN;
};

// emaSkipNaN(vals, period) one input at a time: the leading undefined inputs are passed
// over, and from the first defined one on it is ema over the rest, at the same indices (a
// later undefined input spreads through the arithmetic as it does in ema).
class EmaSkipNaNStep {
 public:
  explicit EmaSkipNaNStep(int period) : ema_(period) {}

  double step(size_t i, double v) {
    if (!started_) {
      if (std::isnan(v)) return kNaN;
      started_ = true;
      start_ = i;
    }
    return ema_.step(i - start_, v);
  }

 private:
  EmaStep ema_;
  bool started_ = false;
  size_t start_ = 0;
};

// rsi(v, period) one input at a time.
class RsiStep {
 public:
  explicit RsiStep(int period)
      : period_(period), p_(static_cast<size_t>(period)), keep_(static_cast<double>(period - 1)) {}

  double step(size_t i, double v) {
    if (i == 0) {
      last_ = v;
      return kNaN;
    }
    const double d = v - last_;
    last_ = v;
    if (i <= p_) {
      if (d >= 0) {
        gain_ += d;
      } else {
        loss_ += -d;
      }
      if (i < p_) return kNaN;
      ag_ = gain_ / period_;
      al_ = loss_ / period_;
      return rsiVal(ag_, al_);
    }
    ag_ = (ag_ * keep_ + positivePart(d)) / period_;
    al_ = (al_ * keep_ + positivePart(-d)) / period_;
    return rsiVal(ag_, al_);
  }

 private:
  int period_;
  size_t p_;
  double keep_;
  double last_ = 0;
  double gain_ = 0;
  double loss_ = 0;
  double ag_ = 0;
  double al_ = 0;
};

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
  EmaStep ef(12);
  EmaStep es(26);
  EmaSkipNaNStep signal(9);
  EmaStep e20(20);
  EmaStep e50(50);
  for (size_t i = 0; i < n; ++i) {
    const double close = c[i].Close;
    ind.rsis[i] = rsi14.step(i, close);
    const double f = ef.step(i, close);
    const double s = es.step(i, close);
    const double line = (!std::isnan(f) && !std::isnan(s)) ? f - s : kNaN;
    const double sig = signal.step(i, line);
    ind.sig[i] = sig;
    ind.hist[i] = (!std::isnan(line) && !std::isnan(sig)) ? line - sig : kNaN;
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
