// Market data against a loopback mock exchange: the two attempt loops, their pauses, error
// texts and error kinds, the decoder rules, row parsing, the funding pages, and what the HTTP
// client puts on the wire.
#include "marketdata/marketdata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/mock_exchange.h"

namespace perpsweep {
namespace {

using mock::candleRows;
using mock::envelope;
using mock::MockExchange;
using mock::Response;
using mock::Route;

// The macro must be defined by the build; it names the directory that holds the recorded exchange
// answers.
const std::string kFixtures = PERPSWEEP_FIXTURES;
const Route kInstruments{mock::kInstrumentsPath, {{"instType", "SWAP"}}};
// This names the same instrument and bar that fetchBtc1H asks for, so a script on this route
// answers that helper.
const Route kBtc1H = mock::candlesRoute("BTC-USDT-SWAP", "1H");

// Stands in for real waiting: each pause is noted and returns at once, so tests can check the
// exact lengths and order of pauses without spending seconds on them.
class RecordingSleeper : public Sleeper {
 public:
  void sleepMs(int64_t ms) override { pauses.push_back(ms); }
  std::vector<int64_t> pauses;
};

// Reads in binary so that the bytes arrive unchanged. A file that cannot be opened gives an empty
// text, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets environment variables for one scope and puts the old values back after it.
class ScopedEnv {
 public:
  // An empty optional means "unset the variable", which differs from setting it to an empty text.
  // Each old value is saved before its variable changes.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name.c_str());
      // The text is copied because the pointer from getenv may become invalid once the variable is
      // changed.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  // Scopes may nest: the inner one is destroyed first and restores what the outer one had set.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      // The last argument makes setenv overwrite a value that is already there.
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Old value by variable name; an empty optional records that the variable was absent, so the
  // destructor unsets it again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// No proxy variable of the machine may steer the loopback requests.
std::map<std::string, std::optional<std::string>> noProxies() {
  std::map<std::string, std::optional<std::string>> vars;
  // Both letter cases are listed because environment names are case-sensitive and either spelling
  // may be in use.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    vars[n] = std::nullopt;
  }
  return vars;
}

// GoogleTest builds a new fixture object for every test, so the mock, the client and the list of
// pauses start fresh each time. Loops over cases inside one test share them and must reset them by
// hand.
class MarketData : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a mock that does not listen.
  void SetUp() override { ASSERT_TRUE(mock.listening()); }

  // Takes the client as an argument so that a test can pass one with its own timeout; server,
  // instrument, bar and limit stay fixed.
  Result<std::vector<Candle>> fetchBtc1H(HttpClient& c) {
    return fetchOKXCandles(c, mock.base(), "BTC-USDT-SWAP", "1H", 300, sleeper);
  }

  // Must stay the first member: members are built in order and destroyed in reverse, so the proxy
  // variables are gone before the client exists and come back only after it is destroyed.
  ScopedEnv env{noProxies()};
  MockExchange mock;
  HttpClient client;
  RecordingSleeper sleeper;
};

// ---- The instrument list and getJSON's attempt loop ----

TEST_F(MarketData, InstrumentListComesBackWholeInOrderAtTheFirstAttempt) {
  mock.serveFixtures(kFixtures);
  auto got = fetchInstruments(mock.base(), client, sleeper);
  ASSERT_TRUE(got.ok()) << got.error();

  auto doc = nlohmann::json::parse(readFile(kFixtures + "/okx/instruments-swap.json"));
  // Fatal on purpose, since the loop below uses the same index for both lists.
  ASSERT_EQ(got.value().size(), doc["data"].size());
  for (size_t i = 0; i < got.value().size(); ++i) {
    const auto& want = doc["data"][i];
    // A key that the fixture lacks is expected as an empty text, which is what the decoded record
    // holds for it.
    EXPECT_EQ(got.value()[i].InstID, want.value("instId", "")) << i;
    EXPECT_EQ(got.value()[i].State, want.value("state", "")) << i;
    EXPECT_EQ(got.value()[i].SettleCcy, want.value("settleCcy", "")) << i;
    EXPECT_EQ(got.value()[i].CtType, want.value("ctType", "")) << i;
  }
  EXPECT_TRUE(sleeper.pauses.empty());
  auto reqs = mock.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v5/public/instruments?instType=SWAP");
}

// A 2xx response is decoded once and judged by the envelope rule: no retry, no pause.
TEST_F(MarketData, InstrumentEnvelopeIsJudgedOnceWithoutRetry) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    size_t count = 0;
  };
  // Absent or null "data" counts as an empty list, but the code must be exactly "0": a missing
  // code, "00" and a "0" with a blank beside it are all refusals. Under code 1 the row that came
  // along does not turn the refusal into a success.
  const std::vector<Case> cases = {
      {R"({"code":"0","msg":"","data":[]})", "", 0},
      {R"({"code":"0","msg":"","data":null})", "", 0},
      {R"({"code":"0","msg":""})", "", 0},
      {R"({"code":"0","data":[{"instId":"A"},{"instId":"B"}]})", "", 2},
      {R"({"code":"1","msg":"closed","data":[{"instId":"A"}]})", "okx code=1 msg=closed"},
      {"{}", "okx code= msg="},
      {R"({"code":"00","msg":"x"})", "okx code=00 msg=x"},
      {R"({"code":" 0"})", "okx code= 0 msg="},
      {R"({"code":"0 "})", "okx code=0  msg="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Cases share one fixture, so requests and pauses of the case before must be cleared or the
    // counts below would add up.
    mock.reset();
    sleeper.pauses.clear();
    mock.script(kInstruments, {Response{200, c.body}});
    auto got = fetchInstruments(mock.base(), client, sleeper);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value().size(), c.count);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
    // Refusals also stop after one request; this loop repeats only attempts that fail by
    // transport, status or decoding.
    EXPECT_EQ(mock.requests().size(), 1u);
    EXPECT_TRUE(sleeper.pauses.empty());
  }
}

TEST_F(MarketData, InstrumentFieldsAreFilledByKeyAndMissingOnesStayEmpty) {
  // The first entry has an unknown "extra" object with a "ctType" of the wrong type inside, the
  // second has keys in other letter cases, and the third is null.
  mock.script(kInstruments, {Response{200, R"({"code":"0","data":[
      {"instId":"A-USDT-SWAP","state":"live","uly":"A-USDT","extra":{"ctType":5},"lever":[1]},
      {"INSTID":"B-USD-SWAP","State":"suspend","SETTLECCY":"B","cttype":"inverse"},
      null]})"}});
  auto got = fetchInstruments(mock.base(), client, sleeper);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got.value().size(), 3u);
  const auto& a = got.value()[0];
  EXPECT_EQ(a.InstID, "A-USDT-SWAP");
  EXPECT_EQ(a.State, "live");
  EXPECT_EQ(a.SettleCcy, "");
  // The nested "ctType" belongs to an ignored key, so it neither fills this field nor fails the
  // decode.
  EXPECT_EQ(a.CtType, "");
  const auto& b = got.value()[1];
  EXPECT_EQ(b.InstID, "B-USD-SWAP");
  EXPECT_EQ(b.State, "suspend");
  EXPECT_EQ(b.SettleCcy, "B");
  EXPECT_EQ(b.CtType, "inverse");
  // A null entry still counts as an instrument, with its fields empty.
  EXPECT_EQ(got.value()[2].InstID, "");
}

