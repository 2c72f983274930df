// The archive's fetch: a page checked against what was asked for, the holes of a series'
// coverage, the token bucket, and whole fetches against the loopback mock exchange's
// synthetic histories: fresh, repeated, backfilled, resumed after a gap, an unconfirmed bar
// replaced, a storm of rate-limit answers, and hostile pages; and the same for funding: a
// funding page checked, the funding times still to fetch, schedules that change their
// interval, unsettled rates, and hostile funding pages.
#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "archive/fetch.h"
#include "archive/funding_page.h"
#include "archive/page.h"
#include "archive/paging.h"
#include "archive/rate.h"
#include "archive/store.h"
#include "support/mock_exchange.h"
#include "support/process.h"

namespace perpsweep::archive {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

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
    for (const Span& s : uncoveredSpans(coverage, c.lowest)) got.emplace_back(s.from, s.to);
    EXPECT_EQ(got, c.want) << c.lowest;
  }
  EXPECT_TRUE(uncoveredSpans({{kMin, kMax}}, 0).empty());
  EXPECT_TRUE(uncoveredSpans({}, 0).empty());
}

// An exchange that always has 100 more bars just below `after` is paged until the cap.
TEST(Page, PagingBackEndsAtTheCapWhateverTheExchangeSends) {
  std::vector<int64_t> asked;
  const int64_t pages = pageBack(
      1000000 * kMinute, kMin, kMinute, 50,
      [&](int64_t after) -> std::optional<std::vector<std::vector<std::string>>> {
        asked.push_back(after);
        std::vector<std::vector<std::string>> rows;
        for (int64_t i = 1; i <= kHistoryPageRows; ++i) rows.push_back(row(after - i * kMinute));
        return rows;
      },
      [](int64_t, const CheckedPage& p) {
        return static_cast<int64_t>(p.bars.size()) == kHistoryPageRows;
      });
  EXPECT_EQ(pages, 50);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_LT(asked[i], asked[i - 1]);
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
                    std::vector<std::string> bars = {"1h"}, bool funding = true) {
    FetchOptions o;
    o.restBase = mock_.base();
    o.instruments = history_.instruments;
    for (const std::string& b : bars) o.intervals.push_back(findInterval(b));
    o.since = since;
    o.funding = funding;
    return runFetch(store, client_, time_, time_, o, nullptr);
  }
  // A fetch of the funding histories alone.
  FetchReport fetchFunding(Store& store, std::optional<int64_t> since) {
    return fetch(store, since, {});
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
  HttpClient oldClient;  // closed before its mock stops, which would wait on the connection
  old.serveHistories(history_);
  FetchOptions o;
  o.restBase = old.base();
  o.instruments = {"AAA-USDT-SWAP"};
  o.intervals = {findInterval("1h")};
  runFetch(*store, oldClient, time_, time_, o, nullptr);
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
  HttpClient laterClient;  // closed before its mock stops, which would wait on the connection
  history_.newestOpenMs = kNewest + 3600000;
  later.serveHistories(history_);
  FetchOptions o;
  o.restBase = later.base();
  o.instruments = history_.instruments;
  o.intervals = {findInterval("1h")};
  FetchReport r = runFetch(*store, laterClient, time_, time_, o, nullptr);
  EXPECT_GE(r.replaced, 2);
  auto after = store->bars("AAA-USDT-SWAP", "1h", kNewest, kNewest);
  EXPECT_TRUE(after.value()[0].Confirmed);
}

