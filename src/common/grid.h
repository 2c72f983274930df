// The sweep grid, shared by the sweep, the simulator and the report: the seven intervals
// in grid order with the exchange's bar text, their candle spacing and the one threshold
// of the refined long variant, then the strategies and the entry thresholds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace perpsweep {

struct IntervalSpec {
  std::string_view label;  // written into rows and trade lines, such as "1h"
  std::string_view bar;    // sent to the exchange, such as "1H"
  int64_t spacingMs;       // open-time spacing of its candles
  bool refined;            // whether the refined long variant runs on it ...
  double refinedTarget;    // ... and at which threshold
};

inline constexpr std::array<IntervalSpec, 7> kIntervals = {{
    {"1m", "1m", 60000, false, 0},
    {"3m", "3m", 180000, true, 0.1},
    {"5m", "5m", 300000, true, 0.25},
    {"15m", "15m", 900000, false, 0},
    {"30m", "30m", 1800000, false, 0},
    {"1h", "1H", 3600000, true, 0.1},
    {"2h", "2H", 7200000, false, 0},
}};

// The interval with this label, or nullptr.
constexpr const IntervalSpec* findInterval(std::string_view label) {
  for (const IntervalSpec& iv : kIntervals)
    if (iv.label == label) return &iv;
  return nullptr;
}

// Candles in one window of a sweep: a row of an interval looks at this many of its bars.
inline constexpr int64_t kWindowBars = 300;
// The fewest candles a window is simulated over; a shorter one is a failure row.
inline constexpr int64_t kMinCandles = 80;

inline constexpr std::array<std::string_view, 3> kStrategies = {
    "strategy1_baseline", "strategy1_refined", "strategy2_baseline"};

inline constexpr std::array<double, 8> kThresholds = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

}  // namespace perpsweep
