// perpsweep-report: reading and checking lines, the leaderboard's known answers on the
// hand-made files of fixtures/report, its sort orders and exports, and the program as a
// user runs it.
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "common/grid.h"
#include "records/records.h"
#include "report/html_page.h"
#include "report/html_writer.h"
#include "support/process.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::ProcessResult;
using perpsweep::testing::readFile;
using perpsweep::testing::runProcess;
using perpsweep::testing::TempDir;

// The trailing slash is part of the value, because file names are appended to it directly. The
// process tests also use the bare directory as an argument, where its exact text appears in the
// expected "Is a directory" message.
const std::string kDir = std::string(PERPSWEEP_FIXTURES) + "/report/";

// The adjacent raw strings join into one line with no newline. Its counts add up (3 wins + 1 loss
// = 4 trades), so an edit to one count must change the others too unless the test wants a refusal.
// Tests cut and replace exact pieces of this text, so its key order, spacing and values are relied
// on well beyond this constant.
const std::string kRow =
    R"({"run_at":"2026-03-07T14:05:09Z","host":"h1","provider":"okx_public",)"
    R"("inst_id":"AAA-USDT-SWAP","interval":"1h","strategy":"strategy1_baseline",)"
    R"("threshold":0.1,"candles":300,"metrics":{"trades":4,"wins":3,"losses":1,)"
    R"("win_rate":0.75,"realized_roi_pct":10.5,"max_drawdown_pct":2}})";

// kRow with the first occurrence of `from` replaced.
std::string rowWith(const std::string& from, const std::string& to) {
  // Works on a copy, so kRow stays the valid row for the next caller. As a plain text search stops
  // at the first match, `from` should carry the key as well as the value: "0.1" alone would depend
  // on which number comes first.
  std::string s = kRow;
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Files are read in the order given, which decides which of two equal lines is the first sighting
// and which the duplicate. Each is registered under its bare name, not its path, so the expected
// problem texts read "sweep_bad.jsonl:3" on whatever machine the test runs.
Dataset fixtures(const std::vector<std::string>& sweeps, bool trades = false) {
  Dataset d;
  for (const auto& f : sweeps) addSweepText(d, f, readFile(kDir + f));
  if (trades) addTradeText(d, "trades.jsonl", readFile(kDir + "trades.jsonl"));
  return d;
}

// The stream's default format gives up to six significant digits, so thresholds print as short as
// they are written in the tests: 0.05 becomes "0.05", with no trailing zeros. The wanted keys in
// the tables below depend on that form.
std::string key(const Combo& c) {
  std::ostringstream s;
  s << c.Interval << " " << c.Strategy << " " << c.Threshold;
  return s.str();
}

std::vector<std::string> order(const Report& r) {
  std::vector<std::string> keys;
  for (const Combo& c : r.Combos) keys.push_back(key(c));
  return keys;
}

// kRow with each (from, to) replaced in turn.
std::string rowWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  // The changes are applied one after another to the same string, so a later `from` is searched in
  // text that already holds the earlier replacements. Order the pairs so that inserted text cannot
  // match a later `from` ahead of the intended place.
  std::string s = kRow;
  for (const auto& [from, to] : changes) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // A missing `from` has already been recorded as a failure above. The guard skips the
    // replacement because std::string::replace throws when given npos, and the function returns a
    // value, which rules out a fatal assertion here.
    if (at != std::string::npos) s.replace(at, from.size(), to);
  }
  return s;
}

// The first byte of text that a terminal would take for a control (a C0 byte but the line
// feed, DEL, a C1 character) or that is not UTF-8, as "offset: byte"; empty when none.
std::string firstRawControl(const std::string& text) {
  // Walks the text one UTF-8 sequence at a time rather than byte by byte, so that continuation
  // bytes, which lie in 0x80 to 0xBF, are not mistaken for stray control bytes.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : utf8SequenceLength(text, i);
    // The C1 characters U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte
    // decides: U+009B (C2 9B) is flagged, U+00A0 (C2 A0) is not. Testing n == 2 first guarantees
    // that there is a second byte to read.
    bool c1 = c == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if ((c < 0x20 && c != '\n') || c == 0x7F || n == 0 || c1)
      return std::to_string(i) + ": " + std::to_string(c);
    // The loop's own ++i takes the remaining step. A length of zero has returned above, so n - 1
    // cannot wrap around.
    i += n - 1;
  }
  return "";
}

// Columns a line takes on a terminal: its UTF-8 characters.
size_t columns(const std::string& line) {
  // Counts the bytes that do not have the form 10xxxxxx, which is one per character: "é" is C3 A9
  // and counts once. The cast matters because char may be signed.
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

TEST(ReadRow, ResultAndFailureRowsAreRead) {
  auto r = parseRow(kRow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().InstID, "AAA-USDT-SWAP");
  EXPECT_EQ(r.value().Threshold, 0.1);
  EXPECT_EQ(r.value().Metrics.Wins, 3);
  EXPECT_EQ(r.value().Metrics.RealizedROI, 10.5);
  EXPECT_EQ(r.value().Error, "");

  // A failure row is told from a result row by an empty strategy together with an error text. The
  // defect table in the next test covers the two mixed forms: no strategy and no error, and both
  // at once.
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
    // Compared as a prefix of the actual message, so an entry may stop where the JSON library's
    // own wording begins, or before a list whose later items do not matter here.
    std::string error;
  };
  // The edited rows are otherwise valid, so the message can come from the one change. The edit
  // that makes "metrics" a number renames the old object to "x" to keep the braces balanced;
  // otherwise the line would fail as broken JSON before its keys are looked at.
  // 9223372036854775808 is 2^63, one more than int64 can hold. In the last count case each number
  // fits, but wins + losses does not.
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
    // Fatal, because an accepted line has no error text to compare; the streamed line tells which
    // entry got through.
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.line << "\n" << r.error();
  }
}

TEST(ReadTrade, TradeLinesAreCheckedLikeRows) {
  std::string trade = readFile(kDir + "trades.jsonl");
  // The parser takes one line without its line end, so the fixture is cut at the first newline.
  // The edits below rely on that first trade having the exit time 1772636000000.
  trade.resize(trade.find('\n'));
  auto t = parseTrade(trade);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.value().ExitTime, 1772636000000);
  EXPECT_EQ(t.value().RealizedROI, 4.5);

  // A line of the other kind is recognised as such and gets a message of its own, instead of a
  // complaint about the first key that a trade would need. The last entry of the row table above
  // tests the opposite mix-up.
  EXPECT_EQ(parseTrade(kRow).error(), "a sweep row, not a trade line");
  std::string noExit = trade;
  // The erased length is that of the key, its 13-digit value and the comma after it, so the rest
  // remains valid JSON and the missing key is the single defect.
  noExit.erase(noExit.find(R"("exit_time")"), std::string(R"("exit_time":1772636000000,)").size());
  EXPECT_EQ(parseTrade(noExit).error(), R"(missing key "exit_time")");
  std::string late = trade;
  // Replaces the 13 digits with 2^63, one past the largest int64, which has to be refused rather
  // than wrapped or rounded to another time.
  late.replace(late.find("1772636000000"), 13, "9223372036854775808");
  EXPECT_EQ(parseTrade(late).error(), R"("exit_time" is not an integer)");
}