// Checks that every stored bar of every series is the one the mock serves now, bit for bit,
// that none the mock has since the series' oldest stored bar is missing, and that only the
// newest bar of a series is unconfirmed.
void expectAsServed(Store& store, const mock::HistoryOptions& history) {
  for (const std::string& inst : history.instruments) {
    for (const IntervalSpec& iv : kIntervals) {
      SCOPED_TRACE(inst + " " + std::string(iv.label));
      auto stored = store.bars(inst, iv.label, kMin, kMax);
      ASSERT_TRUE(stored.ok()) << stored.error();
      const std::vector<Bar>& bars = stored.value();
      ASSERT_FALSE(bars.empty());
      const std::string bar(iv.bar);
      int64_t served = 0;
      for (int64_t t = bars.front().OpenTime; t <= bars.back().OpenTime; t += iv.spacingMs)
        served += mock::historyRow(history, inst, bar, t).has_value();
      EXPECT_EQ(static_cast<int64_t>(bars.size()), served) << "bars missing";
      for (size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        auto want = mock::historyRow(history, inst, bar, b.OpenTime);
        ASSERT_TRUE(want) << b.OpenTime << " is not served";
        Candle c;
        ASSERT_TRUE(parseCandle(*want, c));
        EXPECT_TRUE(b.Open == c.Open && b.High == c.High && b.Low == c.Low && b.Close == c.Close &&
                    b.Volume == c.Volume)
            << b.OpenTime << " differs from what is served";
        EXPECT_EQ(b.Confirmed, (*want)[8] == "1") << b.OpenTime;
        if (i + 1 < bars.size()) {
          EXPECT_TRUE(b.Confirmed) << b.OpenTime << " left unconfirmed";
        }
      }
    }
  }
}

// A daily fetch, or one after a longer pause: the bar that was forming at the last fetch is
// asked for again, whatever the pause, and stored as the exchange serves it now.
TEST_F(Fetch, AfterAPauseEveryStoredBarIsTheOneServed) {
  std::vector<std::string> bars;
  for (const IntervalSpec& iv : kIntervals) bars.emplace_back(iv.label);
  history_.barsPerSeries = 20000;  // ten days of 1m bars and more
  // Without gaps, 25 hours are whole pages at 1m, 3m and 5m: paging back ends right above the
  // bar that was forming.
  history_.gapEvery = 0;
  for (int64_t pause : {6 * kHour, 25 * kHour, 3 * kDay, 10 * kDay}) {
    SCOPED_TRACE(pause / kHour);
    testing::TempDir dir;
    auto opened = Store::open((dir.path() / "p.db").string(), Store::Mode::ReadWrite);
    ASSERT_TRUE(opened.ok()) << opened.error();
    Store& store = *opened.value();
    history_.newestOpenMs = kNewest;
    mock_.serveHistories(history_);
    FetchReport first = fetch(store, std::nullopt, bars, false);
    ASSERT_TRUE(first.failures.empty()) << first.failures.front();
    history_.newestOpenMs = kNewest + pause;
    mock_.serveHistories(history_);
    FetchReport again = fetch(store, std::nullopt, bars, false);
    ASSERT_TRUE(again.failures.empty()) << again.failures.front();
    EXPECT_TRUE(again.hostile.empty()) << again.hostile.front();
    EXPECT_GT(again.replaced, 0) << "the forming bars of the first fetch";
    expectAsServed(store, history_);
    auto info = store.info();
    ASSERT_TRUE(info.ok());
    for (const SeriesInfo& si : info.value()) EXPECT_EQ(si.stale, 0) << si.inst << " " << si.bar;
  }
}

