// Market data access: the exchange's public REST requests with their attempt loops, the
// SWAP instrument list, the candle series of one instrument at one bar size, and the pages of
// candle and funding history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace perpsweep {

// One instrument as the exchange describes it; every other key of its object is ignored.
struct Instrument {
  std::string InstID;     // "instId"
  std::string State;      // "state"
  std::string SettleCcy;  // "settleCcy"
  std::string CtType;     // "ctType"
};

// The response envelope of the instruments endpoint.
struct InstrumentResp {
  std::string Code;              // "code"; "0" is success
  std::string Msg;               // "msg"
  std::vector<Instrument> Data;  // "data"
};

// The response envelope of the candles endpoint; a row is a list of texts.
struct CandleResp {
  std::string Code;
  std::string Msg;
  std::vector<std::vector<std::string>> Data;
};

// One row of the funding history's data list as sent: its texts, empty when absent.
// wellFormed is false for an element that is not an object, or an object with a value of
// another kind than text at one of these keys.
struct FundingText {
  bool wellFormed = true;
  std::string instId, fundingTime, fundingRate, realizedRate, method;
};

// The response envelope of the funding history endpoint.
struct FundingResp {
  std::string Code, Msg;
  std::vector<FundingText> Data;
};

// The decoder's bounds, far above real lists (a few hundred instruments, 300 candle rows of
// nine texts): "data" holds at most kMaxDataEntries entries, and the candle rows together
// at most kMaxRowTexts texts. A body beyond either fails to decode.
inline constexpr size_t kMaxDataEntries = 10000;
inline constexpr size_t kMaxRowTexts = 100000;

// Decodes the first JSON value of body into dst. A key fills its field on an exact match,
// else on one differing only in letter case; unknown keys are ignored, absent keys leave
// their fields as they were, a later duplicate wins, and whatever follows the first value
// is not examined. A value of the wrong type anywhere fails the whole decode (a Malformed
// status), and a failed decode leaves dst unchanged. A null list becomes empty; a null text
// keeps its value.
Status decodeJSON(std::string_view body, InstrumentResp& dst);
Status decodeJSON(std::string_view body, CandleResp& dst);
// The same for a funding page, but for its rows: a row of the wrong shape (not an object, or
// a value other than a text at one of its keys) is kept, marked, for the caller to count.
Status decodeJSON(std::string_view body, FundingResp& dst);

// Settings of one HTTP client.
struct HttpOptions {
  int64_t totalTimeoutMs = 0;  // whole-request time-out of every request; 0: none
  std::string caFile;  // tests only: trust exactly the CAs in this PEM file instead of the system's
};

// Settings of one GET.
struct GetOptions {
  int64_t deadlineMs = 0;  // deadline from the start of this request; 0: only the client's
  // When set, a status outside 200..299 ends the read after this many body bytes, and a
  // failure while reading such a body is ignored (the bytes read so far are the body).
  int64_t errorBodyPrefix = -1;
  // When above 0, a plain (inflated) body longer than this fails the request with
  // "GET <url>: response body over <limit>", whatever the compression ratio.
  int64_t maxBodyBytes = 0;
};

// The body limits of the two endpoints, far above real responses (a 300-candle page is
// about 30 KB, the SWAP instrument list a few hundred KB), so that a hostile or broken
// response cannot take the run's memory with it.
inline constexpr int64_t kInstrumentBodyLimit = int64_t{8} << 20;
inline constexpr int64_t kCandleBodyLimit = int64_t{1} << 20;

// A response that arrived.
struct HttpResponse {
  int Status = 0;
  std::string Body;  // the plain body, gzip undone
};