TEST(ReadFiles, BadAndRepeatedLinesAreReportedWithFileAndLineAndLeftOut) {
  Dataset d = fixtures({"sweep_a.jsonl", "sweep_bad.jsonl"});
  // Fatal, because the lines below index the four problems. They are expected in the order of the
  // lines in the file, whatever the kind of defect.
  ASSERT_EQ(d.Problems.size(), 4u);
  EXPECT_EQ(d.Problems[0], "sweep_bad.jsonl:3: duplicate of sweep_a.jsonl:1");
  // The first 29 characters are file, line and "not JSON: " (15 + 4 + 10); what follows is the
  // JSON library's wording, which the test leaves open.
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
  // Rows are numbered from zero in the order they are added. findOrAdd gives nothing for a new
  // pair and combination and stores its position, or gives the number of the earlier row; where()
  // turns that number back into source and line.
  RowIndex index;
  struct Added {
    uint32_t pair, combo, source, line;
  };
  std::vector<Added> rows;
  uint32_t line = 0;
  // No two rows may be equal, or the assertion in the loop would fail. The pair (n / 7, n % 7) is
  // different for each n, and every tenth row uses 70000 + n instead: n = 20 gives pair 2 with
  // combination 70020, n = 21 gives pair 3 with combination 0. Line numbers rise unevenly, 300,
  // 302, 305, 306 and so on.
  for (uint32_t n = 0; n < 1000; ++n) {
    line += n % 97 == 0 ? 300 : 1 + n % 3;    // steps past a byte now and then
    const uint32_t source = n < 600 ? 0 : 1;  // a second file starts over at line 1
    if (n == 600) line = 1;
    const uint32_t combo = n % 10 == 0 ? 70000 + n : n % 7;  // some past two bytes
    rows.push_back({n / 7, combo, source, line});
    ASSERT_FALSE(index.findOrAdd(n / 7, combo, source, line)) << n;
  }
  // The samples sit where a compact index could lose its place: both ends, either side of a
  // multiple of 64, row 97 with its jump of 300 lines, and the rows around 600, where the source
  // changes and line numbers start over.
  for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 97u, 599u, 600u, 601u, 999u}) {
    const Added& a = rows[n];
    // Asked with a source and line that no stored row has, so a correct answer must come from the
    // stored sighting and not from the arguments.
    const auto earlier = index.findOrAdd(a.pair, a.combo, 5, 12345);
    ASSERT_TRUE(earlier) << n;
    EXPECT_EQ(*earlier, n);
    EXPECT_EQ(index.where(n), std::make_pair(a.source, a.line)) << n;
  }
  // The lookups of repeats above must not have added rows of their own.
  EXPECT_EQ(index.size(), 1000u);
}

TEST(Leaderboard, KnownAnswersOfTheFixtures) {
  // The means by hand: 10.5 - 4.25 + 0 + 5 = 11.25 over four instruments is 2.8125, and 3 + 1 -
  // 1.5 = 2.5 over three is 0.8333. The median of four values is the mean of the middle two, (0 +
  // 5) / 2 = 2.5. An instrument at exactly 0 does not count as profitable, hence 2 of 4.
  Report r = aggregate(fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}), Column::MeanROI);
  struct Want {
    std::string key;
    int64_t instruments, trades, wins;
    double winRate, total, mean, median, profitable, drawdown;
  };
  // 1h 0.1: AAA 10.5, BBB -4.25, CCC 0, EEE 5 (the second file, another host).
  // 1h 0.2: AAA 3, BBB 1, CCC -1.5. 5m: one instrument each.
  const std::vector<Want> want = {
      {"1h strategy1_baseline 0.1", 4, 7, 4, 0.5714, 11.25, 2.8125, 2.5, 0.5, 6.5},
      {"1h strategy1_baseline 0.2", 3, 4, 3, 0.75, 2.5, 0.8333, 1, 0.6667, 3},
      {"5m strategy1_baseline 0.1", 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"5m strategy2_baseline 0.05", 1, 3, 1, 0.3333, -2, -2, -2, 0, 4},
  };
  // Fatal, since the loop indexes both lists in step.
  ASSERT_EQ(r.Combos.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Combo& c = r.Combos[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(key(c), w.key);
    EXPECT_EQ(c.Instruments, w.instruments);
    EXPECT_EQ(c.Trades, w.trades);
    EXPECT_EQ(c.Wins, w.wins);
    // Exact comparison of doubles works here because the report holds ratios rounded to four
    // decimals: 4 wins in 7 trades are 0.5714. The combination without trades has a win rate of 0,
    // not the undefined 0 / 0.
    EXPECT_EQ(c.WinRate, w.winRate);
    EXPECT_EQ(c.TotalROI, w.total);
    EXPECT_EQ(c.MeanROI, w.mean);
    EXPECT_EQ(c.MedianROI, w.median);
    EXPECT_EQ(c.ProfitableShare, w.profitable);
    EXPECT_EQ(c.WorstDrawdown, w.drawdown);
  }
  // The members of a combination are sorted by their own return, best first: AAA at 10.5 leads and
  // BBB at -4.25 closes the list.
  EXPECT_EQ(r.Combos[0].Members.front().InstID, "AAA-USDT-SWAP");
  EXPECT_EQ(r.Combos[0].Members.back().InstID, "BBB-USDT-SWAP");

  EXPECT_EQ(r.ResultRows, 9);
  EXPECT_EQ(r.FailureRows, 3);
  EXPECT_EQ(r.InstrumentCount, 6);
  EXPECT_EQ(r.Fetches, 9);  // (run, host, instrument, interval); CCC 1h on two hosts
  EXPECT_EQ(r.Runs,
            (std::vector<std::string>{"2026-03-07T14:05:09Z h1", "2026-03-07T14:05:11Z h2"}));
  // Failed fetches are grouped by error text, so three failure rows make two entries. The first
  // merges two intervals of one instrument and therefore has a count of 2 but lists that
  // instrument once.
  ASSERT_EQ(r.Failures.size(), 2u);
  EXPECT_EQ(r.Failures[0].Error, "okx code=50011 msg=Too Many Requests");
  EXPECT_EQ(r.Failures[0].Count, 2);
  EXPECT_EQ(r.Failures[0].Intervals, (std::vector<std::string>{"1m", "5m"}));
  EXPECT_EQ(r.Failures[0].Instruments, (std::vector<std::string>{"DDD-USDT-SWAP"}));
  EXPECT_EQ(r.Failures[1].Error, "candles too few: 48");
}

TEST(Leaderboard, EachColumnSortsBestFirstWithGridOrderOnTies) {
  const std::string t1 = "1h strategy1_baseline 0.1", t2 = "1h strategy1_baseline 0.2",
                    m1 = "5m strategy1_baseline 0.1", m2 = "5m strategy2_baseline 0.05";
  struct Case {
    std::string sort;
    std::vector<std::string> order;
    std::vector<std::string> best;  // best threshold per strategy and interval, grid order
  };
  // Figures sort from high to low, except the worst drawdown, where small is good: 0, 3, 4, 6.5
  // gives m1, t2, m2, t1. The label columns ascend. Ties fall back to grid order, as for
  // instruments, where m1 and m2 have one each. In the best thresholds only 1h strategy1_baseline
  // has two candidates, so that place switches between t1 and t2 while m1 and m2 stay.
  const std::vector<Case> cases = {
      {"mean_roi_pct", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"total", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"median", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"win", {t2, t1, m2, m1}, {m1, t2, m2}},
      {"trades", {t1, t2, m2, m1}, {m1, t1, m2}},
      {"instruments", {t1, t2, m1, m2}, {m1, t1, m2}},
      {"profitable_share", {t2, t1, m1, m2}, {m1, t2, m2}},
      {"worst", {m1, t2, m2, t1}, {m1, t2, m2}},
      {"interval", {m1, m2, t1, t2}, {m1, t1, m2}},
      {"strategy", {m1, t1, t2, m2}, {m1, t1, m2}},
      {"threshold", {m2, m1, t1, t2}, {m1, t1, m2}},
  };
  // Read once and aggregated anew for each column, so the cases also rely on aggregate leaving the
  // data set usable for the next call.
  Dataset d = fixtures({"sweep_a.jsonl", "sweep_b.jsonl"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto col = findColumn(c.sort);
    ASSERT_TRUE(col.ok()) << col.error();
    Report r = aggregate(d, col.value());
    EXPECT_EQ(order(r), c.order);
    std::vector<std::string> best;
    // BestThresholds holds positions in the sorted Combos, not copies, so they have to be resolved
    // against the same report. Sorting Combos afterwards would make them point at other
    // combinations.
    for (size_t i : r.BestThresholds) best.push_back(key(r.Combos[i]));
    EXPECT_EQ(best, c.best);
  }
}

TEST(Leaderboard, SortColumnsByNameOrUniquePrefix) {
  struct Case {
    std::string name;
    std::string found;  // column name, or the start of the error
  };
  // "tr" fits trades alone, while "t" is refused with its three candidates listed. "roi" occurs
  // inside several names but begins none, so it is unknown. The empty string would be a prefix of
  // every name and is reported as unknown, not as ambiguous.
  const std::vector<Case> cases = {
      {"mean_roi_pct", "mean_roi_pct"},
      {"mean", "mean_roi_pct"},
      {"prof", "profitable_share"},
      {"tr", "trades"},
      {"t", "ambiguous sort column \"t\" (could be threshold, trades, total_roi_pct)"},
      {"roi", "unknown sort column \"roi\" (one of interval, strategy, threshold,"},
      {"", "unknown sort column"},
  };
  for (const auto& c : cases) {
    auto col = findColumn(c.name);
    std::string got = col.ok() ? std::string(columnName(col.value())) : col.error();
    EXPECT_EQ(got.substr(0, c.found.size()), c.found) << c.name;
  }
}

TEST(Exports, CsvAndJsonHoldTheWholeLeaderboard) {
  Report r = aggregate(fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}), Column::MeanROI);
  // The whole text is compared, so a new, renamed or moved column has to be entered here and in
  // the row endings of the CSV tests below. The three fields left empty before the last one are
  // ci_low, ci_high and p_adj, which stay blank because assess has not been run on this report.
  EXPECT_EQ(renderCsv(r),
            "interval,strategy,threshold,instruments,trades,wins,win_rate,total_roi_pct,"
            "mean_roi_pct,gross_mean_roi_pct,median_roi_pct,profitable_share,worst_drawdown_pct,"
            "ci_low,ci_high,p_adj,roi\n"
            "1h,strategy1_baseline,0.1,4,7,4,0.5714,11.25,2.8125,2.8125,2.5,0.5,6.5,,,,gross\n"
            "1h,strategy1_baseline,0.2,3,4,3,0.75,2.5,0.8333,0.8333,1,0.6667,3,,,,gross\n"
            "5m,strategy1_baseline,0.1,1,0,0,0,0,0,0,0,0,0,,,,gross\n"
            "5m,strategy2_baseline,0.05,1,3,1,0.3333,-2,-2,-2,-2,0,4,,,,gross\n");

  auto j = nlohmann::json::parse(renderJson(r));
  EXPECT_EQ(j["sorted_by"], "mean_roi_pct");
  EXPECT_EQ(j["instruments"], 6);
  // failed_fetches counts rows, whereas the failures array has one entry per error text; its first
  // entry stands for two of the three.
  EXPECT_EQ(j["failed_fetches"], 3);
  ASSERT_EQ(j["leaderboard"].size(), 4u);
  EXPECT_EQ(j["leaderboard"][0]["mean_roi_pct"], 2.8125);
  EXPECT_EQ(j["leaderboard"][3]["strategy"], "strategy2_baseline");
  EXPECT_EQ(j["best_thresholds"].size(), 3u);
  EXPECT_EQ(j["failures"][0]["count"], 2);
  EXPECT_EQ(j["failures"][0]["intervals"], nlohmann::json::array({"1m", "5m"}));
}

