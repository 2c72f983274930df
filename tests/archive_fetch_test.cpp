// The archive's fetch: a page checked against what was asked for, the holes of a series'
// coverage, the token bucket, and whole fetches against the loopback mock exchange's
// synthetic histories: fresh, repeated, backfilled, resumed after a gap, an unconfirmed bar
// replaced, a storm of rate-limit answers, and hostile pages.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "archive/fetch.h"
#include "archive/page.h"
#include "archive/rate.h"
#include "archive/store.h"
#include "archive/times.h"
#include "support/mock_exchange.h"
#include "support/process.h"

namespace perpsweep::archive {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinute = 60000;

// A clock that moves only when the sleeper sleeps.
class FakeTime : public Clock, public Sleeper {
 public:
  int64_t wallMs() override { return 1767225600000 + now_; }
  int64_t steadyMs() override { return now_; }
  void sleepMs(int64_t ms) override {
    slept_ += ms;
    now_ += ms;
  }
  int64_t slept() const { return slept_; }

 private:
  int64_t now_ = 0, slept_ = 0;
};

std::vector<std::string> row(int64_t t, const std::string& close = "100.5",
                             const std::string& confirm = "1") {
  return {std::to_string(t), "100", "101", "99", close, "12.5", "0", "0", confirm};
}

TEST(Page, RowsAreCheckedAgainstWhatWasAskedFor) {
  const int64_t after = 100 * kMinute;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    std::optional<int64_t> after;
    size_t bars;
    std::optional<Span> covered;
    std::optional<int64_t> next;
    int64_t outOfRange, spacing, nonFinite, malformed, repeated;
    bool outOfOrder, stalled;
  };
  const std::vector<Case> cases = {
      {"recent window covers its oldest bar to the end of its newest",
       {row(99 * kMinute, "1", "0"), row(98 * kMinute), row(97 * kMinute)},
       std::nullopt,
       3,
       Span{97 * kMinute, 100 * kMinute},
       std::nullopt,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"history page covers up to after and goes on from its oldest",
       {row(99 * kMinute), row(97 * kMinute)},
       after,
       2,
       Span{97 * kMinute, after},
       97 * kMinute,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"an empty history page: nothing older exists",
       {},
       after,
       0,
       Span{kMin, after},
       std::nullopt,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"rows not older than after are dropped",
       {row(101 * kMinute), row(100 * kMinute), row(99 * kMinute)},
       after,
       1,
       Span{99 * kMinute, after},
       99 * kMinute,
       2,
       0,
       0,
       0,
       0,
       false,
       false},
      {"a page that does not move back in time stalls",
       {row(100 * kMinute), row(120 * kMinute)},
       after,
       0,
       std::nullopt,
       std::nullopt,
       2,
       0,
       0,
       0,
       0,
       true,
       true},
      {"rows out of order are kept, sorted",
       {row(97 * kMinute), row(99 * kMinute), row(98 * kMinute)},
       after,
       3,
       Span{97 * kMinute, after},
       97 * kMinute,
       0,
       0,
       0,
       0,
       0,
       true,
       false},
      {"off the spacing, not finite, malformed and repeated rows are refused",
       {row(99 * kMinute + 1),
        row(99 * kMinute, "inf"),
        {"x", "1", "2", "3", "4", "5"},
        row(98 * kMinute),
        row(98 * kMinute, "7")},
       after,
       1,
       Span{98 * kMinute, after},
       98 * kMinute,
       0,
       1,
       1,
       1,
       1,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedPage p = checkPage(c.rows, kMinute, c.after, 0);
    EXPECT_EQ(p.bars.size(), c.bars);
    EXPECT_EQ(p.covered.has_value(), c.covered.has_value());
    if (p.covered && c.covered) {
      EXPECT_EQ(p.covered->from, c.covered->from);
      EXPECT_EQ(p.covered->to, c.covered->to);
    }
    EXPECT_EQ(p.nextAfter, c.next);
    EXPECT_EQ(p.outOfRange, c.outOfRange);
    EXPECT_EQ(p.wrongSpacing, c.spacing);
    EXPECT_EQ(p.nonFinite, c.nonFinite);
    EXPECT_EQ(p.malformed, c.malformed);
    EXPECT_EQ(p.repeated, c.repeated);
    EXPECT_EQ(p.outOfOrder, c.outOfOrder);
    EXPECT_EQ(p.stalled, c.stalled);
    for (size_t i = 1; i < p.bars.size(); ++i)
      EXPECT_LT(p.bars[i - 1].OpenTime, p.bars[i].OpenTime);
  }
  // The first row of an open time stands; the confirm flag is the ninth text.
  CheckedPage p =
      checkPage({row(5 * kMinute, "1", "0"), row(5 * kMinute, "2")}, kMinute, std::nullopt, 0);
  ASSERT_EQ(p.bars.size(), 1u);
  EXPECT_EQ(p.bars[0].Close, 1);
  EXPECT_FALSE(p.bars[0].Confirmed);
  // Paging stops once the oldest bar reaches the lowest time wanted.
  EXPECT_EQ(checkPage({row(97 * kMinute)}, kMinute, after, 97 * kMinute).nextAfter, std::nullopt);
}

TEST(Page, MissingSpansAreTheHolesAboveTheLowestTimeNewestFirst) {
  const std::vector<Span> coverage = {{10, 20}, {30, 40}, {50, kMax}};
  struct Case {
    int64_t lowest;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {10, {{40, 50}, {20, 30}}},
      {0, {{40, 50}, {20, 30}, {0, 10}}},
      {35, {{40, 50}}},
      {50, {}},
      {60, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const Span& s : missingSpans(coverage, c.lowest)) got.emplace_back(s.from, s.to);
    EXPECT_EQ(got, c.want) << c.lowest;
  }
  EXPECT_TRUE(missingSpans({{kMin, kMax}}, 0).empty());
  EXPECT_TRUE(missingSpans({}, 0).empty());
}

// No two-second window sees more than the limit; a rate-limit answer halves the rate.
TEST(Pacing, TheBucketKeepsEveryWindowUnderTheLimit) {
  FakeTime t;
  TokenBucket bucket(40.0 / 2 * 0.9, t, t);
  std::vector<int64_t> sent;
  for (int i = 0; i < 200; ++i) {
    bucket.take();
    sent.push_back(t.steadyMs());
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    size_t j = i;
    while (j < sent.size() && sent[j] < sent[i] + 2000) ++j;
    EXPECT_LE(j - i, 37u) << "from request " << i;
  }
  EXPECT_NEAR(static_cast<double>(sent.back()) / 1000, 199 / 18.0, 0.1);
  bucket.slowDown();
  EXPECT_DOUBLE_EQ(bucket.rate(), 9);
  for (int i = 0; i < 10; ++i) bucket.slowDown();
  EXPECT_DOUBLE_EQ(bucket.rate(), TokenBucket::kMinPerSecond);
}

TEST(Times, CommandLineTimesAndDurations) {
  EXPECT_EQ(parseTime("2026-01-01"), 1767225600000);
  EXPECT_EQ(parseTime("2026-01-01T08:00:00+08:00"), 1767225600000);
  EXPECT_EQ(parseTime("2026-13-01"), std::nullopt);
  EXPECT_EQ(parseDuration("90d"), 90 * 86400000LL);
  EXPECT_EQ(parseDuration("12h"), 12 * 3600000LL);
  EXPECT_EQ(parseDuration("30m"), 30 * kMinute);
  EXPECT_EQ(parseDuration("h"), std::nullopt);
  EXPECT_EQ(parseDuration("99999999999999999999d"), std::nullopt);
  EXPECT_EQ(parseTimeOrAgo("1d", 2 * 86400000LL), 86400000LL);
  EXPECT_EQ(formatTime(1767225600000), "2026-01-01T00:00:00Z");
  EXPECT_EQ(formatTime(1767225600123), "2026-01-01T00:00:00.123Z");
}

// A mock exchange with synthetic histories and a fresh archive in a temporary directory.
class Fetch : public ::testing::Test {
 protected:
  static constexpr int64_t kNewest = 1767225600000;  // 2026-01-01T00:00Z

