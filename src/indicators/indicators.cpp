// The indicator series, each the values of its step (indicators.h) over the input. Every
// formula keeps its written order and form (sums from 0 in index order, averages divided by
// the period, each recurrence as stated) so that values are reproducible bit for bit.
#include "indicators/indicators.h"

#include <cstddef>
#include <limits>

namespace perpsweep {

namespace {

// The series of a step over vals; all undefined when vals holds fewer than `minimum` values.
template <class Step>
std::vector<double> series(const std::vector<double>& vals, Step step, size_t minimum) {
  std::vector<double> out(vals.size(), std::numeric_limits<double>::quiet_NaN());
  if (vals.size() < minimum) return out;
  for (size_t i = 0; i < vals.size(); ++i) out[i] = step.step(i, vals[i]);
  return out;
}

}  // namespace

std::vector<double> ema(const std::vector<double>& vals, int period) {
  return series(vals, EmaStep(period), static_cast<size_t>(period));
}

std::vector<double> emaSkipNaN(const std::vector<double>& vals, int period) {
  return series(vals, EmaSkipNaNStep(period), 0);
}

std::vector<double> rsi(const std::vector<double>& v, int period) {
  return series(v, RsiStep(period), static_cast<size_t>(period) + 1);
}

MacdSeries macd(const std::vector<double>& vals, int fast, int slow, int sigp) {
  const size_t n = vals.size();
  MacdSeries m{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  MacdStep step(fast, slow, sigp);
  for (size_t i = 0; i < n; ++i) {
    const MacdStep::Value v = step.step(i, vals[i]);
    m.line[i] = v.line;
    m.sig[i] = v.sig;
    m.hist[i] = v.hist;
  }
  return m;
}

}  // namespace perpsweep