TEST(Exports, CsvQuotesFieldsThatNeedIt) {
  Dataset d;
  // The raw string holds JSON escapes, so the strategy that is read is a,"b". In CSV the comma and
  // the quotes force the field into quotes, and each inner quote is doubled.
  addSweepText(d, "x", rowWith(R"("strategy":"strategy1_baseline")", R"("strategy":"a,\"b\"")"));
  std::string csv = renderCsv(aggregate(d, Column::MeanROI));
  EXPECT_NE(csv.find("\n1h,\"a,\"\"b\"\"\",0.1,"), std::string::npos) << csv;
}

TEST(Exports, CsvTextsThatASpreadsheetWouldRunAreDefused) {
  // The interval's text in the row (JSON), and the CSV field it becomes; the numbers of
  // the row stay numbers, negative ones too.
  struct Case {
    std::string json, field;
  };
  // The doubled backslashes leave a JSON escape in the row, so \\t reaches the report as a real
  // tab. A leading apostrophe makes a spreadsheet take the field as text. The carriage return and
  // the formula with quotes and a comma need CSV quoting as well, and the apostrophe then goes
  // inside the quotes. "1h=2" stays as it is because the sign is not at the start.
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
    Dataset d;
    addSweepText(d, "x",
                 rowWith({{R"("interval":"1h")", R"("interval":")" + c.json + "\""},
                          {R"("realized_roi_pct":10.5)", R"("realized_roi_pct":-10.5)"}}));
    // The message may index Problems[0] although the list is normally empty, because the assertion
    // evaluates what is streamed into it only when it fails.
    ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
    std::string csv = renderCsv(aggregate(d, Column::MeanROI));
    // With a single instrument the total, mean, gross mean and median are the same -10.5, and it
    // appears without an apostrophe although it begins with a minus sign: numbers are not treated
    // as text.
    EXPECT_EQ(csv.substr(csv.find('\n') + 1),
              c.field + ",strategy1_baseline,0.1,1,4,3,0.75,-10.5,-10.5,-10.5,-10.5,0,2,,,,gross\n")
        << c.json;
  }
  // The same protection applies to the strategy column, here for a name that begins with a minus
  // sign.
  Dataset d;
  addSweepText(d, "x", rowWith(R"("strategy":"strategy1_baseline")", R"("strategy":"-s")"));
  std::string csv = renderCsv(aggregate(d, Column::MeanROI));
  EXPECT_EQ(csv.substr(csv.find('\n') + 1),
            "1h,'-s,0.1,1,4,3,0.75,10.5,10.5,10.5,10.5,1,2,,,,gross\n");
}

// Aggregates past the range of their type: 1h 0.1 has two rows of 1e308 (their sum and mean
// overflow the double range) with trades and wins that overflow int64 together; 1h 0.2 one
// row of 1e307, whose rounding must not overflow.
Dataset pastTheRange() {
  Dataset d;
  // Two different instruments, because a second copy of the same line would be left out as a
  // duplicate and nothing would overflow. 1e308 + 1e308 passes the largest double, about 1.8e308,
  // and 5e18 + 5e18 passes the int64 limit of about 9.2e18. The losses of 0 keep the row's counts
  // consistent, so that it is accepted at all.
  for (const char* inst : {"AAA", "BBB"})
    addSweepText(d, "x",
                 rowWith({{"AAA", inst},
                          {R"("trades":4,"wins":3,"losses":1)",
                           R"("trades":5000000000000000000,"wins":5000000000000000000,"losses":0)"},
                          {R"("realized_roi_pct":10.5)", R"("realized_roi_pct":1e308)"}}));
  // Scaling 1e307 by 10^4 to round it to four decimals would give 1e311, which a double cannot
  // hold, although the value itself needs no rounding.
  addSweepText(d, "x",
               rowWith({{R"("threshold":0.1)", R"("threshold":0.2)"},
                        {R"("realized_roi_pct":10.5)", R"("realized_roi_pct":1e307)"}}));
  EXPECT_TRUE(d.Problems.empty()) << d.Problems[0];
  return d;
}

TEST(Exports, AggregatesPastTheirRangeAreNullOrEmpty) {
  Report r = aggregate(pastTheRange(), Column::MeanROI);
  // In the first row trades, wins, total, mean and gross mean are blank, while the win rate of 1
  // and the median of 1e+308 remain: a sum that does not fit must not take down figures that can
  // still be given.
  EXPECT_EQ(renderCsv(r).substr(renderCsv(r).find('\n') + 1),
            "1h,strategy1_baseline,0.1,2,,,1,,,,1e+308,1,2,,,,gross\n"
            "1h,strategy1_baseline,0.2,1,4,3,0.75,1e+307,1e+307,1e+307,1e+307,1,2,,,,gross\n");
  std::string json = renderJson(r);
  // JSON has no notation for infinity or NaN, so a raw one would make the file unreadable. Testing
  // with accept first fails with the text shown, where parse would throw.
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
  Dataset d = fixtures({"sweep_a.jsonl", "sweep_b.jsonl"});
  std::string big = rowWith(R"("realized_roi_pct":10.5)", R"("realized_roi_pct":-123456.78)");
  // Trades and losses are changed together, as 3 + 123453 = 123456; a row whose counts do not add
  // up would be refused. The lengths passed to replace are those of the searched texts: 10, 10 and
  // 18.
  big = big.replace(big.find("\"trades\":4"), 10, "\"trades\":123456");
  big = big.replace(big.find("\"losses\":1"), 10, "\"losses\":123453");
  big = big.replace(big.find("strategy1_baseline"), 18, "strategy3_momentum");
  addSweepText(d, "wide", big);
  // The raw string carries JSON escapes, so the error that is read is "http 502 <html>", a line
  // feed and 300 letters. The line feed must be shown as \x0a and the tail shortened, or the table
  // would break or run past the edge.
  std::string failure = R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X",)"
                        R"("interval":"2h","strategy":"","threshold":0,"candles":0,"metrics":)"
                        R"({"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
                        R"("max_drawdown_pct":0},"error":"http 502 \u003chtml\u003e\n)" +
                        std::string(300, 'x') + "\"}";
  addSweepText(d, "wide", failure);
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  // The second argument limits the rows of the leaderboard; 0 shows them all.
  std::string text = renderText(aggregate(d, Column::MeanROI), 0);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Counts bytes, of which a line has at least as many as characters, so passing this also means
    // that the columns fit.
    EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_GT(count, 15);
  // The leading word "strategy" is shortened to "s" for this strategy too, not just for those of
  // the grid, and the loss of 123456.78 is rounded to a whole number to fit its column.
  EXPECT_NE(text.find("s3_momentum"), std::string::npos);
  EXPECT_NE(text.find(" -123457 "), std::string::npos);
  EXPECT_NE(text.find("http 502 <html>\\x0axxx"), std::string::npos);
}

