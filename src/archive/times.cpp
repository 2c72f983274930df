// Command-line times, durations, interval lists and replay times, and the RFC 3339 form of an
// open time.
#include "archive/times.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "common/calendar.h"
#include "common/common.h"

namespace perpsweep::archive {

// Takes digits and one unit letter, giving milliseconds: "90m" is 90 * 60000 = 5400000. Signs,
// spaces and compounds are refused, "1h30m" because its 'h' is not a digit. "0s" gives 0, so a
// caller that needs a positive length must check for it.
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
    // Signed overflow is undefined in C++, so each step is checked, and a number too long for 64
    // bits is refused instead of wrapping.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
      return std::nullopt;
  }
  int64_t ms;
  if (__builtin_mul_overflow(n, unit, &ms)) return std::nullopt;
  return ms;
}

std::optional<int64_t> parseTime(std::string_view text) {
  // Ten characters are taken as a bare date, meaning midnight UTC at its start; text of another
  // length must be a full RFC 3339 time.
  if (text.size() == 10) return parseRfc3339Millis(std::string(text) + "T00:00:00Z");
  return parseRfc3339Millis(text);
}

std::optional<int64_t> parseTimeOrAgo(std::string_view text, int64_t nowMs) {
  // An absolute time is tried first, and only text that is not one is read as a duration back from
  // nowMs.
  if (auto t = parseTime(text)) return t;
  if (auto d = parseDuration(text)) {
    int64_t t;
    if (!__builtin_sub_overflow(nowMs, *d, &t)) return t;
  }
  return std::nullopt;
}

std::string formatTime(int64_t ms) {
  // Division truncates toward zero, so times before 1970 need their remainders made positive. For
  // ms = -1, rest becomes 999 and seconds -1; then second becomes 86399 and days -1, which prints
  // as 1969-12-31T23:59:59.999Z.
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

Result<int64_t> timeOption(std::string_view name, std::string_view text) {
  if (auto t = parseTime(text)) return *t;
  return Status::Error(std::string(name) + ": \"" + std::string(text) +
                       "\" is not a time (2026-01-01 or RFC 3339)");
}

std::vector<std::string> listItems(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last item ends at list.size(), which puts start one past it and stops the loop. Empty
  // items are dropped: "a,,b" gives a and b, and an empty list gives nothing.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<const IntervalSpec*> intervalOf(std::string_view label) {
  if (const IntervalSpec* iv = findInterval(label)) return iv;
  std::string labels;
  for (const IntervalSpec& iv : kIntervals) {
    if (!labels.empty()) labels += ", ";
    labels += iv.label;
  }
  return Status::Error("unknown interval \"" + std::string(label) + "\" (" + labels + ")");
}

Result<std::vector<const IntervalSpec*>> intervalsOf(std::string_view list) {
  std::vector<const IntervalSpec*> out;
  if (list.empty()) {
    for (const IntervalSpec& iv : kIntervals) out.push_back(&iv);
    return out;
  }
  // Marking the choices first, then walking kIntervals, returns them in the table's order and once
  // each, however the list orders or repeats them.
  std::vector<bool> chosen(kIntervals.size());
  for (const std::string& label : listItems(list)) {
    auto iv = intervalOf(label);
    if (!iv.ok()) return Status::Error(iv.error());
    // The subtraction is a valid index only while intervalOf returns pointers into kIntervals
    // itself, not to copies.
    chosen[static_cast<size_t>(iv.value() - kIntervals.data())] = true;
  }
  for (size_t i = 0; i < kIntervals.size(); ++i)
    if (chosen[i]) out.push_back(&kIntervals[i]);
  // Reached by a list of nothing but commas; an empty one has already returned every interval.
  if (out.empty()) return Status::Error("--bars names no interval");
  return out;
}

Result<ReplayTimes> replayTimes(const ReplayTimeArgs& a, int64_t nowMs) {
  const bool range = !a.from.empty() || !a.to.empty() || !a.every.empty();
  // True when both forms are given or neither is: with neither, at is empty and range is false, so
  // both sides are true.
  if (a.at.empty() == !range)
    return Status::Error("give either --at TIME or --from T0 --to T1 --every DURATION");
  if (!a.at.empty()) {
    if (a.at == "latest") return ReplayTimes{{nowMs}, true};
    auto t = parseTime(a.at);
    if (!t)
      return Status::Error("--at: \"" + a.at + "\" is not a time (2026-01-01, RFC 3339, latest)");
    return ReplayTimes{{*t}, false};
  }
  if (a.from.empty() || a.to.empty() || a.every.empty())
    return Status::Error("--from, --to and --every go together");
  auto t0 = timeOption("--from", a.from);
  if (!t0.ok()) return Status::Error(t0.error());
  auto t1 = timeOption("--to", a.to);
  if (!t1.ok()) return Status::Error(t1.error());
  auto step = parseDuration(a.every);
  if (!step || *step <= 0)
    return Status::Error("--every: \"" + a.every + "\" is not a duration (30m, 6h, 1d)");
  if (t0.value() > t1.value()) return Status::Error("--from is after --to: the range is empty");
  constexpr size_t kMostTimes = 1000000;
  ReplayTimes out;
  // Both ends are included when the step lands on them: from 0 to 10 by 4 gives 0, 4 and 8. Equal
  // ends give a single time.
  for (int64_t t = t0.value(); t <= t1.value(); t += *step) {
    out.times.push_back(t);
    // Tested after the push, so exactly a million times pass and one more fails.
    if (out.times.size() > kMostTimes) return Status::Error("more than a million replay times");
    // Stops before the loop's own addition could overflow near the top of the 64-bit range.
    if (t > INT64_MAX - *step) break;
  }
  return out;
}

Result<BacktestRange> backtestRange(std::string_view from, std::string_view to,
                                    std::string_view period) {
  constexpr int64_t kStep = 2 * 3600000LL, kMost = 7 * 86400000LL;
  auto t0 = timeOption("--from", from);
  if (!t0.ok()) return t0.status();
  auto t1 = timeOption("--to", to);
  if (!t1.ok()) return t1.status();
  // Equal ends are refused here, while replayTimes accepts them.
  if (t0.value() >= t1.value())
    return Status::Error("--from is not before --to: the range is empty");
  const std::optional<int64_t> length = parseDuration(period);
  // The length is judged in milliseconds, not by its spelling: "1w" equals kMost and passes, while
  // "3h" leaves a remainder of 3600000 and fails. The null test must come first, as the others
  // dereference length.
  if (!length || *length <= 0 || *length % kStep != 0 || *length > kMost)
    return Status::Error("--period: \"" + std::string(period) +
                         "\" is not a whole multiple of 2 hours up to 7 days (2h, 4h, 6h, 8h, "
                         "12h, 1d, 2d, 7d)");
  return BacktestRange{t0.value(), t1.value(), *length};
}

}  // namespace perpsweep::archive