// An archive written before a stored unconfirmed bar stopped counting as complete: a daily
// fetch left the bar forming at each fetch as it was then, inside spans known complete. One
// fetch mends them all.
TEST_F(Fetch, StaleFormingBarsOfAnOlderArchiveAreMendedByOneFetch) {
  history_.barsPerSeries = 20000;
  history_.instruments = {"AAA-USDT-SWAP"};
  mock_.serveHistories(history_);
  auto store = open();
  const std::vector<std::string> bars = {"1m", "3m", "1h"};
  for (const std::string& label : bars) {
    const IntervalSpec& iv = *findInterval(label);
    const std::string bar(iv.bar);
    const int64_t from = kNewest - 5 * kDay;
    std::vector<Bar> stored;
    for (int64_t t = from; t < kNewest; t += iv.spacingMs) {
      // Each day's forming bar as the fetch of that day saw it.
      mock::HistoryOptions then = history_;
      if (t % kDay == 0) then.newestOpenMs = t;
      auto row = mock::historyRow(then, "AAA-USDT-SWAP", bar, t);
      if (!row) continue;
      Candle c;
      ASSERT_TRUE(parseCandle(*row, c));
      stored.push_back(Bar{t, c.Open, c.High, c.Low, c.Close, c.Volume, (*row)[8] == "1"});
    }
    ASSERT_TRUE(store->writePage("AAA-USDT-SWAP", label, stored, Span{from, kNewest}).ok());
  }
  int64_t stale = 0;
  const auto before = store->info();
  ASSERT_TRUE(before.ok());
  for (const SeriesInfo& si : before.value()) stale += si.stale;
  EXPECT_EQ(stale, 3 * 5);
  FetchReport r = fetch(*store, std::nullopt, bars, false);
  ASSERT_TRUE(r.failures.empty()) << r.failures.front();
  // The recent window holds the 1h series' stale bars; each other one takes a page.
  EXPECT_EQ(r.historyRequests, 2 * 5);
  const auto after = store->info();
  ASSERT_TRUE(after.ok());
  for (const SeriesInfo& si : after.value()) EXPECT_EQ(si.stale, 0) << si.bar;
  for (const std::string& label : bars) {
    const IntervalSpec& iv = *findInterval(label);
    const auto mended = store->bars("AAA-USDT-SWAP", label, kMin, kNewest - iv.spacingMs);
    ASSERT_TRUE(mended.ok());
    for (const Bar& b : mended.value()) {
      auto row = mock::historyRow(history_, "AAA-USDT-SWAP", std::string(iv.bar), b.OpenTime);
      ASSERT_TRUE(row);
      EXPECT_TRUE(b.Confirmed) << label << " " << b.OpenTime;
      Candle c;
      ASSERT_TRUE(parseCandle(*row, c));
      EXPECT_EQ(b.Close, c.Close) << label << " " << b.OpenTime;
    }
  }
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

// ---- Funding ----

FundingText ft(int64_t t, std::string realized = "0.0001", std::string forecast = "0.0002",
               std::string inst = "X") {
  FundingText r;
  r.instId = std::move(inst);
  r.fundingTime = std::to_string(t);
  r.realizedRate = std::move(realized);
  r.fundingRate = std::move(forecast);
  r.method = "current_period";
  return r;
}

TEST(FundingPage, RowsAreCheckedAgainstWhatWasAskedFor) {
  const int64_t after = 100 * kHour, now = 200 * kHour;
  FundingText notAnObject;
  notAnObject.wellFormed = false;
  FundingText noTime = ft(0);
  noTime.fundingTime = "";
  FundingText halfTime = ft(0);
  halfTime.fundingTime = "12.5";
  struct Case {
    const char* name;
    std::vector<FundingText> rows;
    std::optional<int64_t> after;
    int64_t asked;
    size_t stored;
    std::optional<Span> covered;
    std::optional<int64_t> next;
    int64_t malformed, nonFinite, absurd, outOfRange, repeated;
    bool outOfOrder, stalled;
  };
  const std::vector<Case> cases = {
      {"the newest page is proven up to five minutes before the fetch",
       {ft(150 * kHour), ft(149 * kHour), ft(141 * kHour)},
       std::nullopt,
       3,
       3,
       Span{141 * kHour, now - 5 * kMinute},
       141 * kHour,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"rows all newer than that prove nothing",
       {ft(now - kMinute)},
       std::nullopt,
       1,
       1,
       std::nullopt,
       now - kMinute,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"an older full page covers up to after and goes on from its oldest",
       {ft(99 * kHour), ft(98 * kHour), ft(90 * kHour)},
       after,
       3,
       3,
       Span{90 * kHour, after},
       90 * kHour,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"a page shorter than asked is the start: covered from its oldest row only",
       {ft(99 * kHour), ft(98 * kHour)},
       after,
       3,
       2,
       Span{98 * kHour, after},
       std::nullopt,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"an empty page proves nothing",
       {},
       after,
       3,
       0,
       std::nullopt,
       std::nullopt,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"an unsettled rate: the forecast stands in",
       {ft(99 * kHour, "", "0.0003")},
       after,
       3,
       1,
       Span{99 * kHour, after},
       std::nullopt,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"neither rate: refused, and the page proves nothing",
       {ft(99 * kHour, "", ""), ft(98 * kHour)},
       after,
       2,
       1,
       std::nullopt,
       98 * kHour,
       1,
       0,
       0,
       0,
       0,
       false,
       false},
      {"rates that are not finite",
       {ft(99 * kHour, "nan"), ft(98 * kHour, "0.001", "-inf"), ft(97 * kHour)},
       after,
       3,
       1,
       std::nullopt,
       97 * kHour,
       0,
       2,
       0,
       0,
       0,
       false,
       false},
      {"rates above 1 in size, in either column or past a double's range",
       {ft(99 * kHour, "1.5"), ft(98 * kHour, "0.001", "-2"), ft(97 * kHour, "1e400"),
        ft(96 * kHour, "1", "-1")},
       after,
       4,
       1,
       std::nullopt,
       96 * kHour,
       0,
       0,
       3,
       0,
       0,
       false,
       false},
      // As a candle's price: what strtod rounds it to.
      {"rates too small for a double",
       {ft(99 * kHour, "1e-400"), ft(98 * kHour, "0.0001", "-1e-320")},
       after,
       2,
       2,
       Span{98 * kHour, after},
       98 * kHour,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"rows not objects of texts, without an integer time, with a rate not a number, or of "
       "another instrument",
       {notAnObject, noTime, halfTime, ft(99 * kHour, "0.0001x"), ft(98 * kHour, "0.1", "0.1", "Y"),
        ft(97 * kHour, " 0.1"), ft(96 * kHour)},
       after,
       7,
       1,
       std::nullopt,
       96 * kHour,
       6,
       0,
       0,
       0,
       0,
       false,
       false},
      {"rows not older than after",
       {ft(after), ft(99 * kHour)},
       after,
       2,
       1,
       std::nullopt,
       99 * kHour,
       0,
       0,
       0,
       1,
       0,
       false,
       false},
      {"rows out of order are sorted and still prove the span",
       {ft(97 * kHour), ft(99 * kHour), ft(98 * kHour)},
       after,
       3,
       3,
       Span{97 * kHour, after},
       97 * kHour,
       0,
       0,
       0,
       0,
       0,
       true,
       false},
      {"a time given twice: the first stands, the page proves nothing",
       {ft(99 * kHour, "0.0001"), ft(99 * kHour, "0.0009"), ft(98 * kHour)},
       after,
       3,
       2,
       std::nullopt,
       98 * kHour,
       0,
       0,
       0,
       0,
       1,
       false,
       false},
      {"rows but none to store: the page stalls",
       {ft(after + kHour)},
       after,
       3,
       0,
       std::nullopt,
       std::nullopt,
       0,
       0,
       0,
       1,
       0,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedFunding p = checkFundingPage(c.rows, "X", c.after, now, 0, c.asked);
    EXPECT_EQ(p.rows.size(), c.stored);
    EXPECT_EQ(p.covered.has_value(), c.covered.has_value());
    if (p.covered && c.covered) {
      EXPECT_EQ(p.covered->from, c.covered->from);
      EXPECT_EQ(p.covered->to, c.covered->to);
    }
    EXPECT_EQ(p.nextAfter, c.next);
    EXPECT_EQ(p.malformed, c.malformed);
    EXPECT_EQ(p.nonFinite, c.nonFinite);
    EXPECT_EQ(p.absurd, c.absurd);
    EXPECT_EQ(p.outOfRange, c.outOfRange);
    EXPECT_EQ(p.repeated, c.repeated);
    EXPECT_EQ(p.outOfOrder, c.outOfOrder);
    EXPECT_EQ(p.stalled, c.stalled);
    for (size_t i = 1; i < p.rows.size(); ++i)
      EXPECT_LT(p.rows[i - 1].FundingTime, p.rows[i].FundingTime);
  }
  CheckedFunding tiny =
      checkFundingPage({ft(kHour, "1e-400", "-1e-320")}, "X", std::nullopt, now, 0);
  ASSERT_EQ(tiny.rows.size(), 1u);
  EXPECT_EQ(tiny.rows[0].Rate, 0);
  EXPECT_EQ(tiny.rows[0].FundingRate, -1e-320);
  // The settled rate is the one kept; the forecast only where none was settled.
  CheckedFunding p = checkFundingPage(
      {ft(2 * kHour, "-0.00025", "0.0001"), ft(kHour, "", "0.0003")}, "X", std::nullopt, now, 0);
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[1].Rate, -0.00025);
  EXPECT_EQ(p.rows[1].RealizedRate, -0.00025);
  EXPECT_EQ(p.rows[0].Rate, 0.0003);
  EXPECT_EQ(p.rows[0].RealizedRate, std::nullopt);
  EXPECT_EQ(p.rows[0].FundingRate, 0.0003);
  EXPECT_EQ(p.rows[0].Method, "current_period");
  // The first of a repeated time stands.
  p = checkFundingPage({ft(kHour, "0.0001"), ft(kHour, "0.0009")}, "X", std::nullopt, now, 0);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].Rate, 0.0001);
}