TEST(Terminal, TopLimitsTheLeaderboardOnly) {
  Report r = aggregate(fixtures({"sweep_a.jsonl", "sweep_b.jsonl"}), Column::MeanROI);
  std::string text = renderText(r, 2);
  EXPECT_NE(text.find("Leaderboard by mean ROI per instrument (top 2 of 4 combinations)\n"),
            std::string::npos)
      << text;
  size_t board = text.find("Leaderboard"), bestAt = text.find("Best threshold");
  std::string leaderboard = text.substr(board, bestAt - board);
  // One line break each for the title and the header, two for the rows, and one for the blank line
  // before the next section.
  EXPECT_EQ(std::count(leaderboard.begin(), leaderboard.end(), '\n'), 1 + 1 + 2 + 1);
  EXPECT_NE(text.find("\nFailed fetches: 3 of 9, by error\n"), std::string::npos);
}

TEST(Terminal, AggregatesPastTheirRangeShowADash) {
  // The rows are matched with their exact spacing. The dash is three bytes in UTF-8 but one column
  // wide, so padding by bytes would move the fields after it and fail here.
  std::string text = renderText(aggregate(pastTheRange(), Column::MeanROI), 0);
  EXPECT_NE(text.find("\n1 1h  s1_base  0.1    2      – 100.0      –      – 1e+308 100.0   2.00\n"
                      "2 1h  s1_base  0.2    1      4  75.0 1e+307 1e+307 1e+307 100.0   2.00\n"),
            std::string::npos)
      << text;
}

