// The envelope rule shared by the instrument list, the candle pages and the funding pages, the
// answers that say the request rate is exceeded, and a page fetched and judged by the rule.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/common.h"
#include "marketdata/marketdata.h"

namespace perpsweep {

// The exchange's answers to a request over its rate limit: the HTTP status, and the code in
// the envelope (which may come with any status).
inline constexpr int kHttpTooManyRequests = 429;
inline constexpr std::string_view kRateLimitCode = "50011";

// Ok only for the code "0" exactly; else "okx code=%s msg=%s", RateLimited for kRateLimitCode.
inline Status envelopeStatus(const std::string& code, const std::string& msg) {
  if (code == "0") return Status();
  std::string text = "okx code=" + code + " msg=" + msg;
  if (code == kRateLimitCode) return Status::RateLimited(std::move(text));
  return Status::Error(std::move(text));
}

// A page of the exchange's through fetchPageBody, decoded into a Resp and judged by the
// envelope rule: the record of the first accepted body, else the third attempt's error. With
// fresh, each attempt decodes into an empty record; without, into the record as the attempts
// before left it (a later body without "data" keeps earlier rows).
template <class Resp>
Result<Resp> fetchEnvelope(HttpClient& client, const std::string& url, Sleeper& sleeper, bool fresh,
                           const FailedAttempt& onFailedAttempt) {
  Resp resp;
  Status st = fetchPageBody(
      client, url, sleeper,
      [&](std::string_view body) {
        if (fresh) resp = Resp{};
        if (Status decoded = decodeJSON(body, resp); !decoded.ok()) return decoded;
        return envelopeStatus(resp.Code, resp.Msg);
      },
      onFailedAttempt);
  if (!st.ok()) return st;
  return resp;
}

}  // namespace perpsweep
