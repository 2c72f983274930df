// Strategy catalogue and per-interval parameters: interval detection, the refined long
// variant's gate, stop, break-even lock and time stop, and the settings of one call.
#include <cmath>
#include <span>

#include "common/grid.h"
#include "simulator/internal.h"
#include "simulator/simulator.h"

namespace perpsweep {

namespace {

// The open time of c[1] minus that of c[0]; false for fewer than two candles, or when the
// difference of the two times from the exchange does not fit in 64 bits.
bool firstSpacing(std::span<const Candle> c, int64_t& barMs) {
  return c.size() >= 2 && !__builtin_sub_overflow(c[1].OpenTime, c[0].OpenTime, &barMs);
}

}  // namespace

std::string_view detectInterval(std::span<const Candle> c) {
  int64_t barMs = 0;
  if (!firstSpacing(c, barMs)) return "";
  for (const IntervalSpec& iv : kIntervals)
    if (iv.spacingMs == barMs) return iv.label;
  return "";
}

RefinedTarget refinedThreshold(std::string_view intervalLabel) {
  const IntervalSpec* iv = findInterval(intervalLabel);
  if (iv == nullptr || !iv->refined) return {0, false};
  return {iv->refinedTarget, true};
}

bool allowStrategy1Refined(std::string_view intervalLabel, double th) {
  const RefinedTarget t = refinedThreshold(intervalLabel);
  if (!t.ok) return false;
  return std::abs(th - t.target) < 1e-9;  // false for a NaN threshold
}

double refinedStop(std::string_view intervalLabel) {
  if (intervalLabel == "1m") return 7.5;
  if (intervalLabel == "3m" || intervalLabel == "5m") return 8;
  if (intervalLabel == "30m") return 8.5;
  return 9;  // "1h", "2h" and every other label, "15m" included
}

BreakEven refinedBreakEven(std::string_view intervalLabel) {
  if (intervalLabel == "1m") return {2.5, 0.2};
  if (intervalLabel == "3m") return {3.8, 0.4};
  if (intervalLabel == "5m") return {3.4, 0.3};
  if (intervalLabel == "30m") return {4.5, 0.6};
  if (intervalLabel == "1h" || intervalLabel == "2h") return {5, 0.8};
  return {4.5, 0.5};
}

int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel) {
  int64_t barMs = 0;
  if (!firstSpacing(c, barMs) || barMs <= 0) return 0;
  double maxHoldHours = 24;
  if (intervalLabel == "1m") {
    maxHoldHours = 8;
  } else if (intervalLabel == "3m" || intervalLabel == "5m") {
    maxHoldHours = 18;
  } else if (intervalLabel == "30m") {
    maxHoldHours = 48;
  } else if (intervalLabel == "1h" || intervalLabel == "2h") {
    maxHoldHours = 72;
  }
  int64_t bars = static_cast<int64_t>(maxHoldHours * 60 * 60 * 1000 / static_cast<double>(barMs));
  if (bars < 12) bars = 12;
  return bars;
}

namespace sim {

Variant decodeStrategy(std::string_view strategy) {
  if (strategy == "strategy2_baseline" || strategy == "strategy2" || strategy == "strategy_2") {
    return Variant::Short;
  }
  if (strategy == "strategy1_refined") return Variant::RefinedLong;
  return Variant::BaselineLong;
}

Settings settingsOf(std::span<const Candle> c, Variant variant) {
  Settings s;
  s.intervalLabel = detectInterval(c);
  s.isShort = variant == Variant::Short;
  s.isRefinedLong = variant == Variant::RefinedLong;
  if (s.isRefinedLong) {
    s.stop = refinedStop(s.intervalLabel);
    s.maxHoldBars = deriveMaxHoldBars(c, s.intervalLabel);
    const BreakEven be = refinedBreakEven(s.intervalLabel);
    s.breakEvenArm = be.arm;
    s.breakEvenFloor = be.floor;
  }
  return s;
}

std::optional<Settings> prepareSettings(std::span<const Candle> c, std::string_view strategy,
                                        double th) {
  const Variant variant = decodeStrategy(strategy);
  if (variant == Variant::RefinedLong && !allowStrategy1Refined(detectInterval(c), th)) {
    return std::nullopt;
  }
  return settingsOf(c, variant);
}

}  // namespace sim
}  // namespace perpsweep