TEST(Terminal, ControlBytesAreEscapedAndColumnsStayAligned) {
  Dataset d;
  addSweepText(d, "x", kRow);
  // The JSON escapes become a real ESC and a real BEL when the row is read. The accented letter is
  // there for the alignment below: it is two bytes in one column.
  addSweepText(
      d, "x",
      rowWith({{R"("interval":"1h")", R"("interval":"1h\u001b[2J")"},
               {R"("strategy":"strategy1_baseline")", R"("strategy":"stratégie\u0007")"}}));
  addSweepText(d, "x",
               R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X",)"
               R"("interval":"5m\r","strategy":"","threshold":0,"candles":0,"metrics":)"
               R"({"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
               R"("max_drawdown_pct":0},"error":"bad\u009b[31m\u007f"})");
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  std::string text = renderText(aggregate(d, Column::MeanROI), 0);
  EXPECT_EQ(firstRawControl(text), "") << text;
  for (const char* shown : {"1h\\x1b[2J", "stratégie\\x07", "5m\\x0d", "bad\\u009b[31m\\x7f"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;

  // The leaderboard's last column is right-aligned: every line of it ends in one column.
  size_t from = text.find('\n', text.find("Leaderboard by")) + 1;
  std::istringstream board(text.substr(from, text.find("\n\n", from) - from));
  std::vector<size_t> widths;
  for (std::string line; std::getline(board, line);) widths.push_back(columns(line));
  // The header and the two rows. Were the board cut out wrongly, the comparison of widths could
  // hold for too few lines.
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_EQ(widths, std::vector<size_t>(3, widths[0])) << text;
}

// Occurrences of `piece` in text.
size_t occurrences(const std::string& text, const std::string& piece) {
  // The search resumes one character after the last match, so matches that overlap are counted
  // separately.
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(Page, AggregatesPastTheirRangeShowADash) {
  std::string page = renderHtml(aggregate(pastTheRange(), Column::MeanROI), {});
  // Makes sure that size() - 8 below cannot wrap. The eight characters are the closing tag and its
  // line feed, which show that the page was written to its end.
  ASSERT_GE(page.size(), 8u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  EXPECT_NE(page.find(R"(<td class="pos" data-v="Infinity">–</td>)"), std::string::npos);
  EXPECT_NE(page.find(R"(data-mean="Infinity" data-trades="Infinity")"), std::string::npos);
  // The search is case-sensitive: "Infinity" in the data attributes, which a browser script can
  // read as a number, passes, and a number printed as "inf" does not. It covers the whole page, so
  // words such as "info" or, for the next line, "finance" in the fixed text would fail it too.
  EXPECT_EQ(page.find("inf"), std::string::npos);
  EXPECT_EQ(page.find("nan"), std::string::npos);
}

TEST(Page, ChartHasFewTicksForAnyTimeSpan) {
  std::string trade = readFile(kDir + "trades.jsonl");
  trade.resize(trade.find('\n'));
  struct Case {
    std::string first, last;  // exit times of the two trades
  };
  // Spans from zero to the full int64 range. In the widest case last - first does not fit in
  // int64, and in the cases with two equal times the span is 0, which a scale must not divide by.
  const std::vector<Case> cases = {
      {"0", "1000000000000000000"},
      {"-9223372036854775808", "9223372036854775807"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1772636000000", "1772636000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " " + c.last);
    Dataset d;
    addSweepText(d, "x", kRow);
    std::string trades;
    // The two lines get different entry indexes, so that they remain two trades even where their
    // exit times are the same.
    for (const auto& [time, index] : {std::pair{c.first, "40"}, std::pair{c.last, "50"}}) {
      std::string t = trade;
      t.replace(t.find("1772636000000"), 13, time);
      t.replace(t.find(R"("entry_index":40)"), 16, std::string(R"("entry_index":)") + index);
      trades += t + "\n";
    }
    addTradeText(d, "t", trades);
    ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
    std::string page = renderHtml(aggregate(d, Column::MeanROI), d.Trades);
    std::string chart = page.substr(page.find(R"(<svg id="equity-chart")"));
    chart.resize(chart.find("</svg>"));
    // Ticks are recognised by the markup of their labels: those of the time axis share one
    // baseline and are centred, those of the return axis are aligned at their end. A change to
    // these attributes in the chart has to be repeated here.
    size_t timeTicks = occurrences(chart, R"(y="354.0" font-size="11" text-anchor="middle">)");
    size_t roiTicks = occurrences(chart, R"(font-size="11" text-anchor="end">)");
    EXPECT_LE(timeTicks, 12u);
    EXPECT_GE(roiTicks, 2u);
    EXPECT_LE(roiTicks, 12u);
    EXPECT_EQ(chart.find("nan"), std::string::npos) << chart;
    EXPECT_EQ(chart.find("inf"), std::string::npos) << chart;
  }
}

TEST(Page, GrowsLinearlyWithTheGridOfAStrategy) {
  // n rows, each with an interval and a threshold of its own: a heatmap of n × n cells.
  auto pageOf = [](int n) {
    Dataset d;
    for (int i = 0; i < n; ++i)
      addSweepText(d, "x",
                   rowWith({{R"("interval":"1h")", R"("interval":"i)" + std::to_string(i) + "\""},
                            {R"("threshold":0.1)", R"("threshold":)" + std::to_string(i)}}));
    return renderHtml(aggregate(d, Column::MeanROI), {});
  };
  std::string small = pageOf(40), large = pageOf(80);
  // With a fixed part F and r bytes per row the pages take F + 40r and F + 80r, and the second is
  // less than twice the first. A drawn heatmap would go from 1600 cells to 6400, four times as
  // many, and exceed the bound.
  EXPECT_LT(large.size(), 2 * small.size());
  EXPECT_NE(large.find("80 intervals × 80 thresholds: too many cells for a heatmap"),
            std::string::npos);
}

TEST(Page, WriterEscapesEveryTextAndValueAndClosesEachElementAsItsKindWants) {
  // Shows how an element ends depending on its content and its place: an svg child without content
  // closes itself, but text(""), though empty, counts as content and brings an end tag; an empty
  // span gets an end tag; meta has none. constantMarkup is written unescaped, so it is for fixed
  // text of the program and not for input.
  HtmlWriter w;
  w.open("p").attr("title", "a\"b<c>&'").text("x<y & \"z\"").close();
  w.open("svg").open("rect").coord("x", 1).close().open("text").text("").close().close();
  w.open("span").close();
  w.open("meta").attr("charset", "utf-8").close();
  w.open("details").flag("open").element("summary", "</details>").close();
  w.open("style").constantMarkup("a>b{}").close();
  EXPECT_EQ(w.finish(),
            "<p title=\"a&quot;b&lt;c&gt;&amp;&#39;\">x&lt;y &amp; &quot;z&quot;</p>"
            "<svg><rect x=\"1.0\"/><text></text></svg><span></span><meta charset=\"utf-8\">"
            "<details open><summary>&lt;/details&gt;</summary></details><style>a>b{}</style>");
}

TEST(Page, TextsFromTheInputCannotBecomeMarkup) {
  // Every text from the files reaches the page in text and in attributes: heatmap,
  // leaderboard, instruments, chart and failures.
  const std::string hostile = R"(x\"'><script>alert(1)</script><img src=y onerror=alert(2)>)";
  Dataset d;
  addSweepText(d, "x",
               rowWith({{R"("interval":"1h")", R"("interval":"1h)" + hostile + "\""},
                        {R"("strategy":"strategy1_baseline")", R"("strategy":")" + hostile + "\""},
                        {R"("inst_id":"AAA-USDT-SWAP")", R"("inst_id":")" + hostile + "\""},
                        {R"("host":"h1")", R"("host":")" + hostile + "\""}}));
  addSweepText(d, "x",
               R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X",)"
               R"("interval":"2h","strategy":"","threshold":0,"candles":0,"metrics":)"
               R"({"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
               R"("max_drawdown_pct":0},"error":")" +
                   hostile + "\"}");
  std::string trade = readFile(kDir + "trades.jsonl");
  trade.resize(trade.find('\n'));
  // The trade gets the same interval and strategy as the row above, so that the hostile text also
  // reaches the chart drawn from trades. The lengths 15 and 20 are those of the replaced pieces,
  // quotes included.
  trade.replace(trade.find(R"("interval":"1h")"), 15, R"("interval":"1h)" + hostile + "\"");
  trade.replace(trade.find("\"strategy1_baseline\""), 20, "\"" + hostile + "\"");
  addTradeText(d, "t", trade);
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  std::string page = renderHtml(aggregate(d, Column::MeanROI), d.Trades);
  // The page has one script element of its own, so a count of one means that none came from the
  // data. A script added to the page has to be counted here.
  EXPECT_EQ(occurrences(page, "<script"), 1u);
  EXPECT_EQ(occurrences(page, "<img"), 0u);
  EXPECT_EQ(occurrences(page, "\"'>"), 0u);
  // heatmap, leaderboard, instruments, chart (path, title, legend) and failures
  EXPECT_GE(occurrences(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 10u);
  EXPECT_NE(page.find(R"(<path class="series" data-combo="1hx&quot;&#39;&gt;&lt;script&gt;)"),
            std::string::npos);
}

TEST(Page, TimeAxisTakesItsStepAndLabelsFromTheSpan) {
  const int64_t hour = 3600000, t0 = 1772892000000;  // 2026-03-07 14:00 UTC
  struct Case {
    int64_t first, last;
    std::vector<std::string> labels;
  };
  // The step grows from a minute to millions of years, and the label follows it: time of day, day,
  // month with year, year. Ticks fall on round calendar points inside the span rather than on its
  // ends, so a span starting Mar 07 at 14:00 has its first daily tick on Mar 08. The cases at the
  // two ends of int64 leave no room to step past the last tick without overflow.
  const std::vector<Case> cases = {
      {t0, t0 + 60000, {"14:00", "14:01"}},
      {t0, t0 + 5 * hour, {"14:00", "15:00", "16:00", "17:00", "18:00", "19:00"}},
      // the trade fixtures: 2026-03-04 09:53 to 2026-03-07 02:53, midnight as the day
      {1772618000000, 1772852000000, {"12:00", "Mar 05", "12:00", "Mar 06", "12:00", "Mar 07"}},
      {t0,
       t0 + 15 * 24 * hour,
       {"Mar 08", "Mar 10", "Mar 12", "Mar 14", "Mar 16", "Mar 18", "Mar 20", "Mar 22"}},
      // weeks start on Mondays
      {t0, t0 + 40 * 24 * hour, {"Mar 09", "Mar 16", "Mar 23", "Mar 30", "Apr 06", "Apr 13"}},
      // 2025-03-15 to 2026-01-09
      {1742000000000, 1768000000000, {"May 2025", "Jul 2025", "Sep 2025", "Nov 2025", "Jan 2026"}},
      // shards years apart: 2021-03-10 to 2026-02-03
      {1615366560000, 1770097200000, {"2022", "2023", "2024", "2025", "2026"}},
      {INT64_MIN, INT64_MAX, {"-200000000", "-100000000", "0", "100000000", "200000000"}},
      {INT64_MAX - 60000, INT64_MAX, {"07:12"}},
      {INT64_MIN, INT64_MIN + 60000, {"16:48"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    for (const TimeTick& t : timeTicks(c.first, c.last, kTimeAxisLength)) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << dateTimeLabel(c.first) << " to " << dateTimeLabel(c.last);
  }

  // Any span at any place: ticks inside it, in order, at most 12, their labels apart.
  for (double span = 60000; span < 9e18; span *= 1.37) {
    // The loop stops below 9e18, which is under the int64 limit of about 9.22e18, so the cast is
    // in range.
    auto length = static_cast<int64_t>(span);
    // Five places for the same length: at the lower end of int64, around zero, from zero, from a
    // present-day time, and up to the upper end.
    for (int64_t first : {INT64_MIN, -length / 2, int64_t{0}, t0, INT64_MAX - length}) {
      int64_t last;
      // Of the five starts only t0 can overflow, for very long spans; there is no such interval to
      // test, so it is skipped.
      if (__builtin_add_overflow(first, length, &last)) continue;
      SCOPED_TRACE(dateTimeLabel(first) + " to " + dateTimeLabel(last));
      std::vector<TimeTick> ticks = timeTicks(first, last, kTimeAxisLength);
      ASSERT_GE(ticks.size(), 1u);
      ASSERT_LE(ticks.size(), kMaxTimeTicks);
      EXPECT_GE(ticks.front().at, first);
      EXPECT_LE(ticks.back().at, last);
      for (size_t i = 1; i < ticks.size(); ++i) {
        // The gap between two ticks in units of the axis: its length times the share of the span
        // that lies between them. The times are converted to double before the subtraction.
        double apart =
            kTimeAxisLength *
            ((static_cast<double>(ticks[i].at) - static_cast<double>(ticks[i - 1].at)) / span);
        // Labels are centred on their ticks, so each reaches half its width towards the other:
        // widths of 40 and 30 need a gap of at least 35.
        EXPECT_GE(apart, (labelWidth(ticks[i].label) + labelWidth(ticks[i - 1].label)) / 2)
            << ticks[i - 1].label << " " << ticks[i].label;
        EXPECT_GE(apart, kMinTickSpacing);
      }
    }
  }
}

TEST(Page, DatesOfAnyTime) {
  struct Case {
    int64_t ms;
    std::string shown;
  };
  // One millisecond before 1970 belongs to the minute 23:59 of the day before, so the division has
  // to round down and not towards zero. The other entries cover a leap day in a century year, the
  // first and last four-digit years, and the ends of int64, with years beyond four digits and
  // below zero.
  const std::vector<Case> cases = {
      {0, "1970-01-01 00:00"},
      {-1, "1969-12-31 23:59"},
      {951782400000, "2000-02-29 00:00"},
      {-62135596800000, "0001-01-01 00:00"},
      {253402300799999, "9999-12-31 23:59"},
      {INT64_MAX, "292278994-08-17 07:12"},
      {INT64_MIN, "-292275055-05-16 16:47"},
  };
  for (const auto& c : cases) EXPECT_EQ(dateTimeLabel(c.ms), c.shown) << c.ms;
}

// The program as a user runs it.
ProcessResult run(const std::vector<std::string>& args, const TempDir& dir) {
  // The program runs with dir as its working directory, so relative names in the arguments are
  // looked up and written there.
  return runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report", args, dir.path());
}

TEST(ReportProcess, ExitStatusTellsWhetherInputWasSkippedOrUnusable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
    bool report;      // the leaderboard is printed
  };
  // Status 0 means that all input was used, 1 that the report was printed but lines were left out,
  // and 2 that no report was made. One file that cannot be opened is enough for 2, even when
  // another one was read. Problem lines name files as they were given on the command line, hence
  // the full paths here.
  const std::vector<Case> cases = {
      {{kDir + "sweep_a.jsonl", kDir + "sweep_b.jsonl", "--trades", kDir + "trades.jsonl"},
       0,
       "",
       true},
      {{kDir + "sweep_a.jsonl", kDir + "sweep_bad.jsonl"},
       1,
       kDir + "sweep_bad.jsonl:3: duplicate of " + kDir + "sweep_a.jsonl:1\n",
       true},
      {{"--sort", "t", kDir + "sweep_a.jsonl"},
       2,
       "perpsweep-report: ambiguous sort column",
       false},
      {{"--top=-1", kDir + "sweep_a.jsonl"},
       2,
       "perpsweep-report: --top needs a whole number",
       false},
      {{"--bogus", kDir + "sweep_a.jsonl"}, 2, "perpsweep-report: unknown option --bogus", false},
      {{"--csv"}, 2, "perpsweep-report: option --csv needs a value", false},
      {{}, 2, "perpsweep-report: no sweep file given", false},
      {{kDir + "sweep_a.jsonl", "missing.jsonl"},
       2,
       "perpsweep-report: open missing.jsonl: No such file or directory\n",
       false},
      {{kDir}, 2, "perpsweep-report: read " + kDir + ": Is a directory\n", false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that none sees files left by another.
    TempDir dir;
    auto r = run(c.args, dir);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out.find("Leaderboard by") != std::string::npos, c.report) << r.out;
  }
}

TEST(ReportProcess, ControlBytesFromFilesAndArgumentsAreEscapedOnStandardError) {
  TempDir dir;
  std::ofstream(dir.path() / "bad\x1b[1m.jsonl") << kRow << "\n{\"a\":\x9b}\n\x7f\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err;  // pieces of standard error
  };
  const std::vector<Case> cases = {
      {{"bad\x1b[1m.jsonl"},
       {"bad\\x1b[1m.jsonl:2: not JSON: ", "last read: '\"a\":\\x9b'", "bad\\x1b[1m.jsonl:3: "}},
      {{"gone\x1b]0;x\x07.jsonl"},
       {"perpsweep-report: open gone\\x1b]0;x\\x07.jsonl: No such file or directory\n"}},
      {{"--\x9b"
        "31m",
        "x"},
       {"perpsweep-report: unknown option --\\x9b31m\n"}},
      {{"--csv", "no/such/\u0085/x.csv", "bad\x1b[1m.jsonl"},
       {"perpsweep-report: open no/such/\\u0085/x.csv: No such file or directory\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args, dir);
    EXPECT_EQ(firstRawControl(r.err), "") << r.err;
    EXPECT_EQ(firstRawControl(r.out), "") << r.out;
    for (const std::string& piece : c.err) EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
  }
}

TEST(ReportProcess, HelpDefinesEveryColumn) {
  TempDir dir;
  auto r = run({"--help"}, dir);
  EXPECT_EQ(r.status, 0);
  // Goes through allColumns, so a column added there without a line in the help text fails here.
  // The two leading spaces tie the match to the start of a listed name.
  for (Column c : allColumns())
    EXPECT_NE(r.out.find("  " + std::string(columnName(c))), std::string::npos) << columnName(c);
}

TEST(ReportProcess, WritesTheAskedFilesAndTheSkippedCount) {
  TempDir dir;
  // Mixes the accepted spellings, one dash or two, and the value after "=" or as the next
  // argument. "win" is a prefix that stands for win_rate, as the JSON check below confirms.
  auto r = run({"-sort=win", "--csv", "board.csv", "--json=board.json", "--html", "page.html",
                kDir + "sweep_a.jsonl", kDir + "sweep_bad.jsonl"},
               dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("perpsweep-report: 4 input lines skipped\n"), std::string::npos) << r.err;
  // The directory listing shows that the three files were written in spite of the skipped lines,
  // and that nothing else, such as a temporary file, is left.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"board.csv", "board.json", "page.html"}));
  std::string csv = readFile(dir.path() / "board.csv");
  // These 26 characters are the labels of the first row. At threshold 0.2 the win rate is the
  // highest, so the export follows --sort.
  EXPECT_EQ(csv.substr(csv.find('\n') + 1, 26), "1h,strategy1_baseline,0.2,");
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.path() / "board.json"))["sorted_by"], "win_rate");
  EXPECT_EQ(readFile(dir.path() / "page.html").substr(0, 15), "<!DOCTYPE html>");

  // An output file that cannot be opened gives status 2, the same as unusable input, although the
  // sweep itself is fine.
  auto bad = run({"--csv", "no/such/dir/x.csv", kDir + "sweep_a.jsonl"}, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("perpsweep-report: open no/such/dir/x.csv: No such file or directory"),
            std::string::npos)
      << bad.err;
}

