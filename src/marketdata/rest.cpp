// The exchange's attempt loops, the instrument list's (getJSON) and the pages', over one
// loop of three attempts, and the instrument list with the envelope rule applied after it.
#include <cstdio>
#include <functional>
#include <string>

#include "marketdata/envelope.h"
#include "marketdata/marketdata.h"

namespace perpsweep {

namespace {

constexpr int kAttempts = 3;
constexpr int64_t kJSONPauseStepMs = 700;
constexpr int64_t kPagePauseStepMs = 500;
constexpr int64_t kErrorBodyPrefix = 200;

// Up to kAttempts calls of once, pausing pauseStepMs times the attempt's number after each
// failed one (the last too); ok at the first success, else the last error. onFailedAttempt
// sees each error before its pause.
Status withAttempts(Sleeper& sleeper, int64_t pauseStepMs, const std::function<Status()>& once,
                    const FailedAttempt& onFailedAttempt = {}) {
  Status last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Status st = once();
    if (st.ok()) return st;
    last = std::move(st);
    if (onFailedAttempt) onFailedAttempt(last);
    sleeper.sleepMs(attempt * pauseStepMs);
  }
  return last;
}

}  // namespace

Status getJSONWith(HttpClient& client, const std::string& url, Sleeper& sleeper,
                   const GetJSONOptions& options,
                   const std::function<Status(std::string_view body)>& decode) {
  return withAttempts(sleeper, kJSONPauseStepMs, [&]() -> Status {
    GetOptions get;
    get.deadlineMs = options.attemptDeadlineMs;  // fresh for every attempt
    get.errorBodyPrefix = kErrorBodyPrefix;
    get.maxBodyBytes = options.maxBodyBytes;
    Result<HttpResponse> res = client.get(url, get);
    if (!res.ok()) return res.status();
    const HttpResponse& r = res.value();
    if (r.Status >= 200 && r.Status <= 299) return decode(r.Body);
    std::string text = "http " + std::to_string(r.Status) + " " + r.Body;
    if (r.Status == kHttpTooManyRequests) return Status::RateLimited(std::move(text));
    return Status::Transport(std::move(text));
  });
}

Status fetchPageBody(HttpClient& client, const std::string& url, Sleeper& sleeper,
                     const std::function<Status(std::string_view body)>& accept,
                     const FailedAttempt& onFailedAttempt) {
  return withAttempts(
      sleeper, kPagePauseStepMs,
      [&]() -> Status {
        GetOptions get;
        get.maxBodyBytes = kCandleBodyLimit;
        Result<HttpResponse> res = client.get(url, get);
        if (!res.ok()) return res.status();
        // The status code is not examined for what to do: every body is decoded.
        Status taken = accept(res.value().Body);
        if (taken.ok() || res.value().Status != kHttpTooManyRequests) return taken;
        return Status::RateLimited(taken.error());
      },
      onFailedAttempt);
}

Result<std::vector<Instrument>> fetchInstruments(const std::string& restBase,
                                                 HttpClient& defaultClient, Sleeper& sleeper,
                                                 const GetJSONOptions& options) {
  InstrumentResp resp;
  Status st = getJSON(defaultClient, restBase + "/api/v5/public/instruments?instType=SWAP", resp,
                      sleeper, options);
  if (!st.ok()) return st;
  if (Status env = envelopeStatus(resp.Code, resp.Msg); !env.ok()) return env;
  return std::move(resp.Data);
}

}  // namespace perpsweep
