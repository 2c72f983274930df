// One grid cell as the live sweep and the replay walk it: its rows are the record encoder's
// bytes, with and without the figures net of costs and the funding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/grid.h"
#include "records/records.h"
#include "simulator/simulator.h"
#include "support/walk.h"
#include "sweep/cell.h"

namespace perpsweep {
namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00Z

// The cell writes each row as the record encoder would, escapes included, with and without
// the figures net of costs.
TEST(Cell, RowsAreTheRecordEncodersBytes) {
  const std::vector<Candle> candles = testing::walk(kStart, kHour, 300, 9);
  CellStamp stamp;
  stamp.runAt = "2026-01-01T08:00:00+08:00";
  stamp.host = "h\"<o>&\u2028st\x01";
  stamp.inst = "A\\B-\xc3\xa9-USDT-SWAP\xff";
  stamp.interval = findInterval("1h");
  const CostRates rates;
  // Funding every 8 hours over the window's first half, known only there.
  FundingSchedule funding;
  for (int64_t t = candles.front().OpenTime; t < candles[150].OpenTime; t += 8 * kHour) {
    funding.times.push_back(t);
    funding.rates.push_back(0.0003);
  }
  funding.known = {{candles.front().OpenTime, candles[150].OpenTime}};
  for (int mode = 0; mode < 3; ++mode) {
    const CostRates* costs = mode > 0 ? &rates : nullptr;
    CellLines lines;
    RunTotals sum;
    CellResults res;
    simulateCell(candles, stamp, true, res, lines, sum, costs, mode == 2 ? &funding : nullptr);
    writeCellRows(stamp, res, lines);
    EXPECT_EQ(sum.Combos, 17);
    EXPECT_EQ(lines.trades.find("net_roi_pct") != std::string::npos, costs != nullptr);
    EXPECT_EQ(lines.trades.find("\"funding_unknown\":true") != std::string::npos, mode == 2);
    EXPECT_EQ(lines.rows.find("funding_roi_pct") != std::string::npos, mode == 2);
    size_t rows = 0;
    for (size_t at = 0; at < lines.rows.size(); ++rows) {
      const size_t end = lines.rows.find('\n', at);
      const std::string line = lines.rows.substr(at, end - at);
      auto row = decodeRow(line);
      ASSERT_TRUE(row.ok()) << row.error() << "\n" << line;
      Row want = row.value();  // the numbers read back exactly; the texts are the stamp's
      EXPECT_EQ(want.Metrics.Net.has_value(), costs != nullptr);
      want.RunAt = stamp.runAt;
      want.Host = stamp.host;
      want.InstID = stamp.inst;
      EXPECT_EQ(*encodeRow(want), line);
      at = end + 1;
    }
    EXPECT_EQ(rows, 17u);
  }
}

}  // namespace
}  // namespace perpsweep