// Three failed attempts pause 0.7, 1.4 and 2.1 s, the last before returning, and give the
// third attempt's error.
TEST_F(MarketData, GetJSONFailuresPauseLinearlyAndReturnTheThirdError) {
  // Longer than the 200 bytes of body that an error text may quote, so the cut is visible.
  const std::string long404(300, 'x');
  // 199 letters and one lead byte make exactly 200 bytes, so the limit falls between the two bytes
  // of the character and the quoted text ends in half of it.
  std::string prefix = std::string(199, 'y') + "\xc3";  // cut inside a two-byte character
  struct Case {
    std::string name;
    std::vector<Response> responses;
    std::string error;  // exact, or a prefix when exact is false
    bool exact = true;
  };
  // A case that scripts one response sees it at all three attempts. Only the first case scripts
  // three different ones, to show which error is returned.
  const std::vector<Case> cases = {
      {"third error wins",
       {Response{500, "first"}, Response{502, "second"}, Response{404, long404}},
       "http 404 " + long404.substr(0, 200)},
      {"empty error body ends in the blank", {Response{404, ""}}, "http 404 "},
      {"at most 200 bytes, undone from gzip",
       {[&] {
         Response r{503, prefix + "\xa9 and more text"};
         // The limit is applied to the inflated text, so the error quotes readable bytes and not
         // compressed ones.
         r.gzip = true;
         return r;
       }()},
       "http 503 " + prefix},
      {"refusal body under a 500 is not decoded",
       {Response{500, R"({"code":"0"})"}},
       R"(http 500 {"code":"0"})"},
      {"empty 2xx body", {Response{200, ""}}, "json: ", false},
      {"html 2xx body", {Response{200, "<html>busy</html>", "text/html"}}, "json: ", false},
      {"wrong type",
       {Response{200, R"({"code":0})"}},
       "json: cannot read a number as a text at \"code\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.reset();
    sleeper.pauses.clear();
    mock.script(kInstruments, c.responses);
    auto got = fetchInstruments(mock.base(), client, sleeper);
    ASSERT_FALSE(got.ok());
    if (c.exact) {
      EXPECT_EQ(got.error(), c.error);
    } else {
      // rfind with position 0 can match only at the start, so it serves as a "begins with" test.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    }
    EXPECT_EQ(mock.requests().size(), 3u);
    // The pause is 700 ms times the attempt number, and the third failure pauses too.
    EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{700, 1400, 2100}));
  }
}

TEST_F(MarketData, GetJSONEmptyBodyReportsTheReadersEndOfInput) {
  // The status is 200, so the failure comes from the JSON reader alone.
  mock.script(kInstruments, {Response{200, ""}});
  auto got = fetchInstruments(mock.base(), client, sleeper);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("unexpected end of input"), std::string::npos) << got.error();
}

TEST_F(MarketData, GetJSONSucceedsAtALaterAttempt) {
  mock.serveFixtures(kFixtures);
  // Once the two scripted answers are used up, the third request gets the fixture. An empty body
  // under 200 counts as a failed attempt just like the 503.
  mock.script(kInstruments, {Response{503, "<html>down</html>", "text/html"}, Response{200, ""}},
              /*thenFallThrough=*/true);
  auto got = fetchInstruments(mock.base(), client, sleeper);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().size(), 10u);
  // The successful third attempt adds no pause, so 2100 is missing here.
  EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{700, 1400}));
}

TEST_F(MarketData, GetJSONDeadlineEndsASlowAttempt) {
  Response slow{200, R"({"code":"0","data":[]})"};
  // Far longer than the 250 ms allowed below, so an attempt can end only by its deadline.
  slow.delayMs = 10000;
  mock.script(kInstruments, {slow});
  auto got = fetchInstruments(mock.base(), client, sleeper, GetJSONOptions{250});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  // The deadline applies to each attempt and not to the whole call: with one shared deadline the
  // second and third request would not be sent.
  EXPECT_EQ(mock.requests().size(), 3u);
  EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{700, 1400, 2100}));
}

// ---- The candle attempt loop ----

TEST_F(MarketData, CandleLoopRules) {
  // Eighty candles is the smallest series that is accepted, so these rows pass with none to spare.
  const std::string rows80 = candleRows(80);
  const std::string html = "<html><body>503 Service Temporarily Unavailable</body></html>";
  // One script of answers and everything observable about the loop: result, exact pauses and
  // number of requests.
  struct Case {
    std::string name;
    std::vector<Response> responses;
    std::string error;  // exact; empty: success
    size_t candles = 0;
    std::vector<int64_t> pauses;
    size_t requests = 0;
    bool errorIsPrefix = false;
  };
  // Unlike the instrument list, this loop reads the body whatever the HTTP status, so code 0 under
  // 404 succeeds, and it retries refusals. One record lives through all attempts: 80 rows sent
  // with code 1 stay in it, and a later code 0 without "data" returns those 80. A decode that
  // fails in between changes nothing. Too few candles is a final answer and is not retried.
  const std::vector<Case> cases = {
      {"first attempt succeeds", {Response{200, envelope("0", "", rows80)}}, "", 80, {}, 1},
      {"refusal under 500 is retried",
       {Response{500, envelope("1", "busy", "[]")}},
       "okx code=1 msg=busy",
       0,
       {500, 1000, 1500},
       3},
      {"html page gives the reader's error",
       {Response{503, html, "text/html"}},
       "json: ",
       0,
       {500, 1000, 1500},
       3,
       true},
      {"code 0 under 404 succeeds", {Response{404, envelope("0", "", rows80)}}, "", 80, {}, 1},
      {"busy then success",
       {Response{200, envelope("1", "busy")}, Response{200, envelope("0", "", rows80)}},
       "",
       80,
       {500},
       2},
      {"number in a row fails the attempt, not the row",
       {Response{200, R"({"code":"0","data":[["1",2,"3","4","5","6"]]})"},
        Response{200, envelope("0", "", rows80)}},
       "",
       80,
       {500},
       2},
      {"number in a row three times",
       {Response{200,
                 R"({"code":"0","data":[["1","2","3","4","5","6"],["1",2,"3","4","5","6"]]})"}},
       "json: cannot read a number as a text at \"data[1][1]\"",
       0,
       {500, 1000, 1500},
       3},
      {"00 is a refusal",
       {Response{200, envelope("00", "")}},
       "okx code=00 msg=",
       0,
       {500, 1000, 1500},
       3},
      {" 0 is a refusal",
       {Response{200, envelope(" 0", "m", rows80)}},
       "okx code= 0 msg=m",
       0,
       {500, 1000, 1500},
       3},
      {"third error wins",
       {Response{500, envelope("1", "busy")}, Response{503, html, "text/html"},
        Response{200, envelope("2", "last")}},
       "okx code=2 msg=last",
       0,
       {500, 1000, 1500},
       3},
      {"empty data is too few after one request",
       {Response{200, envelope("0", "", "[]")}},
       "candles too few: 0",
       0,
       {},
       1},
      {"a later body without data keeps the earlier rows",
       {Response{200, envelope("1", "busy", rows80)}, Response{200, envelope("0", "", "")}},
       "",
       80,
       {500},
       2},
      {"without earlier rows a body without data is too few",
       {Response{503, html, "text/html"}, Response{200, envelope("0", "", "")}},
       "candles too few: 0",
       0,
       {500},
       2},
      {"a failed decode leaves the earlier rows",
       {Response{200, envelope("1", "busy", rows80)},
        Response{200, R"({"code":"0","data":[["1",2]]})"}, Response{200, envelope("0", "", "")}},
       "",
       80,
       {500, 1000},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.reset();
    sleeper.pauses.clear();
    // The last scripted answer repeats, so a case with a single failing response needs only one
    // entry.
    mock.script(kBtc1H, c.responses);
    auto got = fetchBtc1H(client);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value().size(), c.candles);
    } else {
      ASSERT_FALSE(got.ok());
      if (c.errorIsPrefix) {
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
    // Pauses grow by 500 ms per failed attempt. A list of three means that all attempts failed; a
    // shorter one ends before the attempt that gave an accepted code.
    EXPECT_EQ(sleeper.pauses, c.pauses);
    EXPECT_EQ(mock.requests().size(), c.requests);
  }
}

TEST_F(MarketData, CandleClientTimeoutEndsASlowAttempt) {
  HttpOptions opts;
  // The limit belongs to the client itself and so covers each request it makes; the instrument
  // list gets its deadline per call instead.
  opts.totalTimeoutMs = 250;
  HttpClient candleClient(opts);
  Response slow{200, envelope("0", "", candleRows(80))};
  slow.delayMs = 10000;
  // The slow answer has 80 rows and the prompt one 90, so the count tells which attempt was used.
  mock.script(kBtc1H, {slow, Response{200, envelope("0", "", candleRows(90))}});
  auto got = fetchBtc1H(candleClient);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().size(), 90u);
  EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{500}));
}

