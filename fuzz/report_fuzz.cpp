// The report from any input: the bytes up to the first NUL are a sweep file, the rest a
// trade file. Both go through the line reader, the leaderboard by every column and all four
// renderers. Oracle: no crash, undefined behaviour or hang; the JSON export parses; the CSV
// has its header and one record of 17 fields per combination; rows with and without
// figures net of costs are ranked net only when none lacks them; the page is whole and holds
// only its own script; the terminal text holds no control byte but line feeds and no byte
// outside UTF-8; no rendering grows faster than the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz_check.h"
#include "report/report.h"

namespace {

using namespace perpsweep;
using namespace perpsweep::report;

// Records and fields of a CSV text, quotes respected; false when a quote is left open or
// the text does not end in a line feed.
bool csvShape(std::string_view csv, size_t& records, bool& allFields) {
  records = 0;
  allFields = true;
  bool quoted = false;
  size_t fields = 1;
  for (char ch : csv) {
    if (ch == '"') {
      quoted = !quoted;  // a doubled quote toggles twice
    } else if (!quoted && ch == ',') {
      ++fields;
    } else if (!quoted && ch == '\n') {
      ++records;
      allFields = allFields && fields == 17;
      fields = 1;
    }
  }
  return !quoted && !csv.empty() && csv.back() == '\n';
}

// Whether a terminal would see only text: no C0 byte but the line feed, no DEL, no C1
// character and nothing outside UTF-8.
bool terminalSafe(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    i += n - 1;
  }
  return true;
}

size_t occurrences(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view sweeps = input.substr(0, nul);
  std::string_view trades = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  Reader reader;
  reader.addSweepText("sweep.jsonl", sweeps);
  reader.addTradeText("trades.jsonl", trades);
  {
    const Sums& d = reader.sums();
    FUZZ_CHECK(static_cast<size_t>(d.ResultRows) + d.Failures.size() + d.Trades.size() +
                   d.Problems.size() <=
               size + 2);

    // Every result row is in each kind of sum exactly once, and in a market window at most
    // once.
    int64_t byCombo = 0, byMember = 0, byRun = 0, byWindow = 0;
    for (const ComboTally& c : d.Combos) byCombo += c.Rows;
    for (const MemberTally& m : d.Members) byMember += m.Roi.Rows;
    for (const auto& [key, run] : d.RunCells) byRun += run.Roi.Rows;
    for (const auto& [key, cell] : d.WindowCells) byWindow += cell.Rows;
    FUZZ_CHECK(byCombo == d.ResultRows && byMember == d.ResultRows && byRun == d.ResultRows);
    FUZZ_CHECK(byWindow <= d.ResultRows);
    // The sums net of costs hold exactly the rows that have them.
    int64_t netRows = 0;
    for (const ComboTally& c : reader.netSums().Combos) netRows += c.Rows;
    FUZZ_CHECK(netRows == d.RowsWithCosts);
    FUZZ_CHECK(d.RowsWithCosts + d.RowsWithoutCosts == d.ResultRows);
    FUZZ_CHECK(d.RowsWithFunding + d.RowsWithoutFunding == d.RowsWithCosts);
    FUZZ_CHECK(d.FundingUnknownTrades >= 0 && d.FundingUnknownTrades <= d.FundingTrades);
  }
  const Sums d = reader.finish();
  const bool mixed = d.RowsWithCosts > 0 && d.RowsWithoutCosts > 0;
  const bool mixedFunding = d.RowsWithFunding > 0 && d.RowsWithoutFunding > 0;
  FUZZ_CHECK((mixed || mixedFunding) == !d.MixedCosts.empty());
  FUZZ_CHECK((d.Basis == RoiBasis::Net) == (d.RowsWithCosts > 0 && !mixed && !mixedFunding));

  // Every rendering is bounded by a multiple of the input (each line yields at most a few
  // rows and cells, each text at most a few escapes per byte) over the page's fixed part.
  const size_t bound = 400 * size + 64 * 1024;
  // The figures of each combination, by its key, under the first sort: every other sort
  // must give the same.
  std::map<uint32_t,
           std::tuple<std::optional<double>, std::optional<double>, std::optional<double>>>
      figures;
  std::optional<double> pbo;
  bool first = true;
  for (Column by : allColumns()) {
    Leaderboard r = aggregate(d, by);
    // Few resamples keep the fuzzing fast; the figures' shape is what is checked.
    StatsOptions stats;
    stats.bootstrap = 20;
    stats.seed = size;
    const Belief b = assess(d, r, stats);
    FUZZ_CHECK(b.Combos.size() == r.Combos.size());
    for (size_t i = 0; i < r.Combos.size(); ++i) {
      const ComboBelief& c = b.Combos[i];
      auto f = std::make_tuple(c.CILow, c.CIHigh, c.PAdj);
      if (first) figures[r.Combos[i].Key] = f;
      FUZZ_CHECK(figures[r.Combos[i].Key] == f);
    }
    if (first) pbo = b.Overfit.pbo;
    FUZZ_CHECK(pbo == b.Overfit.pbo);
    first = false;
    for (const ComboBelief& c : b.Combos) {
      if (c.CILow) FUZZ_CHECK(c.CIHigh && !(*c.CILow > *c.CIHigh));
      if (c.PAdj) FUZZ_CHECK(*c.PAdj > 0 && *c.PAdj <= 1);
    }
    if (b.Overfit.pbo) FUZZ_CHECK(*b.Overfit.pbo >= 0 && *b.Overfit.pbo <= 1);
    FUZZ_CHECK(r.Combos.size() <= static_cast<size_t>(d.ResultRows));
    for (size_t i = 1; i < r.Combos.size(); ++i)
      FUZZ_CHECK(!comesBefore(r.Combos[i], r.Combos[i - 1], by));

    std::string text = renderText(r, b, by == Column::MeanROI ? 20 : 0);
    FUZZ_CHECK(terminalSafe(text));
    FUZZ_CHECK(text.size() <= bound);

    std::string csv = renderCsv(r, b);
    size_t records = 0;
    bool allFields = false;
    FUZZ_CHECK(csvShape(csv, records, allFields));
    FUZZ_CHECK(records == r.Combos.size() + 1);
    FUZZ_CHECK(allFields);
    FUZZ_CHECK(csv.size() <= bound);

    std::string json = renderJson(r, b);
    FUZZ_CHECK(nlohmann::json::accept(json));
    FUZZ_CHECK(json.size() <= bound);

    // The page once per input: with the column that the size picks.
    if (by != allColumns()[size % allColumns().size()]) continue;
    std::string page = renderHtml(r, b, d.Trades);
    FUZZ_CHECK(page.rfind("<!DOCTYPE html>\n", 0) == 0);
    FUZZ_CHECK(page.size() >= 8 && page.compare(page.size() - 8, 8, "</html>\n") == 0);
    FUZZ_CHECK(occurrences(page, "<script") == 1);
    FUZZ_CHECK(page.size() <= bound);
  }
  return 0;
}
