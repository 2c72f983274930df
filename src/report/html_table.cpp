// The page's leaderboard: every combination as a row of the field table's columns, with
// the values that the page's script sorts by (data-v) beside the values shown; for an
// assessed report, each combination's confidence interval as a whisker on one scale for
// all rows, and its adjusted p-value.
#include <algorithm>
#include <cmath>

#include "report/html_page.h"

namespace perpsweep::report {
namespace {

// A field's value as a cell of the table.
void writeCell(HtmlWriter& w, const Field& f, const Combo& c, const ComboBelief& b) {
  Value v = f.get(c, b);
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

// The whiskers' common scale: every finite interval end and mean ROI, and zero.
class WhiskerScale {
 public:
  static constexpr double kWidth = 96, kHeight = 14, kPad = 5;

  WhiskerScale(const std::vector<Combo>& combos, const Belief& belief) {
    for (size_t i = 0; i < combos.size(); ++i) {
      const ComboBelief& b = belief.of(i);
      if (!b.CILow || !b.CIHigh) continue;
      for (double v : {*b.CILow, *b.CIHigh, combos[i].MeanROI}) {
        if (!std::isfinite(v)) continue;
        lo_ = std::min(lo_, v);
        hi_ = std::max(hi_, v);
      }
    }
  }
  double low() const { return lo_; }
  double high() const { return hi_; }
  // The x of a value; infinities at the ends. Halves keep the span finite.
  double at(double v) const {
    double span = hi_ / 2 - lo_ / 2;
    double t = span > 0 ? (v / 2 - lo_ / 2) / span : 0.5;
    if (std::isnan(t)) t = 0.5;
    return kPad + (kWidth - 2 * kPad) * std::clamp(t, 0.0, 1.0);
  }

 private:
  double lo_ = 0, hi_ = 0;
};

// A header of a column that only an assessed report has.
void writeHeader(HtmlWriter& w, std::string_view key, std::string_view label, bool ascending) {
  w.open("th").attr("data-key", key).attr("data-type", "num");
  w.attr("data-first", ascending ? "ascending" : "descending");
  w.open("button").attr("type", "button").text(label).close().close();
}

// The interval as a whisker from its low to its high end with a dot at the mean ROI, zero
// marked, and as numbers; it sorts by its low end, so the surest gains come first.
void writeInterval(HtmlWriter& w, const Combo& c, const ComboBelief& b, const WhiskerScale& s,
                   std::string_view level) {
  w.open("td").attr("class", "ci");
  if (!b.CILow || !b.CIHigh || std::isnan(*b.CILow) || std::isnan(*b.CIHigh)) {
    w.attr("data-v", "-Infinity").text(kNoValue).close();
    return;
  }
  const double lo = *b.CILow, hi = *b.CIHigh;
  const char* colour = lo > 0 ? "#2166ac" : hi < 0 ? "#b2182b" : "#5b636e";
  const double y = WhiskerScale::kHeight / 2;
  w.attr("data-v", sortValue(lo));
  w.open("svg").attr("class", "whisker");
  w.coord("width", WhiskerScale::kWidth).coord("height", WhiskerScale::kHeight);
  w.attr("viewBox", "0 0 " + fixed(WhiskerScale::kWidth, 0) + " " + fixed(WhiskerScale::kHeight, 0))
      .attr("role", "img");
  w.attr("aria-label", std::string(level) + " interval " + compactSigned(lo) + "% to " +
                           compactSigned(hi) + "%, mean " + compactSigned(c.MeanROI) + "%");
  w.open("line").attr("class", "zero").coord("x1", s.at(0)).coord("x2", s.at(0));
  w.attr("y1", "0").coord("y2", WhiskerScale::kHeight).attr("stroke", "#8a939e");
  w.attr("stroke-dasharray", "2 2");
  w.close();
  w.open("line").attr("class", "range").coord("x1", s.at(lo)).coord("x2", s.at(hi));
  w.coord("y1", y).coord("y2", y).attr("stroke", colour).attr("stroke-width", "2").close();
  for (double end : {lo, hi}) {
    w.open("line").coord("x1", s.at(end)).coord("x2", s.at(end)).coord("y1", y - 4);
    w.coord("y2", y + 4);
    w.attr("stroke", colour).attr("stroke-width", "1.5").close();
  }
  if (!std::isnan(c.MeanROI)) {
    w.open("circle").attr("class", "mean").coord("cx", s.at(c.MeanROI)).coord("cy", y);
    w.attr("r", "3").attr("fill", "#1b1f24").close();
  }
  w.close();  // svg
  w.open("span").attr("class", "ci-text");
  w.text("[" + compactSigned(lo) + ", " + compactSigned(hi) + "]").close().close();
}

// The adjusted p-value; smallest first, a combination without one last.
void writePValue(HtmlWriter& w, const ComboBelief& b) {
  w.open("td");
  if (!b.PAdj || std::isnan(*b.PAdj)) {
    w.attr("data-v", "Infinity").text(kNoValue).close();
    return;
  }
  if (significant(b)) w.attr("class", "sig");
  w.attr("data-v", sortValue(*b.PAdj)).text(fixed(*b.PAdj, 3)).close();
}

// The mean before costs, shown beside the mean net of costs.
const Field& grossField() {
  for (const Field& f : fields())
    if (f.name == "gross_mean_roi_pct") return f;
  return fields().front();  // the table has it
}

}  // namespace

void writeLeaderboard(HtmlWriter& w, const PageData& p) {
  const Leaderboard& r = p.board;
  const Belief& b = p.belief;
  w.open("section").attr("id", "leaderboard").element("h2", "Leaderboard" + basisSuffix(r));
  w.newline();
  w.open("p").attr("class", "note");
  w.text(
      "Every combination of interval, strategy and threshold, aggregated over instruments; "
      "sorted by " +
      std::string(columnTitle(r.SortedBy)) + ". Click a column header to sort.");
  w.close().newline();
  const WhiskerScale scale(r.Combos, b);
  const std::string level = b.Assessed ? fixed(b.Assessed->level * 100, 0) + "%" : "";
  if (b.Assessed) {
    const std::string rows = std::to_string(b.Assessed->minInstruments) + " instruments and " +
                             std::to_string(b.Assessed->minWindows) + " market windows";
    w.open("p").attr("class", "note");
    if (b.Family == 0)
      w.text(level + " interval and p_adj: none here, as no combination has the " + rows +
             " of its own that they need.");
    else
      w.text(level +
             " interval: where the mean ROI per instrument would lie if the instruments were "
             "drawn again, each with all its rows, and independently each interval's market "
             "windows, each with the rows of every instrument in it (bootstrap); the dot is "
             "the mean, the dashed line zero, and every whisker shares one scale from " +
             compactSigned(scale.low()) + "% to " + compactSigned(scale.high()) +
             "%. p_adj: the p-value of \"mean ROI > 0\" adjusted for the " +
             std::to_string(b.Family) + (b.Family == 1 ? " combination" : " combinations") +
             " tried (Romano-Wolf stepdown, drawing the instruments and windows alike), so that "
             "the luck of many tries is accounted for; bold below 0.05. A combination with "
             "fewer than " +
             rows + " has neither (" + std::string(kNoValue) + ").");
    w.close().newline();
  }
  w.open("div").attr("class", "scroll").open("table").attr("id", "board");
  w.open("thead").open("tr");
  // The rank, then each field the page shows; a text column sorts as text, the others
  // (the interval by its place in the grid) by number.
  w.open("th").attr("data-key", "rank").attr("data-type", "num").attr("data-first", "ascending");
  w.open("button").attr("type", "button").text("#").close().close();
  for (const Field& f : fields()) {
    if (f.pageLabel.empty()) continue;
    Value sample = r.Combos.empty() ? Value{} : f.get(r.Combos[0], b.of(0));
    bool text = sample.kind == Value::Kind::Text && !sample.rank;
    const char* first = f.ascending ? "ascending" : "descending";
    w.open("th");
    if (text) w.attr("class", "l");
    w.attr("data-key", f.name).attr("data-type", text ? "text" : "num").attr("data-first", first);
    if (f.column == r.SortedBy) w.attr("aria-sort", first);
    // A header may wrap when the table is wider than the page, but not before its unit.
    std::string label(f.pageLabel);
    if (size_t unit = label.rfind(" %"); unit != std::string::npos)
      label.replace(unit, 1, "\u00a0");
    w.open("button").attr("type", "button").text(label).close().close();
    if (b.Assessed && f.column == Column::MeanROI) {
      writeHeader(w, "ci_low", level + " interval", false);
      writeHeader(w, "p_adj", "p_adj", true);
    }
    if (r.Basis == RoiBasis::Net && f.column == Column::MeanROI)
      writeHeader(w, "gross_mean_roi_pct", "gross mean ROI\u00a0%", false);
  }
  w.close().close().newline();  // tr, thead
  w.open("tbody").newline();
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    const Combo& c = r.Combos[i];
    std::string rank = std::to_string(i + 1);
    w.open("tr").attr("data-rank", rank);
    w.open("td").attr("data-v", rank).text(rank).close();
    for (const Field& f : fields()) {
      if (f.pageLabel.empty()) continue;
      writeCell(w, f, c, b.of(i));
      if (b.Assessed && f.column == Column::MeanROI) {
        writeInterval(w, c, b.of(i), scale, level);
        writePValue(w, b.of(i));
      }
      if (r.Basis == RoiBasis::Net && f.column == Column::MeanROI)
        writeCell(w, grossField(), c, b.of(i));
    }
    w.close().newline();
  }
  w.close().close().close().close().newline();  // tbody, table, div, section
}

}  // namespace perpsweep::report
