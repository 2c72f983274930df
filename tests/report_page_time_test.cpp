// The page's section on the leaderboard over time, read from the rendered page: when it is
// shown, how many points and bars its charts draw from 3 to 5,000 runs, where its lines
// break, and that no figure the SVG cannot hold reaches it; and the belief panel's PBO
// spread and its table of neighbouring runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/html_page.h"
#include "report/report.h"
#include "support/over_time.h"

namespace perpsweep::report {
namespace {

using testing::overTimeReport;
using testing::OverTimeReport;
using testing::renderPage;

constexpr int64_t kJan2026 = 1767571200000;  // 2026-01-05 00:00 UTC
// Times are in milliseconds. They are int64_t because a step such as 30 * kDay, 2,592,000,000, is
// past the range of a 32-bit int.
constexpr int64_t kHour = 3600000, kDay = 24 * kHour;

// The search resumes one byte after each hit, so overlapping matches would count too. The result
// is a plain text count: a piece must hold enough of the tag to match nothing else on the page.
size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The element of `text` that starts with `open`, up to `close`; empty when there is none.
std::string part(const std::string& text, const std::string& open, const std::string& close) {
  // The search for `close` begins at the opening match, so an earlier `close` is passed over and
  // the first one after it ends the part. Both ends are kept in the result. Callers use the empty
  // result to tell that the element is absent.
  size_t at = text.find(open);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find(close, at) + close.size() - at);
}

// Each start tag in `text` that begins with `open`.
std::vector<std::string> tags(const std::string& text, const std::string& open) {
  std::vector<std::string> out;
  // Each tag is cut just before its first '>', which is all that attr() needs. An attribute value
  // holding a '>' would cut the tag short.
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1))
    out.push_back(text.substr(at, text.find('>', at) - at));
  return out;
}

std::string attr(const std::string& tag, const std::string& name) {
  // The leading space and the `="` make the whole name match, so asking for `d` does not find `id`
  // or `data-points`. The value then starts name.size() + 3 bytes on, past the space, the equals
  // sign and the quote.
  size_t at = tag.find(" " + name + "=\"");
  // This text holds neither M nor L, so drawn() counts a path without a `d` as zero points. In
  // leaderLines() it makes std::stoi throw, so a leader without a rank fails the test when lines
  // are sorted.
  if (at == std::string::npos) return "(none)";
  at += name.size() + 3;
  return tag.substr(at, tag.find('"', at) - at);
}

// The leaders' lines of the section, first leader first.
std::vector<std::string> leaderLines(const std::string& section) {
  std::vector<std::string> lines = tags(section, "<path class=\"leader\"");
  // Sorting by data-rank frees the tests from the order in which the page draws its lines: index 0
  // is the first leader and index 3 the fourth. Ranks are compared as numbers, since as text 10
  // would come before 2.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(attr(a, "data-rank")) < std::stoi(attr(b, "data-rank"));
  });
  return lines;
}

// The points a path's d draws and the subpaths it breaks into.
struct Drawn {
  size_t points = 0, subpaths = 0;
};
Drawn drawn(const std::string& pathTag) {
  // Each subpath opens with one M and each further point adds one L. For example, "M0,1L2,3M4,5"
  // gives 3 points in 2 subpaths, and a lone point is an M with no L after it.
  std::string d = attr(pathTag, "d");
  return {occurrences(d, "M") + occurrences(d, "L"), occurrences(d, "M")};
}