  void SetUp() override {
    history_.instruments = {"AAA-USDT-SWAP", "BBB-USDT-SWAP"};
    history_.newestOpenMs = kNewest;
    history_.barsPerSeries = 1000;
    history_.gapEvery = 97;
    mock_.serveHistories(history_);
    ASSERT_TRUE(mock_.listening());
  }

  std::unique_ptr<Store> open() {
    auto s = Store::open((dir_.path() / "a.db").string(), Store::Mode::ReadWrite);
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(s.value());
  }

  FetchReport fetch(Store& store, std::optional<int64_t> since,
                    std::vector<std::string> bars = {"1h"}) {
    FetchOptions o;
    o.restBase = mock_.base();
    o.instruments = history_.instruments;
    for (const std::string& b : bars) o.intervals.push_back(findInterval(b));
    o.since = since;
    return runFetch(store, client_, time_, time_, o, nullptr);
  }

  // Every bar the mock has of a series from `from` on, as it sends them.
  int64_t mockBars(const std::string& inst, const std::string& bar, int64_t spacing, int64_t from) {
    int64_t n = 0;
    for (int64_t t = kNewest / spacing * spacing; t >= from; t -= spacing)
      if (mock::historyRow(history_, inst, bar, t)) ++n;
    return n;
  }

  testing::TempDir dir_;
  mock::MockExchange mock_;
  mock::HistoryOptions history_;
  HttpClient client_;
  FakeTime time_;
};

TEST_F(Fetch, FreshRepeatedAndBackfilled) {
  auto store = open();
  // Fresh, without --since: the recent window only, one request a series.
  FetchReport first = fetch(*store, std::nullopt);
  EXPECT_TRUE(first.failures.empty()) << first.failures.front();
  EXPECT_EQ(first.candleRequests, 2);
  EXPECT_EQ(first.historyRequests, 0);
  auto range = store->storedRange("AAA-USDT-SWAP", "1h");
  ASSERT_TRUE(range.ok() && range.value());
  EXPECT_EQ(first.added, 2 * kRecentRows);
  EXPECT_EQ(mockBars("AAA-USDT-SWAP", "1H", 3600000, range.value()->from), kRecentRows);

  // Again at once: one request a series, nothing added.
  FetchReport again = fetch(*store, std::nullopt);
  EXPECT_EQ(again.candleRequests + again.historyRequests, 2);
  EXPECT_EQ(again.added, 0);

  // Back to a time: history pages until the archive reaches it, every bar the mock has.
  const int64_t since = kNewest - 700 * 3600000LL;
  FetchReport back = fetch(*store, since);
  EXPECT_TRUE(back.failures.empty());
  EXPECT_GT(back.historyRequests, 3);
  auto bars = store->bars("AAA-USDT-SWAP", "1h", since, kNewest);
  ASSERT_TRUE(bars.ok());
  EXPECT_EQ(static_cast<int64_t>(bars.value().size()),
            mockBars("AAA-USDT-SWAP", "1H", 3600000, since));
  // And once more: one request a series again.
  FetchReport done = fetch(*store, since);
  EXPECT_EQ(done.candleRequests + done.historyRequests, 2);
  EXPECT_EQ(done.added, 0);
  // To the start of the history: an empty page ends it, and it stays known.
  fetch(*store, kNewest - 5000 * 3600000LL);
  FetchReport start = fetch(*store, kNewest - 5000 * 3600000LL);
  EXPECT_EQ(start.candleRequests + start.historyRequests, 2);
}

TEST_F(Fetch, AHoleLeftByAnEarlierFetchIsFilled) {
  auto store = open();
  // An earlier fetch that stored an old window and stopped: a hole lies above it.
  history_.newestOpenMs = kNewest - 400 * 3600000LL;
  mock::MockExchange old;
  old.serveHistories(history_);
  FetchOptions o;
  o.restBase = old.base();
  o.instruments = {"AAA-USDT-SWAP"};
  o.intervals = {findInterval("1h")};
  runFetch(*store, client_, time_, time_, o, nullptr);
  history_.newestOpenMs = kNewest;
  FetchReport r = fetch(*store, std::nullopt);
  EXPECT_GT(r.historyRequests, 0);
  auto cover = store->coverage("AAA-USDT-SWAP", "1h");
  ASSERT_TRUE(cover.ok());
  EXPECT_EQ(cover.value().size(), 1u) << "one span from the old window to now";
  auto bars = store->bars("AAA-USDT-SWAP", "1h", kMin, kMax);
  EXPECT_EQ(static_cast<int64_t>(bars.value().size()),
            mockBars("AAA-USDT-SWAP", "1H", 3600000, bars.value().front().OpenTime));
}

TEST_F(Fetch, AnUnconfirmedBarIsReplacedWhenSeenConfirmed) {
  auto store = open();
  fetch(*store, std::nullopt);
  auto before = store->bars("AAA-USDT-SWAP", "1h", kNewest, kNewest);
  ASSERT_EQ(before.value().size(), 1u);
  EXPECT_FALSE(before.value()[0].Confirmed);
  // An hour later the bar is complete.
  mock::MockExchange later;
  history_.newestOpenMs = kNewest + 3600000;
  later.serveHistories(history_);
  FetchOptions o;
  o.restBase = later.base();
  o.instruments = history_.instruments;
  o.intervals = {findInterval("1h")};
  FetchReport r = runFetch(*store, client_, time_, time_, o, nullptr);
  EXPECT_GE(r.replaced, 2);
  auto after = store->bars("AAA-USDT-SWAP", "1h", kNewest, kNewest);
  EXPECT_TRUE(after.value()[0].Confirmed);
}

// Answers that the rate is exceeded slow the bucket and the page is asked again: nothing is
// lost.
TEST_F(Fetch, ARateLimitStormLosesNothing) {
  auto store = open();
  mock::Response limited(429, mock::envelope("50011", "Too Many Requests"));
  mock_.script({mock::kHistoryCandlesPath, {{"instId", "AAA-USDT-SWAP"}}},
               std::vector<mock::Response>(7, limited), true);
  const int64_t since = kNewest - 500 * 3600000LL;
  FetchReport r = fetch(*store, since);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  EXPECT_EQ(r.rateLimited, 7);
  EXPECT_LT(r.historyRate, kHistoryPer2s / 2 * 0.9);
  auto bars = store->bars("AAA-USDT-SWAP", "1h", since, kNewest);
  EXPECT_EQ(static_cast<int64_t>(bars.value().size()),
            mockBars("AAA-USDT-SWAP", "1H", 3600000, since));
}

// Hostile pages are cut to what is valid and reported, and paging never loops.
TEST_F(Fetch, HostilePagesAreReportedAndNeverLoop) {
  const int64_t h = 3600000;
  const int64_t oldest = kNewest - 400 * h;  // below the recent window, whatever its gaps
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"the same page again", {row(kNewest), row(kNewest - h)}, "page does not move back"},
      {"rows out of order",
       {row(oldest - 3 * h), row(oldest - h), row(oldest - 2 * h)},
       "rows out of order"},
      {"wrong spacing", {row(oldest - h), row(oldest - h - 7)}, "off the bar's spacing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto s = Store::open((dir.path() / "h.db").string(), Store::Mode::ReadWrite);
    ASSERT_TRUE(s.ok());
    std::string data = "[";
    for (size_t i = 0; i < c.rows.size(); ++i) {
      data += i ? ",[" : "[";
      for (size_t k = 0; k < c.rows[i].size(); ++k)
        data += (k ? ",\"" : "\"") + c.rows[i][k] + "\"";
      data += "]";
    }
    data += "]";
    mock_.reset();
    mock_.script({mock::kHistoryCandlesPath, {{"instId", "AAA-USDT-SWAP"}}},
                 {mock::Response(200, mock::envelope("0", "", data))});
    FetchReport r = fetch(*s.value(), kNewest - 2000 * h);
    bool reported = false;
    for (const std::string& line : r.hostile) reported |= line.find(c.report) != std::string::npos;
    EXPECT_TRUE(reported) << (r.hostile.empty() ? "nothing reported" : r.hostile.front());
    EXPECT_LT(r.historyRequests, 40) << "paging must stop";
  }
}

}  // namespace
}  // namespace perpsweep::archive
