// The entry side of the bar loop: the confidence score and each variant's entry conditions.
#include <algorithm>
#include <cmath>

#include "simulator/internal.h"

namespace perpsweep::sim {

Score confidence(bool isShort, double r, double h, double hPrev, double close) {
  Score sc;
  sc.hSlope = h - hPrev;
  // Below a price of 1 the histogram enters the score unscaled.
  const double d = std::max(close, 1.0);
  if (isShort) {
    sc.rcomp = clamp((r - 60) / 20, 0, 1);
    sc.scomp = clamp(-1000 * sc.hSlope, 0, 1);
    sc.mc = h < 0 ? 1 : 0;
  } else {
    sc.rcomp = clamp((40 - r) / 20, 0, 1);
    sc.scomp = clamp(1000 * sc.hSlope, 0, 1);
    sc.mc = h > 0 ? 1 : 0;
  }
  sc.hcomp = std::min(std::abs(h) / d, 1.0);
  sc.conf = 0.45 * sc.rcomp + 0.25 * sc.hcomp + 0.2 * sc.scomp + 0.1 * sc.mc;
  return sc;
}

bool entryConditions(const Settings& s, double r, double h, double hPrev, double ema20,
                     double ema50) {
  if (s.isShort) return r >= 60 && hPrev >= 0 && h < 0;
  if (s.isRefinedLong) {
    // Trend filter: EMA(20) no lower than 99.5% of EMA(50); an undefined EMA means no entry.
    if (std::isnan(ema20) || std::isnan(ema50)) return false;
    if (!(ema20 >= 0.995 * ema50)) return false;
  }
  return r <= 40 && hPrev <= 0 && h > 0;
}

std::string_view sideText(Side side) { return side == Side::Short ? "SHORT" : "LONG"; }

}  // namespace perpsweep::sim
