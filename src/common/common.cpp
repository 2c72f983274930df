// Rounding helpers, clamp and the real sleeper.
#include "common/common.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace perpsweep {

namespace {
double roundTo(double x, double factor) { return std::round(x * factor) / factor; }
}  // namespace

double round2(double x) { return roundTo(x, 100); }
double round4(double x) { return roundTo(x, 10000); }
double round6(double x) { return roundTo(x, 1000000); }
double roundPrice(double x) { return roundTo(x, 100000000); }

double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

void RealSleeper::sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace perpsweep