// The query as the server receives it, percent-encoded byte by byte.
TEST_F(MarketData, CandleQueryAsTheServerSeesIt) {
  struct Case {
    std::string inst, bar;
    int64_t limit;
    std::string target;
  };
  // Letters, digits and the marks - . _ ~ stay as they are; every other byte becomes % and two
  // upper-case hex digits. A blank is %20 and not a plus sign, and a two-byte character gives two
  // escapes. An empty bar and a negative limit are sent as given, without a check.
  const std::vector<Case> cases = {
      {"BTC-USDT-SWAP", "1H", 300, "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1H&limit=300"},
      {"A B/C+D&E=F?#%", "1m", 5,
       "/api/v5/market/candles?instId=A%20B%2FC%2BD%26E%3DF%3F%23%25&bar=1m&limit=5"},
      {"\xc3\x9c~._-", "", -1, "/api/v5/market/candles?instId=%C3%9C~._-&bar=&limit=-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    mock.reset();
    // The route lists no parameters because each case asks for another instrument and bar.
    mock.script(Route{mock::kCandlesPath, {}}, {Response{200, envelope("0", "", candleRows(80))}});
    auto got = fetchOKXCandles(client, mock.base(), c.inst, c.bar, c.limit, sleeper);
    ASSERT_TRUE(got.ok()) << got.error();
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The target is the raw text from the wire; the parameters below are decoded, which proves
    // that the escapes lead back to the original texts.
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].params["instId"], c.inst);
    EXPECT_EQ(reqs[0].params["bar"], c.bar);
  }
}

// The query as the server receives it; each attempt decodes into a fresh record, so that a
// later body without "data" is a page without rows.
TEST_F(MarketData, FundingPagesAskAsTheServerSeesItAndDecodeEachAttemptAfresh) {
  struct Case {
    std::string inst;
    // Without a value the "after" parameter is left out of the query altogether, not sent empty.
    std::optional<int64_t> after;
    int64_t limit;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"BTC-USDT-SWAP", std::nullopt, 100,
       "/api/v5/public/funding-rate-history?instId=BTC-USDT-SWAP&limit=100"},
      {"A B/C", 1767225600000, 5,
       "/api/v5/public/funding-rate-history?instId=A%20B%2FC&after=1767225600000&limit=5"},
  };
  const std::string row = R"({"instId":"A","fundingTime":"1","realizedRate":"0.1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    mock.reset();
    sleeper.pauses.clear();
    // The refused first body carries one row and the accepted second one no "data". The candle
    // loop would return the earlier row here; this loop must return none.
    mock.script(Route{mock::kFundingPath, {}},
                {Response{200, envelope("1", "busy", "[" + row + "]")},
                 Response{200, envelope("0", "", "")}});
    auto got =
        fetchFundingPage(client, fundingHistoryURL(mock.base(), c.inst, c.after, c.limit), sleeper);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got.value().Data.empty());
    // A refusal is retried here too, with the same first pause as in the candle loop.
    EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{500}));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].params["instId"], c.inst);
  }
}

