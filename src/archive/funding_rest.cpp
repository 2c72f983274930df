// The funding history request: its address and its attempt loop, as the candle pages have.
#include <cstdint>
#include <string>

#include "archive/funding_page.h"

namespace perpsweep::archive {
namespace {

constexpr int kAttempts = 3;
constexpr int64_t kPauseStepMs = 500;

}  // namespace

std::string fundingHistoryURL(const std::string& restBase, std::string_view inst,
                              std::optional<int64_t> after, int64_t limit) {
  std::string url = restBase + "/api/v5/public/funding-rate-history?instId=" + queryEscape(inst);
  if (after) url += "&after=" + std::to_string(*after);
  return url + "&limit=" + std::to_string(limit);
}

Result<FundingResp> fetchFundingPage(
    HttpClient& client, const std::string& url, Sleeper& sleeper,
    const std::function<void(const Status& error, int httpStatus)>& onFailedAttempt) {
  Status last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    GetOptions get;
    // A page of 100 funding rows is about 20 KB; the candle pages' limit bounds it.
    get.maxBodyBytes = kCandleBodyLimit;
    Result<HttpResponse> res = client.get(url, get);
    FundingResp resp;
    Status err;
    if (!res.ok()) {
      err = Status::Error(res.error());
    } else if (Status decoded = decodeFundingPage(res.value().Body, resp); !decoded.ok()) {
      err = decoded;  // the status code is not examined: every body is decoded
    } else if (resp.Code != "0") {
      // Worded as the candle loop words it, so that a rate-limit answer reads the same.
      err = Status::Error("okx code=" + resp.Code + " msg=" + resp.Msg);
    } else {
      return resp;
    }
    last = err;
    if (onFailedAttempt) onFailedAttempt(err, res.ok() ? res.value().Status : 0);
    sleeper.sleepMs(attempt * kPauseStepMs);
  }
  return last;
}

}  // namespace perpsweep::archive