TEST(PageOverTime, ShownForAnAssessedReportOfTwoRunsOrMore) {
  struct Case {
    std::string name;
    size_t runs;
    bool assessed, shown;
  };
  // The last two cases each fail one condition alone: one run is too few though assessed, and five
  // runs are enough but not assessed.
  const std::vector<Case> cases = {
      {"assessed, two runs", 2, true, true},
      {"assessed, one run", 1, true, false},
      {"not assessed", 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OverTimeReport r = overTimeReport(c.runs, kJan2026, kDay);
    // Only the assessment is removed. The readings of the five runs stay in the report, so their
    // presence alone must not bring the section up.
    if (!c.assessed) r.belief.Assessed.reset();
    const std::string page = renderPage(r);
    EXPECT_EQ(page.find("<section id=\"over-time\"") != std::string::npos, c.shown);
    if (!c.shown) continue;
    // After the belief panel, before the instruments.
    EXPECT_LT(page.find("id=\"belief\""), page.find("id=\"over-time\""));
    EXPECT_LT(page.find("id=\"over-time\""), page.find("id=\"instruments\""));
  }
}

TEST(PageOverTime, ChartsDrawAtMostSixHundredPointsOrBarsAndAlwaysTheAxis) {
  struct Case {
    size_t runs;
    int64_t step;
  };
  // The run counts sit on the limits: 3 runs are used up by the walk-forward warm-up and give no
  // bar, while 4 give the first one. 600 is the last count drawn point for point and 601 the first
  // that is thinned. 5,000 runs put several in a column.
  const std::vector<Case> cases = {
      {3, 30 * kDay}, {4, 30 * kDay}, {600, kDay}, {601, kDay}, {5000, 6 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.runs) + " runs");
    const std::string page = renderPage(overTimeReport(c.runs, kJan2026, c.step));
    const std::string section = part(page, "<section id=\"over-time\"", "</section>");
    ASSERT_FALSE(section.empty());
    // Up to 600 runs each is a point; more share the plot's 600 columns, most holding one.
    auto inBounds = [&](size_t points, size_t values) {
      // The choice turns on c.runs and not on `values`, because thinning is decided for the
      // section as a whole. With 601 runs there are 600 Spearman values and 598 bars, and both are
      // held to 540 to 600, not to their exact number.
      return c.runs <= 600 ? points == values : points >= 540 && points <= 600;
    };
    auto leaders = leaderLines(section);
    // This must stop the test on a wrong count, because the loop below singles out the fourth
    // leader by its index.
    ASSERT_EQ(leaders.size(), 5u);
    for (size_t k = 0; k < leaders.size(); ++k) {
      Drawn line = drawn(leaders[k]);
      EXPECT_EQ(attr(leaders[k], "data-points"), std::to_string(line.points)) << k;
      // The fourth has no rows in the middle tenth of the runs: a break there.
      EXPECT_EQ(line.subpaths, k == 3 ? 2u : 1u) << k;
      // The fourth leader lacks the rows of its gap, so its number of points falls short of c.runs
      // and is not compared with it.
      if (k != 3) {
        EXPECT_TRUE(inBounds(line.points, c.runs)) << k << ": " << line.points;
      }
    }
    auto spearman = tags(section, "<path class=\"spearman\"");
    ASSERT_EQ(spearman.size(), 1u);
    // A correlation belongs to a pair of neighbouring runs, so n runs give n - 1 values: 3 runs
    // draw 2 points.
    EXPECT_TRUE(inBounds(drawn(spearman[0]).points, c.runs - 1)) << drawn(spearman[0]).points;
    std::vector<std::string> charts = {"time-leaders", "time-spearman"};
    const size_t bars = occurrences(section, "<rect class=\"pick ");
    // The test also guards the unsigned subtraction below. With 3 runs there is no bar to count,
    // and the walk-forward chart is not looked for.
    if (c.runs > kWalkForwardWarmUp) {
      EXPECT_TRUE(inBounds(bars, c.runs - kWalkForwardWarmUp)) << bars;
      charts.push_back("time-walk");
    }
    for (const std::string& chart : charts) {
      // A chart missing from the section gives an empty string here, so the tick and axis counts
      // below come out as 0 and fail.
      std::string svg = part(section, "<svg id=\"" + chart, "</svg>");
      size_t ticks = occurrences(svg, "<text class=\"x-tick\"");
      EXPECT_GE(ticks, 2u) << chart;
      EXPECT_LE(ticks, kMaxTimeTicks) << chart;
      EXPECT_EQ(occurrences(svg, "class=\"x-axis\""), 1u) << chart;
    }
    // Thinned drawings say what a point stands for.
    EXPECT_EQ(section.find("drawn as one point or bar: their mean") != std::string::npos,
              c.runs > 600);
  }
}