// Callers branch on an error's kind, never on its text: a rate-limit answer is one by its
// HTTP status or by the exchange's code, whatever else the body holds, and every failed
// attempt shows its kind.
TEST_F(MarketData, FailedAttemptsCarryTheirKind) {
  using Kind = Status::Kind;
  // The three loops handle status and body in different orders, so kinds are checked on each of
  // them.
  enum class Endpoint { Instruments, Candles, Funding };
  struct Case {
    std::string name;
    Endpoint endpoint;
    Response response;
    Kind kind;
    std::string error;  // the error text begins with it
  };
  // The page is not JSON, so the kind has to come from the status, even where the error text is
  // that of the JSON reader.
  const Response html{429, "<html>slow down</html>", "text/html"};
  // Rate limiting takes precedence over the other kinds: html under 429 is RateLimited although
  // its text begins with "json: ", while html under 200 is Malformed. The last body is 2 MiB of
  // blanks, twice what a candle page may hold, and counts as Malformed rather than Transport.
  const std::vector<Case> cases = {
      {"429 with the exchange's code", Endpoint::Candles,
       Response{429, envelope("50011", "Too Many Requests")}, Kind::RateLimited,
       "okx code=50011 msg=Too Many Requests"},
      {"429 with a page of html", Endpoint::Candles, html, Kind::RateLimited, "json: "},
      {"the exchange's code under 200", Endpoint::Funding,
       Response{200, envelope("50011", "Too Many Requests")}, Kind::RateLimited,
       "okx code=50011 msg=Too Many Requests"},
      {"429 on a funding page", Endpoint::Funding, html, Kind::RateLimited, "json: "},
      {"429 on the instrument list", Endpoint::Instruments, html, Kind::RateLimited,
       "http 429 <html>"},
      {"the code on the instrument list", Endpoint::Instruments,
       Response{200, envelope("50011", "slow")}, Kind::RateLimited, "okx code=50011 msg=slow"},
      {"another refusal", Endpoint::Candles, Response{200, envelope("51001", "no instrument")},
       Kind::Other, "okx code=51001 msg=no instrument"},
      {"another refusal of the list", Endpoint::Instruments, Response{200, envelope("1", "x")},
       Kind::Other, "okx code=1 msg=x"},
      {"a status outside 2xx", Endpoint::Instruments, Response{503, "down"}, Kind::Transport,
       "http 503 down"},
      {"a body that is not JSON", Endpoint::Funding, Response{200, "<html>"}, Kind::Malformed,
       "json: "},
      {"a value of the wrong type", Endpoint::Instruments, Response{200, R"({"code":0})"},
       Kind::Malformed, "json: cannot read a number"},
      {"a body over the limit", Endpoint::Candles, Response{200, std::string(size_t{2} << 20, ' ')},
       Kind::Malformed, "GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.reset();
    sleeper.pauses.clear();
    std::vector<Kind> seen;
    // Called once for every failed attempt, so a caller can react before the loop has ended.
    auto onFailed = [&](const Status& e) { seen.push_back(e.kind()); };
    Status got;
    switch (c.endpoint) {
      case Endpoint::Instruments:
        mock.script(kInstruments, {c.response});
        // The instrument call gets no callback here, so only its final kind is checked.
        got = fetchInstruments(mock.base(), client, sleeper).status();
        break;
      case Endpoint::Candles:
        mock.script(kBtc1H, {c.response});
        got = fetchCandlePage(client, candlesURL(mock.base(), "BTC-USDT-SWAP", "1H", 300), sleeper,
                              onFailed)
                  .status();
        break;
      case Endpoint::Funding:
        mock.script(Route{mock::kFundingPath, {}}, {c.response});
        got = fetchFundingPage(client,
                               fundingHistoryURL(mock.base(), "BTC-USDT-SWAP", std::nullopt, 100),
                               sleeper, onFailed)
                  .status();
        break;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.kind(), c.kind);
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    if (c.endpoint != Endpoint::Instruments) {
      // Three entries show that the last failed attempt is reported as well, not only those
      // followed by a retry.
      EXPECT_EQ(seen, std::vector<Kind>(3, c.kind));
    }
  }
  // No answer at all.
  Status none = fetchCandlePage(client, "http://127.0.0.1:1/api", sleeper).status();
  EXPECT_EQ(none.kind(), Kind::Transport) << none.error();
}

// ---- Rows into a candle series ----

TEST_F(MarketData, FixtureRowsComeOutOldestFirst) {
  mock.serveFixtures(kFixtures);
  auto got = fetchBtc1H(client);
  ASSERT_TRUE(got.ok()) << got.error();
  auto doc = nlohmann::json::parse(readFile(kFixtures + "/okx/candles/BTC-USDT-SWAP/1H.json"));
  const auto& rows = doc["data"];
  // The request asks for 300 rows, so a longer fixture is not expected back whole.
  ASSERT_EQ(got.value().size(), std::min<size_t>(rows.size(), 300));
  for (size_t i = 1; i < got.value().size(); ++i) {
    // Strictly smaller, since the open times in this fixture do not repeat.
    EXPECT_LT(got.value()[i - 1].OpenTime, got.value()[i].OpenTime);
  }
  // The fixture is newest first: its last row is the oldest candle.
  const auto& oldest = rows[got.value().size() - 1];
  const Candle& first = got.value().front();
  // The expected numbers are read straight from the raw row: time at index 0, open at 1, close at
  // 4 and volume at 5.
  EXPECT_EQ(first.OpenTime, std::stoll(oldest[0].get<std::string>()));
  EXPECT_EQ(first.Open, std::stod(oldest[1].get<std::string>()));
  EXPECT_EQ(first.Close, std::stod(oldest[4].get<std::string>()));
  EXPECT_EQ(first.Volume, std::stod(oldest[5].get<std::string>()));
}

TEST_F(MarketData, FixtureOfTooFewRowsIsRefusedWithItsCount) {
  mock.serveFixtures(kFixtures);
  // This bar has a fixture with only 48 rows, fewer than the 80 needed.
  auto got = fetchOKXCandles(client, mock.base(), "BTC-USDT-SWAP", "30m", 300, sleeper);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "candles too few: 48");
  // More requests would bring the same rows, so a short series ends the call without a pause.
  EXPECT_TRUE(sleeper.pauses.empty());
}

// Rows too short or unparseable are dropped silently; the count is of candles, not rows.
TEST_F(MarketData, RowsThatDoNotParseAreDroppedAndCountIsOfCandles) {
  auto rowsWith = [](int valid, const std::string& extra) {
    std::string rows = candleRows(valid);
    // Puts the extra rows in front of the closing bracket, so the list stays valid JSON and only
    // the row parser can object.
    if (!extra.empty()) rows.insert(rows.size() - 1, "," + extra);
    return envelope("0", "", rows);
  };
  // Eight rows, each broken in its own way: five fields, a time with an exponent, an empty time, a
  // blank high, a word as the low, a volume beyond the range of a double, an empty row and a null
  // row. All of them pass the decoder, which asks only for lists of texts.
  const std::string bad =
      R"(["1","2","3","4","5"],["1.5e12","1","1","1","1","1"],["","1","1","1","1","1"],)"
      R"(["7","1"," ","1","1","1"],["8","1","1","abc","1","1"],["9","1","1","1","1","1e999"],[],null)";
  struct Case {
    std::string name, body, error;
    size_t candles = 0;
  };
  // With 79 valid rows and the eight bad ones the body has 87 rows, yet the result is 79 and too
  // few. This shows that the minimum is checked after parsing.
  const std::vector<Case> cases = {
      {"80 valid rows are enough", rowsWith(80, ""), "", 80},
      {"79 valid rows are too few", rowsWith(79, ""), "candles too few: 79"},
      {"bad rows do not count", rowsWith(79, bad), "candles too few: 79"},
      {"bad rows beside 80 valid ones", rowsWith(80, bad), "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.reset();
    mock.script(kBtc1H, {Response{200, c.body}});
    auto got = fetchBtc1H(client);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value().size(), c.candles);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(mock.requests().size(), 1u);
  }
}

TEST_F(MarketData, RepeatedAndNegativeOpenTimesStayAndSort) {
  std::string rows = candleRows(80, 1000, 1000);  // times 1000 .. 80000
  // Adds a second and third row for time 5000 and one with a negative time. The object in the last
  // row is the only part that is not text.
  rows.insert(rows.size() - 1, R"(,["5000","7","7","7","7","7","x"],["-1","1","1","1","1","1"],)"
                               R"(["5000","8","8","8","8","8",{"any":[1]}])");
  mock.script(kBtc1H, {Response{200, envelope("0", "", rows)}});
  auto got = fetchBtc1H(client);
  // A non-text seventh element still fails the decode: every row element must be text.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("json: ", 0), 0u) << got.error();

  // The same rows again, but the surplus elements are now texts, which the decoder accepts and the
  // row parser ignores.
  rows = candleRows(80, 1000, 1000);
  rows.insert(rows.size() - 1, R"(,["5000","7","7","7","7","7","x"],["-1","1","1","1","1","1"],)"
                               R"(["5000","8","8","8","8","8","y","z"])");
  // Drops the first script, which would otherwise still be in place for this route.
  mock.reset();
  mock.script(kBtc1H, {Response{200, envelope("0", "", rows)}});
  got = fetchBtc1H(client);
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& s = got.value();
  // 80 generated rows and three added ones: repeated times are neither merged nor dropped.
  ASSERT_EQ(s.size(), 83u);
  EXPECT_EQ(s.front().OpenTime, -1);
  std::vector<double> at5000;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) {
      // Equal neighbours are allowed here because of the repeated time.
      EXPECT_LE(s[i - 1].OpenTime, s[i].OpenTime);
    }
    if (s[i].OpenTime == 5000) at5000.push_back(s[i].Open);
  }
  EXPECT_EQ(at5000.size(), 3u);  // the generated row and both extra ones
}

