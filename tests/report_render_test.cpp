// perpsweep-report's exports and terminal table: CSV and JSON hold the whole leaderboard,
// CSV texts are quoted and defused, aggregates past their range are null, empty or a dash,
// and the terminal's lines fit 80 columns with control bytes escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "report/render.h"
#include "report/report.h"
#include "support/report_inputs.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::columns;
using perpsweep::testing::firstRawControl;
using perpsweep::testing::fixtures;
using perpsweep::testing::kRow;
using perpsweep::testing::pastTheRange;
using perpsweep::testing::rowWith;

// The expected CSV is spelled out in full, so it also pins the column order, the rows' order by
// falling mean ROI (2.8125, 0.8333, 0, -2) and the rounding to four decimals: 4 wins of 7 trades
// give 0.5714.
TEST(Exports, CsvAndJsonHoldTheWholeLeaderboard) {
  Leaderboard r = aggregate(fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}).finish(), Column::MeanROI);
  // A default Belief holds no figures, which leaves ci_low, ci_high and p_adj empty between their
  // commas.
  EXPECT_EQ(renderCsv(r, Belief{}),
            "interval,strategy,threshold,instruments,trades,wins,win_rate,total_roi_pct,"
            "mean_roi_pct,gross_mean_roi_pct,median_roi_pct,profitable_share,worst_drawdown_pct,"
            "ci_low,ci_high,p_adj,roi\n"
            "1h,strategy1_baseline,0.1,4,7,4,0.5714,11.25,2.8125,2.8125,2.5,0.5,6.5,,,,gross\n"
            "1h,strategy1_baseline,0.2,3,4,3,0.75,2.5,0.8333,0.8333,1,0.6667,3,,,,gross\n"
            "5m,strategy1_baseline,0.1,1,0,0,0,0,0,0,0,0,0,,,,gross\n"
            "5m,strategy2_baseline,0.05,1,3,1,0.3333,-2,-2,-2,-2,0,4,,,,gross\n");

  auto j = nlohmann::json::parse(renderJson(r, Belief{}));
  EXPECT_EQ(j["sorted_by"], "mean_roi_pct");
  // Less than the 9 that the four rows' instrument counts add up to, since an instrument may
  // appear in several combinations.
  EXPECT_EQ(j["instruments"], 6);
  EXPECT_EQ(j["failed_fetches"], 3);
  ASSERT_EQ(j["leaderboard"].size(), 4u);
  EXPECT_EQ(j["leaderboard"][0]["mean_roi_pct"], 2.8125);
  EXPECT_EQ(j["leaderboard"][3]["strategy"], "strategy2_baseline");
  // One entry per pair of interval and strategy: the two 1h rows differ only in threshold and
  // share one.
  EXPECT_EQ(j["best_thresholds"].size(), 3u);
  EXPECT_EQ(j["failures"][0]["count"], 2);
  // A failure entry gathers the intervals its error occurred in, including 1m, which has no
  // leaderboard row.
  EXPECT_EQ(j["failures"][0]["intervals"], nlohmann::json::array({"1m", "5m"}));
}

