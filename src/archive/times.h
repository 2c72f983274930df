// Times, durations and interval lists as users write them on the command line, and the
// replay times a command line asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/grid.h"

namespace perpsweep::archive {

// A duration such as 90d, 12h, 30m, 45s or 1w, in milliseconds; empty for anything else or
// a duration past the 64-bit range.
std::optional<int64_t> parseDuration(std::string_view text);

// An RFC 3339 time, or a date (2026-01-01, midnight UTC), in milliseconds since the epoch.
std::optional<int64_t> parseTime(std::string_view text);

// A time as parseTime reads it, or a duration back from nowMs.
std::optional<int64_t> parseTimeOrAgo(std::string_view text, int64_t nowMs);

// An open time as RFC 3339 in UTC with milliseconds when it has them:
// "2026-01-01T00:00:00Z".
std::string formatTime(int64_t ms);

// The value of the time option name (such as "--from") as parseTime reads it, or
// `--from: "TEXT" is not a time (2026-01-01 or RFC 3339)`.
Result<int64_t> timeOption(std::string_view name, std::string_view text);

// The items of a comma-separated list in order, the empty ones left out.
std::vector<std::string> listItems(std::string_view list);

// The interval of one of the sweep's labels, or `unknown interval "4h" (1m, 3m, ...)`.
Result<const IntervalSpec*> intervalOf(std::string_view label);

// The intervals of a comma-separated list of labels, each once and in grid order; all of
// them for an empty list. Errors: an unknown label, or a list that names none ("--bars").
Result<std::vector<const IntervalSpec*>> intervalsOf(std::string_view list);

// A replay's times as given: one time (--at), or a range and its step.
struct ReplayTimeArgs {
  std::string at, from, to, every;
};

// The times to replay at, ascending. latest: --at latest, one time (now) over the newest
// bars as they are stored.
struct ReplayTimes {
  std::vector<int64_t> times;
  bool latest = false;
};

// The times of --at TIME (or latest) or of --from T0 --to T1 --every STEP (T0, T0 + STEP, ...
// while at most T1, a million at most), or the usage error.
Result<ReplayTimes> replayTimes(const ReplayTimeArgs& args, int64_t nowMs);

// A backtest's range and the length of its periods, as --from, --to and --period give them.
struct BacktestRange {
  int64_t from = 0, to = 0;
  int64_t periodMs = 0;
};

// The range of --from T0 --to T1 (T0 before T1) and its --period: a whole multiple of 2 hours
// up to 7 days, so that every interval's bars fall whole into one period. Errors name the
// option and the value.
Result<BacktestRange> backtestRange(std::string_view from, std::string_view to,
                                    std::string_view period);

}  // namespace perpsweep::archive
