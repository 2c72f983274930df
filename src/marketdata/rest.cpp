// The instrument list: getJSON's attempt loop and the envelope rule applied after it.
#include <cstdio>
#include <functional>
#include <string>

#include "marketdata/envelope.h"
#include "marketdata/marketdata.h"

namespace perpsweep {

namespace {
constexpr int kAttempts = 3;
constexpr int64_t kPauseStepMs = 700;
constexpr int64_t kErrorBodyPrefix = 200;
}  // namespace

Status getJSONWith(HttpClient& client, const std::string& url, Sleeper& sleeper,
                   const GetJSONOptions& options,
                   const std::function<Status(std::string_view body)>& decode) {
  Status last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    GetOptions get;
    get.deadlineMs = options.attemptDeadlineMs;  // fresh for every attempt
    get.errorBodyPrefix = kErrorBodyPrefix;
    get.maxBodyBytes = options.maxBodyBytes;
    Result<HttpResponse> res = client.get(url, get);
    Status err;
    if (!res.ok()) {
      err = Status::Error(res.error());
    } else if (res.value().Status >= 200 && res.value().Status <= 299) {
      Status decoded = decode(res.value().Body);
      if (decoded.ok()) return decoded;
      err = decoded;
    } else {
      err = Status::Error("http " + std::to_string(res.value().Status) + " " + res.value().Body);
    }
    last = err;
    sleeper.sleepMs(attempt * kPauseStepMs);
  }
  return last;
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
