// perpsweep-report's reading: sweep and trade lines decoded and checked, every defect named,
// bad and repeated lines reported with their file and line and left out, and the index that
// finds repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/read.h"
#include "support/report_inputs.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::fixtures;
using perpsweep::testing::kDir;
using perpsweep::testing::kRow;
using perpsweep::testing::readFile;
using perpsweep::testing::rowWith;

TEST(ReadRow, ResultAndFailureRowsAreRead) {
  auto r = parseRow(kRow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().InstID, "AAA-USDT-SWAP");
  EXPECT_EQ(r.value().Threshold, 0.1);
  EXPECT_EQ(r.value().Metrics.Wins, 3);
  EXPECT_EQ(r.value().Metrics.RealizedROI, 10.5);
  EXPECT_EQ(r.value().Error, "");

  auto f = parseRow(
      R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X","interval":"30m",)"
      R"("strategy":"","threshold":0,"candles":0,"metrics":{"trades":0,"wins":0,"losses":0,)"
      R"("win_rate":0,"realized_roi_pct":0,"max_drawdown_pct":0},"error":"candles too few: 48"})");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().Error, "candles too few: 48");
}

TEST(ReadRow, EachDefectIsNamed) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "empty line"},
      {"this is not json", "not JSON: parse error at line 1, column 2"},
      {kRow.substr(0, 80), "not JSON: parse error"},
      {"[1,2]", "not a JSON object"},
      {rowWith(R"("threshold":0.1)", R"("threshold":"0.1")"), R"("threshold" is not a number)"},
      {rowWith(R"("candles":300)", R"("candles":300.5)"), R"("candles" is not an integer)"},
      {rowWith(R"("host":"h1",)", ""), R"(missing key "host")"},
      {rowWith(R"("wins":3,)", ""), R"(missing key "metrics.wins")"},
      {rowWith(R"("win_rate":0.75)", R"("win_rate":null)"),
       R"("metrics.win_rate" is not a number)"},
      {rowWith(R"("metrics":{)", R"("metrics":7,"x":{)"), R"("metrics" is not an object)"},
      {rowWith(R"("losses":1)", R"("losses":2)"),
       "metrics do not add up: trades 4, wins 3, losses 2"},
      {rowWith(R"("strategy":"strategy1_baseline")", R"("strategy":"")"),
       "result row without a strategy"},
      {rowWith(R"("candles":300)", R"("candles":300,"error":"x")"),
       "row has both a strategy and an error"},
      {rowWith(R"("inst_id":"AAA-USDT-SWAP")", R"("inst_id":"")"), R"(empty "inst_id")"},
      // Counts past the int64 range, and wins + losses past it, are not taken for others.
      {rowWith(R"("trades":4)", R"("trades":9223372036854775808)"),
       R"("metrics.trades" is not an integer)"},
      {rowWith(R"("trades":4,"wins":3,"losses":1)",
               R"("trades":9223372036854775807,"wins":9223372036854775807,)"
               R"("losses":9223372036854775807)"),
       "metrics do not add up"},
      {readFile(kDir + "trades.jsonl").substr(0, readFile(kDir + "trades.jsonl").find('\n')),
       "a trade line, not a sweep row (trade files go after --trades)"},
  };
  for (const auto& c : cases) {
    auto r = parseRow(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.line << "\n" << r.error();
  }
}

TEST(ReadTrade, TradeLinesAreCheckedLikeRows) {
  std::string trade = readFile(kDir + "trades.jsonl");
  trade.resize(trade.find('\n'));
  auto t = parseTrade(trade);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.value().ExitTime, 1772636000000);
  EXPECT_EQ(t.value().RealizedROI, 4.5);

  EXPECT_EQ(parseTrade(kRow).error(), "a sweep row, not a trade line");
  std::string noExit = trade;
  noExit.erase(noExit.find(R"("exit_time")"), std::string(R"("exit_time":1772636000000,)").size());
  EXPECT_EQ(parseTrade(noExit).error(), R"(missing key "exit_time")");
  std::string late = trade;
  late.replace(late.find("1772636000000"), 13, "9223372036854775808");
  EXPECT_EQ(parseTrade(late).error(), R"("exit_time" is not an integer)");
}

TEST(ReadFiles, BadAndRepeatedLinesAreReportedWithFileAndLineAndLeftOut) {
  const Sums d = fixtures({"sweep_a.jsonl", "sweep_bad.jsonl"}).finish();
  ASSERT_EQ(d.Problems.size(), 4u);
  EXPECT_EQ(d.Problems[0], "sweep_bad.jsonl:3: duplicate of sweep_a.jsonl:1");
  EXPECT_EQ(d.Problems[1].substr(0, 29), "sweep_bad.jsonl:4: not JSON: ");
  EXPECT_EQ(d.Problems[2], R"(sweep_bad.jsonl:5: "threshold" is not a number)");
  EXPECT_EQ(d.Problems[3].substr(0, 29), "sweep_bad.jsonl:6: not JSON: ");
  EXPECT_EQ(d.ResultRows, 9);
  EXPECT_EQ(d.Failures.size(), 2u);
}

// The index of rows seen keeps a few bytes a row, and still names the first sighting of a
// repeat exactly: rows far apart in a file, in another file, in the first rows of a block of
// lines kept whole, and combinations numbered past two bytes.
TEST(ReadFiles, RepeatsNameTheirFirstSightingWhereverItWas) {
  RowIndex index;
  struct Added {
    uint32_t pair, combo, source, line;
  };
  std::vector<Added> rows;
  uint32_t line = 0;
  for (uint32_t n = 0; n < 1000; ++n) {
    line += n % 97 == 0 ? 300 : 1 + n % 3;    // steps past a byte now and then
    const uint32_t source = n < 600 ? 0 : 1;  // a second file starts over at line 1
    if (n == 600) line = 1;
    const uint32_t combo = n % 10 == 0 ? 70000 + n : n % 7;  // some past two bytes
    rows.push_back({n / 7, combo, source, line});
    ASSERT_FALSE(index.findOrAdd(n / 7, combo, source, line)) << n;
  }
  for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 97u, 599u, 600u, 601u, 999u}) {
    const Added& a = rows[n];
    const auto earlier = index.findOrAdd(a.pair, a.combo, 5, 12345);
    ASSERT_TRUE(earlier) << n;
    EXPECT_EQ(*earlier, n);
    EXPECT_EQ(index.where(n), std::make_pair(a.source, a.line)) << n;
  }
  EXPECT_EQ(index.size(), 1000u);
}

}  // namespace
}  // namespace perpsweep::report
