// A fetch: for each instrument its funding history, then for each interval its recent window;
// then pages back into every span not yet covered, newest first, each written in one
// transaction, every request paced by its endpoint's token bucket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/common.h"
#include "common/grid.h"
#include "marketdata/marketdata.h"

namespace perpsweep::archive {

// The exchange's limits per IP address, requests per 2 seconds.
inline constexpr double kCandlesPer2s = 40;
inline constexpr double kHistoryPer2s = 20;
// The funding history's limit is per instrument and address; one bucket at that rate keeps
// every instrument under it.
inline constexpr double kFundingPer2s = 10;
// Rounds of the candle attempt loop a page gets when the exchange keeps answering that the
// rate is exceeded; the bucket halves its rate after each such answer.
inline constexpr int kRateLimitRounds = 8;

struct FetchOptions {
  std::string restBase;
  std::vector<std::string> instruments;        // in the order to fetch
  std::vector<const IntervalSpec*> intervals;  // in grid order
  std::optional<int64_t> since;                // reach back to this open time (ms)
  double rateShare = 0.9;                      // of each endpoint's limit
  bool funding = true;                         // fetch each instrument's funding history too
};

// Where a fetch is, for the progress line.
struct FetchProgress {
  size_t instrument = 0, instruments = 0;  // 1-based position, count
  std::string inst, interval;  // interval "funding" while the funding history is fetched
  int64_t barsStored = 0;      // bars added and replaced so far
  int64_t requests = 0;
  double elapsedSeconds = 0;
  std::optional<double> secondsLeft;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void update(const FetchProgress& p) = 0;
};

// What the funding part of a fetch did: rates added and rows refused, by why.
struct FundingReport {
  int64_t added = 0;  // funding times not stored before
  int64_t malformed = 0, nonFinite = 0, absurd = 0, outOfRange = 0, repeated = 0;
  int64_t requests = 0;
  double rate = 0;  // the bucket's rate at the end, per second
  int64_t refused() const { return malformed + nonFinite + absurd + outOfRange + repeated; }
};

// What a fetch did, and what it could not.
struct FetchReport {
  int64_t instruments = 0, series = 0;
  int64_t added = 0, replaced = 0;
  int64_t malformed = 0, nonFinite = 0, outOfRange = 0, wrongSpacing = 0, repeated = 0;
  int64_t candleRequests = 0, historyRequests = 0;
  int64_t rateLimited = 0;                 // rate-limit answers
  double candleRate = 0, historyRate = 0;  // the buckets' rates at the end, per second
  std::optional<FundingReport> funding;    // empty when funding was not fetched
  std::vector<std::string> failures;       // "<inst> <interval>: <error>" ("<inst> funding: ..")
  std::vector<std::string> hostile;        // pages refused in part: what and where
  std::optional<std::string> writeError;   // a write that failed: the fetch stopped there
};

// Runs a fetch into store. Returns after every series, or at the first failed write.
FetchReport runFetch(Store& store, HttpClient& client, Clock& clock, Sleeper& sleeper,
                     const FetchOptions& options, ProgressSink* progress);

// The summary line: "12 instruments × 7 intervals: 1234 bars added, 5 replaced, 2 rejected
// (1 not finite, 1 off spacing); 270 funding rates added, 1 rejected (1 malformed);
// 132 requests, 0 failures", without the funding part when funding was not fetched.
std::string summaryLine(const FetchReport& r, size_t intervals);

}  // namespace perpsweep::archive
