// The token bucket.
#include "archive/rate.h"

#include <algorithm>
#include <cmath>

namespace perpsweep::archive {

// Paces callers by elapsed steady time: take() refills, sleeps if short, then spends one token, at
// the rate slowDown() lowers.
TokenBucket::TokenBucket(double perSecond, Clock& clock, Sleeper& sleeper)
    : perSecond_(std::max(perSecond, kMinPerSecond)),
      clock_(clock),
      sleeper_(sleeper),
      last_(clock.steadyMs()) {}

void TokenBucket::take() {
  const int64_t now = clock_.steadyMs();
  tokens_ = std::min(1.0, tokens_ + static_cast<double>(now - last_) * perSecond_ / 1000);
  last_ = now;
  if (tokens_ < 1) {
    // Rounded up so the sleep isn't too short: half a token missing at 5 per second waits 100 ms.
    const int64_t wait = static_cast<int64_t>(std::ceil((1 - tokens_) * 1000 / perSecond_));
    sleeper_.sleepMs(wait);
    const int64_t after = clock_.steadyMs();
    tokens_ = std::min(1.0, tokens_ + static_cast<double>(after - last_) * perSecond_ / 1000);
    last_ = after;
  }
  // After a short sleep this goes negative, lengthening the next wait.
  tokens_ -= 1;
}

void TokenBucket::slowDown() {
  perSecond_ = std::max(kMinPerSecond, perSecond_ / 2);
  ++slowDowns_;
}

}  // namespace perpsweep::archive
