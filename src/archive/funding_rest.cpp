// The funding history request: its address, and the candle pages' attempt loop and envelope
// rule over its own decoder.
#include <cstdint>
#include <string>

#include "archive/funding_page.h"
#include "marketdata/envelope.h"

namespace perpsweep::archive {

std::string fundingHistoryURL(const std::string& restBase, std::string_view inst,
                              std::optional<int64_t> after, int64_t limit) {
  std::string url = restBase + "/api/v5/public/funding-rate-history?instId=" + queryEscape(inst);
  if (after) url += "&after=" + std::to_string(*after);
  return url + "&limit=" + std::to_string(limit);
}

Result<FundingResp> fetchFundingPage(
    HttpClient& client, const std::string& url, Sleeper& sleeper,
    const std::function<void(const Status& error, int httpStatus)>& onFailedAttempt) {
  // A page of 100 funding rows is about 20 KB; the candle pages' limit bounds it. Each
  // attempt decodes into a fresh record.
  FundingResp resp;
  Status st = fetchPageBody(
      client, url, sleeper,
      [&resp](std::string_view body) {
        resp = FundingResp{};
        if (Status decoded = decodeFundingPage(body, resp); !decoded.ok()) return decoded;
        return envelopeStatus(resp.Code, resp.Msg);
      },
      onFailedAttempt);
  if (!st.ok()) return st;
  return resp;
}

}  // namespace perpsweep::archive
