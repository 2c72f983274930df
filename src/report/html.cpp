// The report as one self-contained HTML page: its frame (head, summary, definitions and
// script) around the sections of html_page.h, and the helpers the sections share. Inline
// CSS, SVG and script only; the page loads nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/grid.h"
#include "report/html_page.h"

namespace perpsweep::report {

// Works out once what the sections share: the column the best thresholds were chosen by, a common
// scale for mean ROI and the set of best combinations. It runs before renderHtml writes anything.
PageData::PageData(const Leaderboard& r, const Belief& b, const std::vector<Trade>& t)
    : board(r), belief(b), trades(t), bestBy(bestThresholdColumn(r.SortedBy)) {
  // Means that are not finite are passed over: one infinite mean would make the scale infinite and
  // flatten the rest.
  double maxAbsMean = 0;
  for (const Combo& c : r.Combos)
    if (std::isfinite(c.MeanROI)) maxAbsMean = std::max(maxAbsMean, std::fabs(c.MeanROI));
  // Rounded up to a round figure, so a largest mean of 3.7 in either direction gives a scale of 5.
  // With no finite mean other than zero it is 1, because niceCeil takes a logarithm and needs a
  // positive value.
  scale = maxAbsMean > 0 ? niceCeil(maxAbsMean) : 1;
  // The set holds addresses inside r.Combos, so the leaderboard must outlive the page data and its
  // vector must not grow or be reordered meanwhile. A copy of a combination is not found in it.
  for (size_t i : r.BestThresholds) best.insert(&r.Combos[i]);
}

// Two decimals below a million in size, three significant digits from there: 1234567 becomes
// "+1.23e+06", which keeps huge sums short enough for a cell or a tooltip. Values that are not
// finite are left to signedFixed.
std::string compactSigned(double x) {
  if (!std::isfinite(x) || std::fabs(x) < 1e6) return signedFixed(x, 2);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.3g", x);
  return buf;
}

// The names are classes in kStyle. Zero and NaN fail both comparisons and get no colour.
std::string_view tone(double x) { return x > 0 ? "pos" : x < 0 ? "neg" : ""; }

// Infinities are spelled as JavaScript's Number() reads them, because the page's script compares
// sort values as numbers. NaN has no such value and gives an empty text.
std::string sortValue(double x) {
  if (std::isnan(x)) return "";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return shortNumber(x);
}

std::string sortValue(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : "Infinity";  // counts only overflow upwards
}

// The comma is part of the result, so a caller can append it to a heading unconditionally and gets
// nothing extra when there are no words.
std::string basisSuffix(const Leaderboard& r) {
  const std::string_view words = basisWords(r);
  return words.empty() ? "" : ", " + std::string(words);
}

// The chart also writes this label as the data-combo attribute of its lines, so changing the form
// changes that attribute as well as the visible text.
std::string comboLabel(const Combo& c) {
  return c.Interval + " " + c.Strategy + " " + shortNumber(c.Threshold);
}

// Takes the power of ten at or below x and returns its first multiple by 1, 2, 2.5, 5 or 10 that
// reaches x: 37 gives 50, 0.03 gives 0.05 and 70 gives 100. x must be positive.
double niceCeil(double x) {
  double p = std::pow(10, std::floor(std::log10(x)));
  // The small tolerance keeps a value that rounding has pushed just past a step on that step, so
  // 5.0000000000001 gives 5 and not 10. Near the top of the double range the multiple can
  // overflow, as 2e308 does for 1.7e308, and then x itself is returned.
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * p >= x * (1 - 1e-12)) return std::isfinite(m * p) ? m * p : x;
  // Reached when no multiple passes the test: for NaN, or for a value so small that its power of
  // ten is zero, such as 5e-324.
  return x;
}

// Counts the decimals needed to write the step exactly, so that neighbouring tick labels differ:
// 20 needs none, 0.5 one and 0.25 two.
int tickDecimals(double step) {
  int d = 0;
  // The tolerance absorbs the rounding of the multiplication. The limit of six ends the loop for a
  // step that no short decimal writes, such as 1/3.
  while (d < 6 && std::fabs(step * std::pow(10, d) - std::round(step * std::pow(10, d))) > 1e-9)
    ++d;
  return d;
}