// A sweep of 16 runs two weeks apart over 40 instruments each, at least 8 market windows of
// every interval: every combination of the grid with noise around zero, but 30m
// strategy2_baseline 0.05 at +3 on every instrument.
std::string noisySweep(uint64_t seed) {
  // The generator's raw output is fixed by the C++ standard, while the results of the library's
  // distributions are not, so the draws below are made from it directly to give the same sweep
  // everywhere.
  std::mt19937_64 gen(seed);
  std::string out;
  for (int day = 0; day < 16 * 14; day += 14) {
    const std::time_t at = 1767571200 + day * 86400;  // from 2026-01-05
    std::tm tm{};
    gmtime_r(&at, &tm);
    char run[32];
    std::strftime(run, sizeof run, "%Y-%m-%dT%H:%M:%SZ", &tm);
    for (int i = 0; i < 40; ++i) {
      for (const IntervalSpec& iv : kIntervals) {
        for (std::string_view strategy : kStrategies) {
          for (double th : kThresholds) {
            // strategy1_refined exists only for intervals marked as refined and there at one
            // threshold. The exact comparison of doubles suits values that come from the grid's
            // own tables.
            if (strategy == "strategy1_refined" && (!iv.refined || th != iv.refinedTarget))
              continue;
            Row r;
            r.RunAt = run;
            r.Host = "h";
            r.InstID = "I" + std::to_string(i) + "-USDT-SWAP";
            r.Interval = iv.label;
            r.Strategy = strategy;
            r.Threshold = th;
            r.Candles = 300;
            const bool edge = iv.label == "30m" && strategy == "strategy2_baseline" && th == 0.05;
            // The noise runs from -5.00 to +5.00 in steps of 0.01. The cast comes before the
            // subtraction because the generator's output is unsigned: a remainder of 3 gives 3 -
            // 500 = -497, thus -4.97, where unsigned arithmetic would wrap to a huge number.
            r.Metrics.RealizedROI =
                edge ? 3 : static_cast<double>(static_cast<int64_t>(gen() % 1001) - 500) / 100;
            r.Metrics.Trades = 2;
            r.Metrics.Wins = r.Metrics.RealizedROI > 0 ? 1 : 0;
            // Derived from the wins so that the counts add up, without which the row would be
            // refused when it is read back.
            r.Metrics.Losses = 2 - r.Metrics.Wins;
            out += *encodeRow(r) + "\n";
          }
        }
      }
    }
  }
  return out;
}

