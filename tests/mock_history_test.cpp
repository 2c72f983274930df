// The mock exchange's synthetic histories as a client sees them over loopback: paging by
// after, before and limit, gaps, the forming bar, determinism and the rate limits; funding
// schedules that change their interval, paged by after and limit, and their own limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "marketdata/marketdata.h"
#include "support/mock_exchange.h"

namespace perpsweep {
namespace {

using mock::HistoryOptions;
using mock::MockExchange;

constexpr int64_t kMinute = 60000;
constexpr int64_t kNow = 1700000040000;  // a whole minute
const std::string kInst = "S0000-USDT-SWAP";

// The answer to one request, taken apart once so that tests can compare status, code, body and
// rows separately. A request that failed in transport keeps status 0 and an empty code.
struct Reply {
  int status = 0;
  std::string body;
  std::string code;
  std::vector<std::vector<std::string>> rows;
  // The first column of each row is its open time in decimal text. std::stoll throws on anything
  // else, so a row scripted with another first column has to be read through rows instead.
  std::vector<int64_t> times() const {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(std::stoll(r.at(0)));
    return out;
  }
};

class MockHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // No proxy variable of the machine may steer the loopback requests.
    for (const char* n :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(n);
    }
    // A fatal failure here keeps the test body from running, so no test sends requests to a mock
    // that never came up.
    ASSERT_TRUE(mock.listening());
  }

  // Every call builds a fresh value, so a test can change its own options without touching
  // another's. With 2000 bars ending at kNow, the 1m series covers slots 0 to 1999.
  static HistoryOptions options() {
    HistoryOptions o;
    o.instruments = {kInst, "S0001-USDT-SWAP"};
    o.newestOpenMs = kNow;
    o.barsPerSeries = 2000;
    return o;
  }

  // Takes client and mock as arguments so that one test can put the same query to several mocks. A
  // transport error is recorded as a failure and returns early; a body that is not JSON, or lacks
  // "code" or "data", throws and so fails the test as well.
  static Reply get(HttpClient& c, MockExchange& m, const std::string& pathAndQuery) {
    Reply r;
    auto got = c.get(m.base() + pathAndQuery);
    if (!got.ok()) {
      ADD_FAILURE() << pathAndQuery << ": " << got.error();
      return r;
    }
    r.status = got.value().Status;
    r.body = got.value().Body;
    auto doc = nlohmann::json::parse(r.body);
    r.code = doc.at("code").get<std::string>();
    for (const auto& row : doc.at("data")) {
      // Candle rows are arrays of strings. Objects, as in the instrument list, are left out of
      // rows, and a test that needs them parses body again.
      if (row.is_array()) r.rows.push_back(row.get<std::vector<std::string>>());
    }
    return r;
  }
  Reply get(const std::string& pathAndQuery) { return get(client, mock, pathAndQuery); }

  // The text in more goes straight after the bar, so it has to start with an ampersand, as in
  // "&limit=5".
  static std::string history(const std::string& bar, const std::string& more = "") {
    return std::string(mock::kHistoryCandlesPath) + "?instId=" + kInst + "&bar=" + bar + more;
  }
  static std::string candles(const std::string& bar, const std::string& more = "") {
    return std::string(mock::kCandlesPath) + "?instId=" + kInst + "&bar=" + bar + more;
  }

  // Members are destroyed in reverse order, so the client declared after the mock closes its
  // connections before the mock stops.
  MockExchange mock;
  HttpClient client;
};

// Open times of the 1m series from slot `from` back to slot `to` (slot 0 is the newest).
std::vector<int64_t> slots(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  // Both ends are included and the order is newest first, as in a page: slots(11, 13) gives the
  // three times 11, 12 and 13 minutes before kNow.
  for (int64_t k = from; k <= to; ++k) out.push_back(kNow - k * kMinute);
  return out;
}

// The open time of slot k as query text. plusMs moves it off the bar, so at(10, 1) lies between
// slots 10 and 9, and a negative k lies in the future: at(-10) is ten minutes after kNow.
std::string at(int64_t k, int64_t plusMs = 0) {
  return std::to_string(kNow - k * kMinute + plusMs);
}