TEST(PageOverTime, RoiAxisLinesAreFiniteWholeStepsThroughZero) {
  const double big = std::numeric_limits<double>::max();
  struct Case {
    double low, high;
  };
  // The pairs cover a range of no width, a range of ordinary size, one barely above zero, and ones
  // at the limits of a double. For {-big, big} the width itself, high - low, overflows to
  // infinity, so it cannot be used directly to choose a step.
  for (const auto& c : std::vector<Case>{
           {0, 0}, {-3.2, 7.9}, {0, 1e-300}, {-big, big}, {0, big}, {-big, 0}, {-1e307, 1e6}}) {
    SCOPED_TRACE(std::to_string(c.low) + " " + std::to_string(c.high));
    const RoiAxis axis = roiAxis(c.low, c.high);
    const std::vector<double> ticks = roiTicks(axis);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 12u);
    // The axis may reach past the data but must not cut it off, so both ends are compared with the
    // figures given, the largest doubles included.
    EXPECT_LE(axis.low, c.low);
    EXPECT_GE(axis.high, c.high);
    for (size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_TRUE(std::isfinite(ticks[i])) << i;
      EXPECT_EQ(roiLabel(ticks[i], axis.step).find("inf"), std::string::npos);
      // Strict growth also rules out repeated ticks, which would appear if the step were too small
      // to change a value of that size.
      if (i > 0) {
        EXPECT_GT(ticks[i], ticks[i - 1]);
      }
    }
    // The comparison is exact: a tick that rounding leaves slightly off zero would not be found.
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), 0.0), ticks.end());
  }
}

TEST(PageOverTime, LinesBreakWhereTheCombinationHasNoRowAndLonePointsAreMarked) {
  // Indices are zero-based, so clearing 2 and 4 below removes runs 3 and 5.
  OverTimeReport r = overTimeReport(7, kJan2026, kDay);
  // The second leader: rows in runs 1-2, 4 and 6-7 only.
  for (size_t i : {2, 4}) r.belief.Time.Runs[i].Leaders[1].reset();
  // The first leader's band: none in run 3.
  r.belief.Time.Runs[2].BandLow.reset();
  const std::string section = part(renderPage(r), "<section id=\"over-time\"", "</section>");
  auto leaders = leaderLines(section);
  ASSERT_EQ(leaders.size(), 5u);
  // The two gaps leave pieces of 2, 1 and 2 points, which makes 3 subpaths and 5 points.
  EXPECT_EQ(drawn(leaders[1]).subpaths, 3u);
  EXPECT_EQ(drawn(leaders[1]).points, 5u);
  // A missing band does not break the leader's own line. The band itself splits into runs 1-2 and
  // 4-7, hence two band paths, although only its lower end was removed.
  EXPECT_EQ(drawn(leaders[0]).subpaths, 1u);
  EXPECT_EQ(occurrences(section, "<path class=\"band\""), 2u);
  // A short line marks each of its points: 7 + 5 + 7 + 6 + 7 leaders (the fourth has no row
  // in the middle run) and 6 Spearman values.
  EXPECT_EQ(occurrences(section, "<circle class=\"mark\""), 38u);

  // Many runs mark only the points that stand alone.
  r = overTimeReport(1000, kJan2026, kDay);
  // Index 500 is the one run that keeps the third leader, so that point has no neighbour to be
  // joined to. The other lines have no lone points, which leaves a single mark.
  for (size_t i = 0; i < 1000; ++i)
    if (i != 500) r.belief.Time.Runs[i].Leaders[2].reset();
  const std::string many = part(renderPage(r), "<section id=\"over-time\"", "</section>");
  EXPECT_EQ(occurrences(many, "<circle class=\"mark\""), 1u);
}

