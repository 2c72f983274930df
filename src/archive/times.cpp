// Command-line times and durations, and the RFC 3339 form of an open time.
#include "archive/times.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "common/calendar.h"
#include "common/common.h"

namespace perpsweep::archive {

std::optional<int64_t> parseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1000;
      break;
    case 'm':
      unit = 60000;
      break;
    case 'h':
      unit = 3600000;
      break;
    case 'd':
      unit = 86400000;
      break;
    case 'w':
      unit = 7 * 86400000LL;
      break;
    default:
      return std::nullopt;
  }
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
      return std::nullopt;
  }
  int64_t ms;
  if (__builtin_mul_overflow(n, unit, &ms)) return std::nullopt;
  return ms;
}

std::optional<int64_t> parseTime(std::string_view text) {
  if (text.size() == 10) return parseRfc3339Millis(std::string(text) + "T00:00:00Z");
  return parseRfc3339Millis(text);
}

std::optional<int64_t> parseTimeOrAgo(std::string_view text, int64_t nowMs) {
  if (auto t = parseTime(text)) return t;
  if (auto d = parseDuration(text)) {
    int64_t t;
    if (!__builtin_sub_overflow(nowMs, *d, &t)) return t;
  }
  return std::nullopt;
}

std::string formatTime(int64_t ms) {
  int64_t seconds = ms / 1000, rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  int64_t days = seconds / 86400, second = seconds % 86400;
  if (second < 0) {
    second += 86400;
    --days;
  }
  const Date date = dateOf(days);
  char buf[64];
  // Beyond the years of a C time (a year of the int range), the milliseconds as they are.
  if (date.year - 1900 > std::numeric_limits<int>::max() ||
      date.year - 1900 < std::numeric_limits<int>::min()) {
    std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(ms));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                static_cast<int>(second % 60));
  std::string s = buf;
  if (rest != 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(rest));
    s += buf;
  }
  return s + "Z";
}

}  // namespace perpsweep::archive
