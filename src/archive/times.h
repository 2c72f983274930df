// Times and durations as users write them on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace perpsweep::archive
