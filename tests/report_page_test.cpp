// perpsweep-report's HTML page read from its text: aggregates past their range, the chart's
// ticks and time axis for any span, a page that grows with the grid, the writer's escaping,
// texts from the input that cannot become markup, and an assessed report's intervals, stars
// and PBO with figures that cannot be represented kept out of the SVG.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/html_page.h"
#include "report/html_writer.h"
#include "report/report.h"
#include "support/report_inputs.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::kDir;
using perpsweep::testing::kRow;
using perpsweep::testing::noisySweep;
using perpsweep::testing::pastTheRange;
using perpsweep::testing::readFile;
using perpsweep::testing::rowWith;

// Occurrences of `piece` in text.
size_t occurrences(const std::string& text, const std::string& piece) {
  // The search resumes one character after each hit, so overlapping occurrences count too.
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The sum of the data-count attributes of the pieces of `text` that begin with `open`.
int64_t countSum(const std::string& text, const std::string& open) {
  // Since `open` is matched as a prefix, "<rect class=\"bin" also takes in the bins of class "bin
  // overfit". Each matched piece must carry a data-count, as the next one found after it is what
  // gets added.
  int64_t sum = 0;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    // 12 is the length of data-count=" and moves v to the first digit.
    size_t v = text.find("data-count=\"", at) + 12;
    sum += std::stoll(text.substr(v, text.find('"', v) - v));
  }
  return sum;
}

// An infinite aggregate is shown as a dash, while its data attributes say Infinity, the spelling
// JavaScript parses as a number. The lower-case searches for inf and nan don't match that
// spelling; they catch what C++ formatting would print.
TEST(Page, AggregatesPastTheirRangeShowADash) {
  std::string page = renderHtml(aggregate(pastTheRange(), Column::MeanROI), Belief{}, {});
  // Guards the subtraction below: size() is unsigned and would wrap on a page shorter than 8
  // characters.
  ASSERT_GE(page.size(), 8u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  EXPECT_NE(page.find(R"(<td class="pos" data-v="Infinity">–</td>)"), std::string::npos);
  EXPECT_NE(page.find(R"(data-mean="Infinity" data-trades="Infinity")"), std::string::npos);
  EXPECT_EQ(page.find("inf"), std::string::npos);
  EXPECT_EQ(page.find("nan"), std::string::npos);
}

TEST(Page, ChartHasFewTicksForAnyTimeSpan) {
  std::string trade = readFile(kDir + "trades.jsonl");
  // Keeps only the first trade of the fixture, as the template for both trades of each case.
  trade.resize(trade.find('\n'));
  struct Case {
    std::string first, last;  // exit times of the two trades
  };
  // The second case spans the whole int64 range, where last - first doesn't fit in an int64. The
  // last three have a span of zero, at both ends of the range and at an ordinary time, where
  // dividing by the span would give nan or inf.
  const std::vector<Case> cases = {
      {"0", "1000000000000000000"},
      {"-9223372036854775808", "9223372036854775807"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1772636000000", "1772636000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " " + c.last);
    Reader reader;
    reader.addSweepText("x", kRow);
    std::string trades;
    // The two trades differ in entry_index as well, so they remain distinct when their exit times
    // are equal.
    for (const auto& [time, index] : {std::pair{c.first, "40"}, std::pair{c.last, "50"}}) {
      std::string t = trade;
      // 13 and 16 are the lengths of the texts replaced here and in the next statement. If the
      // fixture no longer holds one of them, find returns npos and replace throws, so the test
      // can't go on with an unchanged trade.
      t.replace(t.find("1772636000000"), 13, time);
      t.replace(t.find(R"("entry_index":40)"), 16, std::string(R"("entry_index":)") + index);
      trades += t + "\n";
    }
    reader.addTradeText("t", trades);
    const Sums d = reader.finish();
    // The message is evaluated only when the assertion fails, so Problems[0] is not read from an
    // empty list.
    ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
    std::string page = renderHtml(aggregate(d, Column::MeanROI), Belief{}, d.Trades);
    // Cuts the page down to the chart's own SVG, so that labels and texts elsewhere on the page
    // are not counted.
    std::string chart = page.substr(page.find(R"(<svg id="equity-chart")"));
    chart.resize(chart.find("</svg>"));
    // Ticks are recognised by their label's attributes: time labels are centred at y 354.0, ROI
    // labels end at their position. A change to the chart's layout has to be repeated in these two
    // strings.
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
    Reader d;
    // Row i has interval "i" + i and threshold i, so n rows fill only the diagonal of the grid and
    // n × n - n cells would be empty.
    for (int i = 0; i < n; ++i)
      d.addSweepText("x",
                     rowWith({{R"("interval":"1h")", R"("interval":"i)" + std::to_string(i) + "\""},
                              {R"("threshold":0.1)", R"("threshold":)" + std::to_string(i)}}));
    return renderHtml(aggregate(d.finish(), Column::MeanROI), Belief{}, {});
  };
  std::string small = pageOf(40), large = pageOf(80);
  // Twice the rows may at most double the page, and its fixed parts keep it below that. A heatmap
  // drawn in full would go from 1600 to 6400 cells, four times as many.
  EXPECT_LT(large.size(), 2 * small.size());
  EXPECT_NE(large.find("80 intervals × 80 thresholds: too many cells for a heatmap"),
            std::string::npos);
}