TEST_F(MockHistory, PagesFollowAfterBeforeAndLimit) {
  // Kept for the whole test because the rows are recomputed from the same options further down.
  const HistoryOptions o = options();
  mock.serveHistories(o);
  struct Case {
    std::string name, url;
    std::vector<int64_t> want;
  };
  // Both cursors are exclusive. With before alone the page holds the bars nearest to the cursor,
  // not the newest ones: before slot 20 with limit 3 gives 17 to 19, where counting from the
  // newest would give 0 to 2. With both cursors the page starts next to after, so between 10 and
  // 30 a limit of 4 gives 11 to 14. The candles path reaches back 1440 bars although the series
  // has 2000, so after slot 1438 a single bar is left.
  const std::vector<Case> cases = {
      {"neither: the newest 100", history("1m"), slots(0, 99)},
      {"limit", history("1m", "&limit=5"), slots(0, 4)},
      {"limit above 100 is 100", history("1m", "&limit=250"), slots(0, 99)},
      {"after a bar: those older", history("1m", "&after=" + at(10) + "&limit=3"), slots(11, 13)},
      {"after between bars", history("1m", "&after=" + at(10, 1) + "&limit=3"), slots(10, 12)},
      {"after in the future", history("1m", "&after=" + at(-10) + "&limit=2"), slots(0, 1)},
      {"after near the start", history("1m", "&after=" + at(1997) + "&limit=5"), slots(1998, 1999)},
      {"after the oldest: nothing", history("1m", "&after=" + at(1999)), {}},
      {"before: the nearest newer", history("1m", "&before=" + at(20) + "&limit=3"), slots(17, 19)},
      {"before near the newest", history("1m", "&before=" + at(2)), slots(0, 1)},
      {"before the newest: nothing", history("1m", "&before=" + at(0)), {}},
      {"before older than the start", history("1m", "&before=" + at(2005) + "&limit=3"),
       slots(1997, 1999)},
      {"both: strictly between", history("1m", "&after=" + at(10) + "&before=" + at(14)),
       slots(11, 13)},
      {"both: nearest to after",
       history("1m", "&after=" + at(10) + "&before=" + at(30) + "&limit=4"), slots(11, 14)},
      {"candles: the newest 100", candles("1m"), slots(0, 99)},
      {"candles: limit up to 300", candles("1m", "&limit=300"), slots(0, 299)},
      {"candles: limit above 300 is 300", candles("1m", "&limit=1000"), slots(0, 299)},
      {"candles: the newest 1440 only", candles("1m", "&after=" + at(1438)), slots(1439, 1439)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get(c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(r.times(), c.want);
    for (const auto& row : r.rows) {
      // Fatal, because the checks below index up to row[8].
      ASSERT_EQ(row.size(), 9u);
      const double open = std::stod(row[1]), high = std::stod(row[2]), low = std::stod(row[3]),
                   close = std::stod(row[4]);
      EXPECT_GE(high, std::max(open, close)) << row[0];
      EXPECT_LE(low, std::min(open, close)) << row[0];
      EXPECT_GT(low, 0) << row[0];
      // The last column is the confirmation flag. Slot 0 is still forming and has "0"; every older
      // bar has "1".
      EXPECT_EQ(row[8], row[0] == at(0) ? "0" : "1") << row[0];
      // historyRow computes a bar from the options, instrument, bar size and open time alone, so
      // this shows that a bar reads the same whichever cursor and limit led to it.
      EXPECT_EQ(mock::historyRow(o, kInst, "1m", std::stoll(row[0])), row);
    }
  }
}

TEST_F(MockHistory, NewestBarOpensAtNowFlooredToItsBarInItsTimeZone) {
  HistoryOptions o = options();
  o.newestOpenMs = 1700000000000;  // 2023-11-14 22:13:20 UTC
  o.bars = {"1m", "15m", "1H", "2H", "6H", "1D", "1Dutc"};
  struct Case {
    std::string bar;
    int64_t newest;
  };
  // Bars other than 1Dutc are floored in UTC+8, where this moment is 06:13:20 on the 15th. So 6H
  // opens at 06:00 local, which is 22:00 UTC, while flooring in UTC would give 18:00. 1D opens at
  // local midnight, 16:00 UTC, and 1Dutc at 00:00 UTC on the 14th.
  const std::vector<Case> cases = {
      {"1m", 1699999980000},    {"15m", 1699999200000}, {"1H", 1699999200000},
      {"2H", 1699999200000},    {"6H", 1699999200000},  {"1D", 1699977600000},  // 16:00 UTC
      {"1Dutc", 1699920000000},
  };
  for (bool forming : {true, false}) {
    o.unconfirmedNewest = forming;
    // Serving again on the same mock puts the new options in force for the requests that follow.
    mock.serveHistories(o);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.bar + (forming ? " forming" : " confirmed"));
      Reply r = get(history(c.bar, "&limit=2"));
      ASSERT_EQ(r.rows.size(), 2u);
      EXPECT_EQ(r.times(), (std::vector<int64_t>{c.newest, c.newest - mock::barSpacingMs(c.bar)}));
      EXPECT_EQ(r.rows[0][8], forming ? "0" : "1");
      // The flag concerns the newest bar alone; the one before it is confirmed in both rounds.
      EXPECT_EQ(r.rows[1][8], "1");
    }
  }
}

