// perpsweep-report over rows that carry figures net of costs: it ranks by them when every
// row has them, says so on every rendering, shows the gross mean beside the net one, ranks
// gross when asked, and names input that mixes the two instead of mixing them.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "report/report.h"
#include "support/process.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::readFile;
using perpsweep::testing::runProcess;
using perpsweep::testing::TempDir;

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kStartMs = 1767225600000;  // 2026-01-01T00:00Z

// The rows below fill this by position, so the order of the fields matters: {3, -1, 40, 40, 0, 2,
// 9} is +3% gross, -1% net, 40 trades all won gross, none won net, and drawdowns of 2 gross and 9
// net. Fields left off the end keep their defaults.
struct Figures {
  double gross = 0;
  std::optional<double> net;  // none: a row without costs
  int64_t trades = 10, wins = 5, netWins = 5;
  double drawdown = 1, netDrawdown = 1;
};

// Losses and the win rate are derived from trades and wins, so trades must not be zero and wins
// must not exceed them. Net wins are passed through unchecked, which the last test relies on to
// build a row that does not add up.
Row row(int run, int inst, const std::string& strategy, double threshold, const Figures& f) {
  Row r;
  r.RunAt = formatRunAt(static_cast<std::time_t>((kStartMs + run * 13 * kDayMs) / 1000));
  r.Host = "archive";
  r.InstID = "I" + std::to_string(inst) + "-USDT-SWAP";
  r.Interval = "1h";
  r.Strategy = strategy;
  r.Threshold = threshold;
  // 300 candles of 1h cover 12.5 days, less than the 13 days between runs, so consecutive runs do
  // not share a market window.
  r.Candles = 300;
  r.Metrics.Trades = f.trades;
  r.Metrics.Wins = f.wins;
  r.Metrics.Losses = f.trades - f.wins;
  r.Metrics.WinRate = static_cast<double>(f.wins) / static_cast<double>(f.trades);
  r.Metrics.RealizedROI = f.gross;
  r.Metrics.MaxDrawdown = f.drawdown;
  // Without a net figure the optional stays empty, which is what makes this a row without costs.
  if (f.net) r.Metrics.Net = NetMetrics{*f.net, 0.7, 0.3, f.netWins, f.netDrawdown};
  return r;
}

// Ten instruments over ten runs 13 days apart (ten 1h market windows). "Busy" trades often:
// +3% a row before costs, -1% after them, every trade a win gross and none net. "Calm" makes
// +1.5% before costs and +1.2% after.
std::vector<Row> flipRows() {
  std::vector<Row> rows;
  for (int run = 0; run < 10; ++run)
    for (int inst = 0; inst < 10; ++inst) {
      // Takes values from -0.2 to +0.2 in steps of 0.1: run 1, instrument 2 gives (13 % 5 - 2) *
      // 0.1 = +0.1. Over ten runs or ten instruments each of the five values comes up twice, so
      // they cancel and the means stay at the stated figures.
      const double wobble = ((run * 7 + inst * 3) % 5 - 2) * 0.1;
      rows.push_back(
          row(run, inst, "strategy1_baseline", 0.05, {3 + wobble, -1 + wobble, 40, 40, 0, 2, 9}));
      rows.push_back(
          row(run, inst, "strategy2_baseline", 0.5, {1.5 + wobble, 1.2 + wobble, 4, 3, 3, 1, 1.5}));
    }
  return rows;
}

// Lines are numbered from 1, so the row at index k is reported as line k + 1. The wanted basis is
// only a request: the result is gross when some rows lack figures that the others have.
Sums read(const std::vector<Row>& rows, RoiBasis wanted = RoiBasis::Net) {
  Reader d(wanted);
  uint32_t line = 0;
  for (const Row& r : rows) d.addSweepRow("replay.jsonl", ++line, r);
  return d.finish();
}

// A leaderboard with its belief.
struct Assessed {
  Leaderboard board;
  Belief belief;
};

