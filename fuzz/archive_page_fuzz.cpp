// The archive's paging against a hostile exchange: the input is up to four response bodies,
// separated by a line "--", that the exchange sends in turn whatever is asked. Each body
// goes through the candle decoder and the page check, and the pages through the loop that
// pages back. Oracle: the loop ends within one page per distinct open time the bodies hold
// (plus one), every accepted bar is older than the page's `after`, on the spacing, stored
// exactly once, and every page's covered span ends at its `after`.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/page.h"
#include "fuzz_check.h"
#include "marketdata/marketdata.h"

using namespace perpsweep;
using namespace perpsweep::archive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<std::vector<std::string>>> bodies;
  std::set<int64_t> times;
  while (bodies.size() < 4) {
    size_t cut = input.find("\n--\n");
    std::string_view body = input.substr(0, cut);
    CandleResp resp;
    if (decodeJSON(body, resp).ok()) {
      for (const auto& row : resp.Data) {
        Candle c;
        if (parseCandle(row, c)) times.insert(c.OpenTime);
      }
      bodies.push_back(resp.Data);
    } else {
      bodies.push_back({});
    }
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 4);
  }
  constexpr int64_t kSpacing = 60000;
  const int64_t top = 1767225600000;
  std::map<int64_t, int> stored;
  size_t turn = 0;
  int64_t pages = pageBack(
      top, 0, kSpacing, kMaxHistoryPages,
      [&](int64_t) -> std::optional<std::vector<std::vector<std::string>>> {
        return bodies[turn++ % bodies.size()];
      },
      [&](int64_t after, const CheckedPage& p) {
        for (const Bar& b : p.bars) {
          FUZZ_CHECK(b.OpenTime < after);
          FUZZ_CHECK(b.OpenTime % kSpacing == 0);
          ++stored[b.OpenTime];
        }
        if (p.covered) FUZZ_CHECK(p.covered->to == after && p.covered->from <= after);
        if (p.nextAfter) FUZZ_CHECK(*p.nextAfter < after);
        return true;
      });
  FUZZ_CHECK(pages <= static_cast<int64_t>(times.size()) + 1);
  for (const auto& [t, n] : stored) FUZZ_CHECK(n == 1);
  return 0;
}
