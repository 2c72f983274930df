// Synthetic data for tests: a wandering price series, the same for the same seed, and a
// result row of the sweep file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/common.h"
#include "records/record.h"

namespace perpsweep::testing {

// n bars spacing apart from first on: each close 1% at most from the one before, wicks
// 0.3% beyond the body.
inline std::vector<Candle> walk(int64_t first, int64_t spacing, size_t n, uint64_t seed) {
  std::vector<Candle> bars;
  double price = 100;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double step = static_cast<double>(x % 2001) / 1000 - 1;  // -1 .. +1 %
    Candle b;
    b.OpenTime = first + static_cast<int64_t>(i) * spacing;
    b.Open = price;
    price = price * (1 + step / 100);
    b.Close = price;
    b.High = std::max(b.Open, b.Close) * 1.003;
    b.Low = std::min(b.Open, b.Close) * 0.997;
    b.Volume = 1000;
    bars.push_back(b);
  }
  return bars;
}

// A result row of the refined variant on BTC at 1h, with three trades.
inline Row resultRow() {
  Row r;
  r.RunAt = "2025-03-07T14:05:09+08:00";
  r.Host = "node-7";
  r.InstID = "BTC-USDT-SWAP";
  r.Interval = "1h";
  r.Strategy = "strategy1_refined";
  r.Threshold = 0.1;
  r.Candles = 300;
  r.Metrics = {3, 2, 1, 0.6667, 11.7, 3.2, std::nullopt, std::nullopt};
  return r;
}

}  // namespace perpsweep::testing
