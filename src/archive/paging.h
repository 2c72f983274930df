// Paging back through the holes of a coverage, written once for the candle history and the
// funding history: the holes, the loop that pages through one of them, and the ordering both
// page checks give their rows. Pure functions: no network, no store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive/store.h"

namespace perpsweep::archive {

// The times in [lowest, top) not covered by `coverage` (ascending and merged), as spans,
// newest first. Without top, the holes below the newest covered span: none when nothing is
// covered.
std::vector<Span> uncoveredSpans(const std::vector<Span>& coverage, int64_t lowest,
                                 std::optional<int64_t> top = std::nullopt);

// Pages back from top: asks get(after) for the rows older than each `after` (empty: the
// request failed), checks them with check(rows, after) into a page that says where the next
// one starts (nextAfter) and hands that to write(after, page). Stops when get fails, when
// write says stop (false), when a page gives no older start, and after maxPages pages; never
// asks for the same `after` twice: each next page starts strictly further back. Returns the
// number of pages asked for.
template <class Get, class Check, class Write>
int64_t pageBackFrom(int64_t top, int64_t maxPages, const Get& get, const Check& check,
                     const Write& write) {
  int64_t pages = 0;
  std::optional<int64_t> after = top;
  while (after && pages < maxPages) {
    ++pages;
    auto rows = get(*after);
    if (!rows) break;
    const auto page = check(*rows, *after);
    if (!write(*after, page)) break;
    after = page.nextAfter && *page.nextAfter < *after ? page.nextAfter : std::nullopt;
  }
  return pages;
}

// Sorts rows by their time, those of one time in the order given, and keeps only the first
// row given of each time: the later ones are repeats. Returns how many were dropped.
template <class Row>
int64_t sortDroppingRepeats(std::vector<Row>& rows, int64_t Row::*time) {
  std::stable_sort(rows.begin(), rows.end(),
                   [time](const Row& a, const Row& b) { return a.*time < b.*time; });
  const auto kept = std::unique(rows.begin(), rows.end(),
                                [time](const Row& a, const Row& b) { return a.*time == b.*time; });
  const int64_t repeated = rows.end() - kept;
  rows.erase(kept, rows.end());
  return repeated;
}

}  // namespace perpsweep::archive
