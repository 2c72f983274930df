// Pacing of one endpoint: a token bucket that refills at a steady rate and holds at most
// one request's worth, so that no window of the exchange's length sees more than its
// limit. A rate-limit answer halves the rate, down to a floor.
#pragma once

#include <cstdint>

#include "common/common.h"

namespace perpsweep::archive {

class TokenBucket {
 public:
  // perSecond: the requests allowed each second; clock and sleeper are the only sources of
  // time, so tests run without waiting.
  TokenBucket(double perSecond, Clock& clock, Sleeper& sleeper);

  // Waits until a request may go, then takes it.
  void take();
  // After a rate-limit answer: halves the rate, never below kMinPerSecond.
  void slowDown();
  double rate() const { return perSecond_; }
  int64_t slowDowns() const { return slowDowns_; }

  static constexpr double kMinPerSecond = 0.5;

 private:
  double perSecond_;
  Clock& clock_;
  Sleeper& sleeper_;
  double tokens_ = 1;
  int64_t last_;
  int64_t slowDowns_ = 0;
};

}  // namespace perpsweep::archive