// An HTTPS client for public GET requests: verifies certificates against the system's
// trusted roots, negotiates HTTP/2 or HTTP/1.1, honours the conventional proxy variables
// (https_proxy, HTTPS_PROXY, http_proxy, all_proxy, no_proxy and NO_PROXY), offers gzip and
// undoes it, follows at most 10 redirects, keeps no cookies, sends "User-Agent"
// "tarnwick/1.0" as its only header of its own, and keeps connections open between requests.
// One request at a time; not for use from two threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET for url. Returns the response, or the client's error when none arrived: a
  // Transport status, or a Malformed one for a body over its limit.
  Result<HttpResponse> get(const std::string& url, const GetOptions& options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole-request time-out of the run's candle client.
inline constexpr int64_t kCandleClientTimeoutMs = 20000;

// Settings of getJSON's attempt loop.
struct GetJSONOptions {
  int64_t attemptDeadlineMs = 35000;  // the fresh deadline of each attempt; tests shorten it
  int64_t maxBodyBytes = kInstrumentBodyLimit;  // a longer body fails the attempt
};

// Makes up to three attempts to GET url with client and decode a response of status 200..299
// into dst, pausing 700, 1400 and 2100 ms after failed attempts. Returns ok at the first
// decoded response, else the third attempt's error: the client's, the JSON reader's, or
// "http %d %s" with at most 200 bytes of the body (RateLimited for 429, else Transport). The
// envelope is the caller's to judge.
Status getJSONWith(HttpClient& client, const std::string& url, Sleeper& sleeper,
                   const GetJSONOptions& options,
                   const std::function<Status(std::string_view body)>& decode);

template <class T>
Status getJSON(HttpClient& client, const std::string& url, T& dst, Sleeper& sleeper,
               const GetJSONOptions& options = {}) {
  return getJSONWith(client, url, sleeper, options,
                     [&dst](std::string_view body) { return decodeJSON(body, dst); });
}

// Returns the exchange's SWAP instruments in the order received, or the error of getJSON
// or "okx code=%s msg=%s" when the envelope refuses. restBase: scheme and host, no "/".
Result<std::vector<Instrument>> fetchInstruments(const std::string& restBase,
                                                 HttpClient& defaultClient, Sleeper& sleeper,
                                                 const GetJSONOptions& options = {});

// Returns the candles of inst at bar size bar (at most limit of them, at least 80) in
// ascending open time, or the fetch's error: the client's, the JSON reader's,
// "okx code=%s msg=%s" after three attempts, or "candles too few: %d".
Result<std::vector<Candle>> fetchOKXCandles(HttpClient& client, const std::string& restBase,
                                            std::string_view inst, std::string_view bar,
                                            int64_t limit, Sleeper& sleeper);

// Sees a failed attempt's error before its pause, so that a caller can slow down when it is
// RateLimited.
using FailedAttempt = std::function<void(const Status& error)>;

// The attempt loop of the exchange's pages: up to three GETs of url (pauses of 500, 1000 and
// 1500 ms after a failed one), bodies limited to kCandleBodyLimit, each handed to accept,
// which decodes it and applies the envelope rule. Ok at the first body accepted, else the
// third attempt's error. An attempt answered with HTTP 429 fails RateLimited, whatever its
// body's error says.
Status fetchPageBody(HttpClient& client, const std::string& url, Sleeper& sleeper,
                     const std::function<Status(std::string_view body)>& accept,
                     const FailedAttempt& onFailedAttempt = {});

// One page of candle rows as the exchange sent them, after fetchPageBody's attempts and the
// envelope rule: the rows of the first accepted response, else the third attempt's error.
Result<std::vector<std::vector<std::string>>> fetchCandlePage(
    HttpClient& client, const std::string& url, Sleeper& sleeper,
    const FailedAttempt& onFailedAttempt = {});

// One page of funding rows as the exchange sent them, after fetchPageBody's attempts (each
// decoding into a fresh record) and the envelope rule: the rows of the first accepted
// response, else the third attempt's error.
Result<FundingResp> fetchFundingPage(HttpClient& client, const std::string& url, Sleeper& sleeper,
                                     const FailedAttempt& onFailedAttempt = {});

// The history address: restBase + "/api/v5/market/history-candles?instId=..&bar=..&after=..
// &limit=..": at most limit rows older than the open time `after`, newest first.
std::string historyCandlesURL(const std::string& restBase, std::string_view inst,
                              std::string_view bar, int64_t after, int64_t limit);

// The funding history address: restBase + "/api/v5/public/funding-rate-history?instId=..
// [&after=..]&limit=..": at most limit events older than the funding time `after` (without
// it the newest), newest first; instId percent-encoded.
std::string fundingHistoryURL(const std::string& restBase, std::string_view inst,
                              std::optional<int64_t> after, int64_t limit);

// Parses a row of at least six texts: open time as a base-10 signed 64-bit integer, then
// open, high, low, close and volume as 64-bit floats. On failure returns false and a zero out.
bool parseCandle(const std::vector<std::string>& a, Candle& out);

// s percent-encoded for a query: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// as %XX.
std::string queryEscape(std::string_view s);

// The candles address: restBase + "/api/v5/market/candles?instId=..&bar=..&limit=..",
// with instId and bar percent-encoded.
std::string candlesURL(const std::string& restBase, std::string_view inst, std::string_view bar,
                       int64_t limit);

}  // namespace perpsweep
