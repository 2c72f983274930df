// The holes of a coverage.
#include "archive/paging.h"

#include <algorithm>

namespace perpsweep::archive {

std::vector<Span> uncoveredSpans(const std::vector<Span>& coverage, int64_t lowest,
                                 std::optional<int64_t> top) {
  std::vector<Span> holes;
  if (!top) {
    if (coverage.empty()) return holes;
    top = coverage.back().from;
  }
  int64_t cursor = *top;  // everything from here up is covered or above top
  for (size_t i = coverage.size(); i-- > 0 && cursor > lowest;) {
    const Span& s = coverage[i];
    if (s.from >= cursor) continue;
    const int64_t bottom = std::max(s.to, lowest);
    if (bottom < cursor) holes.push_back(Span{bottom, cursor});
    cursor = s.from;
  }
  if (cursor > lowest) holes.push_back(Span{lowest, cursor});
  return holes;
}

}  // namespace perpsweep::archive