// Calls the row parser directly, without a server, to pin down which texts count as a time and
// which as a price.
TEST(ParseCandle, FieldRules) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::string> row;
    bool ok;
    int64_t time = 0;
    double open = 0;
  };
  // Builds a row whose other four fields are valid, so the outcome depends only on the time and
  // the open price.
  auto r = [](std::string t, std::string o) {
    return std::vector<std::string>{t, o, "2", "0.5", "1.5", "10"};
  };
  // A time is an optional single sign and decimal digits that fit into 64 bits:
  // 9223372036854775807 passes and one more fails. A price may also have a fraction, an exponent
  // or spell an infinity. Blanks, separators and trailing characters fail both. Too large a price
  // fails, while one too small to represent reads as 0. Fields after the sixth are not looked at.
  const std::vector<Case> cases = {
      {r("1700000000000", "1.25"), true, 1700000000000, 1.25},
      {r("+5", "1"), true, 5, 1},
      {r("-1", "1"), true, -1, 1},
      {r("007", "1"), true, 7, 1},
      {r("9223372036854775807", "1"), true, INT64_MAX, 1},
      {r("-9223372036854775808", "1"), true, INT64_MIN, 1},
      {r("9223372036854775808", "1"), false},
      {r("-9223372036854775809", "1"), false},
      {r("99999999999999999999", "1"), false},
      {r("1.5e12", "1"), false},
      {r("1e3", "1"), false},
      {r("", "1"), false},
      {r("+", "1"), false},
      {r("-", "1"), false},
      {r("+-1", "1"), false},
      {r(" 1", "1"), false},
      {r("1 ", "1"), false},
      {r("0x10", "1"), false},
      {r("1_000", "1"), false},
      {r("1", "1e3"), true, 1, 1000},
      {r("1", "-2.5E-1"), true, 1, -0.25},
      {r("1", ".5"), true, 1, 0.5},
      {r("1", "5."), true, 1, 5},
      {r("1", "+3"), true, 1, 3},
      {r("1", "inf"), true, 1, inf},
      {r("1", "-Infinity"), true, 1, -inf},
      {r("1", "INF"), true, 1, inf},
      {r("1", "1e-400"), true, 1, 0},  // underflow rounds toward zero, it does not fail
      {r("1", "1e400"), false},
      {r("1", "-1e309"), false},
      {r("1", ""), false},
      {r("1", " 1"), false},
      {r("1", "1 "), false},
      {r("1", "1,5"), false},
      {r("1", "abc"), false},
      {r("1", "1.2.3"), false},
      {{"1", "1", "2", "3", "4", "5", "anything", "[", ""}, true, 1, 1},
      {{"1", "1", "2", "3", "4", "x"}, false},  // the last field counts too
      {{"1", "1", "2", "3", "4"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.row));
    Candle out;
    // A value that no row here contains, so a record left untouched by a failed parse would show
    // up below.
    out.Close = 99;
    EXPECT_EQ(parseCandle(c.row, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.OpenTime, c.time);
      EXPECT_EQ(out.Open, c.open);
    } else {
      EXPECT_EQ(out.OpenTime, 0);
      EXPECT_EQ(out.Open, 0);
      // A failed parse clears the record, including the 99 set before, so no partly filled candle
      // gets out.
      EXPECT_EQ(out.Close, 0);
    }
  }
  Candle out;
  // NaN is accepted as a price but cannot go into the table, as it never equals itself. The
  // distinct numbers after it also fix the field order: open, high, low, close, volume.
  ASSERT_TRUE(parseCandle({"1", "nan", "NaN", "1", "2", "3"}, out));
  EXPECT_TRUE(std::isnan(out.Open));
  EXPECT_TRUE(std::isnan(out.High));
  EXPECT_EQ(out.Low, 1);
  EXPECT_EQ(out.Close, 2);
  EXPECT_EQ(out.Volume, 3);
}

TEST(Candles, DecimalTextsReadExactlyAsStrtodReadsThem) {
  // Halfway and near-halfway texts, the ends of the normal and subnormal ranges, long
  // mantissas and the plain prices of real rows.
  const std::vector<std::string> texts = {"0.1",
                                          "43250.5",
                                          "0.000012345",
                                          "9007199254740993",
                                          "9007199254740995",
                                          "2.2250738585072011e-308",
                                          "2.2250738585072014e-308",
                                          "4.9e-324",
                                          "2.4703282292062328e-324",
                                          "1.7976931348623157e308",
                                          "1.7976931348623158e308",
                                          "123456789012345678901234567890.5",
                                          "0.30000000000000004441",
                                          "1e23",
                                          "8.589973e9",
                                          "-0",
                                          "-1234.5678e-3",
                                          "7.0e-10"};
  for (const std::string& t : texts) {
    Candle out;
    ASSERT_TRUE(parseCandle({"1", t, "1", "1", "1", "1"}, out)) << t;
    // The C library's correctly rounded result is the reference.
    const double want = std::strtod(t.c_str(), nullptr);
    // Compares bytes, because == would take -0 and 0 as equal and hide a lost sign.
    EXPECT_EQ(std::memcmp(&out.Open, &want, sizeof want), 0) << t;
  }
}

// ---- The JSON decoder ----

TEST(Decoder, ReadsOnlyTheFirstValue) {
  // Whatever follows the first complete value is ignored, be it a second object, broken JSON,
  // invalid UTF-8 or a stray brace. Blanks in front are skipped.
  for (std::string body : {R"({"code":"0"} {"code":"1"})", R"({"code":"0"}garbage[{)",
                           "  \n{\"code\":\"0\"}\xff\xfe", R"({"code":"0"}})"}) {
    CandleResp r;
    Status st = decodeJSON(body, r);
    EXPECT_TRUE(st.ok()) << body << ": " << st.error();
    EXPECT_EQ(r.Code, "0") << body;
  }
}

TEST(Decoder, KeysMatchExactlyElseIgnoringCaseAndTheLaterDuplicateWins) {
  CandleResp r;
  ASSERT_TRUE(decodeJSON(R"({"CODE":"0","mSg":"hi","Data":[["a"]]})", r).ok());
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(r.Msg, "hi");
  ASSERT_EQ(r.Data.size(), 1u);

  struct Case {
    std::string body, code;
  };
  // Position in the body decides, not how well the key matches: "Code" after "code" wins, and so
  // does "code" after "Code".
  for (const auto& c : std::vector<Case>{{R"({"code":"1","Code":"2"})", "2"},
                                         {R"({"Code":"2","code":"1"})", "1"},
                                         {R"({"code":"1","code":"3"})", "3"},
                                         {R"({"cOdE":"4","CODE":"5"})", "5"}}) {
    CandleResp d;
    ASSERT_TRUE(decodeJSON(c.body, d).ok()) << c.body;
    EXPECT_EQ(d.Code, c.code) << c.body;
  }
  CandleResp d;
  ASSERT_TRUE(decodeJSON(R"({"data":[["a"]],"DATA":[["b"],["c","d"]]})", d).ok());
  // The later list replaces the earlier one; with merging, the row "a" would still be there.
  EXPECT_EQ(d.Data, (std::vector<std::vector<std::string>>{{"b"}, {"c", "d"}}));
}

