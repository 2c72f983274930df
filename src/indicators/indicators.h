// Indicator series over a sequence of closes: EMA, EMA from the first defined input, RSI
// with Wilder smoothing and MACD. An index without a value holds a quiet NaN.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace perpsweep {

// RSI of an average gain g and average loss l: 100 when l is exactly 0, NaN when l is NaN.
inline double rsiVal(double g, double l) {
  if (l == 0) return 100;
  const double rs = g / l;
  return 100 - 100 / (1 + rs);
}

// The recurrences, one input at a time: step(i, v) takes the value at index i (indices
// 0, 1, 2, ... in turn) and returns the indicator's value there, NaN where it has none.
// The series functions below and the simulator's single pass are both built from them, so
// every value is formed by the same operations in the same order.

// EMA seeded with the plain average of the first `period` values, then
// v * k + previous * (1 - k) with k = 2 / (period + 1).
class EmaStep {
 public:
  explicit EmaStep(int period)
      : period_(period),
        p_(static_cast<size_t>(period)),
        k_(2.0 / static_cast<double>(period + 1)) {}

  double step(size_t i, double v) {
    if (i + 1 < p_) {
      sum_ += v;
      return std::numeric_limits<double>::quiet_NaN();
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
  double prev_ = std::numeric_limits<double>::quiet_NaN();
};

// The EMA from the first defined input on: leading undefined inputs are passed over, then
// it is EmaStep over the rest at the same indices (a later undefined input spreads through
// the arithmetic to every later index).
class EmaSkipNaNStep {
 public:
  explicit EmaSkipNaNStep(int period) : ema_(period) {}

  double step(size_t i, double v) {
    if (!started_) {
      if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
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

// RSI with Wilder smoothing: the first `period` changes summed as gains and losses and
// averaged, then (average * (period - 1) + max(change, 0)) / period for each side.
class RsiStep {
 public:
  explicit RsiStep(int period)
      : period_(period), p_(static_cast<size_t>(period)), keep_(static_cast<double>(period - 1)) {}

  double step(size_t i, double v) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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
  // max(x, 0) that keeps a NaN and gives +0 for a zero of either sign.
  static double positivePart(double x) {
    if (std::isnan(x)) return x;
    return x > 0 ? x : 0.0;
  }
  int period_;
  size_t p_;
  double keep_;
  double last_ = 0;
  double gain_ = 0;
  double loss_ = 0;
  double ag_ = 0;
  double al_ = 0;
};

// MACD line, signal and histogram from one close at a time.
class MacdStep {
 public:
  struct Value {
    double line, sig, hist;
  };
  MacdStep(int fast, int slow, int sigp) : fast_(fast), slow_(slow), signal_(sigp) {}

  Value step(size_t i, double v) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double f = fast_.step(i, v);
    const double s = slow_.step(i, v);
    const double line = (!std::isnan(f) && !std::isnan(s)) ? f - s : kNaN;
    const double sig = signal_.step(i, line);
    return {line, sig, (!std::isnan(line) && !std::isnan(sig)) ? line - sig : kNaN};
  }

 private:
  EmaStep fast_, slow_;
  EmaSkipNaNStep signal_;
};

// Exponential moving average seeded with the plain average of the first `period` values;
// all undefined when vals holds fewer than `period` values.
std::vector<double> ema(const std::vector<double>& vals, int period);

// EMA of the values from the first defined one on (leading NaNs are passed over); a later
// undefined input leaves its index and every later index undefined.
std::vector<double> emaSkipNaN(const std::vector<double>& vals, int period);

// Relative strength index with Wilder smoothing, 0 to 100, first defined at index `period`.
std::vector<double> rsi(const std::vector<double>& v, int period);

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