TEST(FundingPage, UncoveredSpansLieBetweenTheLowestTimeAndTheTopNewestFirst) {
  const std::vector<Span> coverage = {{10, 20}, {30, 40}, {50, 60}};
  struct Case {
    int64_t lowest, top;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {0, 100, {{60, 100}, {40, 50}, {20, 30}, {0, 10}}},
      {15, 55, {{40, 50}, {20, 30}}},
      {35, 45, {{40, 45}}},
      {12, 18, {}},
      {60, 60, {}},
      {70, 65, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const Span& s : uncoveredSpans(coverage, c.lowest, c.top)) got.emplace_back(s.from, s.to);
    EXPECT_EQ(got, c.want) << c.lowest << ".." << c.top;
  }
  EXPECT_EQ(uncoveredSpans({}, kMin, 5).size(), 1u);
  EXPECT_TRUE(uncoveredSpans({{kMin, kMax}}, kMin, kMax).empty());
}

// An exchange that always has 100 more rows just below `after` is paged until the cap.
TEST(FundingPage, PagingBackEndsAtTheCapWhateverTheExchangeSends) {
  std::vector<int64_t> asked;
  const int64_t pages = pageBackFunding(
      "X", 1000000, kMin, 0, 50,
      [&](int64_t after) -> std::optional<std::vector<FundingText>> {
        asked.push_back(after);
        std::vector<FundingText> rows;
        for (int64_t i = 1; i <= kFundingPageRows; ++i) rows.push_back(ft(after - i));
        return rows;
      },
      [](int64_t, const CheckedFunding&) { return true; });
  EXPECT_EQ(pages, 50);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_LT(asked[i], asked[i - 1]);
}