TEST(Decoder, UnknownKeysAreIgnoredWhateverTheyHold) {
  CandleResp r;
  // 100000 nested lists under an unknown key. A reader that called itself once per level could run
  // out of stack here.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // The nested "code" and "data" have types that would fail at the top level. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit integer holds, and "codes" only resembles a known
  // key.
  std::string body =
      R"({"x":{"code":5,"data":{"y":[1,true,null,-2.5e300,18446744073709551616]}},"arr":[[1],{"a":2}],)"
      R"("n":1.5,"b":false,"z":null,"code":"0","deep":)" +
      deep + R"(,"codes":7,"msg":"ok"})";
  Status st = decodeJSON(body, r);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(r.Msg, "ok");
  EXPECT_TRUE(r.Data.empty());
}

TEST(Decoder, AbsentKeysKeepTheirValuesAndNullEmptiesOnlyLists) {
  CandleResp r;
  r.Code = "9";
  r.Msg = "old";
  // The record is filled beforehand, so the test can tell "left alone" from "emptied".
  r.Data = {{"row"}};
  // Keys that are absent keep their old values. The candle loop depends on this when a later body
  // has no "data".
  ASSERT_TRUE(decodeJSON(R"({"msg":"new"})", r).ok());
  EXPECT_EQ(r.Code, "9");
  EXPECT_EQ(r.Msg, "new");
  EXPECT_EQ(r.Data.size(), 1u);

  // The same null leaves a text as it was but empties a list.
  ASSERT_TRUE(decodeJSON(R"({"code":null,"data":null})", r).ok());
  EXPECT_EQ(r.Code, "9");
  EXPECT_TRUE(r.Data.empty());

  // A body of just null is a success that changes nothing.
  ASSERT_TRUE(decodeJSON("null", r).ok());
  EXPECT_EQ(r.Msg, "new");
}

// A value of the wrong type anywhere fails the whole decode and changes nothing.
TEST(Decoder, WrongTypeAnywhereFailsAndLeavesTheRecord) {
  struct Case {
    std::string body, error;
  };
  // The message names both types and the path to the value, with indices counted from 0:
  // "data[0][1]" is the second text of the first row. A null is allowed in place of a whole row
  // but not inside one.
  const std::vector<Case> cases = {
      {R"({"code":0})", "json: cannot read a number as a text at \"code\""},
      {R"({"msg":true})", "json: cannot read a boolean as a text at \"msg\""},
      {R"({"code":["0"]})", "json: cannot read a array as a text at \"code\""},
      {R"({"data":{}})", "json: cannot read a object as an array at \"data\""},
      {R"({"data":"x"})", "json: cannot read a text as an array at \"data\""},
      {R"({"code":"0","data":[["1",2]]})",
       "json: cannot read a number as a text at \"data[0][1]\""},
      {R"({"data":[["1",null]]})", "json: cannot read a null as a text at \"data[0][1]\""},
      {R"({"data":[["1"],"a"]})", "json: cannot read a text as an array at \"data[1]\""},
      {R"({"data":[{"a":1}]})", "json: cannot read a object as an array at \"data[0]\""},
      {R"({"data":[[["1"]]]})", "json: cannot read a array as a text at \"data[0][0]\""},
      {"[]", "json: cannot read a array as an object at the body"},
      {R"("x")", "json: cannot read a text as an object at the body"},
      {"5", "json: cannot read a number as an object at the body"},
  };
  for (const auto& c : cases) {
    CandleResp r;
    // Marks that must survive every failing body.
    r.Code = "keep";
    r.Data = {{"row"}};
    Status st = decodeJSON(c.body, r);
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error(), c.error) << c.body;
    // In the case with a valid code before the bad row, the code was already read when the error
    // came, so new values may reach the record only once the whole body has passed.
    EXPECT_EQ(r.Code, "keep") << c.body;
    EXPECT_EQ(r.Data, (std::vector<std::vector<std::string>>{{"row"}})) << c.body;
  }
  InstrumentResp ir;
  Status st = decodeJSON(R"({"data":[{"instId":"A"},{"instId":5}]})", ir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "json: cannot read a number as a text at \"data[1].instId\"");
  // The first instrument was fine, but one bad entry rejects the list as a whole.
  EXPECT_TRUE(ir.Data.empty());
  st = decodeJSON(R"({"data":[["A"]]})", ir);
  EXPECT_EQ(st.error(), "json: cannot read a array as an object at \"data[0]\"");
}

// The decoder holds at most kMaxDataEntries list entries and kMaxRowTexts row texts, so that
// a body of empty elements cannot become a record many times its size.
TEST(Decoder, ListsAreBounded) {
  // Builds a valid envelope with n copies of one element, separated by commas.
  auto list = [](size_t n, const std::string& element) {
    std::string body = R"({"code":"0","data":[)";
    for (size_t i = 0; i < n; ++i) body += (i ? "," : "") + element;
    return body + "]}";
  };
  InstrumentResp ir;
  // Exactly the maximum still passes; the loop below adds one more.
  EXPECT_TRUE(decodeJSON(list(kMaxDataEntries, "{}"), ir).ok());
  EXPECT_EQ(ir.Data.size(), kMaxDataEntries);
  // A null entry takes up a place in the list just like an object, so it has to count as well.
  for (const char* element : {"{}", "null"}) {
    InstrumentResp fresh;
    Status st = decodeJSON(list(kMaxDataEntries + 1, element), fresh);
    EXPECT_EQ(st.error(), "json: more than 10000 entries in \"data\"") << element;
    EXPECT_TRUE(fresh.Data.empty());
  }
  CandleResp cr;
  EXPECT_EQ(decodeJSON(list(kMaxDataEntries + 1, "[]"), cr).error(),
            "json: more than 10000 entries in \"data\"");
  // 10 texts a row: the rows may hold 100000 texts in all, not one more.
  const std::string row10 = R"(["","","","","","","","","",""])";
  // 10000 rows of 10 texts reach both limits at once, and both allow their maximum.
  EXPECT_TRUE(decodeJSON(list(kMaxRowTexts / 10, row10), cr).ok());
  EXPECT_EQ(cr.Data.size(), kMaxRowTexts / 10);
  CandleResp over;
  // 9999 rows of 10 make 99990 texts, and the added row of 11 brings them to 100001. The row count
  // stays at 10000, so only the limit on texts can fail.
  std::string overBody = list(kMaxRowTexts / 10 - 1, row10);
  // Two characters from the end is the place just before "]}", still inside the list.
  overBody.insert(overBody.size() - 2, R"(,["","","","","","","","","","",""])");
  EXPECT_EQ(decodeJSON(overBody, over).error(),
            "json: more than 100000 texts in the rows of \"data\"");
  // A later "data" replaces the list, and its count starts again.
  std::string twice = list(kMaxRowTexts / 10, row10);
  // One character from the end is behind the list but inside the object, so this adds a second
  // "data" key.
  twice.insert(twice.size() - 1, R"(,"data":[[""]])");
  // Had the count gone on from the first list, this one text would be number 100001 and the decode
  // would fail.
  EXPECT_TRUE(decodeJSON(twice, over).ok());
  EXPECT_EQ(over.Data, (std::vector<std::vector<std::string>>{{""}}));
}

TEST(Decoder, MalformedJSONGivesTheReadersWording) {
  // Empty and blank bodies fail too, as there is no first value. Invalid UTF-8 is an error inside
  // that value, though it is ignored after it.
  for (std::string body :
       {"", "   ", "{", R"({"code":"0",})", R"({"code":"0")", "<html>", "{\"code\":\"\xff\"}"}) {
    CandleResp r;
    Status st = decodeJSON(body, r);
    ASSERT_FALSE(st.ok()) << body;
    // Only the start is compared, since the rest is the library's own wording.
    EXPECT_EQ(st.error().rfind("json: parse error at line ", 0), 0u) << st.error();
  }
}

