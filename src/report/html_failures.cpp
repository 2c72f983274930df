// The page's failed fetches, grouped by error text, most frequent first.
#include "report/html_page.h"

namespace perpsweep::report {

// Opens the section, then writes a single note and returns when the board holds no failure groups,
// or else a summary line and a table with one row per group. Rows follow the order the board
// holds, so nothing is sorted here. Each branch has to close the section itself, because the early
// return skips the closes at the end.
void writeFailures(HtmlWriter& w, const PageData& p) {
  const Leaderboard& r = p.board;
  w.open("section").attr("id", "failures").element("h2", "Failed fetches").newline();
  if (r.Failures.empty()) {
    w.open("p").attr("class", "note");
    w.text("None of " + std::to_string(r.Fetches) + " candle fetches failed.");
    w.close().close().newline();
    return;
  }
  w.open("p").attr("class", "note");
  w.text(std::to_string(r.FailureRows) + " of " + std::to_string(r.Fetches) +
         " candle fetches failed, grouped by error text.");
  w.close().newline();
  w.open("table").attr("class", "failures").open("thead").open("tr");
  w.element("th", "count").element("th", "instruments");
  w.open("th").attr("class", "l").text("intervals").close();
  w.open("th").attr("class", "l").text("error").close();
  w.close().close().open("tbody").newline();  // tr, thead
  for (const FailureGroup& g : r.Failures) {
    std::string intervals;
    for (const std::string& i : g.Intervals) intervals += (intervals.empty() ? "" : " ") + i;
    // The instruments on hover, the first 20 of them.
    std::string names;
    // Only the hover text is cut short; the cell keeps the full count. With 23 instruments the
    // title lists 20 names and ends in an ellipsis, while the cell shows 23.
    for (size_t i = 0; i < g.Instruments.size() && i < 20; ++i)
      names += (i ? ", " : "") + g.Instruments[i];
    if (g.Instruments.size() > 20) names += ", …";
    w.open("tr").element("td", std::to_string(g.Count));
    w.open("td").attr("title", names).text(std::to_string(g.Instruments.size())).close();
    w.open("td").attr("class", "l").text(intervals).close();
    w.open("td").attr("class", "l").attr("style", "white-space:normal").text(g.Error).close();
    w.close().newline();  // tr
  }
  w.close().close().close().newline();  // tbody, table, section
}

}  // namespace perpsweep::report