// The numbers of a funding text as the fetch reads them.
std::optional<double> rateOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

class FundingFetch : public Fetch {
 protected:
  void SetUp() override {
    Fetch::SetUp();
    // Eight-hourly, hourly for ten days, eight-hourly again; one rate in five not settled.
    history_.fundingPhases = {
        {kStart, 8 * kHour}, {kNewest - 30 * kDay, kHour}, {kNewest - 20 * kDay, 8 * kHour}};
    history_.emptyRealizedEvery = 5;
    mock_.serveHistories(history_);
  }

  // Checks that the store holds exactly the mock's funding of inst from `from` on.
  void expectAsServed(Store& store, const std::string& inst, int64_t from) {
    auto rows = store.funding(inst, kMin, kMax);
    ASSERT_TRUE(rows.ok()) << rows.error();
    const std::vector<mock::FundingEvent> want = mock::fundingEvents(history_, inst, from, kMax);
    ASSERT_EQ(rows.value().size(), want.size()) << inst;
    for (size_t i = 0; i < want.size(); ++i) {
      const FundingRow& r = rows.value()[i];
      const mock::FundingEvent& e = want[i];
      EXPECT_EQ(r.FundingTime, e.time);
      EXPECT_EQ(r.RealizedRate, rateOf(e.realizedRate)) << e.time;
      EXPECT_EQ(r.FundingRate, rateOf(e.fundingRate)) << e.time;
      EXPECT_EQ(r.Rate, e.realizedRate.empty() ? *rateOf(e.fundingRate) : *rateOf(e.realizedRate));
      EXPECT_EQ(r.Method, e.method);
    }
  }

  static constexpr int64_t kStart = kNewest - 60 * kDay;  // a whole multiple of 8 h
};

