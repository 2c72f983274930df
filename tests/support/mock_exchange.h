// A loopback mock of the exchange's REST service for tests: scripted responses per path and
// query, fixture files served by instrument and bar, synthetic candle and funding histories
// paged as the exchange pages them, and a record of every request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace perpsweep::mock {

// One scripted answer.
struct Response {
  Response() = default;
  Response(int status, std::string body, std::string contentType = "application/json")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int64_t delayMs = 0;   // wait this long before answering (cut short when the mock stops)
  bool gzip = false;     // gzip the body ("Content-Encoding: gzip"); else it goes as is
  std::string location;  // when set, sent as "Location" (give a 3xx status for a redirect)
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
};

// One request as the mock received it.
struct Request {
  std::string method;
  std::string target;                         // the request target as sent, percent-encoding intact
  std::string path;                           // decoded path
  std::map<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  int remotePort = 0;      // the client's port: equal for requests on one connection
  int64_t receivedMs = 0;  // steady-clock time of arrival, for the pauses between requests

  // The value of a header by case-insensitive name, or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// Which requests a script answers: this path, and every listed query parameter equal.
struct Route {
  std::string path;
  std::map<std::string, std::string> params;
};

inline constexpr const char* kInstrumentsPath = "/api/v5/public/instruments";
inline constexpr const char* kCandlesPath = "/api/v5/market/candles";
inline constexpr const char* kHistoryCandlesPath = "/api/v5/market/history-candles";
inline constexpr const char* kFundingPath = "/api/v5/public/funding-rate-history";

// The route of one instrument's candles at one bar size.
Route candlesRoute(const std::string& instId, const std::string& bar);

// A stretch of a funding schedule: from fromMs on, funding settles at every whole multiple of
// intervalMs (UTC), until the next phase begins.
struct FundingPhase {
  int64_t fromMs = 0;
  int64_t intervalMs = 0;
};

// Synthetic candle histories: every listed instrument at every listed bar, generated page by
// page from a hash of (seed, instrument, bar, open time), so that a long history costs no
// memory and two mocks with the same options answer alike; and funding histories alike.
struct HistoryOptions {
  // Instrument ids ("S0000-USDT-SWAP"); listed as live linear USDT swaps unless the
  // fixtures serve the instrument list.
  std::vector<std::string> instruments;
  // Bar texts as the exchange spells them: <n>m, <n>H, <n>D; open times are aligned to
  // Hong Kong time as the exchange does, or to UTC with the suffix "utc" ("1Dutc").
  std::vector<std::string> bars = {"1m", "3m", "5m", "15m", "30m", "1H", "2H"};
  // "Now": each series' newest bar opens at this time floored to the bar's spacing (in the
  // bar's time zone).
  int64_t newestOpenMs = 0;
  // Open-time slots of each series, from the newest back; nothing exists before them.
  int64_t barsPerSeries = 5000;
  uint64_t seed = 1;
  // When above 0, gapLength bars of every gapEvery are missing: those whose open time divided
  // by the spacing (rounded down) is below gapLength modulo gapEvery. Tied to open times, a
  // gap stays where it is whatever newestOpenMs is.
  int64_t gapEvery = 0;
  int64_t gapLength = 3;
  // The newest bar is still forming: its confirm text is "0" (else "1", as every other), and
  // its close, wicks and volume are those of half its time.
  bool unconfirmedNewest = true;
  // When above 0: a request on the candles (history-candles) path that no script answers,
  // made when this many were answered on that path within the trailing 2000 ms, gets status
  // 429 and code "50011". Refused and scripted ones do not count. The exchange allows 40 (20).
  int candlesLimitPer2s = 0;
  int historyLimitPer2s = 0;
  // Funding: every listed instrument settles funding on this schedule (ascending by fromMs),
  // up to newestOpenMs; nothing before the first phase. None: every history is empty.
  std::vector<FundingPhase> fundingPhases;
  // When above 0, one event in this many (by a hash of its time) has an empty realizedRate,
  // as an event not yet settled has.
  int64_t emptyRealizedEvery = 0;
  // When above 0: a funding request that no script answers, made when this many for the same
  // instrument were answered within the trailing 2000 ms, gets status 429 and code "50011".
  // The exchange allows 10.
  int fundingLimitPer2s = 0;
};

// One funding event of the synthetic histories, its texts as the mock sends them.
struct FundingEvent {
  int64_t time = 0;
  std::string fundingRate, realizedRate, method, formulaType;
};

// inst's funding events with from <= time <= to, ascending, whether or not o lists inst.
std::vector<FundingEvent> fundingEvents(const HistoryOptions& o, const std::string& inst,
                                        int64_t from, int64_t to);

// The bar of inst's synthetic series at bar opening at openMs, as the mock sends it (whether
// or not o lists them): ts, o, h, l, c, vol, volCcy, volCcyQuote, confirm. nullopt when the
// series has none there (before its start, after its newest bar, off its spacing, in a gap)
// or bar is no bar text.
std::optional<std::vector<std::string>> historyRow(const HistoryOptions& o, const std::string& inst,
                                                   const std::string& bar, int64_t openMs);

// The spacing of a bar text in milliseconds, or 0 when the text is not one.
int64_t barSpacingMs(const std::string& bar);

class MockExchange {
 public:
  struct Tls {
    std::string certFile;  // PEM server certificate (chain)
    std::string keyFile;   // PEM private key
  };

