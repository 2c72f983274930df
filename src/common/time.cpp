// RFC 3339 times: the run_at of a run written in the local time zone, and read back as
// milliseconds since the epoch.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/calendar.h"
#include "common/common.h"

namespace perpsweep {
namespace {

// Reads exactly n digits at s[i...]; advances i.
std::optional<int64_t> digits(std::string_view s, size_t& i, size_t n) {
  // On failure i stays where it was; it moves only once all n digits have been read.
  if (i + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  i += n;
  return v;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

std::optional<int64_t> parseRfc3339Millis(std::string_view s) {
  size_t i = 0;
  auto y = digits(s, i, 4);
  if (!y || !expect(s, i, '-')) return std::nullopt;
  auto mo = digits(s, i, 2);
  if (!mo || !expect(s, i, '-')) return std::nullopt;
  auto d = digits(s, i, 2);
  if (!d || i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  auto h = digits(s, i, 2);
  if (!h || !expect(s, i, ':')) return std::nullopt;
  auto mi = digits(s, i, 2);
  if (!mi || !expect(s, i, ':')) return std::nullopt;
  auto se = digits(s, i, 2);
  if (!se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1) return std::nullopt;
  // daysInMonth indexes its table with month - 1, so the month's range has to be checked before
  // this call.
  if (*d > daysInMonth(*y, static_cast<int>(*mo))) return std::nullopt;
  // Second 60 admits a leap second. The sum below carries it over, so 23:59:60 gives the same
  // value as 00:00:00 of the next day.
  if (*h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i, scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // scale runs 100, 10, 1 and then stays 0, so digits past the third are accepted but cut off,
      // not rounded: .5 adds 500 and .1239 adds 123.
      ms += (s[i] - '0') * static_cast<int64_t>(scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offsetMinutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int64_t sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(s, i, 2);
    if (!oh || !expect(s, i, ':')) return std::nullopt;
    auto om = digits(s, i, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offsetMinutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole time invalid.
  if (i != s.size()) return std::nullopt;
  // Local time minus its offset is UTC; at -05:30 offsetMinutes is -330, which adds 19800 seconds.
  const int64_t seconds = daysFromCivil(*y, static_cast<int>(*mo), *d) * 86400 + *h * 3600 +
                          *mi * 60 + *se - offsetMinutes * 60;
  // The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z is -1 * 1000 + 500 =
  // -500.
  return seconds * 1000 + ms;
}

std::string formatRunAt(std::time_t t) {
  struct tm lt {};
  // A time that cannot be converted to local time gives an empty text.
  if (!localtime_r(&t, &lt)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string text = buf;
  long offset = lt.tm_gmtoff / 60;  // minutes east of UTC
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is kept apart so that both the quotient and the remainder are non-negative: -210
  // minutes prints as -03:30, with a single minus.
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
  return text + buf;
}

}  // namespace perpsweep