TEST(Exports, CsvQuotesFieldsThatNeedIt) {
  Reader d;
  d.addSweepText("x", rowWith(R"("strategy":"strategy1_baseline")", R"("strategy":"a,\"b\"")"));
  std::string csv = renderCsv(aggregate(d.finish(), Column::MeanROI), Belief{});
  // The text a,"b" is wrapped in quotes and its inner quotes doubled, so the field ends in three:
  // two for the inner quote and one that closes it. The leading newline ties the match to the
  // start of a row.
  EXPECT_NE(csv.find("\n1h,\"a,\"\"b\"\"\",0.1,"), std::string::npos) << csv;
}

TEST(Exports, CsvTextsThatASpreadsheetWouldRunAreDefused) {
  // The interval's text in the row (JSON), and the CSV field it becomes; the numbers of
  // the row stay numbers, negative ones too.
  struct Case {
    std::string json, field;
  };
  // The double backslashes leave JSON escapes, which parsing turns into a real tab or carriage
  // return. The apostrophe goes in before any quoting, so it stands inside the quotes. 1h=2 stays
  // as it is: only the first character decides.
  const std::vector<Case> cases = {
      {"=1+2", "'=1+2"},
      {"+1h", "'+1h"},
      {"-1h", "'-1h"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\\t1h", "'\t1h"},
      {"\\r1h", "\"'\r1h\""},
      {"=HYPERLINK(\\\"x\\\",\\\"y\\\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"1h=2", "1h=2"},
      {"1h", "1h"},
  };
  for (const auto& c : cases) {
    Reader reader;
    // The negative ROI shows that a leading minus gets an apostrophe in a text field but not in a
    // number.
    reader.addSweepText("x",
                        rowWith({{R"("interval":"1h")", R"("interval":")" + c.json + "\""},
                                 {R"("realized_roi_pct":10.5)", R"("realized_roi_pct":-10.5)"}}));
    const Sums d = reader.finish();
    // Stops here if the edited row was rejected. The message is built only on failure, so
    // Problems[0] is not read when the list is empty.
    ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
    std::string csv = renderCsv(aggregate(d, Column::MeanROI), Belief{});
    EXPECT_EQ(csv.substr(csv.find('\n') + 1),
              c.field + ",strategy1_baseline,0.1,1,4,3,0.75,-10.5,-10.5,-10.5,-10.5,0,2,,,,gross\n")
        << c.json;
  }
  // The strategy is defused like the interval, though it is not the first field of its line.
  Reader d;
  d.addSweepText("x", rowWith(R"("strategy":"strategy1_baseline")", R"("strategy":"-s")"));
  std::string csv = renderCsv(aggregate(d.finish(), Column::MeanROI), Belief{});
  EXPECT_EQ(csv.substr(csv.find('\n') + 1),
            "1h,'-s,0.1,1,4,3,0.75,10.5,10.5,10.5,10.5,1,2,,,,gross\n");
}

TEST(Exports, AggregatesPastTheirRangeAreNullOrEmpty) {
  // The first combination's two instruments have a median of 1e308, so their total would be 2e308,
  // above the largest double of about 1.8e308. Total and mean are lost, while the median and the
  // win rate still have values.
  Leaderboard r = aggregate(pastTheRange(), Column::MeanROI);
  EXPECT_EQ(renderCsv(r, Belief{}).substr(renderCsv(r, Belief{}).find('\n') + 1),
            "1h,strategy1_baseline,0.1,2,,,1,,,,1e+308,1,2,,,,gross\n"
            "1h,strategy1_baseline,0.2,1,4,3,0.75,1e+307,1e+307,1e+307,1e+307,1,2,,,,gross\n");
  std::string json = renderJson(r, Belief{});
  // JSON has no infinity or NaN. accept reports bad text without throwing, so the failure can
  // print it before parse runs.
  ASSERT_TRUE(nlohmann::json::accept(json)) << json;
  auto board = nlohmann::json::parse(json)["leaderboard"];
  for (const char* k : {"trades", "wins", "total_roi_pct", "mean_roi_pct"})
    EXPECT_TRUE(board[0][k].is_null()) << k << " " << board[0][k];
  EXPECT_EQ(board[0]["win_rate"], 1);
  EXPECT_EQ(board[0]["median_roi_pct"], 1e308);
  EXPECT_EQ(board[1]["total_roi_pct"], 1e307);
  EXPECT_EQ(board[1]["mean_roi_pct"], 1e307);
}

TEST(Terminal, EveryLineFitsEightyColumns) {
  // Wide values: a large loss, many trades, an unknown strategy and a long error text.
  Reader reader = fixtures({"sweep_a.jsonl", "sweep_b.jsonl"});
  std::string big = rowWith(R"("realized_roi_pct":10.5)", R"("realized_roi_pct":-123456.78)");
  // Both replaced pieces are 10 characters long. The new losses keep the row's sums consistent: 3
  // wins and 123453 losses make 123456 trades.
  big = big.replace(big.find("\"trades\":4"), 10, "\"trades\":123456");
  big = big.replace(big.find("\"losses\":1"), 10, "\"losses\":123453");
  big = big.replace(big.find("strategy1_baseline"), 18, "strategy3_momentum");
  reader.addSweepText("wide", big);
  std::string failure = R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X",)"
                        R"("interval":"2h","strategy":"","threshold":0,"candles":0,"metrics":)"
                        R"({"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
                        R"("max_drawdown_pct":0},"error":"http 502 \u003chtml\u003e\n)" +
                        std::string(300, 'x') + "\"}";
  reader.addSweepText("wide", failure);
  const Sums d = reader.finish();
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  // A limit of 0 shows every combination.
  std::string text = renderText(aggregate(d, Column::MeanROI), Belief{}, 0);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // This counts bytes, which in UTF-8 are never fewer than the columns shown, so the check is at
    // least as strict as the title asks.
    EXPECT_LE(line.size(), 80u) << line;
  }
  // Without this, an empty or cut-off text would pass the loop above.
  EXPECT_GT(count, 15);
  EXPECT_NE(text.find("s3_momentum"), std::string::npos);
  // The loss is shown in whole percent, -123456.78 as -123457; the spaces around it prove that it
  // doesn't run into its neighbours.
  EXPECT_NE(text.find(" -123457 "), std::string::npos);
  EXPECT_NE(text.find("http 502 <html>\\x0axxx"), std::string::npos);
}