TEST(Belief, PlantedEdgeIsTheOneToBelieve) {
  Dataset d;
  addSweepText(d, "sweep.jsonl", noisySweep(1));
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  Report r = aggregate(d, Column::MeanROI);
  ASSERT_EQ(r.Combos.size(), 115u);
  StatsOptions o;
  // Set before assess, which takes the report from aggregate and the data set it was made from,
  // and fills in the intervals, adjusted p-values, overfitting and run stability on that report.
  o.bootstrap = 2000;
  assess(r, d, o);
  const Combo& best = r.Combos.front();
  EXPECT_EQ(key(best), "30m strategy2_baseline 0.05");
  // The planted combination returns 3 on every instrument and run, so whichever rows a resample
  // draws, their mean is 3 and the interval shrinks to that point. That is why an exact comparison
  // holds.
  EXPECT_EQ(*best.CILow, 3);
  EXPECT_LT(*best.PAdj, 0.01);
  // The list is sorted by mean, so index 0 is the planted combination and the rest are noise, none
  // of which may pass the 5 % level.
  for (size_t i = 1; i < r.Combos.size(); ++i)
    EXPECT_GE(*r.Combos[i].PAdj, 0.05) << key(r.Combos[i]);
  EXPECT_EQ(r.Family, 115);
  ASSERT_TRUE(r.Overfit.pbo.has_value());
  EXPECT_LT(*r.Overfit.pbo, 0.2);
  EXPECT_EQ(r.Overfit.groups, 8);
  // Runs two weeks apart: the 2h combinations' 25-day windows overlap, the others' do not.
  ASSERT_EQ(r.RunStability.size(), 15u);
  // A window of 300 candles of 2h lasts 600 hours, or 25 days, longer than the 14 days between
  // runs, so the 16 combinations of that interval drop out of the comparison of neighbouring runs.
  // 300 candles of 1h take 12.5 days and fit. The 16 runs make 15 neighbouring pairs.
  EXPECT_EQ(r.RunStability[0].Combinations, 115 - 16);
  EXPECT_EQ(verdict(r).substr(0, 53), "best: 30m s2_base 0.05, mean +3.00% [+3.00, +3.00] pe");
  EXPECT_NE(verdict(r).find("over 115 combinations and 40 instruments in 16 market windows; PBO\n"
                            "  0.00: holds up out of sample\n"),
            std::string::npos)
      << verdict(r);
  std::istringstream verdictLines(verdict(r));
  for (std::string line; std::getline(verdictLines, line);) EXPECT_LE(columns(line), 80u) << line;

  auto j = nlohmann::json::parse(renderJson(r));
  EXPECT_EQ(j["leaderboard"][0]["ci_low"], 3);
  EXPECT_LT(j["leaderboard"][0]["p_adj"].get<double>(), 0.01);
  EXPECT_EQ(j["overfitting"]["groups"], 8);
  // The eight groups can be divided into two halves of four in 70 ways (8 over 4).
  EXPECT_EQ(j["overfitting"]["splits"], 70);
  EXPECT_EQ(j["run_stability"][0]["run_a"], "2026-01-05T00:00:00Z h");
  EXPECT_EQ(j["run_stability"][0]["combinations"], 99);
  EXPECT_EQ(j["market_windows"]["30m"], 16);
  // Fewer than the 16 runs, because the 25-day windows of neighbouring runs overlap and do not
  // each count as a market window of their own; the shorter 30m windows do.
  EXPECT_EQ(j["market_windows"]["2h"], 9);
}

TEST(Belief, TooFewRowsSaySoInsteadOfANumber) {
  Dataset d;
  addSweepText(d, "x", kRow);
  Report r = aggregate(d, Column::MeanROI);
  // Runs with the default options. With one instrument in one window there is nothing to resample,
  // so the figures stay empty and the verdict gives the reason instead of a number.
  assess(r, d, StatsOptions{});
  EXPECT_FALSE(r.Combos[0].PAdj.has_value());
  EXPECT_EQ(verdict(r),
            "best: 1h s1_base 0.1, mean +10.50% per instrument,\n"
            "  1 instrument in 1 market window: a snapshot shows what did well in it, not\n"
            "  what will; replay the archive over more windows (perpsweep-archive sweep)\n");
  // The page's section on luck says the same.
  const std::string page = renderHtml(r, {});
  // Cut down to its own section, so that the same words elsewhere on the page cannot satisfy the
  // check.
  std::string belief = page.substr(page.find("<section id=\"belief\""));
  belief.resize(belief.find("</section>"));
  EXPECT_NE(belief.find("1 instrument in 1 market window: a snapshot shows what did well in it, "
                        "not what will"),
            std::string::npos)
      << belief;
  auto j = nlohmann::json::parse(renderJson(r));
  EXPECT_TRUE(j["leaderboard"][0]["ci_low"].is_null());
  EXPECT_TRUE(j["leaderboard"][0]["p_adj"].is_null());
  EXPECT_TRUE(j["overfitting"]["pbo"].is_null());
  // The last ten characters of the single row: the three figures are empty fields in CSV, where
  // JSON above has null.
  EXPECT_EQ(renderCsv(r).substr(renderCsv(r).size() - 10), ",,,,gross\n");
}

// The sum of the data-count attributes of the pieces of `text` that begin with `open`.
int64_t countSum(const std::string& text, const std::string& open) {
  // Because `open` is a prefix, leaving it without its closing quote sums plain and shaded bins
  // together, and the full "bin overfit" class sums the shaded ones alone. Each piece must carry
  // its own data-count; the 12 skipped characters are the attribute's name, equals sign and quote.
  int64_t sum = 0;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t v = text.find("data-count=\"", at) + 12;
    sum += std::stoll(text.substr(v, text.find('"', v) - v));
  }
  return sum;
}

