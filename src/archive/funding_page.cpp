// Checking a page of funding rows, and paging back through the funding times still to fetch.
#include "archive/funding_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "archive/paging.h"

namespace perpsweep::archive {
namespace {

// What one rate text holds. Worse kinds come later: a row is refused for its worst.
enum class RateKind { Empty, Number, Absurd, NonFinite, Malformed };

struct RateText {
  RateKind kind = RateKind::Empty;
  double value = 0;
};

// A whole text as a decimal number (from_chars' general form: an optional minus sign, no
// white space). A value beyond a double's range is absurd, as is any above 1 in size; one
// too small for a double is what strtod rounds it to (0 or a subnormal), as a candle's price.
RateText readRate(const std::string& s) {
  if (s.empty()) return {};
  double v = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  if (p != end) return {RateKind::Malformed, 0};
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(s.c_str(), nullptr);
    if (std::fabs(v) == HUGE_VAL) return {RateKind::Absurd, 0};
    return {RateKind::Number, v == 0 ? 0.0 : v};
  }
  if (ec != std::errc()) return {RateKind::Malformed, 0};
  if (!std::isfinite(v)) return {RateKind::NonFinite, 0};
  if (std::fabs(v) > 1) return {RateKind::Absurd, 0};
  return {RateKind::Number, v};
}

// A whole text as a base-10 signed 64-bit integer.
bool readTime(const std::string& s, int64_t& out) {
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, out);
  return !s.empty() && ec == std::errc() && p == end;
}

// nowMs - ago for ago >= 0, held at INT64_MIN instead of overflowing.
int64_t before(int64_t nowMs, int64_t ago) {
  return nowMs < std::numeric_limits<int64_t>::min() + ago ? std::numeric_limits<int64_t>::min()
                                                           : nowMs - ago;
}

}  // namespace

int64_t fundingSettledBefore(int64_t nowMs) { return before(nowMs, kFundingSettleLagMs); }

int64_t fundingHistoryStart(int64_t nowMs) { return before(nowMs, kFundingHistoryMs); }

CheckedFunding checkFundingPage(const std::vector<FundingText>& rows, std::string_view inst,
                                std::optional<int64_t> after, int64_t nowMs, int64_t lowest,
                                int64_t asked) {
  CheckedFunding page;
  std::optional<int64_t> previous;
  for (const FundingText& t : rows) {
    int64_t time = 0;
    if (!t.wellFormed || (!t.instId.empty() && t.instId != inst) ||
        !readTime(t.fundingTime, time)) {
      ++page.malformed;
      continue;
    }
    if (previous && time > *previous) page.outOfOrder = true;
    previous = time;
    if (after && time >= *after) {
      ++page.outOfRange;
      continue;
    }
    const RateText realized = readRate(t.realizedRate), funding = readRate(t.fundingRate);
    const RateKind worst = std::max(realized.kind, funding.kind);
    if (worst == RateKind::Malformed || worst == RateKind::Empty) {
      ++page.malformed;  // Empty as the worst: neither rate was given
      continue;
    }
    if (worst == RateKind::NonFinite) {
      ++page.nonFinite;
      continue;
    }
    if (worst == RateKind::Absurd) {
      ++page.absurd;
      continue;
    }
    FundingRow r;
    r.FundingTime = time;
    if (realized.kind == RateKind::Number) r.RealizedRate = realized.value;
    if (funding.kind == RateKind::Number) r.FundingRate = funding.value;
    // The settled rate is the one paid; the forecast stands in only where none was settled.
    r.Rate = r.RealizedRate ? *r.RealizedRate : *r.FundingRate;
    if (!t.method.empty()) r.Method = t.method;
    page.rows.push_back(std::move(r));
  }
  page.repeated = sortDroppingRepeats(page.rows, &FundingRow::FundingTime);
  if (page.rows.empty()) {
    // Rows, but none to store: asking again would get the same. An empty page ends paging.
    page.stalled = after.has_value() && !rows.empty();
    if (after && rows.empty()) page.historyStart = *after;
    return page;
  }
  const int64_t oldest = page.rows.front().FundingTime;
  const int64_t top = after ? *after : fundingSettledBefore(nowMs);
  // Funding before the oldest row of the page is unknown, even at the start of the history.
  if (page.refused() == 0 && oldest < top) page.covered = Span{oldest, top};
  const bool whole = static_cast<int64_t>(rows.size()) >= asked;
  if (whole && oldest > lowest) page.nextAfter = oldest;
  if (!whole && page.refused() == 0) page.historyStart = oldest;
  return page;
}

int64_t pageBackFunding(std::string_view inst, int64_t top, int64_t lowest, int64_t nowMs,
                        int64_t maxPages,
                        const std::function<std::optional<std::vector<FundingText>>(int64_t)>& get,
                        const std::function<bool(int64_t after, const CheckedFunding&)>& write) {
  return pageBackFrom(
      top, maxPages, get,
      [&](const std::vector<FundingText>& rows, int64_t after) {
        return checkFundingPage(rows, inst, after, nowMs, lowest);
      },
      write);
}

}  // namespace perpsweep::archive