TEST_F(FundingFetch, SchedulesThatChangeTheirIntervalAreStoredAsServed) {
  auto store = open();
  FetchReport r = fetchFunding(*store, kStart);
  ASSERT_TRUE(r.failures.empty()) << r.failures.front();
  ASSERT_TRUE(r.funding);
  EXPECT_TRUE(r.hostile.empty()) << r.hostile.front();
  std::set<int64_t> steps;
  for (const std::string& inst : history_.instruments) {
    SCOPED_TRACE(inst);
    expectAsServed(*store, inst, kStart);
    auto rows = store->funding(inst, kMin, kMax).value();
    for (size_t i = 1; i < rows.size(); ++i)
      steps.insert(rows[i].FundingTime - rows[i - 1].FundingTime);
    // One span, from the oldest time to five minutes before the fetch: the newest rate, due
    // at that very moment, is stored but not yet proven.
    auto spans = store->fundingCoverage(inst);
    ASSERT_TRUE(spans.ok());
    ASSERT_EQ(spans.value().size(), 1u);
    EXPECT_EQ(spans.value()[0].from, kStart);
    // (The clock moves on while the first instrument is paced.)
    if (inst == "AAA-USDT-SWAP") {
      EXPECT_EQ(spans.value()[0].to, kNewest - 5 * kMinute);
    }
    EXPECT_LE(spans.value()[0].to, time_.wallMs() - 5 * kMinute);
    EXPECT_EQ(rows.back().FundingTime, kNewest);
  }
  EXPECT_EQ(steps, (std::set<int64_t>{kHour, 8 * kHour}));
  int64_t unsettled = 0;
  for (const auto& e : mock::fundingEvents(history_, "AAA-USDT-SWAP", kStart, kMax))
    unsettled += e.realizedRate.empty();
  EXPECT_GT(unsettled, 10);
  EXPECT_EQ(r.funding->added,
            2 * static_cast<int64_t>(
                    mock::fundingEvents(history_, "AAA-USDT-SWAP", kStart, kMax).size()));

  // An hour later: the newest page alone, one request an instrument, and one span still.
  time_.sleepMs(kHour);
  history_.newestOpenMs = kNewest + kHour;
  mock::MockExchange later;
  HttpClient laterClient;  // closed before its mock stops
  later.serveHistories(history_);
  FetchOptions o;
  o.restBase = later.base();
  o.instruments = history_.instruments;
  o.since = kStart;
  const int64_t before = time_.wallMs();
  FetchReport again = runFetch(*store, laterClient, time_, time_, o, nullptr);
  EXPECT_EQ(again.funding->requests, 2);
  EXPECT_EQ(again.funding->added, 0) << "no new time is due within the hour";
  auto spans = store->fundingCoverage("AAA-USDT-SWAP").value();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].to, before - 5 * kMinute);
}

// Hourly funding fetched again after five days: the newest page holds 100 times, and the
// times between the stored ones and that page are paged for, also when the exchange's clock
// is ahead of the fetch's and the newest page proves no span.
TEST_F(FundingFetch, TheTimesBetweenTheStoredOnesAndTheNewestPageAreFetched) {
  history_.fundingPhases = {{kStart, kHour}};
  for (bool clockMoves : {false, true}) {
    SCOPED_TRACE(clockMoves ? "the clock moves on" : "the exchange's clock runs ahead");
    testing::TempDir dir;
    auto s = Store::open((dir.path() / "f.db").string(), Store::Mode::ReadWrite);
    ASSERT_TRUE(s.ok());
    history_.newestOpenMs = kNewest;
    mock_.serveHistories(history_);
    fetchFunding(*s.value(), kStart);
    if (clockMoves) time_.sleepMs(5 * kDay);
    history_.newestOpenMs = kNewest + 5 * kDay;
    mock_.serveHistories(history_);
    FetchReport r = fetchFunding(*s.value(), kStart);
    ASSERT_TRUE(r.failures.empty()) << r.failures.front();
    for (const std::string& inst : history_.instruments) expectAsServed(*s.value(), inst, kStart);
  }
}

