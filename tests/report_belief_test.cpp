// perpsweep-report's belief on a leaderboard: a planted edge among noise is the one to
// believe, on every rendering, and a single row says it is too few instead of giving a
// number.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "report/belief.h"
#include "report/report.h"
#include "support/report_inputs.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::columns;
using perpsweep::testing::key;
using perpsweep::testing::kRow;
using perpsweep::testing::noisySweep;

// Sixteen runs are read as text, ranked by mean ROI and then assessed, so one set of inputs is
// checked as numbers, as the printed verdict and as JSON. The planted combination must stand out
// while the other 114 must not.
TEST(Belief, PlantedEdgeIsTheOneToBelieve) {
  Reader reader;
  reader.addSweepText("sweep.jsonl", noisySweep(1));
  const Sums d = reader.finish();
  // The streamed message is evaluated only when the assertion fails, so Problems[0] is read only
  // when there is one.
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  Leaderboard r = aggregate(d, Column::MeanROI);
  ASSERT_EQ(r.Combos.size(), 115u);
  StatsOptions o;
  o.bootstrap = 2000;
  const Belief b = assess(d, r, o);
  const Combo& best = r.Combos.front();
  EXPECT_EQ(key(best), "30m strategy2_baseline 0.05");
  EXPECT_EQ(*b.Combos[0].CILow, 3);
  EXPECT_LT(*b.Combos[0].PAdj, 0.01);
  // Belief holds its combinations in the leaderboard's order, so index i means the same one in
  // both. Starting at 1 leaves out the planted edge; no noise combination may pass the 5% level.
  for (size_t i = 1; i < r.Combos.size(); ++i)
    EXPECT_GE(*b.Combos[i].PAdj, 0.05) << key(r.Combos[i]);
  EXPECT_EQ(b.Family, 115);
  ASSERT_TRUE(b.Overfit.pbo.has_value());
  EXPECT_LT(*b.Overfit.pbo, 0.2);
  EXPECT_EQ(b.Overfit.groups, 8);
  // Runs two weeks apart: the 2h combinations' 25-day windows overlap, the others' do not.
  ASSERT_EQ(b.RunStability.size(), 15u);
  EXPECT_EQ(b.RunStability[0].Combinations, 115 - 16);
  EXPECT_EQ(verdict(r, b).substr(0, 53), "best: 30m s2_base 0.05, mean +3.00% [+3.00, +3.00] pe");
  EXPECT_NE(
      verdict(r, b).find("over 115 combinations and 40 instruments in 16 market windows; PBO\n"
                         "  0.00: holds up out of sample\n"),
      std::string::npos)
      << verdict(r, b);
  std::istringstream verdictLines(verdict(r, b));
  for (std::string line; std::getline(verdictLines, line);) EXPECT_LE(columns(line), 80u) << line;

  auto j = nlohmann::json::parse(renderJson(r, b));
  EXPECT_EQ(j["leaderboard"][0]["ci_low"], 3);
  EXPECT_LT(j["leaderboard"][0]["p_adj"].get<double>(), 0.01);
  EXPECT_EQ(j["overfitting"]["groups"], 8);
  // Eight groups split into halves of four give C(8, 4) = 70 ways to choose one half.
  EXPECT_EQ(j["overfitting"]["splits"], 70);
  EXPECT_EQ(j["run_stability"][0]["run_a"], "2026-01-05T00:00:00Z h");
  EXPECT_EQ(j["run_stability"][0]["combinations"], 99);
  EXPECT_EQ(j["market_windows"]["30m"], 16);
  // Sixteen 25-day windows that start 14 days apart overlap, so they count as 9, while the 30m
  // ones stay 16.
  EXPECT_EQ(j["market_windows"]["2h"], 9);
}

TEST(Belief, TooFewRowsSaySoInsteadOfANumber) {
  Reader reader;
  reader.addSweepText("x", kRow);
  const Sums d = reader.finish();
  Leaderboard r = aggregate(d, Column::MeanROI);
  const Belief b = assess(d, r, StatsOptions{});
  EXPECT_FALSE(b.Combos[0].PAdj.has_value());
  EXPECT_EQ(verdict(r, b),
            "best: 1h s1_base 0.1, mean +10.50% per instrument,\n"
            "  1 instrument in 1 market window: a snapshot shows what did well in it, not\n"
            "  what will; replay the archive over more windows (perpsweep-archive sweep)\n");
  // The page's section on luck says the same.
  const std::string page = renderHtml(r, b, {});
  // Cutting the page down to this one section keeps a match elsewhere from passing. If the section
  // were absent, substr would throw and the test would fail.
  std::string belief = page.substr(page.find("<section id=\"belief\""));
  belief.resize(belief.find("</section>"));
  EXPECT_NE(belief.find("1 instrument in 1 market window: a snapshot shows what did well in it, "
                        "not what will"),
            std::string::npos)
      << belief;
  auto j = nlohmann::json::parse(renderJson(r, b));
  EXPECT_TRUE(j["leaderboard"][0]["ci_low"].is_null());
  EXPECT_TRUE(j["leaderboard"][0]["p_adj"].is_null());
  EXPECT_TRUE(j["overfitting"]["pbo"].is_null());
  // The last 10 characters are the trailing empty fields and the basis: a figure without a value
  // is left blank, not written as 0.
  EXPECT_EQ(renderCsv(r, b).substr(renderCsv(r, b).size() - 10), ",,,,gross\n");
}

}  // namespace
}  // namespace perpsweep::report
