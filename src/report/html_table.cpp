// The page's leaderboard: every combination as a row of the field table's columns, with
// the values that the page's script sorts by (data-v) beside the values shown.
#include "report/html_page.h"

namespace perpsweep::report {
namespace {

// A field's value as a cell of the table.
void writeCell(HtmlWriter& w, const Field& f, const Combo& c) {
  Value v = f.get(c);
  const NumberFormat& n = f.page;
  w.open("td");
  switch (v.kind) {
    case Value::Kind::Text:
      w.attr("class", "l").attr("data-v", v.rank ? std::to_string(*v.rank) : std::string(v.text));
      w.text(v.text);
      break;
    case Value::Kind::Count:
      w.attr("data-v", sortValue(v.count)).text(count(v.count));
      break;
    case Value::Kind::Number: {
      double x = v.number * n.scale;
      if (n.sign && !tone(x).empty()) w.attr("class", tone(x));
      w.attr("data-v", sortValue(v.number));
      if (f.needsTrades && !hasTrades(c))
        w.text("-");
      else if (n.decimals == kShortest)
        w.text(shortNumber(x));
      else
        w.text(n.sign ? signedFixed(x, n.decimals) : fixed(x, n.decimals));
      break;
    }
  }
  w.close();
}

}  // namespace

void writeLeaderboard(HtmlWriter& w, const PageData& p) {
  const Report& r = p.report;
  w.open("section").attr("id", "leaderboard").element("h2", "Leaderboard").newline();
  w.open("p").attr("class", "note");
  w.text(
      "Every combination of interval, strategy and threshold, aggregated over instruments; "
      "sorted by " +
      std::string(columnTitle(r.SortedBy)) + ". Click a column header to sort.");
  w.close().newline();
  w.open("div").attr("class", "scroll").open("table").attr("id", "board");
  w.open("thead").open("tr");
  // The rank, then each field the page shows; a text column sorts as text, the others
  // (the interval by its place in the grid) by number.
  w.open("th").attr("data-key", "rank").attr("data-type", "num").attr("data-first", "ascending");
  w.open("button").attr("type", "button").text("#").close().close();
  for (const Field& f : fields()) {
    if (f.pageLabel.empty()) continue;
    Value sample = r.Combos.empty() ? Value{} : f.get(r.Combos[0]);
    bool text = sample.kind == Value::Kind::Text && !sample.rank;
    const char* first = f.ascending ? "ascending" : "descending";
    w.open("th");
    if (text) w.attr("class", "l");
    w.attr("data-key", f.name).attr("data-type", text ? "text" : "num").attr("data-first", first);
    if (f.column == r.SortedBy) w.attr("aria-sort", first);
    w.open("button").attr("type", "button").text(f.pageLabel).close().close();
  }
  w.close().close().newline();  // tr, thead
  w.open("tbody").newline();
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    const Combo& c = r.Combos[i];
    std::string rank = std::to_string(i + 1);
    w.open("tr").attr("data-rank", rank);
    w.open("td").attr("data-v", rank).text(rank).close();
    for (const Field& f : fields())
      if (!f.pageLabel.empty()) writeCell(w, f, c);
    w.close().newline();
  }
  w.close().close().close().close().newline();  // tbody, table, div, section
}

}  // namespace perpsweep::report