// A history that begins inside the exchange's reach is known to begin there once a page shows
// it: later fetches ask only for the newest page, unless --since reaches further back than
// the fetch that found it.
TEST_F(FundingFetch, AHistoryThatBeginsInsideTheReachIsNotAskedForAgain) {
  const int64_t begins = kNewest - 10 * kDay;
  history_.fundingPhases = {{begins, kHour}};  // 241 times: three pages
  mock_.serveHistories(history_);
  auto store = open();
  struct Step {
    std::optional<int64_t> since;
    int64_t requests;  // of both instruments
  };
  const std::vector<Step> steps = {{std::nullopt, 6},
                                   {std::nullopt, 2},
                                   {kNewest - 5 * kDay, 2},
                                   // Further back than asked before: once more, then not.
                                   {kNewest - 200 * kDay, 4},
                                   {kNewest - 200 * kDay, 2},
                                   {std::nullopt, 2}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    FetchReport r = fetchFunding(*store, steps[i].since);
    ASSERT_TRUE(r.failures.empty()) << r.failures.front();
    EXPECT_EQ(r.funding->requests, steps[i].requests);
    for (const std::string& inst : history_.instruments) {
      expectAsServed(*store, inst, begins);
      auto start = store->fundingStart(inst);
      ASSERT_TRUE(start.ok() && start.value());
      EXPECT_EQ(start.value()->firstTime, begins);
    }
  }
  // A history shorter than a page: its newest page shows where it begins.
  history_.fundingPhases = {{kNewest - 20 * kDay, 8 * kHour}};
  history_.instruments = {"CCC-USDT-SWAP"};
  mock_.serveHistories(history_);
  EXPECT_EQ(fetchFunding(*store, std::nullopt).funding->requests, 1);
  EXPECT_EQ(fetchFunding(*store, kNewest - 300 * kDay).funding->requests, 1);
  // A history longer than the reach: its start is never found.
  history_.fundingPhases = {{kNewest - 200 * kDay, 8 * kHour}};
  history_.instruments = {"DDD-USDT-SWAP"};
  mock_.serveHistories(history_);
  fetchFunding(*store, std::nullopt);
  EXPECT_EQ(fetchFunding(*store, std::nullopt).funding->requests, 1);
  EXPECT_FALSE(store->fundingStart("DDD-USDT-SWAP").value());
}

TEST_F(FundingFetch, WithoutSinceFundingReachesBackAsFarAsTheExchangeKeepsIt) {
  history_.fundingPhases = {{kNewest - 200 * kDay, 8 * kHour}};
  mock_.serveHistories(history_);
  auto store = open();
  FetchReport r = fetchFunding(*store, std::nullopt);
  ASSERT_TRUE(r.failures.empty()) << r.failures.front();
  auto rows = store->funding("AAA-USDT-SWAP", kMin, kMax).value();
  ASSERT_FALSE(rows.empty());
  const int64_t reach = kNewest - kFundingHistoryMs;
  EXPECT_LE(rows.front().FundingTime, reach);
  EXPECT_GT(rows.front().FundingTime, reach - kFundingPageRows * 8 * kHour);
  expectAsServed(*store, "AAA-USDT-SWAP", rows.front().FundingTime);
}

TEST_F(FundingFetch, RateLimitAnswersSlowTheFundingDownAndLoseNothing) {
  auto store = open();
  mock::Response limited(429, mock::envelope("50011", "Too Many Requests"));
  mock_.script({mock::kFundingPath, {{"instId", "AAA-USDT-SWAP"}}},
               std::vector<mock::Response>(5, limited), true);
  FetchReport r = fetchFunding(*store, kStart);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  EXPECT_EQ(r.rateLimited, 5);
  EXPECT_LT(r.funding->rate, kFundingPer2s / 2 * 0.9);
  EXPECT_NE(summaryLine(r, 0).find("(5 rate-limited)"), std::string::npos) << summaryLine(r, 0);
  expectAsServed(*store, "AAA-USDT-SWAP", kStart);
}

TEST_F(FundingFetch, NoFundingAsksForNone) {
  auto store = open();
  FetchReport r = fetch(*store, std::nullopt, {"1h"}, false);
  EXPECT_FALSE(r.funding);
  EXPECT_EQ(mock_.requestCount(mock::kFundingPath), 0);
  EXPECT_TRUE(store->fundingInfo().value().empty());
  EXPECT_EQ(summaryLine(r, 1).find("funding"), std::string::npos) << summaryLine(r, 1);
}