// assess needs the finished leaderboard, so the board is moved into the result only after the
// belief has been computed.
Assessed assessed(const Sums& d) {
  Leaderboard r = aggregate(d, Column::MeanROI);
  StatsOptions stats;
  stats.bootstrap = 200;
  Belief b = assess(d, r, stats);
  return {std::move(r), std::move(b)};
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(NetOfCosts, RowsWithCostsRankByThemAndTheFlipShowsOnEverySurface) {
  const Sums d = read(flipRows());
  EXPECT_EQ(d.Basis, RoiBasis::Net);
  EXPECT_TRUE(d.MixedCosts.empty());
  const auto [r, b] = assessed(d);
  ASSERT_EQ(r.Combos.size(), 2u);
  const Combo& first = r.Combos[0];
  const Combo& second = r.Combos[1];
  EXPECT_EQ(first.Strategy, "strategy2_baseline");
  EXPECT_NEAR(first.MeanROI, 1.2, 1e-9);
  EXPECT_NEAR(first.GrossMeanROI, 1.5, 1e-9);
  EXPECT_NEAR(second.MeanROI, -1, 1e-9);
  EXPECT_NEAR(second.GrossMeanROI, 3, 1e-9);
  // Wins, the share in profit and the drawdown are the net ones too.
  EXPECT_EQ(second.WinRate, 0);
  EXPECT_EQ(second.ProfitableShare, 0);
  EXPECT_EQ(second.WorstDrawdown, 9);
  ASSERT_TRUE(b.Combos[0].CILow && b.Combos[0].PAdj);
  // Each instrument's net mean over its ten runs is 1.2, so the interval's low end stays above 1.
  EXPECT_GT(*b.Combos[0].CILow, 1);

  const std::string text = renderText(r, b, 20);
  EXPECT_TRUE(has(text, "ROI net of costs: fees and slippage charged on every fill\n")) << text;
  EXPECT_TRUE(has(text, "per instrument,\n  net of costs; p_adj")) << text;
  const auto j = nlohmann::json::parse(renderJson(r, b));
  EXPECT_EQ(j["roi"], "net");
  EXPECT_EQ(j["rows_with_costs"], 200);
  EXPECT_EQ(j["leaderboard"][0]["mean_roi_pct"], 1.2);
  EXPECT_EQ(j["leaderboard"][0]["gross_mean_roi_pct"], 1.5);
  EXPECT_EQ(j["leaderboard"][1]["gross_mean_roi_pct"], 3);
  const std::string csv = renderCsv(r, b);
  // The header's last column runs straight into the first data row, so this one match also shows
  // that the calm combination is ranked first.
  EXPECT_TRUE(has(csv, ",roi\n1h,strategy2_baseline,0.5,")) << csv;
  EXPECT_TRUE(csv.ends_with(",net\n")) << csv;
  const std::string page = renderHtml(r, b, {});
  for (const std::string piece :
       {"Every ROI figure is net of costs", "<h2>Leaderboard, net of costs</h2>",
        "<h2>Mean ROI per instrument by interval and threshold, net of costs</h2>",
        "mean +1.20% net of costs (+1.50% gross)", "gross mean ROI\u00a0%"})
    EXPECT_TRUE(has(page, piece)) << piece;

  // Ranked gross, as asked, the busy combination leads again.
  const auto [gross, grossBelief] = assessed(read(flipRows(), RoiBasis::Gross));
  EXPECT_EQ(gross.Basis, RoiBasis::Gross);
  EXPECT_EQ(gross.Combos[0].Strategy, "strategy1_baseline");
  EXPECT_NEAR(gross.Combos[0].MeanROI, 3, 1e-9);
  EXPECT_EQ(gross.Combos[0].GrossMeanROI, gross.Combos[0].MeanROI);
  EXPECT_EQ(gross.Combos[0].WinRate, 1);
  EXPECT_TRUE(
      has(renderText(gross, grossBelief, 20), "ROI before costs, as asked (--roi gross)\n"));
  EXPECT_EQ(nlohmann::json::parse(renderJson(gross, grossBelief))["roi"], "gross");
}

TEST(NetOfCosts, MixedInputIsRankedGrossAndNamed) {
  std::vector<Row> rows = flipRows();
  rows.insert(rows.begin() + 5, row(11, 0, "strategy1_baseline", 0.05, {2.5, std::nullopt}));
  const Sums d = read(rows);
  EXPECT_EQ(d.Basis, RoiBasis::Gross);
  EXPECT_EQ(d.MixedCosts,
            "replay.jsonl:6: a row without costs among 200 rows with them (the first at "
            "replay.jsonl:1); 1 row lacks net_roi_pct, so every figure is gross, before costs");
  const auto [r, b] = assessed(d);
  EXPECT_EQ(r.Combos[0].Strategy, "strategy1_baseline");
  EXPECT_TRUE(has(renderText(r, b, 20),
                  "ROI before costs: 1 of 201 result rows have no figures "
                  "net of costs\n"));
  EXPECT_TRUE(has(verdict(r, b),
                  "before costs: 1 of 201 result rows have no figures net of costs, so "
                  "none are\n  ranked net;"))
      << verdict(r, b);
  EXPECT_TRUE(has(renderHtml(r, b, {}), "Every ROI figure is before costs: 1 of 201"));

  // The program lists it among the problems and ends in status 1, skipping no line.
  TempDir dir;
  std::string file;
  for (const Row& x : rows) file += *encodeRow(x) + "\n";
  {
    std::FILE* f = std::fopen((dir.path() / "mixed.jsonl").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    // fclose writes out what is still buffered, so it has to come before the program reads the
    // file.
    std::fclose(f);
  }
  auto run = runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report", {"mixed.jsonl"}, dir.path());
  // Status 1 still comes with a report: the gross ranking is printed to standard output, as
  // checked below.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(has(run.err, "mixed.jsonl:6: a row without costs among 200 rows with them"))
      << run.err;
  EXPECT_FALSE(has(run.err, "skipped")) << run.err;
  EXPECT_TRUE(has(run.out, "ROI before costs: 1 of 201")) << run.out;
  auto bad = runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report", {"--roi", "after", "mixed.jsonl"},
                        dir.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(has(bad.err, "--roi needs net or gross, not \"after\"")) << bad.err;
}

// Rows with funding: the report says it is in the net figures, says how many trades had
// unknown funding once they pass 1%, and does not mix rows with and without it.
TEST(NetOfCosts, FundingUnknownIsCountedAndRowsWithoutFundingAreNotMixedIn) {
  std::vector<Row> rows = flipRows();
  for (size_t k = 0; k < rows.size(); ++k)
    rows[k].Metrics.Funding = FundingMetrics{0.1, k < 6 ? 1 : 0};  // 6 of 4400 trades
  Assessed a = assessed(read(rows));
  // These are references into a, so once a is assigned again below they show the new leaderboard
  // and belief.
  const Leaderboard& r = a.board;
  const Belief& b = a.belief;
  EXPECT_EQ(r.Basis, RoiBasis::Net);
  // 100 rows of 40 trades and 100 rows of 4 make 4400.
  EXPECT_EQ(r.FundingTrades, 4400);
  EXPECT_EQ(r.FundingUnknownTrades, 6);
  EXPECT_TRUE(has(renderText(r, b, 20), "ROI net of costs: fees, slippage and funding charged"));
  EXPECT_FALSE(has(verdict(r, b), "funding unknown")) << verdict(r, b);  // 0.14%: within rounding
  // One unknown trade in each of the first 60 rows makes 60 / 4400 = 1.36%, past the 1% from which
  // the verdict mentions it.
  for (size_t k = 0; k < 60; ++k) rows[k].Metrics.Funding->FundingUnknownTrades = 1;
  a = assessed(read(rows));
  EXPECT_TRUE(has(verdict(r, b), "funding unknown for 60 of 4400 trades (1.4%)")) << verdict(r, b);
  EXPECT_TRUE(has(renderHtml(r, b, {}), "Funding unknown for 60 of 4400 trades (1.4%)"));
  EXPECT_EQ(nlohmann::json::parse(renderJson(r, b))["funding_unknown_trades"], 60);

  rows[7].Metrics.Funding.reset();  // a row replayed with --no-funding
  const Sums d = read(rows);
  EXPECT_EQ(d.Basis, RoiBasis::Gross);
  EXPECT_EQ(d.MixedCosts,
            "replay.jsonl:8: a row without funding among 199 rows with it (the first at "
            "replay.jsonl:1); 1 row lacks funding_roi_pct, so every figure is gross, before "
            "costs");
  const Assessed mixed = assessed(d);
  EXPECT_TRUE(has(renderText(mixed.board, mixed.belief, 20),
                  "ROI before costs: 1 of 200 result rows have no funding figures\n"));
}

TEST(NetOfCosts, CountsBeyondTheTradesAreRefused) {
  // Three trades cannot hold four net wins. encodeRow still writes such a row; parseRow is what
  // refuses it.
  Row r = row(0, 0, "strategy1_baseline", 0.05, {1, 0.5, 3, 2, 4});
  Result<Row> back = parseRow(*encodeRow(r));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "metrics do not add up: trades 3, net_wins 4");
  // Net wins are back within the trades, so only the funding count, 4 against 3 trades, is left to
  // be refused.
  r = row(0, 0, "strategy1_baseline", 0.05, {1, 0.5, 3, 2, 2});
  r.Metrics.Funding = FundingMetrics{0.1, 4};
  EXPECT_EQ(parseRow(*encodeRow(r)).error(),
            "metrics do not add up: trades 3, funding_unknown_trades 4");
}

}  // namespace
}  // namespace perpsweep::report
