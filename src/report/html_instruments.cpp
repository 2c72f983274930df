// The page's instruments behind the leading combinations: for each, every instrument's
// result over its runs, best first, with a bar of its realized ROI.
#include <algorithm>
#include <cmath>

#include "report/html_page.h"

namespace perpsweep::report {

// Writes one collapsible table for each of the leading combinations. A first pass finds the
// largest absolute ROI among all their instruments, and a second writes the tables with bars
// measured against it, so bar lengths compare across tables as well as within one. Combinations
// and their members appear in the order the board holds them; the note's wording about the leading
// ones and best first depends on that order, as nothing is sorted here.
void writeInstruments(HtmlWriter& w, const PageData& p) {
  const Leaderboard& r = p.board;
  // With fewer combinations than the limit, all are shown, and the indexing below stays within the
  // vector.
  size_t n = std::min(kHtmlBestCombos, r.Combos.size());
  w.open("section").attr("id", "instruments");
  w.element("h2", "Instruments behind the best combinations" + basisSuffix(r)).newline();
  w.open("p").attr("class", "note");
  w.text("The " + std::to_string(n) + " leading combinations by " +
         std::string(columnTitle(r.SortedBy)) +
         ", each instrument's result, best first; over several runs, its mean ROI per run, "
         "its trades and wins summed and its largest drawdown.");
  w.close().newline();
  double maxAbs = 0;
  for (size_t k = 0; k < n; ++k)
    for (const InstrumentResult& m : r.Combos[k].Members)
      maxAbs = std::max(maxAbs, std::fabs(m.Metrics.RealizedROI));
  for (size_t k = 0; k < n; ++k) {
    const Combo& c = r.Combos[k];
    // The runs column matters only when an instrument has rows in more than one.
    bool manyRuns = false;
    // Decides for the whole table, so the header and each row agree on whether the runs column
    // exists; both test the same flag.
    for (const InstrumentResult& m : c.Members) manyRuns |= m.Rows > 1;
    w.open("details").attr("class", "combo");
    // Only the first combination starts unfolded.
    if (k == 0) w.flag("open");
    // Net of costs, the mean before them beside it.
    const std::string gross = r.Basis == RoiBasis::Net
                                  ? " net of costs (" + signedFixed(c.GrossMeanROI, 2) + "% gross)"
                                  : "";
    w.element("summary", "#" + std::to_string(k + 1) + " " + comboLabel(c) + " — mean " +
                             signedFixed(c.MeanROI, 2) + "%" + gross + " over " +
                             std::to_string(c.Instruments) +
                             (c.Instruments == 1 ? " instrument" : " instruments") + ", " +
                             fixed(c.ProfitableShare * 100, 1) + "% in profit");
    w.newline();
    w.open("div").attr("class", "scroll").open("table").attr("class", "members");
    w.open("thead").open("tr");
    w.open("th").attr("class", "l").text("instrument").close();
    if (manyRuns) w.element("th", "runs");
    const std::string roi = r.Basis == RoiBasis::Net ? "net ROI %" : "realized ROI %";
    w.element("th", manyRuns ? "mean " + roi : roi);
    // The bar column has an empty heading, which keeps the header cells in step with the row
    // cells.
    w.open("th").attr("class", "l").close();
    w.element("th", "trades").element("th", "win rate %").element("th", "max DD %");
    w.close().close();  // tr, thead
    w.open("tbody").newline();
    for (const InstrumentResult& m : c.Members) {
      double roi = m.Metrics.RealizedROI;
      w.open("tr");
      w.open("td").attr("class", "l").text(m.InstID).close();
      if (manyRuns) w.element("td", std::to_string(m.Rows));
      w.open("td").attr("class", tone(roi)).text(signedFixed(roi, 2)).close();
      // At most 120 pixels, by size alone; the class carries the sign. With a maxAbs of 40, an ROI
      // of -10 gives a "bar neg" 30.0px wide. When every ROI is zero the width is 0, which avoids
      // dividing by zero.
      double bar = maxAbs > 0 ? 120 * (std::fabs(roi) / maxAbs) : 0;
      w.open("td").attr("class", "l");
      w.open("span")
          .attr("class", roi < 0 ? "bar neg" : "bar pos")
          .attr("style", "width:" + fixed(bar, 1) + "px")
          .close();
      w.close();
      w.element("td", std::to_string(m.Metrics.Trades));
      // Without trades a win rate has no meaning, so a dash stands in place of 0.0.
      w.element("td", m.Metrics.Trades ? fixed(m.Metrics.WinRate * 100, 1) : "-");
      w.element("td", fixed(m.Metrics.MaxDrawdown, 2));
      w.close().newline();  // tr
    }
    w.close().close().close().close().newline();  // tbody, table, div, details
  }
  w.close().newline();  // section
}

}  // namespace perpsweep::report
