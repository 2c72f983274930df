// The funding fetch against a hostile exchange: the input is up to four response bodies,
// separated by a line "--", sent in turn whatever is asked; the first is also the newest page.
// Each goes through the funding decoder and the page check, the older ones through the loop
// that pages back. Oracle: accepted rates are finite, at most 1 in size, the settled one where
// there is one; times ascend below the page's `after` and are stored once; each row given is
// accepted or counted refused exactly once; a page with a refused row proves no span, and a
// span runs from the page's oldest row to its `after` (the newest page's to five minutes
// before the fetch); paging ends within one page per distinct time given, plus one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/funding_page.h"
#include "fuzz_check.h"
#include "marketdata/marketdata.h"

using namespace perpsweep;
using namespace perpsweep::archive;

namespace {

constexpr int64_t kNow = 1767225600000;
const std::string kInst = "BTC-USDT-SWAP";

bool saneRate(const std::optional<double>& x) {
  return !x || (std::isfinite(*x) && std::fabs(*x) <= 1);
}

// The properties of one checked page of rows given, asked with after (empty: the newest).
void checkPage(const std::vector<FundingText>& given, std::optional<int64_t> after,
               const CheckedFunding& p) {
  FUZZ_CHECK(static_cast<int64_t>(p.rows.size()) + p.refused() ==
             static_cast<int64_t>(given.size()));
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const FundingRow& r = p.rows[i];
    FUZZ_CHECK(saneRate(r.Rate) && saneRate(r.RealizedRate) && saneRate(r.FundingRate));
    FUZZ_CHECK(r.RealizedRate || r.FundingRate);
    FUZZ_CHECK(r.Rate == (r.RealizedRate ? *r.RealizedRate : *r.FundingRate));
    FUZZ_CHECK(!r.Method || !r.Method->empty());
    if (after) FUZZ_CHECK(r.FundingTime < *after);
    if (i > 0) FUZZ_CHECK(p.rows[i - 1].FundingTime < r.FundingTime);
  }
  if (p.refused() > 0 || p.rows.empty()) FUZZ_CHECK(!p.covered);
  if (p.covered) {
    FUZZ_CHECK(p.covered->from == p.rows.front().FundingTime);
    FUZZ_CHECK(p.covered->to == (after ? *after : kNow - kFundingSettleLagMs));
    FUZZ_CHECK(p.covered->from < p.covered->to);
  }
  if (p.nextAfter) {
    FUZZ_CHECK(!p.rows.empty() && *p.nextAfter == p.rows.front().FundingTime);
    FUZZ_CHECK(static_cast<int64_t>(given.size()) >= kFundingPageRows);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<FundingText>> bodies;
  std::set<std::string> times;
  while (bodies.size() < 4) {
    size_t cut = input.find("\n--\n");
    FundingResp resp;
    if (decodeJSON(input.substr(0, cut), resp).ok()) {
      FUZZ_CHECK(resp.Data.size() <= kMaxDataEntries);
      for (const FundingText& t : resp.Data) times.insert(t.fundingTime);
      bodies.push_back(std::move(resp.Data));
    } else {
      bodies.push_back({});
    }
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 4);
  }

  const CheckedFunding newest = checkFundingPage(bodies[0], kInst, std::nullopt, kNow, 0);
  checkPage(bodies[0], std::nullopt, newest);

  std::map<int64_t, int> stored;
  size_t turn = 0;
  const int64_t top = newest.rows.empty() ? kNow : newest.rows.front().FundingTime;
  const int64_t pages = pageBackFunding(
      kInst, top, 0, kNow, kMaxFundingPages,
      [&](int64_t) -> std::optional<std::vector<FundingText>> {
        return bodies[turn++ % bodies.size()];
      },
      [&](int64_t after, const CheckedFunding& p) {
        checkPage(bodies[(turn - 1) % bodies.size()], after, p);
        if (p.nextAfter) FUZZ_CHECK(*p.nextAfter < after);
        for (const FundingRow& r : p.rows) ++stored[r.FundingTime];
        return true;
      });
  FUZZ_CHECK(pages <= static_cast<int64_t>(times.size()) + 1);
  for (const auto& [t, n] : stored) FUZZ_CHECK(n == 1);
  return 0;
}