TEST(PageOverTime, RunsWithoutATimeAreLeftOutAndCounted) {
  struct Case {
    std::vector<size_t> untimed;
    std::string note;
    size_t leaderPoints;  // of the first leader
  };
  // The notes cover both the singular and the plural wording. The points expected are the 4 runs
  // less the untimed ones, down to 0 when no run has a time.
  const std::vector<Case> cases = {
      {{1}, "1 run whose run_at is not a readable time is left out of the charts.", 3},
      {{0, 3}, "2 runs whose run_at is not a readable time are left out of the charts.", 2},
      {{0, 1, 2, 3}, "4 runs whose run_at is not a readable time are left out", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    OverTimeReport r = overTimeReport(4, kJan2026, kDay);
    // Only the time is cleared. The run keeps its figures, so it is left out for want of a place
    // on the axis.
    for (size_t i : c.untimed) r.belief.Time.Runs[i].Time.reset();
    const std::string section = part(renderPage(r), "<section id=\"over-time\"", "</section>");
    EXPECT_NE(section.find(c.note), std::string::npos) << section.substr(0, 400);
    auto leaders = leaderLines(section);
    // With no timed run there is no leader path at all, not five empty ones, so the checks below
    // do not apply.
    if (c.leaderPoints == 0) {
      EXPECT_TRUE(leaders.empty());
      continue;
    }
    ASSERT_EQ(leaders.size(), 5u);
    EXPECT_EQ(drawn(leaders[0]).points, c.leaderPoints);
  }
}

TEST(PageOverTime, FiguresThatCannotBeRepresentedNeverReachTheSvg) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const double big = std::numeric_limits<double>::max();
  struct Case {
    std::string name;
    std::vector<int64_t> times;
    std::vector<std::optional<double>> values;  // each run's leaders, band, Spearman and pick
  };
  // `times` and `values` must have the same length, since one index reads both. In the second case
  // four runs lie within 3 ms of a four-day span, and adding two of their values gives infinity.
  // In the third, last time minus first overflows int64_t. In the fourth, the span is zero, so it
  // cannot serve as a divisor.
  const std::vector<Case> cases = {
      {"not numbers",
       {kJan2026, kJan2026 + kDay, kJan2026 + 2 * kDay, kJan2026 + 3 * kDay},
       {nan, inf, -inf, nan}},
      {"the ends of the range in one column",
       {kJan2026, kJan2026 + 1, kJan2026 + 2, kJan2026 + 3, kJan2026 + 4 * kDay},
       {big, big, -big, big, 1e-300}},
      {"the ends of time",
       {INT64_MIN, INT64_MIN + 1, 0, INT64_MAX - 1, INT64_MAX},
       {1, -1e307, 1e307, 0, -0.0}},
      {"all at one time", {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX}, {1, 2, 3, 4}},
      {"values out of order",
       {kJan2026 + 3 * kDay, kJan2026, kJan2026 + kDay, kJan2026 - kDay},
       {5, -inf, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OverTimeReport r = overTimeReport(c.times.size(), kJan2026, kDay);
    for (size_t i = 0; i < c.times.size(); ++i) {
      RunReading& run = r.belief.Time.Runs[i];
      run.Time = c.times[i];
      for (auto& v : run.Leaders) v = c.values[i];
      run.BandLow = c.values[i];
      // The upper end takes the next run's value, wrapping at the last, so the band's ends differ
      // and may be reversed: the second run of the second case has big below and -big above.
      run.BandHigh = c.values[(i + 1) % c.values.size()];
      run.Spearman = c.values[i];
      run.PickROI = c.values[i];
    }
    // The summary figures get the same values, so the text around the charts is tried as well: in
    // the first case the median is NaN and the quartile infinite.
    r.belief.Time.PairsMedian = c.values[0];
    r.belief.Time.PairsQ1 = c.values[1];
    r.belief.Time.MeanNextROI = c.values[2];
    r.belief.Time.BestTopDecileShare = c.values[0];
    const std::string page = renderPage(r);
    // The size is checked first because size() - 8 would wrap on a shorter page. Ending in the
    // closing tag shows that the page was written to its end.
    ASSERT_GE(page.size(), 8u);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    const std::string section = part(page, "<section id=\"over-time\"", "</section>");
    ASSERT_FALSE(section.empty());
    for (size_t at = section.find("<svg"); at != std::string::npos;
         at = section.find("<svg", at + 1)) {
      std::string svg = section.substr(at, section.find("</svg>", at) - at);
      EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
      EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
      // The placeholder for a missing figure may stand in a text, but as an attribute's value it
      // would be no number for the SVG to use.
      EXPECT_EQ(svg.find("=\"" + std::string(kNoValue)), std::string::npos) << svg;
    }
    // The wording outside the charts is searched too, so words such as "finance" or "information"
    // added to the section would fail here.
    EXPECT_EQ(section.find("nan"), std::string::npos);
    EXPECT_EQ(section.find("inf"), std::string::npos);
  }
}

TEST(PageOverTime, SummariesOfTheCorrelationsAndTheWalkForward) {
  const std::string section = part(renderPage(overTimeReport(40, kJan2026, kDay)),
                                   "<section id=\"over-time\"", "</section>");
  // The counts follow from the 40 runs: 39 neighbouring pairs, and 37 steps once the first 3 runs
  // are taken off. Apostrophes are written as the page escapes them.
  for (const char* text : {
           "39 pairs of neighbouring runs: median 0.31, quartiles 0.12 to 0.47.",
           "37 steps: the picks&#39; mean ROI in their next run +0.42% per instrument; their "
           "median rank there 3.0 (1 = best); above that run&#39;s median in 58% of the steps.",
           "The overall best combination ranked in its run&#39;s top tenth in 40% of the runs "
           "that have it.",
           "the combination best on its earlier rows",
           "#1 1h strategy1_baseline 0.05",
           "95% band in each run: mean ± z · sd / √n over its instruments",
       })
    EXPECT_NE(section.find(text), std::string::npos) << text;

  // Each bar names its run, the pick and its rank there.
  const std::string walk = part(section, "<svg id=\"time-walk\"", "</svg>");
  const std::string fifth = part(walk, "<title>run-5 h1: ", "</title>");
  // rfind from position 0 can match only at the start, so this is a test of the prefix. The ROI
  // figure between it and the ending checked next is left open.
  EXPECT_EQ(fifth.rfind("<title>run-5 h1: 15m strategy2_baseline 0.1, mean ROI ", 0), 0u) << fifth;
  EXPECT_NE(fifth.find("% per instrument, rank 5 in the run</title>"), std::string::npos) << fifth;

  // Three runs are all warm-up, so a sentence takes the place of the chart.
  OverTimeReport r = overTimeReport(3, kJan2026, kDay);
  const std::string early = renderPage(r);
  EXPECT_NE(early.find("No walk-forward step: it needs a pick with rows in a run after the "
                       "first 3 runs."),
            std::string::npos);
  EXPECT_EQ(early.find("<svg id=\"time-walk\""), std::string::npos);
}

TEST(PageBelief, PboOverTimeSaysWhatItLeavesOut) {
  OverTimeReport r = overTimeReport(3, kJan2026, kDay);
  const std::string belief = part(renderPage(r), "<section id=\"belief\"", "</section>");
  // The 70 splits match the ways of choosing 4 of 8 groups.
  EXPECT_NE(belief.find("<strong>PBO 0.71: as good as luck</strong> · S = 8 groups of run times "
                        "· 70 splits, 7 of 70 could rank their best"),
            std::string::npos)
      << belief;
  EXPECT_NE(belief.find("A row counts on a side only when its whole window of bars lies in "
                        "that side&#39;s groups"),
            std::string::npos)
      << belief;
  EXPECT_EQ(belief.find("grouping"), std::string::npos);
}

TEST(PageBelief, TableOfNeighbouringRunsShowsTheFirstFiftyAndCountsTheRest) {
  struct Case {
    size_t runs, rows;
    bool counted;
  };
  // n runs make n - 1 pairs: 51 runs fill the table's 50 rows exactly and need no note, while
  // 5,000 make 4,999 pairs and do.
  for (const auto& c : std::vector<Case>{{3, 2, false}, {51, 50, false}, {5000, 50, true}}) {
    SCOPED_TRACE(c.runs);
    const std::string belief = part(renderPage(overTimeReport(c.runs, kJan2026, kHour)),
                                    "<section id=\"belief\"", "</section>");
    const std::string table = part(belief, "<table class=\"pairs\"", "</table>");
    EXPECT_EQ(occurrences(table, "<tr>") - 1, c.rows);  // less the header
    EXPECT_EQ(belief.find("The first 50 of " + std::to_string(c.runs - 1) + " pairs") !=
                  std::string::npos,
              c.counted);
  }
}

}  // namespace
}  // namespace perpsweep::report
