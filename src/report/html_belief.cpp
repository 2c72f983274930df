// The page's panel on how far to believe the ranking: the probability of backtest
// overfitting with its spread over groupings and a histogram of its logits, and the rank
// correlation between neighbouring runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/grid.h"
#include "report/html_page.h"

namespace perpsweep::report {
namespace {

// The same two colours as the negative and positive bars in the page's style sheet; the legend and
// the bins below both use them.
const char* const kOverfit = "#ef8a62";
const char* const kHolds = "#67a9cf";
const char* const kMuted = "#5b636e";

// Bins of the logits: kBins of them over the logits' range widened to hold zero, shifted so
// that zero is a bin edge (one more bin then), each bin (edge, edge + width].
struct Histogram {
  double start = 0, width = 1;
  std::vector<int64_t> counts;
  // Also the index of the first bin above zero, which is how the bars are coloured.
  size_t atOrBelowZero = 0;  // the first bins, up to zero
  // total leaves out logits that are not finite, so the shares in the legend are of the logits
  // drawn. most is the height of the tallest bin.
  int64_t overfit = 0, total = 0, most = 0;
};

// Must stay even: the bin width divides by kBins / 2 in whole numbers.
constexpr size_t kBins = 20;

// Goes through the logits twice, first for their range and then to place them. For -1, 1 and 3 the
// range is 4 and the width 0.2, which gives 20 bins from -1, the first 5 of them up to zero.
Histogram histogram(const std::vector<double>& logits) {
  // Both ends start at zero, so the range holds zero even when all logits lie on one side.
  double lo = 0, hi = 0;
  bool zero = false;
  for (double l : logits) {
    if (!std::isfinite(l)) continue;
    lo = std::min(lo, l);
    hi = std::max(hi, l);
    zero = zero || l == 0;
  }
  // A logit of zero needs a bin below zero, where the overfit ones are.
  if (hi == lo) {
    // No finite logits, or nothing but zeros: a range of 1 avoids a width of zero. The bins are
    // then 0.05 wide, and zeros fall in the tenth, which ends at zero.
    lo = -0.5;
    hi = 0.5;
  } else if (lo == 0 && zero) {
    // With a highest logit of 2 this moves the low end to -0.1, and the alignment below then
    // leaves one bin under zero for the zeros.
    lo = -hi / kBins;
  }
  Histogram h;
  // Halves keep the range finite for any finite ends.
  h.width = (hi / 2 - lo / 2) / (kBins / 2);
  // Moves the start down to a whole multiple of the width, which makes zero an edge. For logits
  // from -1 to 2 the width is 0.15 and the start -1.05, so 21 bins are needed to reach 2.
  h.start = std::floor(lo / h.width) * h.width;
  // Rounding or overflow can put the start above the lowest logit or more than a bin below it. The
  // lowest logit itself is then used, at the price of an exact edge at zero.
  if (!std::isfinite(h.start) || h.start > lo || h.start < lo - h.width) h.start = lo;
  size_t n = static_cast<size_t>(std::clamp(std::ceil((hi / 2 - h.start / 2) / (h.width / 2)), 1.0,
                                            static_cast<double>(kBins + 1)));
  h.counts.assign(n, 0);
  // Rounded, not truncated, since the quotient is a whole number up to floating-point error: 1.05
  // / 0.15 must count as 7 even if it comes out just below.
  h.atOrBelowZero =
      static_cast<size_t>(std::clamp(std::round(-h.start / h.width), 0.0, static_cast<double>(n)));
  for (double l : logits) {
    if (!std::isfinite(l)) continue;  // no finite place on the axis
    // Taking the ceiling less one puts a value lying on an edge into the bin that ends there. A
    // logit equal to the start gives -1, which the clamp brings back to the first bin.
    double k = std::ceil((l / 2 - h.start / 2) / (h.width / 2)) - 1;
    size_t i = static_cast<size_t>(std::clamp(k, 0.0, static_cast<double>(n - 1)));
    // Rounding must not move a logit across zero: the shading is the PBO.
    if (l <= 0 && h.atOrBelowZero > 0) i = std::min(i, h.atOrBelowZero - 1);
    if (l > 0 && h.atOrBelowZero < n) i = std::max(i, h.atOrBelowZero);
    ++h.counts[i];
    ++h.total;
    if (l <= 0) ++h.overfit;
  }
  for (int64_t c : h.counts) h.most = std::max(h.most, c);
  return h;
}

// 3 of 8 gives "37.5%". An empty whole gives the mark for no value instead of a division by zero.
std::string percent(int64_t part, int64_t whole) {
  return whole > 0 ? fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + "%"
                   : std::string(kNoValue);
}

// A label of the logit axis: exponent form from a million up, which no plain form fits.
std::string tickLabel(double v, double step) {
  // Handled apart so that zero reads "0" whatever the step; with a step of 0.25 the other labels
  // take two decimals, as in "0.50".
  if (v == 0) return "0";
  if (std::fabs(v) < 1e6) return fixed(v, tickDecimals(step));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

// Leaves the text element open, so the caller can add attributes and the text and must then close
// it.
HtmlWriter& svgText(HtmlWriter& w, double x, double y, const char* size) {
  return w.open("text").coord("x", x).coord("y", y).attr("font-size", size);
}

// Draws in document order, which in SVG is also the stacking order: shading first, then the bins,
// then the axes and the zero line on top.
void writeHistogram(HtmlWriter& w, const Overfitting& o) {
  const Histogram h = histogram(o.logits);
  // The margins leave a plot of 652 by 154 units. The 720 and 250 are repeated as text in the size
  // and viewBox attributes below and must change with these.
  const double W = 720, H = 250, L = 52, R = 16, T = 52, B = 44;
  const double plotW = W - L - R, plotH = H - T - B;
  // Half the axis's span: finite for any finite logits.
  const double half = h.width / 2 * static_cast<double>(h.counts.size());
  // Maps a logit to a horizontal position, the start of the bins to 52 and their end to 704.
  // Working in halves avoids overflow for huge logits, and the clamp keeps rounding from drawing
  // outside the plot.
  auto X = [&](double v) {
    double t = (v / 2 - h.start / 2) / half;
    return L + plotW * std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
  };
  // A count of zero lies on the axis and the tallest bin touches the top margin. The minimum of 1
  // guards the division when no logit was finite and all bins are empty.
  auto Y = [&](int64_t c) {
    return T +
           plotH * (1 - static_cast<double>(c) / static_cast<double>(std::max<int64_t>(1, h.most)));
  };
  w.open("svg").attr("id", "pbo-histogram").attr("width", "720").attr("height", "250");
  w.attr("viewBox", "0 0 720 250").attr("role", "img");
  w.attr("aria-label", "Histogram of the logits of " + std::to_string(h.total) + " splits; " +
                           percent(h.overfit, h.total) + " at or below zero");
  // The legend above the plot.
  w.open("rect").attr("x", "0").attr("y", "6").attr("width", "12").attr("height", "12");
  w.attr("fill", kOverfit).close();
  svgText(w, 18, 16, "12")
      .text(
          "logit \u2264 0, overfit: the best in sample is at or below the "
          "median out of sample, " +
          percent(h.overfit, h.total) + " of splits")
      .close();
  w.open("rect").attr("x", "0").attr("y", "26").attr("width", "12").attr("height", "12");
  w.attr("fill", kHolds).close();
  svgText(w, 18, 36, "12")
      .text("logit > 0: it stays above the median, " + percent(h.total - h.overfit, h.total) +
            " of splits")
      .close();
  // The overfit side shaded behind the bars.
  if (h.atOrBelowZero > 0) {
    double x0 = X(h.start), x1 = X(0);
    w.open("rect").attr("class", "overfit-zone").coord("x", x0).coord("y", T);
    w.coord("width", std::max(0.0, x1 - x0)).coord("height", plotH);
    w.attr("fill", "#fbe3d9").close();
  }
  for (size_t i = 0; i < h.counts.size(); ++i) {
    if (h.counts[i] == 0) continue;
    double a = h.start + h.width * static_cast<double>(i);
    double x0 = X(a), x1 = X(a + h.width), y = Y(h.counts[i]);
    // Decided by the bin's index, not its computed edge, because an edge that should be zero may
    // come out slightly off it.
    bool overfit = i < h.atOrBelowZero;
    w.open("rect").attr("class", overfit ? "bin overfit" : "bin");
    w.attr("data-count", std::to_string(h.counts[i]));
    // Trimming half a unit from each side leaves a gap of one between neighbours: of 20 bins, each
    // 32.6 wide, a bar fills 31.6. Very narrow bins keep a width of 0.5 so that they stay visible.
    w.coord("x", x0 + 0.5).coord("y", y).coord("width", std::max(0.5, x1 - x0 - 1));
    w.coord("height", T + plotH - y).attr("fill", overfit ? kOverfit : kHolds);
    w.element("title", "(" + compactSigned(a) + ", " + compactSigned(a + h.width) + "]: " +
                           std::to_string(h.counts[i]) + (h.counts[i] == 1 ? " split" : " splits"));
    w.close();
  }
  // Axes: counts on the left, logits below with a tick step from niceCeil, zero marked.
  w.open("line").coord("x1", L).coord("x2", L + plotW).coord("y1", T + plotH);
  w.coord("y2", T + plotH).attr("stroke", kMuted).close();
  for (int64_t c : {int64_t{0}, h.most}) {
    svgText(w, L - 6, Y(c) + 4, "11").attr("text-anchor", "end").text(std::to_string(c)).close();
    // With no counts both labels would be the same 0 at the same place, so one is enough.
    if (h.most == 0) break;
  }
  svgText(w, 12, T + plotH / 2, "11").attr("fill", kMuted).attr("text-anchor", "middle");
  w.attr("transform", "rotate(-90 12 " + fixed(T + plotH / 2, 1) + ")").text("splits").close();
  // A quarter of half the span is an eighth of the whole, rounded up to a round step. An axis from
  // -1 to 3 gets a step of 0.5 and nine ticks, within the loop's limit of 12.
  double step = niceCeil(half / 4);
  double first = std::ceil(h.start / step) * step;
  for (int i = 0; i < 12; ++i) {
    double v = first + step * i;
    // The comparison is negated so that NaN ends the loop too. The slight slack keeps a tick that
    // falls on the right end when rounding carries it just past.
    if (!std::isfinite(v) || !(v / 2 - h.start / 2 <= half * (1 + 1e-9))) break;
    // Adding steps to a negative start can miss zero by a rounding error; this makes the tick read
    // "0" and not a signed or exponent form.
    if (std::fabs(v) < step * 1e-9) v = 0;
    w.open("line").coord("x1", X(v)).coord("x2", X(v)).coord("y1", T + plotH);
    w.coord("y2", T + plotH + 5).attr("stroke", kMuted).close();
    svgText(w, X(v), T + plotH + 18, "11").attr("text-anchor", "middle");
    w.text(tickLabel(v, step)).close();
  }
  w.open("line").attr("class", "zero").coord("x1", X(0)).coord("x2", X(0)).coord("y1", T - 4);
  w.coord("y2", T + plotH).attr("stroke", "#1b1f24").attr("stroke-width", "1.5").close();
  svgText(w, L + plotW / 2, H - 6, "11").attr("text-anchor", "middle").attr("fill", kMuted);
  w.text("logit of the relative rank out of sample of the best combination in sample").close();
  w.close().newline();  // svg
}

// Rows of the table of run pairs; with more, the chart over time shows them all.
constexpr size_t kMaxPairRows = 50;

void writeRunPairs(HtmlWriter& w, const Belief& b) {
  w.element("h3", "Do the runs rank the combinations alike?").newline();
  w.open("p").attr("class", "note");
  std::string note =
      "Spearman's rank correlation of the combinations' mean ROI between each run and the next "
      "in run_at order, over the combinations both have whose windows of bars in the two runs "
      "do not overlap (runs that share bars would rank alike for that alone): near 1, a "
      "ranking carries over from one run to the next; near 0 or below, it does not.";
  if (b.RunStability.size() > kMaxPairRows) {
    note += " The first " + std::to_string(kMaxPairRows) + " of " +
            std::to_string(b.RunStability.size()) + " pairs";
    // The chart is named under the condition renderHtml uses to write that section, so the note
    // does not point to one that is absent. Keep the two tests alike.
    note += b.Time.Runs.size() >= 2 ? "; every pair is drawn under Over time." : ".";
  }
  w.text(note);
  w.close().newline();
  w.open("div").attr("class", "scroll").open("table").attr("class", "pairs");
  w.open("thead").open("tr");
  w.open("th").attr("class", "l").text("run").close();
  w.open("th").attr("class", "l").text("run").close();
  w.element("th", "combinations").element("th", "Spearman \u03c1");
  w.close().close();  // tr, thead
  w.open("tbody").newline();
  for (size_t i = 0; i < b.RunStability.size() && i < kMaxPairRows; ++i) {
    const RunPair& pair = b.RunStability[i];
    w.open("tr");
    w.open("td").attr("class", "l").text(pair.RunA).close();
    w.open("td").attr("class", "l").text(pair.RunB).close();
    w.element("td", std::to_string(pair.Combinations));
    // A missing correlation and one that is not finite both show the mark for no value; the row
    // stays, so the reader still sees how many combinations the runs share.
    bool known = pair.Spearman && std::isfinite(*pair.Spearman);
    w.element("td", known ? fixed(*pair.Spearman, 2) : std::string(kNoValue));
    w.close().newline();
  }
  w.close().close().close().newline();  // tbody, table, div
}

}  // namespace

// Expects an assessed belief, as renderHtml checks before calling. The PBO part and the run pairs
// are independent: either can appear without the other.
void writeBelief(HtmlWriter& w, const PageData& p) {
  const Leaderboard& r = p.board;
  const Belief& b = p.belief;
  const Overfitting& o = b.Overfit;
  w.open("section").attr("id", "belief");
  w.element("h2", "Is the ranking better than luck?").newline();
  w.open("p").attr("class", "note");
  w.text(
      "PBO, the probability of backtest overfitting, over time: the distinct run times are cut, "
      "in order, into S groups, and each way of taking half of the groups as the sample and "
      "the rest as the test is a split. A row counts on a side only when its whole window of "
      "bars lies in that side's groups; a row whose window reaches into both is left out of "
      "that split. PBO is the share of splits in which the combination best in sample ranks "
      "at or below the median out of sample. Near 0 the leaders stay ahead; near 0.5 or "
      "above, picking the best of the leaderboard is as good as luck. The intervals and "
      "p-values resample the instruments and, independently, each interval's market windows "
      "(" +
      std::to_string(kWindowBars) +
      " of its bars), because instruments move together within a window.");
  w.close().newline();
  if (!r.Combos.empty()) {
    // The warning concerns the interval of the first combination in the leaderboard's current
    // order, so another sort column may bring it up or remove it. front() needs the check for an
    // empty list above.
    const Combo& best = r.Combos.front();
    const std::string few = tooFewWindows(b, best.Interval);
    if (!few.empty()) {
      w.open("p").attr("class", "few-windows");
      w.open("strong").text(plural(b.Units, "instrument", "instruments") + " in " + few).close();
      w.close().newline();
    }
  }
  w.open("p").attr("class", "pbo");
  // Without a finite PBO the reason is given in its place and the histogram is left out.
  if (o.pbo && std::isfinite(*o.pbo)) {
    w.open("strong").text("PBO " + fixed(*o.pbo, 2) + ": " + std::string(pboReading(*o.pbo)));
    w.close();
    std::string detail = " \u00b7 S = " + std::to_string(o.groups) +
                         " groups of run times \u00b7 " + std::to_string(o.splits) + " splits";
    // A split whose best combination could not be ranked has no logit. With S = 8 there are 70
    // ways to take half the groups; if 68 gave a logit, the line adds "68 of 70 could rank their
    // best".
    if (static_cast<int64_t>(o.logits.size()) != o.splits)
      detail += ", " + std::to_string(o.logits.size()) + " of " + std::to_string(o.splits) +
                " could rank their best";
    w.text(detail).close().newline();
    writeHistogram(w, o);
  } else {
    w.text("No PBO: " + (o.why.empty() ? std::string(kNoValue) : o.why)).close().newline();
  }
  if (!b.RunStability.empty()) writeRunPairs(w, b);
  w.close().newline();  // section
}

}  // namespace perpsweep::report
