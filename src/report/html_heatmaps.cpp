// The page's heatmaps: per strategy, intervals (rows, grid order) by thresholds
// (columns), each cell coloured by mean ROI per instrument on a red-grey-blue scale and
// showing that value and the trade count; the best threshold of an interval outlined, and
// for an assessed report a star on each combination whose adjusted p-value is below 0.05.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "report/html_page.h"

namespace perpsweep::report {
namespace {

// Diverging colour-blind-safe scale (ColorBrewer RdBu): losses red, zero light grey,
// profits blue. t runs from -1 to 1.
struct Rgb {
  double r, g, b;
};
// The stops stand for t = -1, -0.5, 0, 0.5 and 1. kStopHex repeats the same colours for the
// legend's gradient, so the two arrays must change together or the legend no longer matches the
// cells.
const Rgb kStops[5] = {
    {178, 24, 43}, {239, 138, 98}, {247, 247, 247}, {103, 169, 207}, {33, 102, 172}};
const char* kStopHex[5] = {"#b2182b", "#ef8a62", "#f7f7f7", "#67a9cf", "#2166ac"};
const char* kNotSwept = "#e4e7eb";
const char* kMuted = "#5b636e";

// Blends linearly between the two stops around t. For t = 0.25, pos is 2.5, so i is 2 and f is
// 0.5, halfway from light grey to light blue: "#afd0e3".
std::string colourFor(double t) {
  // NaN must be replaced before the cast to int below, since clamp lets it through and converting
  // it is undefined; it takes the grey of zero.
  t = std::isnan(t) ? 0 : std::clamp(t, -1.0, 1.0);
  double pos = (t + 1) * 2;  // 0..4
  // At t = 1 pos is 4, and i + 1 would run past the last stop. Capped at 3, i leaves f = 1, which
  // gives exactly the last colour.
  int i = std::min(3, static_cast<int>(pos));
  double f = pos - i;
  auto mix = [&](double a, double b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
  // Room for "#", six hex digits and the terminating null; each channel lies between two stops, so
  // it never needs a third digit.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", mix(kStops[i].r, kStops[i + 1].r),
                mix(kStops[i].g, kStops[i + 1].g), mix(kStops[i].b, kStops[i + 1].b));
  return buf;
}

// A text of the SVG at (x, y) in the given size.
HtmlWriter& svgText(HtmlWriter& w, double x, double y, const char* size) {
  // The element is left open, so the caller can add more attributes before its text and must close
  // it.
  return w.open("text").coord("x", x).coord("y", y).attr("font-size", size);
}

void writeLegend(HtmlWriter& w, double scale, const Belief& b) {
  const double width = 320, x0 = 60;
  // The line explaining the star needs an assessed report with at least one combination in the
  // family; without it the drawing is 62 units high instead of 84.
  const bool stars = b.Assessed && b.Family > 0;
  const char* height = stars ? "84" : "62";
  w.open("svg")
      .attr("class", "legend")
      .attr("width", "680")
      .attr("height", height)
      .attr("viewBox", std::string("0 0 680 ") + height)
      .attr("role", "img")
      .attr("aria-label",
            "Colour scale: red for losses, light grey at zero, blue for profits, from " +
                signedFixed(-scale, 2) + "% to " + signedFixed(scale, 2) + "% mean ROI");
  w.open("defs").open("linearGradient").attr("id", "roi-scale");
  w.attr("x1", "0").attr("x2", "1").attr("y1", "0").attr("y2", "0");
  // Offsets of 0, 25, 50, 75 and 100% space the stops evenly, as colourFor does, so a position on
  // the bar has the colour of a cell with that value.
  for (int i = 0; i < 5; ++i)
    w.open("stop").attr("offset", fixed(i * 25.0, 1) + "%").attr("stop-color", kStopHex[i]).close();
  w.close().close();
  w.open("text").attr("x", "0").attr("y", "22").attr("font-size", "12").attr("fill", kMuted);
  w.text("loss").close();
  w.open("rect").coord("x", x0).attr("y", "10").coord("width", width).attr("height", "16");
  w.attr("fill", "url(#roi-scale)").attr("stroke", "#8a939e").attr("stroke-width", "0.5").close();
  svgText(w, x0 + width + 8, 22, "12").attr("fill", kMuted).text("profit").close();
  for (int i = 0; i <= 4; ++i) {
    double x = x0 + width * i / 4;
    // Five ticks from -scale to +scale: a scale of 8 gives -8, -4, 0, 4 and 8. The middle one is
    // exactly zero and is written without a sign; the decimals follow from the tick step, scale /
    // 2.
    double v = scale * (i - 2) / 2;
    w.open("line").coord("x1", x).coord("x2", x).attr("y1", "26").attr("y2", "31");
    w.attr("stroke", kMuted).close();
    svgText(w, x, 44, "11").attr("text-anchor", "middle");
    w.text((v == 0 ? std::string("0") : signedFixed(v, tickDecimals(scale / 2))) + "%").close();
  }
  double sx = x0 + width + 60;
  w.open("rect").coord("x", sx).attr("y", "10").attr("width", "16").attr("height", "16");
  w.attr("fill", "#f7f7f7").attr("stroke", "#1b1f24").attr("stroke-width", "2.5").close();
  svgText(w, sx + 22, 22, "12").text("best threshold of the interval").close();
  w.open("rect").coord("x", sx).attr("y", "34").attr("width", "16").attr("height", "16");
  w.attr("fill", kNotSwept).close();
  svgText(w, sx + 22, 46, "12").text("not swept").close();
  if (stars) {
    svgText(w, 8, 76, "14").attr("class", "sig").text("\u2605").close();
    svgText(w, 28, 75, "12").attr("class", "sig-legend");
    w.text("p_adj < 0.05: mean ROI > 0 after adjusting for " + std::to_string(b.Family) +
           (b.Family == 1 ? " combination" : " combinations"));
    w.close();
  }
  w.close().newline();
}

// One cell of a heatmap: its colour, value and trade count, and all its figures on hover.
void writeCell(HtmlWriter& w, const PageData& p, const Combo& c, double x, double y, double cw,
               double ch) {
  // A mean that is not finite is drawn as grey. One beyond the scale gives a t outside -1 to 1,
  // which colourFor clamps to the end colour.
  double t = std::isfinite(c.MeanROI) ? c.MeanROI / p.scale : 0;
  // The ends of the scale are dark and need white ink. With a scale of 10, a mean of 6 gives t =
  // 0.6 and white text, a mean of 5 keeps the dark text.
  bool dark = std::fabs(t) > 0.55;
  // Both this lookup and beliefOf go by the address of c, so c must be the element inside
  // p.board.Combos; a copy would not be found in best and would give beliefOf a meaningless index.
  bool isBest = p.best.count(&c) > 0;
  const ComboBelief& b = p.beliefOf(c);
  w.open("g")
      .attr("class", "cell")
      .attr("data-interval", c.Interval)
      .attr("data-threshold", shortNumber(c.Threshold))
      .attr("data-mean", sortValue(c.MeanROI))
      .attr("data-trades", sortValue(c.Trades));
  if (isBest) w.attr("data-best", "yes");
  if (b.PAdj) w.attr("data-padj", sortValue(*b.PAdj));
  std::string belief;
  // The interval is shown only when both bounds exist, and the p-value independently of it, so the
  // text may hold both, either or neither.
  if (b.CILow && b.CIHigh)
    belief = " [" + compactSigned(*b.CILow) + ", " + compactSigned(*b.CIHigh) + "]";
  if (b.PAdj) belief += ", p_adj " + fixed(*b.PAdj, 3);
  w.element("title", c.Interval + " · threshold " + shortNumber(c.Threshold) + ": mean " +
                         signedFixed(c.MeanROI, 2) + "% per instrument" + belief + ", median " +
                         signedFixed(c.MedianROI, 2) + "%, total " + signedFixed(c.TotalROI, 2) +
                         "%, " + std::to_string(c.Instruments) + " instruments, " +
                         count(c.Trades) + " trades, win rate " +
                         (hasTrades(c) ? fixed(c.WinRate * 100, 1) + "%" : "-") + ", in profit " +
                         fixed(c.ProfitableShare * 100, 1) + "%");
  // Drawn one unit in from each side, so a 78 by 44 cell fills 76 by 42 and neighbours stay two
  // units apart.
  w.open("rect").coord("x", x + 1).coord("y", y + 1).coord("width", cw - 2).coord("height", ch - 2);
  w.attr("fill", colourFor(t));
  if (isBest) w.attr("stroke", "#1b1f24").attr("stroke-width", "2.5");
  w.close();
  const char* ink = dark ? "#ffffff" : "#1b1f24";
  w.open("text").attr("class", "v").coord("x", x + cw / 2).coord("y", y + 19);
  w.attr("font-size", "13").attr("font-weight", "600").attr("text-anchor", "middle");
  w.attr("fill", ink).text(signedFixed(c.MeanROI, 2)).close();
  w.open("text").attr("class", "n").coord("x", x + cw / 2).coord("y", y + 35);
  w.attr("font-size", "10.5").attr("text-anchor", "middle").attr("fill", ink);
  w.text(count(c.Trades) + (c.Trades == 1 ? " trade" : " trades")).close();
  if (significant(b)) {
    w.open("text").attr("class", "sig").coord("x", x + cw - 4).coord("y", y + 14);
    w.attr("font-size", "12").attr("text-anchor", "end").attr("fill", ink).text("\u2605").close();
  }
  w.close();
}

// The heatmap of one strategy's combinations; a grid of more cells than kMaxHeatmapCells
// (the page would grow with the square of the input) gets a note instead.
void writeHeatmap(HtmlWriter& w, const PageData& p, const std::string& strategy,
                  const std::vector<const Combo*>& combos) {
  // The sets drop repeats, and the grid is every interval crossed with every threshold, whether or
  // not that pair has a combination.
  std::set<std::string> intervalSet;
  std::set<double> thresholdSet;
  std::map<std::pair<std::string, double>, const Combo*> cells;
  for (const Combo* c : combos) {
    intervalSet.insert(c->Interval);
    thresholdSet.insert(c->Threshold);
    // Keyed by the exact double. The later lookup uses values taken from these same combinations,
    // so no tolerance is needed. Should a pair occur twice, the later combination replaces the
    // earlier.
    cells[{c->Interval, c->Threshold}] = c;
  }
  std::vector<std::string> intervals(intervalSet.begin(), intervalSet.end());
  std::vector<double> thresholds(thresholdSet.begin(), thresholdSet.end());
  // Replaces the set's text order, which would put "1d" before "4h", with the order of
  // intervalRank; the name breaks ties so that the result is fixed.
  std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(intervalRank(a), a) < std::make_tuple(intervalRank(b), b);
  });
  w.open("figure").attr("class", "heatmap").attr("data-strategy", strategy);
  w.element("figcaption", strategy);
  // Checked after the figure and its caption are opened, so the note stands under the strategy's
  // name; the two closes end the note and the figure.
  if (intervals.size() * thresholds.size() > kMaxHeatmapCells) {
    w.open("p").attr("class", "note");
    w.text(std::to_string(intervals.size()) + " intervals × " + std::to_string(thresholds.size()) +
           " thresholds: too many cells for a heatmap; see the leaderboard.");
    w.close().close().newline();
    return;
  }
  // The left margin holds the interval labels and the top one the threshold labels. Five
  // thresholds and three intervals give a width of 46 + 390 + 4 = 440 and a height of 40 + 132 + 4
  // = 176.
  const double left = 46, top = 40, cw = 78, ch = 44;
  double width = left + cw * static_cast<double>(thresholds.size()) + 4;
  double height = top + ch * static_cast<double>(intervals.size()) + 4;
  w.open("svg").coord("width", width).coord("height", height);
  w.attr("viewBox", "0 0 " + fixed(width, 1) + " " + fixed(height, 1)).attr("role", "img");
  w.attr("aria-label",
         "Mean ROI per instrument of " + strategy + " by interval (rows) and threshold (columns)");
  svgText(w, left + cw * static_cast<double>(thresholds.size()) / 2, 12, "11");
  w.attr("text-anchor", "middle").attr("fill", kMuted).text("threshold").close();
  for (size_t j = 0; j < thresholds.size(); ++j) {
    // Half a cell further puts the label over the middle of its column: x = 85 for the first.
    svgText(w, left + cw * (static_cast<double>(j) + 0.5), 32, "12");
    w.attr("text-anchor", "middle").text(shortNumber(thresholds[j])).close();
  }
  for (size_t i = 0; i < intervals.size(); ++i) {
    double y = top + ch * static_cast<double>(i);
    svgText(w, left - 8, y + ch / 2 + 4, "12").attr("text-anchor", "end");
    w.text(intervals[i]).close();
    for (size_t j = 0; j < thresholds.size(); ++j) {
      double x = left + cw * static_cast<double>(j);
      auto it = cells.find({intervals[i], thresholds[j]});
      if (it != cells.end()) {
        writeCell(w, p, *it->second, x, y, cw, ch);
        continue;
      }
      // Same inset as in writeCell, so the empty cells line up with the filled ones.
      w.open("rect").coord("x", x + 1).coord("y", y + 1).coord("width", cw - 2);
      w.coord("height", ch - 2).attr("fill", kNotSwept);
      w.element("title", intervals[i] + " · " + shortNumber(thresholds[j]) + ": not swept");
      w.close();
    }
  }
  w.close().close().newline();  // svg, figure
}

}  // namespace