TEST(Page, AssessedReportShowsIntervalsStarsAndPbo) {
  Dataset d;
  addSweepText(d, "sweep.jsonl", noisySweep(1));
  Report r = aggregate(d, Column::MeanROI);
  // Rendered before assess, which changes r in place; afterwards there would be no unassessed
  // report left to compare with.
  const std::string plain = renderHtml(r, {});
  StatsOptions o;
  o.bootstrap = 500;
  assess(r, d, o);
  const std::string page = renderHtml(r, {});

  // Not assessed: none of it.
  for (const char* piece : {"class=\"whisker\"", "data-key=\"ci_low\"", "data-key=\"p_adj\"",
                            "class=\"sig\"", "id=\"belief\"", "pbo-histogram", "p_adj"})
    EXPECT_EQ(plain.find(piece), std::string::npos) << piece;

  // A whisker per combination on one scale, the interval and p_adj beside the mean; the
  // planted edge first, starred on its heatmap and in bold.
  EXPECT_EQ(occurrences(page, "<svg class=\"whisker\""), 115u);
  EXPECT_NE(page.find(R"(<th data-key="ci_low" data-type="num" data-first="descending">)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<th data-key="p_adj" data-type="num" data-first="ascending">)"),
            std::string::npos);
  std::string first = page.substr(page.find("<tr data-rank=\"1\""));
  first.resize(first.find("</tr>"));
  EXPECT_NE(first.find(R"(<td class="ci" data-v="3"><svg class="whisker")"), std::string::npos);
  EXPECT_NE(first.find("<span class=\"ci-text\">[+3.00, +3.00]</span>"), std::string::npos);
  EXPECT_NE(first.find(R"(<td class="sig" data-v="0.)"), std::string::npos) << first;
  std::string heatmaps = page.substr(page.find("<section id=\"heatmaps\""));
  heatmaps.resize(heatmaps.find("</section>"));
  std::vector<std::string> starred;
  for (size_t at = heatmaps.find("<g class=\"cell\""); at != std::string::npos;
       at = heatmaps.find("<g class=\"cell\"", at + 1)) {
    // The cell names its interval but not its strategy, so the strategy is taken from the nearest
    // data-strategy before it, that of the enclosing heatmap. The offsets of 15 skip the attribute
    // name, equals sign and opening quote, and the 3 characters read suit an interval such as 30m.
    std::string cell = heatmaps.substr(at, heatmaps.find("</g>", at) - at);
    if (cell.find("class=\"sig\"") == std::string::npos) continue;
    size_t figure = heatmaps.rfind("data-strategy=\"", at) + 15;
    starred.push_back(heatmaps.substr(figure, heatmaps.find('"', figure) - figure) + " " +
                      cell.substr(cell.find("data-interval=") + 15, 3));
  }
  EXPECT_EQ(starred, std::vector<std::string>{"strategy2_baseline 30m"});
  EXPECT_NE(heatmaps.find("p_adj &lt; 0.05: mean ROI &gt; 0 after adjusting for 115 combinations"),
            std::string::npos);

  // The PBO, its reading and a histogram of every split, shaded where overfit.
  ASSERT_TRUE(r.Overfit.pbo.has_value());
  std::string belief = page.substr(page.find("<section id=\"belief\""));
  belief.resize(belief.find("</section>"));
  EXPECT_NE(belief.find("<strong>PBO " + fixed(*r.Overfit.pbo, 2) + ": holds up out of sample"),
            std::string::npos);
  EXPECT_NE(belief.find("S = 8 groups of run times · 70 splits"), std::string::npos) << belief;
  size_t bins = occurrences(belief, "<rect class=\"bin");
  EXPECT_GE(bins, 1u);
  EXPECT_LE(bins, 21u);
  // The counts of the bins add up to the number of logits, so no split is lost at the edges or
  // counted in two bins.
  EXPECT_EQ(countSum(belief, "<rect class=\"bin"), static_cast<int64_t>(r.Overfit.logits.size()));
  // A logit of exactly zero counts as overfit, so the shaded part has to include it.
  auto overfit = std::count_if(r.Overfit.logits.begin(), r.Overfit.logits.end(),
                               [](double l) { return l <= 0; });
  EXPECT_EQ(countSum(belief, "<rect class=\"bin overfit\""), overfit);
  EXPECT_NE(belief.find("<td class=\"l\">2026-01-19T00:00:00Z h</td><td>99</td><td>" +
                        fixed(*r.RunStability[0].Spearman, 2) + "</td>"),
            std::string::npos);
}

TEST(Page, BeliefFiguresThatCannotBeRepresentedNeverReachTheSvg) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    std::optional<double> low, high, pAdj;
    double mean;
  };
  // The bounds and means are set directly because JSON input cannot carry infinity or NaN. They
  // cover huge values whose span is near the limit of a double, infinite and undefined ends, one
  // defined end without the other, no figures at all, and values close to zero.
  const std::vector<Case> cases = {
      {-1e307, 1e307, 0.01, 1e307},
      {-inf, inf, nan, nan},
      {nan, 1, 0.2, 0},
      {std::nullopt, std::nullopt, std::nullopt, 2},
      {1e-300, 2e-300, 1e-300, -inf},
  };
  Dataset d;
  for (size_t i = 0; i < cases.size(); ++i)
    addSweepText(d, "x", rowWith(R"("threshold":0.1)", "\"threshold\":" + std::to_string(i)));
  // Sorted by threshold, which ascends and here equals the index of the case, so r.Combos[i] is
  // the row for cases[i].
  Report r = aggregate(d, Column::Threshold);
  ASSERT_EQ(r.Combos.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    r.Combos[i].CILow = cases[i].low;
    r.Combos[i].CIHigh = cases[i].high;
    r.Combos[i].PAdj = cases[i].pAdj;
    r.Combos[i].MeanROI = cases[i].mean;
  }
  // Marks the report as assessed without running assess, which would overwrite the planted
  // figures; the page then shows the parts on luck.
  r.Assessed = StatsOptions{};
  r.Family = 4;
  r.Overfit = {0.5, 8, 70, {nan, inf, -inf, 1e307, -1e307, 0, -0.0, 1}, "", 0.4, 0.6, 16};
  r.RunStability = {{"a", "b", 2, std::nullopt}, {"a", "c", 9, nan}};
  const std::string page = renderHtml(r, {});
  // Looks inside the svg elements alone, since the table cells outside use "Infinity" on purpose
  // as a sort key. The last check bars the dash as an attribute value, which would be no valid
  // coordinate; as visible text it is allowed.
  for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) {
    std::string svg = page.substr(at, page.find("</svg>", at) - at);
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("=\"" + std::string(kNoValue)), std::string::npos) << svg;
  }
  // A whisker for each interval with two ends (infinite ones at the edges); the rest show
  // "–" and sort last.
  EXPECT_EQ(occurrences(page, "<svg class=\"whisker\""), 3u);
  // The bound sorts descending first and p_adj ascending, so a missing value needs the opposite
  // infinity in each to come last: -Infinity here, Infinity in the next line. Two intervals lack a
  // usable end, and two p-values are NaN or absent.
  EXPECT_EQ(occurrences(page, "<td class=\"ci\" data-v=\"-Infinity\">–</td>"), 2u);
  EXPECT_EQ(occurrences(page, "<td data-v=\"Infinity\">–</td>"), 2u);
  EXPECT_NE(page.find("[-1e+307, +1e+307]"), std::string::npos);
  // No Spearman as "–"; the finite logits binned, the ones at or below zero as overfit.
  EXPECT_EQ(occurrences(page, "<td>–</td>"), 2u);
  EXPECT_NE(page.find(">-1e+307</text>"), std::string::npos);
  struct Logits {
    std::vector<double> logits;
    int64_t binned, overfit;
  };
  // The first set has eight logits, of which NaN and the two infinities are left out; of the
  // remaining five, -1e307, 0 and -0.0 are at or below zero. Three equal values leave a range of
  // width zero that still has to be binned. In the last set zero must separate bins even though
  // the values differ by about 1e-300, or the shaded count would be off.
  for (const auto& [logits, binned, overfit] : std::vector<Logits>{
           {r.Overfit.logits, 5, 3},
           {{0, 0, 0}, 3, 3},
           {{0, 1, 2}, 3, 1},
           {{-2, -1}, 2, 2},
           {{-1e-300, 1e-300, 3e-300}, 3, 1},
       }) {
    r.Overfit.logits = logits;
    const std::string shown = renderHtml(r, {});
    EXPECT_EQ(countSum(shown, "<rect class=\"bin"), binned) << logits[0];
    EXPECT_EQ(countSum(shown, "<rect class=\"bin overfit\""), overfit) << logits[0];
  }

  // Without a PBO the reason takes its place, and neither an empty histogram nor an empty
  // stability table is drawn.
  r.Overfit = {std::nullopt, 8, 70, {}, "too few instruments: 5 for 8 groups", {}, {}, 0};
  r.RunStability.clear();
  const std::string none = renderHtml(r, {});
  EXPECT_NE(none.find("No PBO: too few instruments: 5 for 8 groups"), std::string::npos);
  EXPECT_EQ(none.find("pbo-histogram"), std::string::npos);
  EXPECT_EQ(none.find("Spearman"), std::string::npos);
}

// The same files and seed give byte-identical outputs; another seed other draws.
TEST(ReportProcess, SameFilesAndSeedGiveTheSameReport) {
  TempDir dir;
  { std::ofstream(dir.path() / "sweep.jsonl") << noisySweep(2); }
  // Returns standard output and the three files as one string, so that a single comparison covers
  // all four. The tag keeps the files of the runs apart; as the runs a and b use different tags,
  // the output has to be free of the file names it is written to.
  auto once = [&](const std::string& tag, const std::string& seed) {
    auto r = run({"sweep.jsonl", "--bootstrap", "500", "--seed", seed, "--csv", tag + ".csv",
                  "--json", tag + ".json", "--html", tag + ".html"},
                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + readFile(dir.path() / (tag + ".csv")) + readFile(dir.path() / (tag + ".json")) +
           readFile(dir.path() / (tag + ".html"));
  };
  const std::string a = once("a", "7"), b = once("b", "7"), c = once("c", "8");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Shows that the compared text contains the assessed figures, the part that depends on the seed.
  EXPECT_NE(a.find("p_adj"), std::string::npos);

  // The values lie just outside the limits: 0 and 1000001 for the draws, -1 and 2^64 for the seed,
  // which may be as large as 2^64 - 1. The valid sweep file is added to the arguments, so that
  // status 2 can only come from the option.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--bootstrap", "0"}, "--bootstrap needs a whole number from 1 to 1000000, not \"0\""},
           {{"--bootstrap=1000001"}, "--bootstrap needs a whole number from 1 to 1000000"},
           {{"--seed", "-1"}, "--seed needs a whole number from 0 to 18446744073709551615"},
           {{"--seed=18446744073709551616"}, "--seed needs a whole number from 0"}}) {
    std::vector<std::string> full = args;
    full.push_back("sweep.jsonl");
    auto r = run(full, dir);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace perpsweep::report