TEST(Terminal, TopLimitsTheLeaderboardOnly) {
  Leaderboard r = aggregate(fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}).finish(), Column::MeanROI);
  std::string text = renderText(r, Belief{}, 2);
  EXPECT_NE(text.find("Leaderboard by mean ROI per instrument (top 2 of 4 combinations)\n"),
            std::string::npos)
      << text;
  size_t board = text.find("Leaderboard"), bestAt = text.find("Best threshold");
  std::string leaderboard = text.substr(board, bestAt - board);
  // The title, the column heads, two rows and the blank line before the next section.
  EXPECT_EQ(std::count(leaderboard.begin(), leaderboard.end(), '\n'), 1 + 1 + 2 + 1);
  // The failure counts still cover all the input, whatever the limit.
  EXPECT_NE(text.find("\nFailed fetches: 3 of 9, by error\n"), std::string::npos);
}

TEST(Terminal, AggregatesPastTheirRangeShowADash) {
  std::string text = renderText(aggregate(pastTheRange(), Column::MeanROI), Belief{}, 0);
  // The dash takes three bytes but one column, so padding by bytes would shift the first row
  // against the second.
  EXPECT_NE(text.find("\n1 1h  s1_base  0.1    2      – 100.0      –      – 1e+308 100.0   2.00\n"
                      "2 1h  s1_base  0.2    1      4  75.0 1e+307 1e+307 1e+307 100.0   2.00\n"),
            std::string::npos)
      << text;
}

TEST(Terminal, ControlBytesAreEscapedAndColumnsStayAligned) {
  Reader reader;
  reader.addSweepText("x", kRow);
  // The é is printable and must survive, and its two bytes must count as one column; the escape
  // and bell bytes around it must not reach the terminal.
  reader.addSweepText(
      "x", rowWith({{R"("interval":"1h")", R"("interval":"1h\u001b[2J")"},
                    {R"("strategy":"strategy1_baseline")", R"("strategy":"stratégie\u0007")"}}));
  reader.addSweepText("x", R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X",)"
                           R"("interval":"5m\r","strategy":"","threshold":0,"candles":0,"metrics":)"
                           R"({"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
                           R"("max_drawdown_pct":0},"error":"bad\u009b[31m\u007f"})");
  const Sums d = reader.finish();
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  std::string text = renderText(aggregate(d, Column::MeanROI), Belief{}, 0);
  EXPECT_EQ(firstRawControl(text), "") << text;
  for (const char* shown : {"1h\\x1b[2J", "stratégie\\x07", "5m\\x0d", "bad\\u009b[31m\\x7f"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;

  // The leaderboard's last column is right-aligned: every line of it ends in one column.
  size_t from = text.find('\n', text.find("Leaderboard by")) + 1;
  // Takes the lines after the title up to the blank line: the column heads and two rows, hence
  // three widths.
  std::istringstream board(text.substr(from, text.find("\n\n", from) - from));
  std::vector<size_t> widths;
  for (std::string line; std::getline(board, line);) widths.push_back(columns(line));
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_EQ(widths, std::vector<size_t>(3, widths[0])) << text;
}

}  // namespace
}  // namespace perpsweep::report