TEST(Page, WriterEscapesEveryTextAndValueAndClosesEachElementAsItsKindWants) {
  HtmlWriter w;
  // Attribute values and text go through the same escaping, including both kinds of quote.
  w.open("p").attr("title", "a\"b<c>&'").text("x<y & \"z\"").close();
  // Inside svg an element without content closes itself, as rect does, but a call to text, even
  // with an empty string, gives it an end tag. coord writes one decimal, so 1 becomes 1.0.
  w.open("svg").open("rect").coord("x", 1).close().open("text").text("").close().close();
  // An empty HTML element still needs its end tag, since HTML ignores the slash of <span/> and
  // would leave the span open.
  w.open("span").close();
  // meta is a void element in HTML: it gets neither an end tag nor a slash.
  w.open("meta").attr("charset", "utf-8").close();
  w.open("details").flag("open").element("summary", "</details>").close();
  // constantMarkup writes its argument unescaped, which style needs because browsers don't decode
  // entities there. The > has to come out as it is.
  w.open("style").constantMarkup("a>b{}").close();
  EXPECT_EQ(w.finish(),
            "<p title=\"a&quot;b&lt;c&gt;&amp;&#39;\">x&lt;y &amp; &quot;z&quot;</p>"
            "<svg><rect x=\"1.0\"/><text></text></svg><span></span><meta charset=\"utf-8\">"
            "<details open><summary>&lt;/details&gt;</summary></details><style>a>b{}</style>");
}

