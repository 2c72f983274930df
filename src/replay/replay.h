// The sweep replayed over stored candles: for each replay time T, exactly the rows (and
// trade lines) that the live sweep would have written had it run at T over the stored
// bars, walked on several threads and written in the live sweep's order, T after T.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/common.h"
#include "simulator/simulator.h"
#include "sweep/output.h"

namespace perpsweep::replay {

// The time of one replay: a past moment, or the newest stored bars as they are.
struct ReplayTime {
  int64_t ms = 0;       // T, milliseconds since the epoch
  bool latest = false;  // every stored bar, the unconfirmed newest included
};

struct ReplayOptions {
  std::vector<std::string> archives;  // read together
  std::vector<ReplayTime> times;      // ascending
  int64_t shard = 0, shards = 1, maxSymbols = 0;
  unsigned threads = 1;
  std::string host = "archive";
  std::string outName;  // the summary's "output"
  // The trading costs to charge: every row and trade then carries its figures net of them.
  // Empty: the live sweep's gross rows, byte for byte.
  std::optional<CostRates> costs;
  // With costs: also charge each trade the funding stored for its instrument, and mark the
  // trades held where the stored funding history is not known complete.
  bool funding = true;
};

// The window at T of a series: the last 300 bars complete at T (open time + the interval's
// length <= T), confirmed ones only for a past T; at the latest time, the last 300 stored.
// Returns [begin, end) into bars (ascending); the caller checks the 80-bar minimum.
//
// At a past T, a window whose last bar ends two or more of the interval's lengths before T
// is stale: the replay never stands it in for T. Its cell is a failure row, "archive ends at
// <end of that bar>" when no later confirmed bar of the series is stored, else "no bars near
// <T>", in place of the rows or of "candles too few: N". One bar missing at the end is not
// enough: the exchange leaves out a bar now and then.
std::pair<size_t, size_t> windowAt(const std::vector<archive::Bar>& bars, int64_t spacingMs,
                                   const ReplayTime& t);

// The instruments of the archives at T: those with a bar complete at T (any bar at the
// latest time), sorted byte-wise, then this shard's (positions shard, shard + shards, ...
// when shards > 1), capped at maxSymbols (when above 0).
struct SeriesStart {
  std::string inst;
  int64_t firstComplete = 0;  // the earliest open time + length of any of its bars
};
std::vector<std::string> universeAt(const std::vector<SeriesStart>& starts, const ReplayTime& t,
                                    int64_t shard, int64_t shards, int64_t maxSymbols);

// What a replay did: the summary's totals over every time, and what it could not do.
struct ReplayResult {
  Summary total;                     // the summary, its figures the totals unrounded
  RunTotals totals;                  // every cell's, added in output order
  std::optional<std::string> error;  // an archive that could not be read
  // Why nothing was replayed, as nothingToReplay says; no line was written then.
  std::optional<std::string> nothing;
  // Set when rows were written and every cell of a stored series at every time was a stale
  // window's failure row: "archive holds no bars at the replay times: it ends at <time>",
  // the latest end of a newest confirmed bar of the series walked.
  std::optional<std::string> allStale;
  // Bars stored in two archives with other values, as mergedBars names them, sorted; the
  // first archive's bar was used. At most kConflictsKept are kept; conflictCount counts all.
  static constexpr size_t kConflictsKept = 100;
  std::vector<std::string> conflicts;
  int64_t conflictCount = 0;
};

// Why the replay has nothing to replay, found from the archives' series alone, before any
// output is made: "<archives> holds no bars" when they hold no series of the sweep's
// intervals, or "archive begins at <time>" when every time is a past one before the first bar
// of any instrument is complete (the least SeriesStart::firstComplete). Empty when the
// replay can run; the error of an archive that cannot be read.
Result<std::optional<std::string>> nothingToReplay(const ReplayOptions& o);

// Replays the sweep into the streams (trades may be null) and totals the summary.
ReplayResult runReplay(const ReplayOptions& o, JsonlStream& sweep, JsonlStream* trades);

}  // namespace perpsweep::replay