TEST(FundingPage, TheDecoderKeepsRowsOfTheWrongShapeForTheCheckToCount) {
  FundingResp resp;
  // Ten entries: a complete row, five that are not objects, three with a known field of the wrong
  // type, and one with keys in another letter case and a null rate.
  Status st = decodeJSON(
      R"({"code":"0","msg":"","extra":{"x":[1,{}]},"data":[
         {"instId":"X","fundingTime":"1","fundingRate":"0.1","realizedRate":"","method":"m",
          "formulaType":"noRate","other":{"deep":[1,2,[3]]}},
         5, "text", [1,2], null, true,
         {"fundingTime":123},
         {"fundingTime":"2","realizedRate":{"a":1}},
         {"fundingTime":"3","fundingRate":["0.1"]},
         {"FUNDINGTIME":"4","RealizedRate":"0.2","fundingRate":null}]} trailing)",
      resp);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(resp.Code, "0");
  // Candle rows of a wrong type fail the whole decode; funding entries are all kept and only
  // marked, so that a caller can count the bad ones.
  ASSERT_EQ(resp.Data.size(), 10u);
  // Null is not a valid entry, but it is a valid field value, as the last entry shows. Unknown
  // keys such as "other" do not affect the mark.
  const std::vector<bool> wellFormed = {true,  false, false, false, false,
                                        false, false, false, false, true};
  for (size_t i = 0; i < resp.Data.size(); ++i)
    EXPECT_EQ(resp.Data[i].wellFormed, wellFormed[i]) << i;
  EXPECT_EQ(resp.Data[0].fundingRate, "0.1");
  EXPECT_EQ(resp.Data[0].method, "m");
  EXPECT_EQ(resp.Data[9].fundingTime, "4");  // keys by letter case too
  EXPECT_EQ(resp.Data[9].realizedRate, "0.2");
  EXPECT_EQ(resp.Data[9].fundingRate, "");

  // An envelope of the wrong shape fails the whole decode and leaves the record as it was.
  for (const char* body :
       {R"({"code":0,"data":[]})", R"({"code":"0","data":{}})", R"({"code":"0","data":"x"})",
        R"([])", R"("x")", R"({"code":"0","data":[)", ""}) {
    // Each body gets its own copy of the ten rows, so a change made by one could not hide behind
    // another.
    FundingResp kept = resp;
    EXPECT_FALSE(decodeJSON(body, kept).ok()) << body;
    EXPECT_EQ(kept.Data.size(), resp.Data.size()) << body;
  }
  std::string many = R"({"code":"0","data":[)";
  // The loop includes its upper bound and so writes one entry more than allowed.
  for (size_t i = 0; i <= kMaxDataEntries; ++i) many += i ? ",{}" : "{}";
  Status tooMany = decodeJSON(many + "]}", resp);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error(), "json: more than 10000 entries in \"data\"");
  // The failed decode before left the ten rows in place, so the emptiness checked next comes from
  // this null.
  ASSERT_TRUE(decodeJSON(R"({"code":"0","data":null})", resp).ok());
  EXPECT_TRUE(resp.Data.empty());
}

// ---- What the HTTP client puts on the wire ----

TEST_F(MarketData, SendsUserAgentAsItsOnlyHeaderAndReusesTheConnection) {
  mock.serveFixtures(kFixtures);
  ASSERT_TRUE(fetchBtc1H(client).ok());
  ASSERT_TRUE(fetchInstruments(mock.base(), client, sleeper).ok());
  auto reqs = mock.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("User-Agent"), "tarnwick/1.0");
    EXPECT_NE(req.header("Accept-Encoding").find("gzip"), std::string::npos);
    std::set<std::string> names;
    for (const auto& h : req.headers) names.insert(h.first);
    // The whole set is compared, so an additional header such as Accept would fail the test.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  }
  // A new connection would normally come from another local port, so equal ports show that the
  // second request used the first connection.
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
}

TEST_F(MarketData, GzipBodyIsUndone) {
  Response r{200, readFile(kFixtures + "/okx/candles/BTC-USDT-SWAP/1H.json")};
  // The body is sent compressed; only if the client inflates it can the JSON reader find 300 rows.
  r.gzip = true;
  mock.script(kBtc1H, {r});
  auto got = fetchBtc1H(client);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().size(), 300u);
}

TEST_F(MarketData, RedirectsAreFollowedWithUserAgentAndWithoutCookies) {
  Response first{302, ""};
  // This location is a bare path, while the next one is a full address; the client must follow
  // both forms.
  first.location = "/hop";
  // Both redirects try to set a cookie for every path, so a client that kept cookies would send
  // one with a later request.
  first.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  Response hop{301, ""};
  hop.location = mock.base() + "/api/v5/public/instruments?instType=SWAP";
  hop.headers = {{"Set-Cookie", "other=1; Path=/"}};
  mock.script(Route{"/start", {}}, {first});
  mock.script(Route{"/hop", {}}, {hop});
  mock.serveFixtures(kFixtures);

  Result<HttpResponse> got = client.get(mock.base() + "/start");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().Status, 200);
  // Starts again at the second stop, so a cookie remembered from the first call would show in this
  // one.
  ASSERT_TRUE(client.get(mock.base() + "/hop").ok());
  auto reqs = mock.requests();
  // Three requests from the first call, for /start, /hop and the list, and two from the second.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].target, "/api/v5/public/instruments?instType=SWAP");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.header("User-Agent"), "tarnwick/1.0") << req.target;
    EXPECT_FALSE(req.hasHeader("Cookie")) << req.target;
  }
}

TEST_F(MarketData, RedirectsStopAfterTen) {
  Response loop{302, ""};
  // The page redirects to itself, so only the client's own limit can end the call.
  loop.location = "/loop";
  mock.script(Route{"/loop", {}}, {loop});
  Result<HttpResponse> got = client.get(mock.base() + "/loop");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("redirect"), std::string::npos) << got.error();
  // The first request plus ten followed redirects; the eleventh redirect is the one refused.
  EXPECT_EQ(mock.requests().size(), 11u);
}