  // Listens on 127.0.0.1 at port (0: an ephemeral port), plain HTTP or, with tls, HTTPS.
  explicit MockExchange(int port = 0);
  MockExchange(int port, const Tls& tls);
  ~MockExchange();
  MockExchange(const MockExchange&) = delete;
  MockExchange& operator=(const MockExchange&) = delete;

  bool listening() const;
  // Time the mock spent forming its responses so far (scripted delays left out).
  int64_t busyMicros() const;
  int port() const;
  // "http://127.0.0.1:<port>" (or https): the REST base address to hand to the client.
  std::string base() const;

  // Serves root/okx/instruments-swap.json for the instruments path, and
  // root/okx/candles/<instId>/<bar>.json (its first `limit` rows) for the candles path; an
  // instrument or bar without a file gets code "51001". Scripts take precedence.
  void serveFixtures(const std::string& root);

  // Serves o's synthetic histories after the scripts and before the fixtures:
  //   candles:         the newest `limit` bars (default 100, at most 300) newest first;
  //                    after and before as below, within the newest 1440 bars only.
  //   history-candles: at most `limit` (default 100, at most 100) bars newest first; with
  //                    after=T those opening before T, with before=T the ones opening after T
  //                    nearest to it, with both those strictly between, nearest to after.
  //   funding-rate-history: at most `limit` (default 100, at most 100) events newest first;
  //                    with after=T those before T.
  // Missing bars are passed over, so a page holds up to `limit` bars that exist. An unknown
  // instrument or bar gets code "51001" (on candles, the fixtures answer it when served); an
  // after or before that is not a whole number, or a limit not one above 0, gets "51000".
  // Replaces earlier histories.
  void serveHistories(const HistoryOptions& o);

  // Answers the next requests matching route with responses, in order. Once they are used
  // up the last one repeats, or with thenFallThrough, later requests go on to older scripts
  // and the fixtures. A newer script on the same requests takes precedence over an older one.
  void script(const Route& route, std::vector<Response> responses, bool thenFallThrough = false);

  std::vector<Request> requests() const;
  // The requests that matched route (path and listed parameters).
  std::vector<Request> requests(const Route& route) const;
  // How many requests for path arrived, answered or refused.
  int64_t requestCount(const std::string& path) const;
  // Forgets scripts, recorded requests and the rate windows (fixtures and histories stay).
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Body helpers: an envelope {"code":..,"msg":..,"data":<dataJson>} (data left out when
// dataJson is empty), and `count` candle rows ("ts","o","h","l","c","vol",...) newest
// first, open times from startMs up in steps of stepMs.
std::string envelope(const std::string& code, const std::string& msg,
                     const std::string& dataJson = "[]");
std::string candleRows(int count, int64_t startMs = 1700000000000, int64_t stepMs = 60000);

}  // namespace perpsweep::mock
