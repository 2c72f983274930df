// One page of candle rows from the exchange checked against what was asked for, and the
// paging back through a hole of a series. Pure functions: no network, no store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/grid.h"

namespace perpsweep::archive {

// Rows a history page asks for; the exchange's most.
inline constexpr int64_t kHistoryPageRows = 100;
// Rows of the recent window, as the sweep asks for them.
inline constexpr int64_t kRecentRows = kWindowBars;
// The most history pages one series may take in one fetch: far beyond a real history (ten
// million bars, nineteen years of 1m bars; a year is 5256 pages), so that an exchange sending
// ever more rows cannot keep a fetch paging.
inline constexpr int64_t kMaxHistoryPages = 100000;

// What a page held, and what of it may be stored.
struct CheckedPage {
  std::vector<Bar> bars;             // valid bars, ascending open time, each time once
  std::optional<Span> covered;       // the span the page shows complete; empty when it shows none
  int64_t malformed = 0;             // rows that do not parse
  int64_t nonFinite = 0;             // rows with a price or volume that is not finite
  int64_t outOfRange = 0;            // rows not older than `after`
  int64_t wrongSpacing = 0;          // rows whose open time is off the bar's spacing
  int64_t repeated = 0;              // open times given twice
  bool outOfOrder = false;           // rows not newest first
  bool stalled = false;              // a history page with rows but none older than `after`
  std::optional<int64_t> nextAfter;  // where the next history page starts; empty: stop
};

// Checks the rows of a page of one series whose bars are spacingMs apart. A recent page
// (after empty) covers from its oldest bar to the end of its newest; a history page (rows older
// than after) covers [oldest, after), or everything before after when it is empty. Paging goes on
// from the oldest valid bar while that is above `lowest`.
CheckedPage checkPage(const std::vector<std::vector<std::string>>& rows, int64_t spacingMs,
                      std::optional<int64_t> after, int64_t lowest);

// Pages back through one hole of a series, from its top down to `lowest`: asks `get` for the
// rows older than each `after`, checks them and hands them to `write`. Stops at an empty or
// stalled page, at the lowest time, when get fails or write says stop (false), after
// maxPages pages, and never asks for the same `after` twice: each next page starts strictly
// further back. Returns the number of pages asked for.
int64_t pageBack(
    int64_t top, int64_t lowest, int64_t spacingMs, int64_t maxPages,
    const std::function<std::optional<std::vector<std::vector<std::string>>>(int64_t after)>& get,
    const std::function<bool(int64_t after, const CheckedPage& page)>& write);

}  // namespace perpsweep::archive
