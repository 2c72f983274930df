// The funding history pages: their address, and the pages' attempt loop and envelope rule
// over the funding decoder.
#include <cstdint>
#include <string>

#include "marketdata/envelope.h"
#include "marketdata/marketdata.h"

namespace perpsweep {

std::string fundingHistoryURL(const std::string& restBase, std::string_view inst,
                              std::optional<int64_t> after, int64_t limit) {
  std::string url = restBase + "/api/v5/public/funding-rate-history?instId=" + queryEscape(inst);
  if (after) url += "&after=" + std::to_string(*after);
  return url + "&limit=" + std::to_string(limit);
}

Result<FundingResp> fetchFundingPage(HttpClient& client, const std::string& url, Sleeper& sleeper,
                                     const FailedAttempt& onFailedAttempt) {
  // A page of 100 funding rows is about 20 KB; the candle pages' limit bounds it.
  return fetchEnvelope<FundingResp>(client, url, sleeper, /*fresh=*/true, onFailedAttempt);
}

}  // namespace perpsweep