TEST_F(MockHistory, PagingBackWithAfterReachesTheStartPassingOverGaps) {
  HistoryOptions o = options();
  o.newestOpenMs = kNow + 7 * kMinute;  // inside a quarter hour
  o.barsPerSeries = 1000;
  o.gapEvery = 10;
  o.gapLength = 3;
  mock.serveHistories(o);

  const int64_t spacing = 15 * kMinute;
  // Integer division floors to the quarter hour. The newest open time asked for lies six minutes
  // into one, so the 15m series ends at 1700000100000.
  const int64_t newest = o.newestOpenMs / spacing * spacing;
  std::vector<int64_t> want;
  for (int64_t k = 0; k < o.barsPerSeries; ++k) {
    const int64_t t = newest - k * spacing;
    // Gaps hang on the slot number counted from the epoch, not on the distance from the newest
    // bar. The newest slot is 1888889, whose last digit 9 keeps it; slots ending in 0, 1 or 2 are
    // missing. A run of 1000 slots therefore keeps 700.
    if ((t / spacing) % 10 >= 3) want.push_back(t);
  }
  // Makes sure the expected list really has gaps, since an ungapped list of 1000 would test
  // nothing about them.
  ASSERT_LT(want.size(), 710u);

  std::vector<int64_t> got;
  std::vector<size_t> pageSizes;
  Reply page = get(history("15m"));
  // Only an empty page ends the walk, not a short one.
  while (!page.rows.empty()) {
    pageSizes.push_back(page.rows.size());
    for (int64_t t : page.times()) got.push_back(t);
    // The oldest time received so far is the next cursor. As after is exclusive, no bar comes
    // twice and none is passed over.
    page = get(history("15m", "&after=" + std::to_string(got.back())));
    // A refusal has no rows either and would look like the end of the series, so the code is
    // checked before the loop tests for emptiness.
    ASSERT_EQ(page.code, "0");
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(pageSizes.size(), (want.size() + 99) / 100);
  // The limit counts bars, not slots: a page that crosses gaps is still filled to 100, and only
  // the last may be shorter. The 700 bars here make seven pages.
  for (size_t i = 0; i + 1 < pageSizes.size(); ++i) EXPECT_EQ(pageSizes[i], 100u) << i;
  // One request more than there are pages, for the empty answer that ended the loop.
  EXPECT_EQ(mock.requestCount(mock::kHistoryCandlesPath),
            static_cast<int64_t>(pageSizes.size()) + 1);
}

TEST_F(MockHistory, SameOptionsGiveTheSamePagesAndAnotherSeedOthers) {
  HistoryOptions o = options();
  o.gapEvery = 7;
  MockExchange twin, reseeded;
  HttpClient other;  // closed before its mocks stop
  mock.serveHistories(o);
  twin.serveHistories(o);
  // Changed after the first two mocks were set up, so the third differs from them in its seed
  // alone.
  o.seed = 2;
  reseeded.serveHistories(o);
  // at() counts minutes whatever the bar: 9000 minutes are 150 hours, so the 2H request spans 75
  // bars before gaps are taken out.
  for (const std::string& url :
       {history("1m"), history("5m", "&after=" + at(333)), history("2H", "&before=" + at(9000)),
        candles("1H", "&limit=300")}) {
    SCOPED_TRACE(url);
    Reply first = get(url), second = get(other, twin, url), third = get(other, reseeded, url);
    // Two empty pages would have equal bodies and prove nothing.
    ASSERT_FALSE(first.rows.empty());
    EXPECT_EQ(first.body, second.body);
    // The seed changes the figures but neither the open times nor the places of the gaps.
    EXPECT_EQ(first.times(), third.times());
    EXPECT_NE(first.body, third.body);
  }
  Reply a = get(history("1m")),
        b = get(std::string(mock::kHistoryCandlesPath) + "?instId=S0001-USDT-SWAP&bar=1m");
  EXPECT_EQ(a.times(), b.times());
  EXPECT_NE(a.body, b.body);
}

TEST_F(MockHistory, InstrumentListAndRefusals) {
  mock.serveHistories(options());
  Reply list = get(std::string(mock::kInstrumentsPath) + "?instType=SWAP");
  // The list's entries are objects, which get() does not put into rows, so the body is parsed
  // here.
  auto data = nlohmann::json::parse(list.body).at("data");
  ASSERT_EQ(data.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(data[i].at("instId"), options().instruments[i]);
    EXPECT_EQ(data[i].at("state"), "live");
    EXPECT_EQ(data[i].at("settleCcy"), "USDT");
  }

  struct Case {
    std::string url, code;
  };
  const std::string unknownInst =
      std::string(mock::kHistoryCandlesPath) + "?instId=BTC-USDT-SWAP&bar=1m";
  // An instrument or bar that is not served gives 51001, a malformed number 51000. Digits followed
  // by a letter are refused, not read up to the letter, and a limit of 0 is refused although one
  // that is too large is merely capped.
  const std::vector<Case> cases = {
      {unknownInst, "51001"},
      {history("4H"), "51001"},
      {candles("1W"), "51001"},
      {history("1m", "&after=12x"), "51000"},
      {history("1m", "&before=-"), "51000"},
      {candles("1m", "&limit=0"), "51000"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.url);
    EXPECT_EQ(r.code, c.code) << c.url;
    EXPECT_TRUE(r.rows.empty()) << c.url;
  }

  // Served fixtures keep their own list.
  mock.serveFixtures(PERPSWEEP_FIXTURES);
  // The same request now starts with an instrument that the histories refused as unknown above.
  list = get(std::string(mock::kInstrumentsPath) + "?instType=SWAP");
  EXPECT_EQ(nlohmann::json::parse(list.body).at("data").at(0).at("instId"), "BTC-USDT-SWAP");
}

TEST_F(MockHistory, ScriptsAnswerBeforeTheHistories) {
  mock.serveHistories(options());
  // The route names a query value as well as a path, so it takes just the request whose after is
  // slot 50.
  mock.script(mock::Route{mock::kHistoryCandlesPath, {{"after", at(50)}}},
              {mock::Response(200, mock::envelope("0", "", R"([["x","1","1","1","1","1"]])"))});
  // Read through rows, because times() would throw on "x".
  EXPECT_EQ(get(history("1m", "&after=" + at(50))).rows.at(0).at(0), "x");
  // Another cursor on the same path does not match the script and falls through to the generated
  // series.
  EXPECT_EQ(get(history("1m", "&after=" + at(51) + "&limit=1")).times(), slots(52, 52));
}

TEST_F(MockHistory, RequestsBeyondTheRateLimitGet429UntilTheWindowPasses) {
  HistoryOptions o = options();
  o.historyLimitPer2s = 5;
  o.candlesLimitPer2s = 3;
  mock.serveHistories(o);
  // Sends n requests one after the other and returns their statuses in order. Each refusal must
  // carry this exact body, with an empty data array.
  auto burst = [&](const std::string& url, int n) {
    std::vector<int> statuses;
    for (int i = 0; i < n; ++i) {
      Reply r = get(url);
      statuses.push_back(r.status);
      if (r.status == 429) {
        EXPECT_EQ(r.body, R"({"code":"50011","msg":"Too Many Requests","data":[]})");
      }
    }
    return statuses;
  };
  using V = std::vector<int>;
  EXPECT_EQ(burst(history("1m"), 7), (V{200, 200, 200, 200, 200, 429, 429}));
  // The two paths count separately: the history path is already used up here, yet the candles path
  // still answers its own three.
  EXPECT_EQ(burst(candles("1m"), 4), (V{200, 200, 200, 429}));
  // Taken after the last answer, so every answered request is at least as old as this moment, and
  // waiting from here is sure to outlast the two-second window.
  const auto answered = std::chrono::steady_clock::now();

  // Still within the window of the answered ones: refused, and the refusals do not count.
  std::this_thread::sleep_until(answered + std::chrono::milliseconds(1000));
  EXPECT_EQ(burst(history("1m"), 3), (V{429, 429, 429}));
  std::this_thread::sleep_until(answered + std::chrono::milliseconds(2100));
  // Had the three refusals at 1000 ms counted, they would still be inside the window here and
  // leave room for two requests instead of five.
  EXPECT_EQ(burst(history("1m"), 6), (V{200, 200, 200, 200, 200, 429}));
  // The mock's count includes refused requests: 7 + 3 + 6.
  EXPECT_EQ(mock.requestCount(mock::kHistoryCandlesPath), 16);
  EXPECT_EQ(mock.requestCount(mock::kCandlesPath), 4);
}

// A funding reply: its status, code, the times of its rows and the rows themselves.
struct FundingReply {
  std::string code;
  int status = 0;
  std::vector<int64_t> times;
  std::vector<nlohmann::json> rows;
};

// Funding rows are objects with named fields, which MockHistory::get would drop, so this keeps
// them whole and collects their times beside them. The query comes without its question mark.
FundingReply getFunding(HttpClient& c, MockExchange& m, const std::string& query) {
  FundingReply r;
  auto got = c.get(m.base() + mock::kFundingPath + "?" + query);
  if (!got.ok()) {
    ADD_FAILURE() << query << ": " << got.error();
    return r;
  }
  r.status = got.value().Status;
  auto doc = nlohmann::json::parse(got.value().Body);
  r.code = doc.at("code").get<std::string>();
  for (const auto& row : doc.at("data")) {
    r.times.push_back(std::stoll(row.at("fundingTime").get<std::string>()));
    r.rows.push_back(row);
  }
  return r;
}

TEST_F(MockHistory, FundingFollowsItsScheduleNewestFirstByAfterAndLimit) {
  constexpr int64_t kHour = 60 * kMinute;
  HistoryOptions o = options();
  // 8-hourly, hourly from a time off the hour, 8-hourly again; up to kNow, off any hour.
  const int64_t eight = 8 * kHour;
  const int64_t start = (kNow - 20 * 24 * kHour) / eight * eight;
  // Each phase is a start time and an interval, and lasts until the next one starts. Events fall
  // on whole multiples of the interval since the epoch, not at steps from the phase's start: the
  // hourly phase starts 7 ms off the minute, and its first event is the next full hour.
  o.fundingPhases = {{start, eight}, {kNow - 100 * kHour + 7, kHour}, {kNow - 50 * kHour, eight}};
  o.emptyRealizedEvery = 4;
  mock.serveHistories(o);
  // Every event, newest first, from the schedule.
  std::vector<int64_t> all;
  for (int64_t t = kNow / eight * eight; t >= kNow - 50 * kHour; t -= eight) all.push_back(t);
  // One millisecond is taken off because a time exactly at a change belongs to the later phase;
  // the 6 in the next loop is 7 - 1 for the same reason. The three loops give 6, 50 and 49 events,
  // 105 in all.
  for (int64_t t = (kNow - 50 * kHour - 1) / kHour * kHour; t >= kNow - 100 * kHour + 7; t -= kHour)
    all.push_back(t);
  for (int64_t t = (kNow - 100 * kHour + 6) / eight * eight; t >= start; t -= eight)
    all.push_back(t);
  // The end is clamped to the list, so a page may run past the oldest event: slice(6, 100) gives
  // 99 times. from itself must not exceed the list's size.
  auto slice = [&](size_t from, size_t n) {
    return std::vector<int64_t>(all.begin() + from, all.begin() + std::min(all.size(), from + n));
  };
  const std::string q = "instId=" + kInst;
  struct Case {
    std::string name, query;
    std::vector<int64_t> want;
  };
  // after is exclusive, as for candles: the time of event 60 itself starts the page at 61, and one
  // millisecond later at 60. Event 5 is the oldest of the newest phase, so the page after it
  // starts with the hourly events and runs through the second change to the very first event.
  const std::vector<Case> cases = {
      {"the newest 100", q, slice(0, 100)},
      {"limit", q + "&limit=3", slice(0, 3)},
      {"limit above 100 is 100", q + "&limit=500", slice(0, 100)},
      {"after an event: those older", q + "&after=" + std::to_string(all[60]) + "&limit=5",
       slice(61, 5)},
      {"after between events", q + "&after=" + std::to_string(all[60] + 1) + "&limit=5",
       slice(60, 5)},
      {"across the interval changes", q + "&after=" + std::to_string(all[5]), slice(6, 100)},
      {"after the oldest: nothing", q + "&after=" + std::to_string(start), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FundingReply r = getFunding(client, mock, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(r.times, c.want);
    for (const auto& row : r.rows) {
      const int64_t t = std::stoll(row.at("fundingTime").get<std::string>());
      // Both bounds are inclusive, so asking from t to t must find exactly the one event at t.
      const auto events = mock::fundingEvents(o, kInst, t, t);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(row.at("instId"), kInst);
      EXPECT_EQ(row.at("fundingRate"), events[0].fundingRate);
      EXPECT_EQ(row.at("realizedRate"), events[0].realizedRate);
      EXPECT_EQ(row.at("method"), events[0].method);
      EXPECT_EQ(row.at("formulaType"), events[0].formulaType);
      EXPECT_LE(std::fabs(std::stod(events[0].fundingRate)), 0.001);
    }
  }
  // fundingEvents lists the same schedule, ascending, some not yet settled.
  const auto events = mock::fundingEvents(o, kInst, 0, INT64_MAX);
  ASSERT_EQ(events.size(), all.size());
  int64_t unsettled = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].time, all[all.size() - 1 - i]);
    // An empty realized rate marks an event as not settled, and the comparison adds 1 for each.
    // Only a rough share is checked below: some, but fewer than half.
    unsettled += events[i].realizedRate.empty();
  }
  EXPECT_GT(unsettled, 0);
  EXPECT_LT(unsettled, static_cast<int64_t>(events.size()) / 2);
  // Another instrument has the same times and other rates; refusals as for candles.
  FundingReply other = getFunding(client, mock, "instId=S0001-USDT-SWAP&limit=5");
  EXPECT_EQ(other.times, slice(0, 5));
  EXPECT_NE(other.rows.at(0).at("fundingRate"),
            getFunding(client, mock, q).rows.at(0).at("fundingRate"));
  EXPECT_EQ(getFunding(client, mock, "instId=BTC-USDT-SWAP").code, "51001");
  EXPECT_EQ(getFunding(client, mock, q + "&after=1x").code, "51000");
  EXPECT_EQ(getFunding(client, mock, q + "&limit=0").code, "51000");
}

TEST_F(MockHistory, FundingRequestsBeyondAnInstrumentsLimitGet429) {
  HistoryOptions o = options();
  o.fundingPhases = {{kNow - 100 * 3600000LL, 3600000}};
  o.fundingLimitPer2s = 3;
  mock.serveHistories(o);
  auto burst = [&](const std::string& inst, int n) {
    std::vector<int> statuses;
    for (int i = 0; i < n; ++i)
      statuses.push_back(getFunding(client, mock, "instId=" + inst).status);
    return statuses;
  };
  using V = std::vector<int>;
  EXPECT_EQ(burst(kInst, 4), (V{200, 200, 200, 429}));
  // The first instrument has just used up its three requests, which must not take any from this
  // one.
  EXPECT_EQ(burst("S0001-USDT-SWAP", 3), (V{200, 200, 200})) << "each instrument has its own";
  // The candle endpoints are not limited by it.
  EXPECT_EQ(get(history("1m")).status, 200);
}
}  // namespace
}  // namespace perpsweep