// Hostile funding pages are cut to what is valid and counted; a page with a refused row proves
// nothing, and paging never loops.
TEST_F(FundingFetch, HostilePagesAreCountedProveNothingAndNeverLoop) {
  auto row = [](int64_t t, const std::string& realized = "0.0001",
                const std::string& inst = "AAA-USDT-SWAP") {
    return R"({"instId":")" + inst + R"(","fundingTime":")" + std::to_string(t) +
           R"(","fundingRate":"0.0002","realizedRate":")" + realized + R"(","method":"x"})";
  };
  const int64_t t = kNewest - 8 * kHour;
  // n hourly rows from `newest` back.
  auto page = [&](int64_t newest, int64_t n) {
    std::string data = "[";
    for (int64_t i = 0; i < n; ++i) data += (i ? "," : "") + row(newest - i * kHour);
    return data + "]";
  };
  struct Case {
    const char* name;
    std::string data;
    const char* report;  // in a "refused:" line, or a failure
    int64_t FundingReport::*counter;
    bool proves;  // whether the pages still prove a span
  };
  const std::vector<Case> cases = {
      {"malformed rows",
       "[" + row(t) + ",5,{\"fundingTime\":\"x\"}," + row(t - kHour, "0.1", "BBB-USDT-SWAP") + "," +
           row(t - 2 * kHour) + "]",
       "3 malformed", &FundingReport::malformed, false},
      {"rates not finite", "[" + row(t) + "," + row(t - kHour, "nan") + "]", "1 not finite",
       &FundingReport::nonFinite, false},
      {"rates above 1 in size", "[" + row(t) + "," + row(t - kHour, "-1.0001") + "]",
       "1 with a rate above 1 in size", &FundingReport::absurd, false},
      {"rows out of order", "[" + row(t - kHour) + "," + row(t) + "]", "rows out of order", nullptr,
       true},
      // A whole page, so that the history goes on below it, sent again for the older page.
      {"the same page again", page(t, kFundingPageRows), "page does not move back in time",
       &FundingReport::outOfRange, true},
      {"a page that never ends", "[" + std::string(size_t{2} << 20, ' ') + "]",
       "response body over", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto s = Store::open((dir.path() / "h.db").string(), Store::Mode::ReadWrite);
    ASSERT_TRUE(s.ok());
    mock_.reset();
    mock_.script({mock::kFundingPath, {{"instId", "AAA-USDT-SWAP"}}},
                 {mock::Response(200, mock::envelope("0", "", c.data))});
    FetchReport r = fetchFunding(*s.value(), kNewest - 50 * kDay);
    bool reported = false;
    for (const auto* lines : {&r.hostile, &r.failures})
      for (const std::string& line : *lines) reported |= line.find(c.report) != std::string::npos;
    EXPECT_TRUE(reported) << (r.hostile.empty() ? "nothing reported" : r.hostile.front());
    if (c.counter) {
      EXPECT_GT((*r.funding).*c.counter, 0);
    }
    EXPECT_LT(r.funding->requests, 10) << "paging must stop";
    auto spans = s.value()->fundingCoverage("AAA-USDT-SWAP");
    ASSERT_TRUE(spans.ok());
    EXPECT_EQ(!spans.value().empty(), c.proves);
    // The other instrument, served alike, is whole back to --since, and its last page's rows
    // older than that.
    auto other = s.value()->funding("BBB-USDT-SWAP", kMin, kMax).value();
    ASSERT_FALSE(other.empty());
    EXPECT_LE(other.front().FundingTime, kNewest - 50 * kDay);
    expectAsServed(*s.value(), "BBB-USDT-SWAP", other.front().FundingTime);
  }
}

TEST(Summary, FundingCountsFollowTheBars) {
  FetchReport r;
  r.instruments = 2;
  r.added = 10;
  r.nonFinite = 1;
  r.candleRequests = 4;
  r.funding.emplace();
  r.funding->added = 7;
  r.funding->malformed = 2;
  r.funding->absurd = 1;
  r.funding->requests = 3;
  EXPECT_EQ(
      summaryLine(r, 2),
      "2 instruments \u00d7 2 intervals: 10 bars added, 0 replaced, 1 rejected (1 not finite); 7 "
      "funding rates added, 3 rejected (1 above 1 in size, 2 malformed); 7 requests, 0 failures");
}
}  // namespace
}  // namespace perpsweep::archive
