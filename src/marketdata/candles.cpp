// The candle series and the candle pages: their addresses, row parsing and ordering by open
// time.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/grid.h"
#include "marketdata/envelope.h"
#include "marketdata/marketdata.h"

namespace perpsweep {

namespace {

constexpr size_t kRowFields = 6;

// A whole text as an optional sign and decimal digits, within the signed 64-bit range.
bool parseInt64(const std::string& s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == INT64_MIN) return false;
    v = -v;
  }
  out = v;
  return true;
}

// A whole text as strtod reads it (decimal, hexadecimal, exponent, inf and nan spellings);
// leading white space, an empty text and a value too large for a double fail.
bool parseFloat64(const std::string& s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  // The plain decimal texts of real rows go through from_chars, which rounds exactly as
  // strtod does and is many times faster; every other spelling, a value out of range
  // and a non-finite one fall to strtod.
  double fast = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), fast);
  if (ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(fast)) {
    out = fast;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return false;
  out = v;
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool parseCandle(const std::vector<std::string>& a, Candle& out) {
  out = Candle{};
  if (a.size() < kRowFields) return false;
  Candle c;
  if (!parseInt64(a[0], c.OpenTime)) return false;
  double vals[5];
  for (size_t i = 1; i <= 5; ++i) {
    if (!parseFloat64(a[i], vals[i - 1])) return false;
  }
  c.Open = vals[0];
  c.High = vals[1];
  c.Low = vals[2];
  c.Close = vals[3];
  c.Volume = vals[4];
  out = c;
  return true;
}

std::string candlesURL(const std::string& restBase, std::string_view inst, std::string_view bar,
                       int64_t limit) {
  return restBase + "/api/v5/market/candles?instId=" + queryEscape(inst) +
         "&bar=" + queryEscape(bar) + "&limit=" + std::to_string(limit);
}

std::string historyCandlesURL(const std::string& restBase, std::string_view inst,
                              std::string_view bar, int64_t after, int64_t limit) {
  return restBase + "/api/v5/market/history-candles?instId=" + queryEscape(inst) +
         "&bar=" + queryEscape(bar) + "&after=" + std::to_string(after) +
         "&limit=" + std::to_string(limit);
}

Result<std::vector<std::vector<std::string>>> fetchCandlePage(
    HttpClient& client, const std::string& url, Sleeper& sleeper,
    const FailedAttempt& onFailedAttempt) {
  // One record for every attempt: a later body without "data" keeps earlier rows.
  auto page = fetchEnvelope<CandleResp>(client, url, sleeper, /*fresh=*/false, onFailedAttempt);
  if (!page.ok()) return page.status();
  return std::move(page.value().Data);
}

Result<std::vector<Candle>> fetchOKXCandles(HttpClient& client, const std::string& restBase,
                                            std::string_view inst, std::string_view bar,
                                            int64_t limit, Sleeper& sleeper) {
  auto page = fetchCandlePage(client, candlesURL(restBase, inst, bar, limit), sleeper);
  if (!page.ok()) return page.status();
  const std::vector<std::vector<std::string>>& rows = page.value();
  std::vector<Candle> series;
  series.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < kRowFields) continue;
    Candle c;
    if (parseCandle(row, c)) series.push_back(c);
  }
  std::sort(series.begin(), series.end(),
            [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
  if (series.size() < static_cast<size_t>(kMinCandles)) {
    return Status::Error("candles too few: " + std::to_string(series.size()));
  }
  return series;
}

}  // namespace perpsweep
