// The rows of a page of a swap's funding history, as marketdata decodes them, checked against
// what was asked for, and the paging back through the funding times not yet known complete.
// Pure functions: no network, no store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "common/common.h"
#include "marketdata/marketdata.h"

namespace perpsweep::archive {

// Rows a funding page asks for; the exchange's most.
inline constexpr int64_t kFundingPageRows = 100;
// How far before the time of a fetch the newest page proves the funding history complete:
// a settlement may show a little after its time.
inline constexpr int64_t kFundingSettleLagMs = 5 * 60000;
// How far back the exchange keeps funding history (three months at most): without --since a
// fetch reaches back this far.
inline constexpr int64_t kFundingHistoryMs = 92 * 86400000LL;
// The most pages one instrument's funding may take in one fetch: far beyond a real history
// (three months of hourly funding is 23 pages), so that an exchange sending ever more rows
// cannot keep a fetch paging.
inline constexpr int64_t kMaxFundingPages = 1000;

// The end of the funding times a fetch made at nowMs can prove complete: nowMs less
// kFundingSettleLagMs (INT64_MIN at the least).
int64_t fundingSettledBefore(int64_t nowMs);
// Where the exchange's funding history begins for a fetch made at nowMs: nowMs less
// kFundingHistoryMs (INT64_MIN at the least).
int64_t fundingHistoryStart(int64_t nowMs);

// What a page held, and what of it may be stored.
struct CheckedFunding {
  std::vector<FundingRow> rows;  // the accepted rows, ascending time, each time once
  std::optional<Span> covered;   // the funding times the page proves complete, if any
  int64_t malformed = 0;    // rows that are not objects of texts, another instrument's, without
                            // an integer time, with a rate that is not a number, or with neither
  int64_t nonFinite = 0;    // rows with a rate that is infinite or NaN
  int64_t absurd = 0;       // rows with a rate above 1 in size
  int64_t outOfRange = 0;   // rows not older than `after`
  int64_t repeated = 0;     // times given twice
  bool outOfOrder = false;  // rows not newest first
  bool stalled = false;     // an older page with rows but none to store
  std::optional<int64_t> nextAfter;  // where the next older page starts; empty: stop
  // Where the exchange's history of the instrument begins, when the page shows it: a page
  // without a refused row that holds fewer rows than asked for begins it at its oldest row,
  // and an older page without any row at its `after`.
  std::optional<int64_t> historyStart;
  int64_t refused() const { return malformed + nonFinite + absurd + outOfRange + repeated; }
};

// Checks the rows of a page of inst's funding history. The newest page (after empty),
// fetched at nowMs, covers [its oldest time, nowMs - kFundingSettleLagMs); an older page
// (rows older than after) covers [its oldest time, after). A page with a refused row, and an
// empty one, proves nothing; one with fewer rows than asked for (`asked`) is the start of the
// history and paging stops there, its span still beginning at its oldest row (historyStart
// says where that is). Otherwise paging goes on from the oldest accepted time while that is
// above `lowest`.
CheckedFunding checkFundingPage(const std::vector<FundingText>& rows, std::string_view inst,
                                std::optional<int64_t> after, int64_t nowMs, int64_t lowest,
                                int64_t asked = kFundingPageRows);

// Pages back through one span of funding times, from its top down to `lowest`: asks `get`
// for the rows older than each `after`, checks them and hands them to `write`. Stops when a
// page says so, when get fails or write says stop (false), after maxPages pages, and never
// asks for the same `after` twice: each next page starts strictly further back. Returns the
// number of pages asked for.
int64_t pageBackFunding(std::string_view inst, int64_t top, int64_t lowest, int64_t nowMs,
                        int64_t maxPages,
                        const std::function<std::optional<std::vector<FundingText>>(int64_t)>& get,
                        const std::function<bool(int64_t after, const CheckedFunding&)>& write);

}  // namespace perpsweep::archive
