// The archive's command-line texts: times, durations and times back from now, the RFC 3339
// form of an open time, comma-separated lists, interval lists, and a replay's times from
// --at or --from --to --every with each usage error's message.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/times.h"

namespace perpsweep::archive {
namespace {

// Times and durations in these tests are int64 milliseconds, with times counted from the Unix
// epoch, so the expected values below can be built by adding these units to kNewYear.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kNewYear = 1767225600000;  // 2026-01-01T00:00:00Z

// The expected values are mostly plain numbers here, so a wrong unit constant above would not
// cancel out against the same mistake in a case.
TEST(Times, CommandLineTimesAndDurations) {
  EXPECT_EQ(parseTime("2026-01-01"), 1767225600000);
  // 08:00 at an offset of +08:00 is midnight UTC, so this gives the same instant as the bare date,
  // which is read as midnight UTC.
  EXPECT_EQ(parseTime("2026-01-01T08:00:00+08:00"), 1767225600000);
  EXPECT_EQ(parseTime("2026-13-01"), std::nullopt);
  EXPECT_EQ(parseDuration("90d"), 90 * 86400000LL);
  EXPECT_EQ(parseDuration("12h"), 12 * 3600000LL);
  EXPECT_EQ(parseDuration("30m"), 30 * kMinute);
  EXPECT_EQ(parseDuration("h"), std::nullopt);
  EXPECT_EQ(parseDuration("99999999999999999999d"), std::nullopt);
  // The second argument is the "now" to count back from: two days after the epoch less one day
  // leaves 86400000.
  EXPECT_EQ(parseTimeOrAgo("1d", 2 * 86400000LL), 86400000LL);
  EXPECT_EQ(formatTime(1767225600000), "2026-01-01T00:00:00Z");
  EXPECT_EQ(formatTime(1767225600123), "2026-01-01T00:00:00.123Z");
}

TEST(Times, DurationsAreWholeNumbersOfOneUnitInTheRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // The two long values sit on either side of the overflow limit. 9223372036854775 seconds is
  // 9223372036854775000 ms, 807 below the int64 maximum, so one more second would not fit.
  // 9223372036854775807 fits as a count but not once multiplied by 1000, so checking the digits
  // alone is not enough.
  const std::vector<Case> cases = {
      {"45s", 45 * kSecond},
      {"1m", kMinute},
      {"6h", 6 * kHour},
      {"1w", 7 * kDay},
      {"0d", 0},
      {"007m", 7 * kMinute},
      {"9223372036854775807s", std::nullopt},  // past the range once in milliseconds
      {"9223372036854775s", 9223372036854775 * kSecond},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"5y", std::nullopt},
      {"-1d", std::nullopt},
      {"+1d", std::nullopt},
      {"1.5h", std::nullopt},
      {"1 h", std::nullopt},
      {"1H", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDuration(c.text), c.ms) << c.text;
}

TEST(Times, TimesAreDatesOrRfc3339OrDurationsBackFromNow) {
  struct Case {
    std::string text;
    // The two columns differ only where the text is a duration: parseTime refuses it, while
    // parseTimeOrAgo subtracts it from now. Text that is neither gives nullopt in both.
    std::optional<int64_t> time, timeOrAgo;  // parseTime, and parseTimeOrAgo at kNewYear
  };
  // 2024-02-29 exists and 2026-02-29 does not, so the day is checked against the month and the
  // leap year. The longest duration lands far before the epoch, and the negative result must still
  // come back as a value, not as a failure.
  const std::vector<Case> cases = {
      {"2026-01-01", kNewYear, kNewYear},
      {"2025-12-31T23:00:00Z", kNewYear - kHour, kNewYear - kHour},
      {"2026-01-01T00:00:00.250Z", kNewYear + 250, kNewYear + 250},
      {"2025-12-31T20:00:00-04:00", kNewYear, kNewYear},
      {"2024-02-29", 1709164800000, 1709164800000},
      {"2026-02-29", std::nullopt, std::nullopt},
      {"2026-1-01", std::nullopt, std::nullopt},
      {"90d", std::nullopt, kNewYear - 90 * kDay},
      {"12h", std::nullopt, kNewYear - 12 * kHour},
      {"9223372036854775s", std::nullopt, kNewYear - 9223372036854775 * kSecond},
      {"yesterday", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseTime(c.text), c.time) << c.text;
    EXPECT_EQ(parseTimeOrAgo(c.text, kNewYear), c.timeOrAgo) << c.text;
  }
}

TEST(Times, OpenTimesAreWrittenInUtcWithMillisecondsWhenTheyHaveThem) {
  struct Case {
    int64_t ms;
    std::string text;
  };
  // Times before the epoch need rounding down, not toward zero: -1 ms is the last millisecond of
  // 1969, so its second is 59 and its fraction .999. The fraction is padded to three digits, as 5
  // ms gives .005, and is left out when it is zero.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-kDay, "1969-12-31T00:00:00Z"},
      {kNewYear - 1, "2025-12-31T23:59:59.999Z"},
      {kNewYear + 5, "2026-01-01T00:00:00.005Z"},
      {1709164800000 + 13 * kHour + 7 * kMinute + 9 * kSecond, "2024-02-29T13:07:09Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTime(c.ms), c.text) << c.ms;
    // The text must also parse back to the same milliseconds, so a case added here has to use the
    // exact form formatTime writes.
    EXPECT_EQ(parseTime(c.text), c.ms) << c.text;
  }
}

TEST(Times, ATimeOptionNamesItselfInItsError) {
  EXPECT_EQ(timeOption("--from", "2026-01-01").value(), kNewYear);
  const auto bad = timeOption("--to", "2026-13-01");
  // The ASSERT ends the test if the time was accepted, so error() is read only from a failed
  // result.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "--to: \"2026-13-01\" is not a time (2026-01-01 or RFC 3339)");
}

TEST(Lists, ItemsAreTheNonEmptyOnesInOrder) {
  struct Case {
    std::string list;
    std::vector<std::string> items;
  };
  // Empty items are dropped wherever the commas leave them, but repeats stay and spaces are not
  // trimmed: " A" keeps its leading space.
  const std::vector<Case> cases = {
      {"", {}},
      {",", {}},
      {"BTC-USDT-SWAP", {"BTC-USDT-SWAP"}},
      {"B,A,B", {"B", "A", "B"}},
      {",A,,B,", {"A", "B"}},
      {" A", {" A"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listItems(c.list), c.items) << c.list;
}

TEST(Lists, IntervalsComeInGridOrderEachOnce) {
  struct Case {
    std::string list;
    std::vector<std::string> labels;  // empty: the error
    std::string error;
  };
  // An empty list means the full grid, while a list of commas alone is an error, so the two must
  // be told apart before empty items are dropped. One unknown label fails the whole list: "1h,4h"
  // does not yield 1h. Labels are case-sensitive.
  const std::vector<Case> cases = {
      {"", {"1m", "3m", "5m", "15m", "30m", "1h", "2h"}, ""},
      {"1h", {"1h"}, ""},
      {"2h,1m,1h,1m", {"1m", "1h", "2h"}, ""},
      {"15m,,30m,", {"15m", "30m"}, ""},
      {"1h,4h", {}, "unknown interval \"4h\" (1m, 3m, 5m, 15m, 30m, 1h, 2h)"},
      {"1H", {}, "unknown interval \"1H\" (1m, 3m, 5m, 15m, 30m, 1h, 2h)"},
      {",,", {}, "--bars names no interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = intervalsOf(c.list);
    // Empty labels mark a case that must fail; the continue below keeps value() from being read on
    // an error.
    if (c.labels.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> labels;
    // The result holds pointers to specs, so the labels are copied out to compare by text, in
    // order.
    for (const IntervalSpec* iv : got.value()) labels.emplace_back(iv->label);
    EXPECT_EQ(labels, c.labels);
  }
  EXPECT_EQ(intervalOf("30m").value()->bar, "30m");
  // The bar text is not always the label: 2h becomes "2H", though a capital H is refused in the
  // list given by the user.
  EXPECT_EQ(intervalOf("2h").value()->bar, "2H");
  // A single interval has no default, unlike the empty list above.
  EXPECT_EQ(intervalOf("").error(), "unknown interval \"\" (1m, 3m, 5m, 15m, 30m, 1h, 2h)");
}

TEST(ReplayTimes, OneTimeOrEveryStepOfARangeOrTheUsageError) {
  // The extra 12345 ms keep now apart from midnight, so "latest" cannot pass by returning
  // kNewYear.
  constexpr int64_t kNow = kNewYear + 12345;
  struct Case {
    const char* name;
    // The four texts are, in order, --at, --from, --to and --every; an empty text means the option
    // was not given.
    ReplayTimeArgs args;
    std::vector<int64_t> times;  // empty: the error
    bool latest;
    std::string error;
  };
  // Cases with several bad options fix the order of the checks: --from is reported before --to,
  // and --to before --every. "0h" is a valid duration for parseDuration but is refused as a step.
  // In the 64-bit case, start plus step would overflow, so the end of the range must be found
  // without that sum. Twelve days of seconds make 1036801 times with both ends counted, just past
  // the limit.
  const std::vector<Case> cases = {
      {"at a date", {"2026-01-01", "", "", ""}, {kNewYear}, false, ""},
      {"at a time", {"2026-01-01T06:30:00+06:30", "", "", ""}, {kNewYear}, false, ""},
      {"at latest", {"latest", "", "", ""}, {kNow}, true, ""},
      {"a range whose last step lands on its end",
       {"", "2026-01-01", "2026-01-02", "6h"},
       {kNewYear, kNewYear + 6 * kHour, kNewYear + 12 * kHour, kNewYear + 18 * kHour,
        kNewYear + kDay},
       false,
       ""},
      {"a range whose steps pass its end",
       {"", "2026-01-01", "2026-01-01T01:00:00Z", "25m"},
       {kNewYear, kNewYear + 25 * kMinute, kNewYear + 50 * kMinute},
       false,
       ""},
      {"a range of one time", {"", "2026-01-01", "2026-01-01", "1d"}, {kNewYear}, false, ""},
      {"a step that would pass the 64-bit range",
       {"", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z", "9223372036854775s"},
       {253402300799000},
       false,
       ""},
      {"nothing",
       {"", "", "", ""},
       {},
       false,
       "give either --at TIME or --from T0 --to T1 --every DURATION"},
      {"both",
       {"latest", "2026-01-01", "", ""},
       {},
       false,
       "give either --at TIME or --from T0 --to T1 --every DURATION"},
      {"a bad --at",
       {"now", "", "", ""},
       {},
       false,
       "--at: \"now\" is not a time (2026-01-01, RFC 3339, latest)"},
      {"a duration for --at",
       {"1d", "", "", ""},
       {},
       false,
       "--at: \"1d\" is not a time (2026-01-01, RFC 3339, latest)"},
      {"no --every",
       {"", "2026-01-01", "2026-01-02", ""},
       {},
       false,
       "--from, --to and --every go together"},
      {"no --from",
       {"", "", "2026-01-02", "1d"},
       {},
       false,
       "--from, --to and --every go together"},
      {"a bad --from",
       {"", "2026-01-32", "x", "y"},
       {},
       false,
       "--from: \"2026-01-32\" is not a time (2026-01-01 or RFC 3339)"},
      {"a bad --to",
       {"", "2026-01-01", "7d", "y"},
       {},
       false,
       "--to: \"7d\" is not a time (2026-01-01 or RFC 3339)"},
      {"a bad --every",
       {"", "2026-01-01", "2026-01-02", "1 day"},
       {},
       false,
       "--every: \"1 day\" is not a duration (30m, 6h, 1d)"},
      {"no step",
       {"", "2026-01-01", "2026-01-02", "0h"},
       {},
       false,
       "--every: \"0h\" is not a duration (30m, 6h, 1d)"},
      {"an empty range",
       {"", "2026-01-02", "2026-01-01", "1d"},
       {},
       false,
       "--from is after --to: the range is empty"},
      {"too many times",
       {"", "2026-01-01", "2026-01-13", "1s"},
       {},
       false,
       "more than a million replay times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replayTimes(c.args, kNow);
    if (c.times.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().times, c.times);
    EXPECT_EQ(got.value().latest, c.latest);
  }
  // A million times is the most, the first and the last included.
  auto most = replayTimes({"", "1970-01-01", "1970-01-12T13:46:39Z", "1s"}, kNow);
  // 13:46:39 on 12 January 1970 is 999999 seconds after the epoch, so steps 0 to 999999 make
  // exactly a million times.
  ASSERT_TRUE(most.ok()) << most.error();
  ASSERT_EQ(most.value().times.size(), 1000000u);
  EXPECT_EQ(most.value().times.back(), 999999 * kSecond);
}

// A backtest's periods hold every interval's bars whole: whole multiples of 2 hours up to
// 7 days; the range is not empty.
TEST(BacktestRanges, PeriodsAreWholeMultiplesOfTwoHoursUpToAWeek) {
  struct Case {
    const char *from, *to, *period;
    int64_t periodMs;  // 0: refused
    const char* error;
  };
  // 3h fails as one and a half times 2 hours; 8d is a whole multiple but exceeds 7 days. The range
  // itself need not divide evenly: 31 days with a 7d period is accepted. Equal ends are refused
  // here, whereas replayTimes takes them as a single time.
  const std::vector<Case> cases = {
      {"2026-01-01", "2026-02-01", "1d", 86400000, ""},
      {"2026-01-01", "2026-02-01", "2h", 7200000, ""},
      {"2026-01-01", "2026-02-01", "12h", 43200000, ""},
      {"2026-01-01", "2026-02-01", "7d", 604800000, ""},
      {"2026-01-01", "2026-02-01", "1w", 604800000, ""},
      {"2026-01-01", "2026-02-01", "1h", 0, "--period: \"1h\" is not a whole multiple"},
      {"2026-01-01", "2026-02-01", "30m", 0, "--period: \"30m\""},
      {"2026-01-01", "2026-02-01", "3h", 0, "--period: \"3h\""},
      {"2026-01-01", "2026-02-01", "8d", 0, "--period: \"8d\""},
      {"2026-01-01", "2026-02-01", "0h", 0, "--period: \"0h\""},
      {"2026-01-01", "2026-02-01", "1x", 0, "--period: \"1x\""},
      {"2026-02-01", "2026-01-01", "1d", 0, "--from is not before --to"},
      {"2026-01-01", "2026-01-01", "1d", 0, "--from is not before --to"},
      {"yesterday", "2026-01-01", "1d", 0, "--from: \"yesterday\" is not a time"},
      {"2026-01-01", "", "1d", 0, "--to: \"\" is not a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.to + " " + c.period);
    auto r = backtestRange(c.from, c.to, c.period);
    // A periodMs of 0 marks a refused case. The message reads error() only when the result is not
    // ok.
    ASSERT_EQ(r.ok(), c.periodMs > 0) << (r.ok() ? "" : r.error());
    if (r.ok()) {
      EXPECT_EQ(r.value().periodMs, c.periodMs);
      EXPECT_EQ(r.value().from, *parseTime(c.from));
      EXPECT_EQ(r.value().to, *parseTime(c.to));
    } else {
      // Searching backward from position 0 can match only at the start, so this is a prefix test;
      // the cases may give just the beginning of the message.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

}  // namespace
}  // namespace perpsweep::archive
