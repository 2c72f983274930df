// Indicator series over a sequence of closes: EMA, EMA from the first defined input, RSI
// with Wilder smoothing and MACD. An index without a value holds a quiet NaN.
#pragma once

#include <vector>

namespace perpsweep {

// Exponential moving average seeded with the plain average of the first `period` values;
// all undefined when vals holds fewer than `period` values.
std::vector<double> ema(const std::vector<double>& vals, int period);

// EMA of the values from the first defined one on (leading NaNs are passed over); a later
// undefined input leaves its index and every later index undefined.
std::vector<double> emaSkipNaN(const std::vector<double>& vals, int period);

// Relative strength index with Wilder smoothing, 0 to 100, first defined at index `period`.
std::vector<double> rsi(const std::vector<double>& v, int period);

// RSI of an average gain g and average loss l: 100 when l is exactly 0, NaN when l is NaN.
inline double rsiVal(double g, double l) {
  if (l == 0) return 100;
  const double rs = g / l;
  return 100 - 100 / (1 + rs);
}

// The three MACD series, each of the input's length.
struct MacdSeries {
  std::vector<double> line;
  std::vector<double> sig;
  std::vector<double> hist;
};

// MACD line (EMA(fast) - EMA(slow)), its signal (emaSkipNaN of the line over sigp) and the
// histogram (line - signal).
MacdSeries macd(const std::vector<double>& vals, int fast, int slow, int sigp);

}  // namespace perpsweep