namespace {

// A raw string, so the backslashes in the sort arrows reach the browser as CSS escapes. The ids
// and class names here must match those the section writers put on their elements, such as pos and
// neg from tone().
constexpr const char* kStyle = R"CSS(
:root { --ink: #1b1f24; --muted: #5b636e; --line: #d5d9de; --head: #f1f3f5; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  color: var(--ink); margin: 0 auto; padding: 24px 28px 48px; max-width: 1240px; background: #fff; }
h1 { font-size: 24px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 36px 0 8px; border-bottom: 1px solid var(--line); padding-bottom: 4px; }
p.meta, p.note { color: var(--muted); margin: 4px 0 12px; }
.heatmaps { display: flex; flex-wrap: wrap; gap: 18px 32px; align-items: flex-start; }
figure { margin: 0; }
figcaption { font-weight: 600; margin-bottom: 4px; }
svg text { font-family: inherit; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: 4px 7px; border-bottom: 1px solid var(--line); text-align: right; white-space: nowrap; }
th { background: var(--head); position: sticky; top: 0; }
td.l, th.l { text-align: left; }
#board { font-size: 13px; }
#board th button { all: unset; cursor: pointer; display: block; width: 100%; }
#board th button:focus-visible { outline: 2px solid #0072b2; }
#board th[aria-sort=ascending] button::after { content: " \25B2"; font-size: 10px; }
#board th[aria-sort=descending] button::after { content: " \25BC"; font-size: 10px; }
#board tbody tr:hover, table.members tbody tr:hover { background: #f6f8fa; }
.pos { color: #1f5f99; } .neg { color: #a5162a; }
.scroll { max-height: 420px; max-width: 100%; overflow: auto; border: 1px solid var(--line); display: inline-block; }
details { margin: 8px 0; }
summary { cursor: pointer; font-weight: 600; }
.bar { display: inline-block; height: 10px; vertical-align: middle; }
.bar.pos { background: #67a9cf; } .bar.neg { background: #ef8a62; }
dl.defs { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; color: var(--muted); }
dl.defs dt { font-weight: 600; color: var(--ink); }
dl.defs dd { margin: 0; }
#board th, #board td { padding: 4px 5px; }
#board th { white-space: normal; vertical-align: bottom; }
svg.whisker { vertical-align: middle; margin-right: 4px; }
span.ci-text { font-size: 12px; }
td.sig { font-weight: 700; }
p.pbo { font-size: 16px; margin: 8px 0; }
p.basis { font-weight: 600; margin: 4px 0 12px; }
#belief table { margin-top: 4px; font-size: 13px; }
)CSS";

// Sorts the board in the browser by moving its existing rows. Each cell is compared by its data-v,
// and ties go to data-rank in both directions, since the sign is flipped before the rank is
// consulted; two infinities subtract to NaN, which also falls through to the rank. The first click
// on a header takes its data-first direction or descending, and the next one reverses it.
// data-ready is set at the end whether or not there is a table.
constexpr const char* kScript = R"JS(
(function () {
  var table = document.getElementById('board');
  if (table) {
    var body = table.tBodies[0];
    var heads = table.tHead.rows[0].cells;
    var sortBy = function (col, dir) {
      var num = heads[col].getAttribute('data-type') === 'num';
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = a.cells[col].getAttribute('data-v'), y = b.cells[col].getAttribute('data-v');
        var c = num ? Number(x) - Number(y) : (x < y ? -1 : x > y ? 1 : 0);
        if (dir === 'descending') c = -c;
        return c || Number(a.getAttribute('data-rank')) - Number(b.getAttribute('data-rank'));
      });
      rows.forEach(function (r) { body.appendChild(r); });
      for (var i = 0; i < heads.length; i++) heads[i].removeAttribute('aria-sort');
      heads[col].setAttribute('aria-sort', dir);
    };
    Array.prototype.forEach.call(heads, function (th, col) {
      th.querySelector('button').addEventListener('click', function () {
        var now = th.getAttribute('aria-sort');
        var dir = now ? (now === 'ascending' ? 'descending' : 'ascending')
                      : (th.getAttribute('data-first') || 'descending');
        sortBy(col, dir);
      });
    });
    // "#sort=trades" or "#sort=trades:ascending" opens the page sorted that way.
    var m = /^#sort=([a-z_]+)(?::(ascending|descending))?$/.exec(location.hash);
    if (m) {
      Array.prototype.forEach.call(heads, function (th, col) {
        if (th.getAttribute('data-key') === m[1])
          sortBy(col, m[2] || th.getAttribute('data-first') || 'descending');
      });
    }
  }
  document.body.setAttribute('data-ready', 'yes');
})();
)JS";