// Writes the heading, the note and one legend for all heatmaps, then groups the combinations by
// strategy and writes a heatmap for each. Every heatmap uses the same p.scale, so colours compare
// across strategies.
void writeHeatmaps(HtmlWriter& w, const PageData& p) {
  w.open("section").attr("id", "heatmaps");
  w.element("h2", "Mean ROI per instrument by interval and threshold" + basisSuffix(p.board))
      .newline();
  w.open("p").attr("class", "note");
  w.text("Each cell: mean " + std::string(p.board.Basis == RoiBasis::Net ? "net" : "realized") +
         " ROI % per instrument (colour and value) and the number of "
         "trades. Outlined: the best threshold of the interval by " +
         std::string(columnTitle(p.bestBy)) + "." +
         (p.belief.Assessed && p.belief.Family > 0 ? " \u2605: its adjusted p-value is below 0.05."
                                                   : ""));
  w.close().newline();
  writeLegend(w, p.scale, p.belief);
  // Holds pointers into p.board.Combos, not copies, because writeCell identifies a combination by
  // its address.
  std::map<std::string, std::vector<const Combo*>> byStrategy;
  for (const Combo& c : p.board.Combos) byStrategy[c.Strategy].push_back(&c);
  std::vector<std::string> strategies;
  for (const auto& [s, combos] : byStrategy) strategies.push_back(s);
  // The map orders strategies by name; this puts them in the order of strategyRank, with the name
  // only breaking ties.
  std::sort(strategies.begin(), strategies.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(strategyRank(a), a) < std::make_tuple(strategyRank(b), b);
  });
  w.open("div").attr("class", "heatmaps").newline();
  for (const std::string& s : strategies) writeHeatmap(w, p, s, byStrategy[s]);
  w.close().close().newline();  // div, section
}

}  // namespace perpsweep::report
