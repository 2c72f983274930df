// A loopback mock of the exchange's REST service for tests: scripted responses per path and
// query, fixture files served by instrument and bar, and a record of every request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

// The route of one instrument's candles at one bar size.
Route candlesRoute(const std::string& instId, const std::string& bar);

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

  // Answers the next requests matching route with responses, in order. Once they are used
  // up the last one repeats, or with thenFallThrough, later requests go on to older scripts
  // and the fixtures. A newer script on the same requests takes precedence over an older one.
  void script(const Route& route, std::vector<Response> responses, bool thenFallThrough = false);

  std::vector<Request> requests() const;
  // The requests that matched route (path and listed parameters).
  std::vector<Request> requests(const Route& route) const;
  // Forgets scripts and recorded requests (the fixtures stay).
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