// Writes the counts line, then at most one of three statements on whether ROI includes costs. A
// leaderboard whose rows carry no cost figures gets none of them.
void writeSummary(HtmlWriter& w, const PageData& p) {
  const Leaderboard& r = p.board;
  std::string meta =
      std::to_string(r.Runs.size()) + (r.Runs.size() == 1 ? " worker run" : " worker runs");
  // Run names are listed for up to four runs, as in "3 worker runs (a, b, c)"; a longer list would
  // swamp the line, so then the count stands alone.
  if (!r.Runs.empty() && r.Runs.size() <= 4) {
    meta += " (";
    for (size_t i = 0; i < r.Runs.size(); ++i) meta += (i ? ", " : "") + r.Runs[i];
    meta += ")";
  }
  meta += " · " + std::to_string(r.InstrumentCount) + " instruments · " +
          std::to_string(r.ResultRows) + " result rows · " + std::to_string(r.Combos.size()) +
          " combinations · " + std::to_string(r.FailureRows) + " failed fetches of " +
          std::to_string(r.Fetches);
  if (!p.trades.empty()) meta += " · " + std::to_string(p.trades.size()) + " trades";
  w.open("header").element("h1", "perpsweep report").newline();
  w.open("p").attr("class", "meta").text(meta).close();
  w.close().newline();
  // The order of the branches matters: net first, then a gross basis forced by rows that cannot be
  // mixed, and last a gross basis chosen although costs are known.
  if (r.Basis == RoiBasis::Net) {
    w.open("p").attr("class", "basis");
    w.text(std::string("Every ROI figure is net of costs: each trade's realized ROI less the "
                       "fees and slippage its fills paid") +
           (r.RowsWithFunding > 0 ? " and the funding it paid while open" : "") +
           " (net_roi_pct); wins and drawdowns are counted on it too. The leaders' gross mean "
           "is shown beside it.");
    w.close().newline();
    // The first letter is overwritten with a capital to start a sentence, so the text from
    // unknownFunding has to begin with an "f". The test for empty must come first, as there would
    // be no letter to replace.
    if (std::string unknown = unknownFunding(r); !unknown.empty()) {
      unknown[0] = 'F';
      w.open("p").attr("class", "basis").text(unknown + ".").close().newline();
    }
  } else if (!r.MixedCosts.empty()) {
    w.open("p").attr("class", "basis");
    w.text("Every ROI figure is before costs: " + r.MixedWhy + ", and the two are not mixed.");
    w.close().newline();
  } else if (r.RowsWithCosts > 0) {
    w.open("p").attr("class", "basis");
    w.text("Every ROI figure is before costs, as asked (--roi gross).");
    w.close().newline();
  }
  // renderHtml leaves out the ranked sections in this case, so this note explains their absence.
  if (r.Combos.empty())
    w.open("p").attr("class", "note").text("No result rows: nothing to rank.").close().newline();
}

