// Checking a page of candle rows, and paging back through a hole of a series.
#include "archive/page.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "archive/paging.h"
#include "marketdata/marketdata.h"

namespace perpsweep::archive {

// Turns raw candle rows into sorted, unique bars and the span they show complete, counting each
// refused row under one reason. pageBack runs it through pageBackFrom, which hands the checked
// page to the writer and then uses its nextAfter as the next request's bound. Without a bound,
// nextAfter stays empty.
CheckedPage checkPage(const std::vector<std::vector<std::string>>& rows, int64_t spacingMs,
                      std::optional<int64_t> after, int64_t lowest) {
  CheckedPage page;
  std::optional<int64_t> previous;
  for (const std::vector<std::string>& row : rows) {
    Candle c;
    if (!parseCandle(row, c)) {
      ++page.malformed;
      continue;
    }
    // Compared before the range and spacing checks, so a row refused there still counts towards
    // the order; equal times also set the flag.
    if (previous && c.OpenTime >= *previous) page.outOfOrder = true;
    previous = c.OpenTime;
    if (after && c.OpenTime >= *after) {
      ++page.outOfRange;
      continue;
    }
    // Testing for zero first keeps the modulo from dividing by zero. With a spacing of 60000, an
    // open time of 90000 leaves 30000 and is refused.
    if (spacingMs <= 0 || c.OpenTime % spacingMs != 0) {
      ++page.wrongSpacing;
      continue;
    }
    if (!std::isfinite(c.Open) || !std::isfinite(c.High) || !std::isfinite(c.Low) ||
        !std::isfinite(c.Close) || !std::isfinite(c.Volume)) {
      ++page.nonFinite;
      continue;
    }
    Bar b;
    b.OpenTime = c.OpenTime;
    b.Open = c.Open;
    b.High = c.High;
    b.Low = c.Low;
    b.Close = c.Close;
    b.Volume = c.Volume;
    b.Confirmed = row.size() > 8 && row[8] == "1";
    page.bars.push_back(b);
  }
  page.repeated = sortDroppingRepeats(page.bars, &Bar::OpenTime);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (!after) {
    // The window ends with its newest bar; a later window may lie beyond a hole.
    if (!page.bars.empty()) {
      const int64_t newest = page.bars.back().OpenTime;
      // Bars at 60000 and 120000 spaced 60000 apart cover [60000, 180000); the end is capped at
      // kMax because the sum could overflow.
      page.covered =
          Span{page.bars.front().OpenTime, newest > kMax - spacingMs ? kMax : newest + spacingMs};
    }
    return page;
  }
  if (rows.empty()) {
    page.covered = Span{kMin, *after};  // the exchange has nothing older
    return page;
  }
  if (page.bars.empty()) {
    page.stalled = true;  // rows, but none to store: asking again would get the same
    return page;
  }
  const int64_t oldest = page.bars.front().OpenTime;
  page.covered = Span{oldest, *after};
  // Kept bars are all older than `after`, so the next bound moves strictly back.
  if (oldest > lowest) page.nextAfter = oldest;
  return page;
}

int64_t pageBack(
    int64_t top, int64_t lowest, int64_t spacingMs, int64_t maxPages,
    const std::function<std::optional<std::vector<std::vector<std::string>>>(int64_t after)>& get,
    const std::function<bool(int64_t after, const CheckedPage& page)>& write) {
  return pageBackFrom(
      top, maxPages, get,
      [&](const std::vector<std::vector<std::string>>& rows, int64_t after) {
        return checkPage(rows, spacingMs, after, lowest);
      },
      write);
}

}  // namespace perpsweep::archive