// The backslash in the raw string is a JSON escape, so the reader decodes the text to one that
// starts with x"'>. It would end a quoted attribute and its tag if written unescaped.
TEST(Page, TextsFromTheInputCannotBecomeMarkup) {
  // Every text from the files reaches the page in text and in attributes: heatmap,
  // leaderboard, instruments, chart and failures.
  const std::string hostile = R"(x\"'><script>alert(1)</script><img src=y onerror=alert(2)>)";
  Reader reader;
  reader.addSweepText(
      "x", rowWith({{R"("interval":"1h")", R"("interval":"1h)" + hostile + "\""},
                    {R"("strategy":"strategy1_baseline")", R"("strategy":")" + hostile + "\""},
                    {R"("inst_id":"AAA-USDT-SWAP")", R"("inst_id":")" + hostile + "\""},
                    {R"("host":"h1")", R"("host":")" + hostile + "\""}}));
  // A row with an error goes to the failures, which brings the text to the page by way of the
  // error message.
  reader.addSweepText("x", R"({"run_at":"r","host":"h","provider":"okx_public","inst_id":"X",)"
                           R"("interval":"2h","strategy":"","threshold":0,"candles":0,"metrics":)"
                           R"({"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
                           R"("max_drawdown_pct":0},"error":")" +
                               hostile + "\"}");
  std::string trade = readFile(kDir + "trades.jsonl");
  trade.resize(trade.find('\n'));
  // The trade gets the same interval and strategy as the sweep row, so that it belongs to that
  // combination and the chart draws a series named by the text.
  trade.replace(trade.find(R"("interval":"1h")"), 15, R"("interval":"1h)" + hostile + "\"");
  trade.replace(trade.find("\"strategy1_baseline\""), 20, "\"" + hostile + "\"");
  reader.addTradeText("t", trade);
  const Sums d = reader.finish();
  ASSERT_TRUE(d.Problems.empty()) << d.Problems[0];
  std::string page = renderHtml(aggregate(d, Column::MeanROI), Belief{}, d.Trades);
  // The one script element is the page's own; a second would have come from the input.
  EXPECT_EQ(occurrences(page, "<script"), 1u);
  EXPECT_EQ(occurrences(page, "<img"), 0u);
  EXPECT_EQ(occurrences(page, "\"'>"), 0u);
  // heatmap, leaderboard, instruments, chart (path, title, legend) and failures
  EXPECT_GE(occurrences(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 10u);
  // The attribute begins with the interval, 1h and then the escaped text, which shows that quotes
  // are escaped inside attributes as well.
  EXPECT_NE(page.find(R"(<path class="series" data-combo="1hx&quot;&#39;&gt;&lt;script&gt;)"),
            std::string::npos);
}

TEST(Page, TimeAxisTakesItsStepAndLabelsFromTheSpan) {
  const int64_t hour = 3600000, t0 = 1772892000000;  // 2026-03-07 14:00 UTC
  struct Case {
    int64_t first, last;
    std::vector<std::string> labels;
  };
  // The step grows with the span: a minute, an hour, twelve hours, two days, a week, two months, a
  // year, and 100 million years for the full range. Ticks lie on round times, not on the first
  // trade, so a start at 14:00 on Mar 07 with two-day steps has its first tick on Mar 08. In the
  // last minute of the range 07:12 is the only whole minute, hence a single label.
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
    // The cast is in range because the loop ends before 9e18, below the int64 maximum of about
    // 9.22e18.
    auto length = static_cast<int64_t>(span);
    // The spans start at the lowest time, around zero, at zero, at a present-day time and so that
    // they end at the highest time.
    for (int64_t first : {INT64_MIN, -length / 2, int64_t{0}, t0, INT64_MAX - length}) {
      int64_t last;
      // Signed overflow is undefined in C++, so the end is computed with a checked addition, and a
      // start whose end doesn't fit is passed over.
      if (__builtin_add_overflow(first, length, &last)) continue;
      SCOPED_TRACE(dateTimeLabel(first) + " to " + dateTimeLabel(last));
      std::vector<TimeTick> ticks = timeTicks(first, last, kTimeAxisLength);
      // An assertion rather than an expectation, because front() and back() below are undefined on
      // an empty vector.
      ASSERT_GE(ticks.size(), 1u);
      ASSERT_LE(ticks.size(), kMaxTimeTicks);
      EXPECT_GE(ticks.front().at, first);
      EXPECT_LE(ticks.back().at, last);
      for (size_t i = 1; i < ticks.size(); ++i) {
        // The distance of two neighbours in the units of the axis. Both times become doubles
        // before the subtraction, as their difference may not fit in an int64.
        double apart =
            kTimeAxisLength *
            ((static_cast<double>(ticks[i].at) - static_cast<double>(ticks[i - 1].at)) / span);
        // Labels are centred on their ticks, so two of them stay apart when the distance is at
        // least half of each width: widths of 30 and 40 need 35.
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
  // Times before 1970 round down: -1 ms is 23:59 of the day before, where truncating towards zero
  // would give 00:00 on Jan 1. Seconds are dropped, not rounded, so the last millisecond of 9999
  // stays in that year. Years may have more than four digits or a minus sign.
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

TEST(Page, AssessedReportShowsIntervalsStarsAndPbo) {
  Reader reader;
  reader.addSweepText("sweep.jsonl", noisySweep(1));
  const Sums d = reader.finish();
  Leaderboard r = aggregate(d, Column::MeanROI);
  // The same leaderboard with an empty Belief, to show that the extra columns, stars and section
  // come from the assessment alone.
  const std::string plain = renderHtml(r, Belief{}, {});
  StatsOptions o;
  o.bootstrap = 500;
  const Belief b = assess(d, r, o);
  const std::string page = renderHtml(r, b, {});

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
  // From here `first` is the text of the top-ranked row only, so the checks below can't be met by
  // another row.
  std::string first = page.substr(page.find("<tr data-rank=\"1\""));
  first.resize(first.find("</tr>"));
  // The cell sorts by the low end of its interval, 3, which matches the ci_low key of its column.
  EXPECT_NE(first.find(R"(<td class="ci" data-v="3"><svg class="whisker")"), std::string::npos);
  EXPECT_NE(first.find("<span class=\"ci-text\">[+3.00, +3.00]</span>"), std::string::npos);
  EXPECT_NE(first.find(R"(<td class="sig" data-v="0.)"), std::string::npos) << first;
  std::string heatmaps = page.substr(page.find("<section id=\"heatmaps\""));
  heatmaps.resize(heatmaps.find("</section>"));
  std::vector<std::string> starred;
  for (size_t at = heatmaps.find("<g class=\"cell\""); at != std::string::npos;
       at = heatmaps.find("<g class=\"cell\"", at + 1)) {
    std::string cell = heatmaps.substr(at, heatmaps.find("</g>", at) - at);
    if (cell.find("class=\"sig\"") == std::string::npos) continue;
    // Searches backwards from the cell for the nearest data-strategy, that of the heatmap it lies
    // in. 15 is the length of data-strategy=" and also of data-interval=" below, where the three
    // characters taken fit an interval such as 30m.
    size_t figure = heatmaps.rfind("data-strategy=\"", at) + 15;
    starred.push_back(heatmaps.substr(figure, heatmaps.find('"', figure) - figure) + " " +
                      cell.substr(cell.find("data-interval=") + 15, 3));
  }
  // Exactly one star: none of the other 114 combinations may pass the adjusted threshold.
  EXPECT_EQ(starred, std::vector<std::string>{"strategy2_baseline 30m"});
  EXPECT_NE(heatmaps.find("p_adj &lt; 0.05: mean ROI &gt; 0 after adjusting for 115 combinations"),
            std::string::npos);

  // The PBO, its reading and a histogram of every split, shaded where overfit.
  ASSERT_TRUE(b.Overfit.pbo.has_value());
  std::string belief = page.substr(page.find("<section id=\"belief\""));
  belief.resize(belief.find("</section>"));
  EXPECT_NE(belief.find("<strong>PBO " + fixed(*b.Overfit.pbo, 2) + ": holds up out of sample"),
            std::string::npos);
  // Choosing 4 of the 8 groups for one half gives 70 splits.
  EXPECT_NE(belief.find("S = 8 groups of run times · 70 splits"), std::string::npos) << belief;
  size_t bins = occurrences(belief, "<rect class=\"bin");
  EXPECT_GE(bins, 1u);
  EXPECT_LE(bins, 21u);
  // Each split must fall into exactly one bin, so the counts add up to the number of logits,
  // shaded bins included.
  EXPECT_EQ(countSum(belief, "<rect class=\"bin"), static_cast<int64_t>(b.Overfit.logits.size()));
  // A logit of exactly zero counts as overfit.
  auto overfit = std::count_if(b.Overfit.logits.begin(), b.Overfit.logits.end(),
                               [](double l) { return l <= 0; });
  EXPECT_EQ(countSum(belief, "<rect class=\"bin overfit\""), overfit);
  // The expected text is formatted with the same fixed() and two decimals as the page uses, so the
  // check doesn't depend on a literal correlation.
  EXPECT_NE(belief.find("<td class=\"l\">2026-01-19T00:00:00Z h</td><td>99</td><td>" +
                        fixed(*b.RunStability[0].Spearman, 2) + "</td>"),
            std::string::npos);
}

TEST(Page, BeliefFiguresThatCannotBeRepresentedNeverReachTheSvg) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    std::optional<double> low, high, pAdj;
    double mean;
  };
  const std::vector<Case> cases = {
      {-1e307, 1e307, 0.01, 1e307},
      {-inf, inf, nan, nan},
      {nan, 1, 0.2, 0},
      {std::nullopt, std::nullopt, std::nullopt, 2},
      {1e-300, 2e-300, 1e-300, -inf},
  };
  Reader d;
  // Thresholds 0 to 4 together with the sort by threshold make r.Combos[i] the row of cases[i].
  for (size_t i = 0; i < cases.size(); ++i)
    d.addSweepText("x", rowWith(R"("threshold":0.1)", "\"threshold\":" + std::to_string(i)));
  Leaderboard r = aggregate(d.finish(), Column::Threshold);
  ASSERT_EQ(r.Combos.size(), cases.size());
  Belief b;
  // Belief's Combos run parallel to the leaderboard's, matched by index, so both need the same
  // length and order.
  b.Combos.resize(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    b.Combos[i].CILow = cases[i].low;
    b.Combos[i].CIHigh = cases[i].high;
    b.Combos[i].PAdj = cases[i].pAdj;
    // Overwrites the computed mean, because values such as nan and -inf are to reach the page
    // directly.
    r.Combos[i].MeanROI = cases[i].mean;
  }
  b.Assessed = StatsOptions{};
  b.Family = 4;
  // Of these eight logits five are finite, and three of those, -1e307, 0 and -0.0, are at or below
  // zero: the 5 and 3 expected further down.
  b.Overfit = {0.5, 8, 70, {nan, inf, -inf, 1e307, -1e307, 0, -0.0, 1}, "", 0.4, 0.6, 16};
  // One correlation is absent and one is nan; both must show as a dash.
  b.RunStability = {{"a", "b", 2, std::nullopt}, {"a", "c", 9, nan}};
  const std::string page = renderHtml(r, b, {});
  // Checks each SVG by itself, since outside them Infinity in data attributes and dashes in cells
  // are allowed.
  for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) {
    std::string svg = page.substr(at, page.find("</svg>", at) - at);
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("=\"" + std::string(kNoValue)), std::string::npos) << svg;
  }
  // A whisker for each interval with two ends (infinite ones at the edges); the rest show
  // "–" and sort last.
  EXPECT_EQ(occurrences(page, "<svg class=\"whisker\""), 3u);
  // Cases 2 and 3, one with a nan end and one with no ends. The column sorts descending first, so
  // -Infinity puts them last.
  EXPECT_EQ(occurrences(page, "<td class=\"ci\" data-v=\"-Infinity\">–</td>"), 2u);
  // Cases 1 and 3, with a p_adj of nan and none. This column sorts ascending first, so last place
  // takes +Infinity.
  EXPECT_EQ(occurrences(page, "<td data-v=\"Infinity\">–</td>"), 2u);
  EXPECT_NE(page.find("[-1e+307, +1e+307]"), std::string::npos);
  // No Spearman as "–"; the finite logits binned, the ones at or below zero as overfit.
  EXPECT_EQ(occurrences(page, "<td>–</td>"), 2u);
  EXPECT_NE(page.find(">-1e+307</text>"), std::string::npos);
  struct Logits {
    std::vector<double> logits;
    int64_t binned, overfit;
  };
  // The further cases try the binning where it is delicate: all values equal, so the range is
  // zero; zero at the edge of the range; nothing above zero; and a range so small that only the
  // sign separates the bins, with -1e-300 shaded and the two positive values not.
  for (const auto& [logits, binned, overfit] : std::vector<Logits>{
           {b.Overfit.logits, 5, 3},
           {{0, 0, 0}, 3, 3},
           {{0, 1, 2}, 3, 1},
           {{-2, -1}, 2, 2},
           {{-1e-300, 1e-300, 3e-300}, 3, 1},
       }) {
    b.Overfit.logits = logits;
    const std::string shown = renderHtml(r, b, {});
    EXPECT_EQ(countSum(shown, "<rect class=\"bin"), binned) << logits[0];
    EXPECT_EQ(countSum(shown, "<rect class=\"bin overfit\""), overfit) << logits[0];
  }

  // Without a PBO the section gives the stored reason in place of the histogram.
  b.Overfit = {std::nullopt, 8, 70, {}, "too few instruments: 5 for 8 groups", {}, {}, 0};
  // With no run pairs left, the Spearman table must go as well, down to its heading.
  b.RunStability.clear();
  const std::string none = renderHtml(r, b, {});
  EXPECT_NE(none.find("No PBO: too few instruments: 5 for 8 groups"), std::string::npos);
  EXPECT_EQ(none.find("pbo-histogram"), std::string::npos);
  EXPECT_EQ(none.find("Spearman"), std::string::npos);
}

}  // namespace
}  // namespace perpsweep::report