// The basic terms are always defined; those on costs and on belief appear just when the page shows
// such figures.
void writeDefinitions(HtmlWriter& w, const Leaderboard& r, const Belief& b) {
  static const std::pair<std::string_view, std::string_view> kTerms[] = {
      {"instruments", "result rows of the combination: one per instrument and run"},
      {"trades", "sum of the rows' trades"},
      {"win rate", "sum of wins / sum of trades (trade-weighted)"},
      {"total ROI", "sum of the rows' realized ROI % (percent of margin at leverage 5)"},
      {"mean ROI", "total ROI / instruments"},
      {"median ROI", "median of the rows' realized ROI %"},
      {"in profit", "share of rows whose realized ROI % is above 0"},
      {"worst max DD", "largest of the rows' max drawdown %"},
  };
  w.open("section").attr("id", "definitions").element("h2", "Definitions");
  w.open("dl").attr("class", "defs");
  for (const auto& [term, meaning] : kTerms) w.element("dt", term).element("dd", meaning);
  if (r.Basis == RoiBasis::Net) {
    w.element("dt", "net of costs");
    w.element("dd",
              "a trade's realized ROI % less the fees and slippage of its fills: the taker fee "
              "and slippage on the entry, the stop, the break-even lock, the time stop and the "
              "end of the window, the maker fee on each take-profit level. Realized ROI, wins, "
              "in profit and max DD above are all of it (the rows' net_roi_pct, net_wins and "
              "net_max_drawdown_pct)");
    w.element("dt", "gross mean ROI").element("dd", "the mean ROI before costs");
  }
  // The texts quote the settings the assessment was run with, so they follow its options: a level
  // of 0.95 gives the term "95% interval".
  if (b.Assessed) {
    w.element("dt", fixed(b.Assessed->level * 100, 0) + "% interval");
    w.element("dd",
              "bootstrap percentile interval of the mean ROI per row, resampling the instruments "
              "(each with all its rows) and, independently, each interval's market windows of " +
                  std::to_string(kWindowBars) + " bars (" + std::to_string(b.Assessed->bootstrap) +
                  " resamples, seed " + std::to_string(b.Assessed->seed) + ")");
    w.element("dt", "p_adj");
    w.element("dd",
              "p-value of \"mean ROI > 0\" adjusted for every combination tried (Romano-Wolf "
              "stepdown), its standard error clustered by instrument and by market window; none "
              "for fewer than " +
                  std::to_string(b.Assessed->minInstruments) + " instruments or " +
                  std::to_string(b.Assessed->minWindows) + " market windows");
    w.element("dt", "PBO");
    w.element("dd",
              "probability of backtest overfitting: the share of splits of the run times into "
              "halves in which the best combination in sample ranks at or below the median out "
              "of sample; a row whose window of bars reaches into both halves is left out");
    w.element("dt", "market window");
    // The durations are written out by hand for 300 bars (300 minutes are 5 hours, 300 hours are
    // 12.5 days), while the count comes from kWindowBars, so the two must be changed together.
    w.element("dd", "the span of " + std::to_string(kWindowBars) +
                        " bars of an interval, counted from the epoch (1m: 5 hours, 1h: 12.5 "
                        "days, 2h: 25 days); rows of the same window share their market");
  }
  w.close().close().newline();
}

}  // namespace

// Builds the page top to bottom in one writer. Each close() ends the innermost open element, so
// the opens and closes here and in the section writers must balance.
std::string renderHtml(const Leaderboard& r, const Belief& b, const std::vector<Trade>& trades) {
  PageData p(r, b, trades);
  HtmlWriter w;
  w.constantMarkup("<!DOCTYPE html>\n");
  w.open("html").attr("lang", "en").newline();
  w.open("head").newline();
  w.open("meta").attr("charset", "utf-8").close().newline();
  w.open("meta")
      .attr("name", "viewport")
      .attr("content", "width=device-width, initial-scale=1")
      .close()
      .newline();
  w.element("title", "perpsweep report").newline();
  // constantMarkup receives this file's constants; names and figures from the report go through
  // text, element and attr instead.
  w.open("style").constantMarkup(kStyle).close().newline();
  w.close().newline();  // head
  w.open("body").newline();
  writeSummary(w, p);
  // The sections inside need at least one combination. Failures and definitions come after the
  // block, so a run in which every fetch failed still reports that.
  if (!r.Combos.empty()) {
    writeHeatmaps(w, p);
    writeLeaderboard(w, p);
    if (b.Assessed) writeBelief(w, p);
    // A single run has no course over time to draw.
    if (b.Assessed && b.Time.Runs.size() >= 2) writeOverTime(w, p);
    writeInstruments(w, p);
    if (!trades.empty()) writeChart(w, p);
  }
  writeFailures(w, p);
  writeDefinitions(w, r, b);
  // The script comes last in the body because it runs at once, without waiting for a load event,
  // and looks up the board by its id.
  w.open("script").constantMarkup(kScript).close().newline();
  w.close().newline();  // body
  w.close().newline();  // html
  return w.finish();
}

}  // namespace perpsweep::report
