// Rounding helpers, clamp and the real sleeper.
#include "common/common.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

namespace perpsweep {

namespace {

// std::round without the library call that a target without a rounding instruction makes:
// below 2^52 the fraction x - trunc(x) is exact, and so is adding 1 to a whole number there;
// larger values, infinities and NaN are returned as they are. The sign of x is kept, so
// -0.3 gives -0.
double roundHalfAway(double x) {
  if (!(std::fabs(x) < 0x1p52)) return x;
  double whole = static_cast<double>(static_cast<int64_t>(x));
  const double fraction = x - whole;
  if (fraction >= 0.5) {
    whole += 1;
  } else if (fraction <= -0.5) {
    whole -= 1;
  }
  return std::copysign(whole, x);
}

double roundTo(double x, double factor) { return roundHalfAway(x * factor) / factor; }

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

int64_t RealClock::wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t RealClock::steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace perpsweep
