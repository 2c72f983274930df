// The indicator functions. Every formula keeps its written order and form (sums from 0 in
// index order, averages divided by the period, each recurrence as stated) so that values
// are reproducible bit for bit.
#include "indicators/indicators.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace perpsweep {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> undefinedSeries(size_t n) { return std::vector<double>(n, kNaN); }

// max(x, 0) that keeps a NaN and gives +0 for a zero of either sign.
double positivePart(double x) {
  if (std::isnan(x)) return x;
  return x > 0 ? x : 0.0;
}

}  // namespace

std::vector<double> ema(const std::vector<double>& vals, int period) {
  std::vector<double> out = undefinedSeries(vals.size());
  const size_t p = static_cast<size_t>(period);
  if (vals.size() < p) return out;
  double sum = 0;
  for (size_t i = 0; i < p; ++i) sum += vals[i];
  out[p - 1] = sum / period;
  const double k = 2.0 / static_cast<double>(period + 1);
  for (size_t i = p; i < vals.size(); ++i) out[i] = vals[i] * k + out[i - 1] * (1 - k);
  return out;
}

std::vector<double> emaSkipNaN(const std::vector<double>& vals, int period) {
  const size_t n = vals.size();
  std::vector<double> out = undefinedSeries(n);
  size_t start = 0;
  while (start < n && std::isnan(vals[start])) ++start;
  if (start == n) return out;
  const size_t p = static_cast<size_t>(period);
  if (start + p > n) return out;
  double sum = 0;
  for (size_t i = start; i < start + p; ++i) sum += vals[i];
  out[start + p - 1] = sum / period;
  const double k = 2.0 / static_cast<double>(period + 1);
  for (size_t i = start + p; i < n; ++i) {
    if (std::isnan(vals[i])) continue;
    out[i] = vals[i] * k + out[i - 1] * (1 - k);
  }
  return out;
}

std::vector<double> rsi(const std::vector<double>& v, int period) {
  const size_t n = v.size();
  std::vector<double> out = undefinedSeries(n);
  const size_t p = static_cast<size_t>(period);
  if (n <= p) return out;
  double gain = 0;
  double loss = 0;
  for (size_t i = 1; i <= p; ++i) {
    const double d = v[i] - v[i - 1];
    if (d >= 0) {
      gain += d;
    } else {
      loss += -d;
    }
  }
  double ag = gain / period;
  double al = loss / period;
  out[p] = rsiVal(ag, al);
  const double keep = static_cast<double>(period - 1);
  for (size_t i = p + 1; i < n; ++i) {
    const double d = v[i] - v[i - 1];
    ag = (ag * keep + positivePart(d)) / period;
    al = (al * keep + positivePart(-d)) / period;
    out[i] = rsiVal(ag, al);
  }
  return out;
}

MacdSeries macd(const std::vector<double>& vals, int fast, int slow, int sigp) {
  const size_t n = vals.size();
  const std::vector<double> ef = ema(vals, fast);
  const std::vector<double> es = ema(vals, slow);
  MacdSeries m;
  m.line = undefinedSeries(n);
  for (size_t i = 0; i < n; ++i) {
    if (!std::isnan(ef[i]) && !std::isnan(es[i])) m.line[i] = ef[i] - es[i];
  }
  m.sig = emaSkipNaN(m.line, sigp);
  m.hist = undefinedSeries(n);
  for (size_t i = 0; i < n; ++i) {
    if (!std::isnan(m.line[i]) && !std::isnan(m.sig[i])) m.hist[i] = m.line[i] - m.sig[i];
  }
  return m;
}

}  // namespace perpsweep