// A body is bounded by its plain (inflated) size, whatever the compression ratio: a small
// gzip body that inflates past the limit fails every attempt, and the loops go on as usual.
TEST_F(MarketData, OverlongBodiesFailTheirAttempts) {
  GetOptions opts;
  // The limit can be set for a single call, which keeps this part of the test small.
  opts.maxBodyBytes = 1000;
  mock.script(Route{"/big", {}}, {Response{200, std::string(5000, ' ')}});
  Result<HttpResponse> got = client.get(mock.base() + "/big", opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "GET " + mock.base() + "/big: response body over 1000 bytes");
  opts.maxBodyBytes = 5000;
  EXPECT_TRUE(client.get(mock.base() + "/big", opts).ok()) << "exactly the limit is allowed";

  // 9 MiB of list elements, about 9 KB on the wire.
  std::string huge = R"({"code":"0","msg":"","data":[)";
  while (huge.size() < (size_t{9} << 20)) huge += "{},";
  // Ends the list properly, so the JSON is valid and only its size is wrong.
  huge += "{}]}";
  Response bomb{200, huge};
  bomb.gzip = true;
  mock.script(kInstruments, {bomb});
  Result<std::vector<Instrument>> insts = fetchInstruments(mock.base(), client, sleeper);
  ASSERT_FALSE(insts.ok());
  // The body also holds far more than 10000 entries. That the error speaks of bytes shows that the
  // size stops it before the decoder runs.
  EXPECT_EQ(
      insts.error(),
      "GET " + mock.base() + "/api/v5/public/instruments?instType=SWAP: response body over 8 MiB");
  EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{700, 1400, 2100}));

  // The three pauses of the instrument call must not mix with those of the candle call.
  sleeper.pauses.clear();
  std::string rows = "[";
  while (rows.size() < (size_t{1} << 20)) rows += R"(["1700000000000","1","1","1","1","1"],)";
  // The loop leaves a comma at the end, so an empty row closes the list as valid JSON.
  rows += "[]]";
  Response big{200, envelope("0", "", rows)};
  big.gzip = true;
  mock.script(kBtc1H, {big});
  Result<std::vector<Candle>> candles = fetchBtc1H(client);
  ASSERT_FALSE(candles.ok());
  // Candle pages have a smaller limit than the instrument list, 1 MiB against 8 MiB.
  EXPECT_EQ(candles.error(), "GET " + candlesURL(mock.base(), "BTC-USDT-SWAP", "1H", 300) +
                                 ": response body over 1 MiB");
  EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{500, 1000, 1500}));
}

// Proxies come from the environment. Upper-case HTTP_PROXY is ignored on purpose (a CGI
// parent can set it from a request's "Proxy" header); every exchange request is https.
TEST_F(MarketData, ProxiesComeFromTheEnvironment) {
  // Nothing is expected to listen here. A case that sets it as proxy reaches the mock only if the
  // client does not use that proxy.
  const std::string closed = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string url;
    std::string method, target;  // as the mock receives it
  };
  // Names under .invalid never resolve, so these requests can reach the mock only as a proxy. For
  // https the proxy sees just CONNECT with host and port, 443 if the address has none; for plain
  // http it sees a GET with the full address.
  const std::vector<Case> cases = {
      {"https_proxy",
       {{"https_proxy", mock.base()}},
       "https://okx.invalid/api",
       "CONNECT",
       "okx.invalid:443"},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", mock.base()}},
       "https://okx.invalid/api",
       "CONNECT",
       "okx.invalid:443"},
      {"all_proxy",
       {{"ALL_PROXY", mock.base()}},
       "https://okx.invalid:8443/api",
       "CONNECT",
       "okx.invalid:8443"},
      {"http_proxy",
       {{"http_proxy", mock.base()}},
       "http://okx.invalid/api?x=1",
       "GET",
       "http://okx.invalid/api?x=1"},
      {"NO_PROXY bypasses",
       {{"http_proxy", closed}, {"NO_PROXY", "127.0.0.1"}},
       mock.base() + "/direct",
       "GET",
       "/direct"},
      {"no_proxy bypasses",
       {{"HTTPS_PROXY", closed}, {"http_proxy", closed}, {"no_proxy", "localhost,127.0.0.1"}},
       mock.base() + "/direct",
       "GET",
       "/direct"},
      {"HTTP_PROXY is not used",
       {{"HTTP_PROXY", closed}},
       mock.base() + "/direct",
       "GET",
       "/direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.reset();
    // Adds to the variables cleared by the fixture and is undone at the end of each turn, so no
    // case sees the proxies of another.
    ScopedEnv scoped(c.env);
    // Built after the variables are set; the fixture's own client existed before them.
    HttpClient fresh;
    fresh.get(c.url);  // a refused CONNECT fails; only what reached the mock matters
    auto reqs = mock.requests();
    // Exactly one request: the client does not repeat a refused CONNECT by itself.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

// ---- TLS ----

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to be a writable array, because mkdtemp replaces the six X characters in place with the
    // name it created.
    char tmpl[] = "/tmp/perpsweep-certs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string cmd = std::string("sh ") + PERPSWEEP_MAKE_TEST_CERTS + " " + dir_;
    // Any other exit status means that the files may be missing, so the suite stops with the
    // command shown.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    // rmdir removes only an empty directory, so each file the script leaves there must be named in
    // this list.
    for (const char* f : {"ca.pem", "other-ca.pem", "server.pem", "server.key"}) {
      std::remove((dir_ + "/" + f).c_str());
    }
    rmdir(dir_.c_str());
  }
  // Static because the suite hooks are static and run without a fixture object.
  static std::string dir_;
  ScopedEnv env{noProxies()};
  RecordingSleeper sleeper;
};
std::string Tls::dir_;

TEST_F(Tls, CertificateIsAcceptedOnlyWhenItsCAIsTrustedAndTheNameMatches) {
  MockExchange tls(0, MockExchange::Tls{dir_ + "/server.pem", dir_ + "/server.key"});
  ASSERT_TRUE(tls.listening());
  tls.serveFixtures(kFixtures);
  // Reaches the same server under another host name, one that its certificate does not cover.
  const std::string byName = "https://localhost:" + std::to_string(tls.port());
  struct Case {
    std::string name, caFile, base;
    bool ok;
  };
  // Each refused case differs from the accepted one in a single point, either the CA file or the
  // host name, so the reason for the refusal is clear.
  const std::vector<Case> cases = {
      {"trusted CA", dir_ + "/ca.pem", tls.base(), true},
      {"unrelated CA", dir_ + "/other-ca.pem", tls.base(), false},
      {"system roots", "", tls.base(), false},
      {"name not in the certificate", dir_ + "/ca.pem", byName, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls.reset();
    sleeper.pauses.clear();
    // A client per case, so no open connection or trust setting carries over from the case before.
    HttpClient client(HttpOptions{.caFile = c.caFile});
    auto got = fetchInstruments(c.base, client, sleeper);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error());
    if (c.ok) {
      EXPECT_EQ(got.value().size(), 10u);
      ASSERT_EQ(tls.requests().size(), 1u);
      EXPECT_EQ(tls.requests()[0].header("User-Agent"), "tarnwick/1.0");
    } else {
      EXPECT_TRUE(tls.requests().empty());  // refused before any request was sent
      // A failed handshake counts as a failed attempt like others, so the loop still goes through
      // all three pauses.
      EXPECT_EQ(sleeper.pauses.size(), 3u);
    }
  }
}

TEST_F(Tls, HttpsNeverRedirectsToPlainHttp) {
  MockExchange tls(0, MockExchange::Tls{dir_ + "/server.pem", dir_ + "/server.key"});
  MockExchange plain;
  ASSERT_TRUE(tls.listening());
  ASSERT_TRUE(plain.listening());
  Response down{302, ""};
  // The plain server would answer this address with a good list, so following the redirect would
  // make the call succeed and the test fail.
  down.location = plain.base() + "/api/v5/public/instruments?instType=SWAP";
  tls.script(kInstruments, {down});
  plain.serveFixtures(kFixtures);
  // The certificate is accepted here, so the call gets as far as the redirect and does not fail
  // earlier in the handshake.
  HttpClient client(HttpOptions{.caFile = dir_ + "/ca.pem"});
  auto got = fetchInstruments(tls.base(), client, sleeper);
  ASSERT_FALSE(got.ok());
  // An error alone would not be enough: this shows that no request went out over plain http at
  // all.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace perpsweep
