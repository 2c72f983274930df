// The report as one self-contained HTML page: heatmaps of mean ROI per strategy, the
// leaderboard as a sortable table, the instruments behind the best combinations, the
// cumulative ROI of those combinations over exit time, and failed fetches. Inline CSS,
// SVG and script only; the page loads nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "report/internal.h"

namespace perpsweep::report {
namespace {

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string signedFixed(double x, int decimals) {
  std::string s = fixed(x, decimals);
  if (std::isfinite(x) && s[0] != '-' && s.find_first_not_of("0.") != std::string::npos)
    s = "+" + s;
  return s;
}

// A number for the page's script (data-v, which sorts by Number(...)): an aggregate that
// cannot be represented sorts as the infinity it overflowed to.
std::string sortValue(double x) {
  if (std::isnan(x)) return "";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return shortNumber(x);
}
std::string sortValue(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : "Infinity";  // counts only overflow upwards
}

std::string px(double x) { return fixed(x, 1); }

// Diverging colour-blind-safe scale (ColorBrewer RdBu): losses red, zero light grey,
// profits blue. t runs from -1 to 1.
struct Rgb {
  double r, g, b;
};
const Rgb kStops[5] = {
    {178, 24, 43}, {239, 138, 98}, {247, 247, 247}, {103, 169, 207}, {33, 102, 172}};
const char* kStopHex[5] = {"#b2182b", "#ef8a62", "#f7f7f7", "#67a9cf", "#2166ac"};

std::string colourFor(double t) {
  t = std::isnan(t) ? 0 : std::clamp(t, -1.0, 1.0);
  double pos = (t + 1) * 2;  // 0..4
  int i = std::min(3, static_cast<int>(pos));
  double f = pos - i;
  auto mix = [&](double a, double b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", mix(kStops[i].r, kStops[i + 1].r),
                mix(kStops[i].g, kStops[i + 1].g), mix(kStops[i].b, kStops[i + 1].b));
  return buf;
}

// The smallest 1, 2, 2.5 or 5 times a power of ten that is at least x (x > 0), or x
// itself when that would pass the double range.
double niceCeil(double x) {
  double p = std::pow(10, std::floor(std::log10(x)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * p >= x * (1 - 1e-12)) return std::isfinite(m * p) ? m * p : x;
  return x;
}

// Decimals that show a tick step exactly (steps come from niceCeil).
int tickDecimals(double step) {
  int d = 0;
  while (d < 6 && std::fabs(step * std::pow(10, d) - std::round(step * std::pow(10, d))) > 1e-9)
    ++d;
  return d;
}

// Most ticks on an axis of the chart.
constexpr int kMaxTicks = 12;

// Tick step for about `count` ticks over span.
double niceStep(double span, int count) { return niceCeil(span / count); }

// Categorical colours that stay apart for colour-blind readers (Okabe and Ito), with
// dash patterns as a second cue.
const char* kLineColours[] = {"#0072b2", "#e69f00", "#009e73", "#cc79a7", "#d55e00"};
const char* kLineDashes[] = {"", "8 4", "2 3", "10 3 2 3", "4 4"};

// Whether the combination has trades (a sum past the int64 range has).
bool hasTrades(const Combo& c) { return !c.Trades || *c.Trades > 0; }

std::string comboLabel(const Combo& c) {
  return c.Interval + " " + c.Strategy + " " + shortNumber(c.Threshold);
}

const char* kStyle = R"CSS(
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
)CSS";

const char* kScript = R"JS(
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

class Page {
 public:
  Page(const Report& r, const std::vector<Trade>& trades) : r_(r), trades_(trades) {
    for (const Combo& c : r.Combos)
      if (std::isfinite(c.MeanROI)) maxAbsMean_ = std::max(maxAbsMean_, std::fabs(c.MeanROI));
    scale_ = maxAbsMean_ > 0 ? niceCeil(maxAbsMean_) : 1;
    for (size_t i : r.BestThresholds) best_.insert(&r.Combos[i]);
  }

  std::string render() {
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out_ += "<title>perpsweep report</title>\n<style>";
    out_ += kStyle;
    out_ += "</style>\n</head>\n<body>\n";
    header();
    if (!r_.Combos.empty()) {
      heatmaps();
      leaderboard();
      members();
      if (!trades_.empty()) equity();
    }
    failures();
    definitions();
    out_ += "<script>";
    out_ += kScript;
    out_ += "</script>\n</body>\n</html>\n";
    return std::move(out_);
  }

 private:
  void header() {
    out_ += "<header><h1>perpsweep report</h1>\n<p class=\"meta\">";
    out_ += std::to_string(r_.Runs.size()) + (r_.Runs.size() == 1 ? " worker run" : " worker runs");
    if (!r_.Runs.empty() && r_.Runs.size() <= 4) {
      out_ += " (";
      for (size_t i = 0; i < r_.Runs.size(); ++i) out_ += (i ? ", " : "") + esc(r_.Runs[i]);
      out_ += ")";
    }
    out_ += " · " + std::to_string(r_.InstrumentCount) + " instruments · " +
            std::to_string(r_.ResultRows) + " result rows · " + std::to_string(r_.Combos.size()) +
            " combinations · " + std::to_string(r_.FailureRows) + " failed fetches of " +
            std::to_string(r_.Fetches);
    if (!trades_.empty()) out_ += " · " + std::to_string(trades_.size()) + " trades";
    out_ += "</p></header>\n";
    if (r_.Combos.empty()) out_ += "<p class=\"note\">No result rows: nothing to rank.</p>\n";
  }

  void legend() {
    const double w = 320, x0 = 60;
    out_ +=
        "<svg class=\"legend\" width=\"640\" height=\"62\" viewBox=\"0 0 640 62\" role=\"img\" "
        "aria-label=\"Colour scale: red for losses, light grey at zero, blue for profits, from " +
        signedFixed(-scale_, 2) + "% to " + signedFixed(scale_, 2) + "% mean ROI\">";
    out_ += "<defs><linearGradient id=\"roi-scale\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">";
    for (int i = 0; i < 5; ++i)
      out_ += "<stop offset=\"" + px(i * 25.0) + "%\" stop-color=\"" + kStopHex[i] + "\"/>";
    out_ += "</linearGradient></defs>";
    out_ += "<text x=\"0\" y=\"22\" font-size=\"12\" fill=\"#5b636e\">loss</text>";
    out_ += "<rect x=\"" + px(x0) + "\" y=\"10\" width=\"" + px(w) +
            "\" height=\"16\" fill=\"url(#roi-scale)\" stroke=\"#8a939e\" stroke-width=\"0.5\"/>";
    out_ += "<text x=\"" + px(x0 + w + 8) +
            "\" y=\"22\" font-size=\"12\" fill=\"#5b636e\">profit</text>";
    for (int i = 0; i <= 4; ++i) {
      double x = x0 + w * i / 4;
      double v = scale_ * (i - 2) / 2;
      out_ += "<line x1=\"" + px(x) + "\" x2=\"" + px(x) +
              "\" y1=\"26\" y2=\"31\" stroke=\"#5b636e\"/>";
      out_ += "<text x=\"" + px(x) + "\" y=\"44\" font-size=\"11\" text-anchor=\"middle\">" +
              (v == 0 ? std::string("0") : signedFixed(v, tickDecimals(scale_ / 2))) + "%</text>";
    }
    double sx = x0 + w + 60;
    out_ += "<rect x=\"" + px(sx) +
            "\" y=\"10\" width=\"16\" height=\"16\" fill=\"#f7f7f7\" "
            "stroke=\"#1b1f24\" stroke-width=\"2.5\"/><text x=\"" +
            px(sx + 22) + "\" y=\"22\" font-size=\"12\">best threshold of the interval</text>";
    out_ += "<rect x=\"" + px(sx) +
            "\" y=\"34\" width=\"16\" height=\"16\" fill=\"#e4e7eb\"/>"
            "<text x=\"" +
            px(sx + 22) + "\" y=\"46\" font-size=\"12\">not swept</text>";
    out_ += "</svg>\n";
  }

  void heatmaps() {
    out_ += "<section id=\"heatmaps\"><h2>Mean ROI per instrument by interval and threshold</h2>\n";
    out_ +=
        "<p class=\"note\">Each cell: mean realized ROI % per instrument (colour and "
        "value) and the number of trades. Outlined: the best threshold of the interval by " +
        esc(columnTitle(bestBy())) + ".</p>\n";
    legend();
    std::map<std::string, std::vector<const Combo*>> byStrategy;
    for (const Combo& c : r_.Combos) byStrategy[c.Strategy].push_back(&c);
    std::vector<std::string> strategies;
    for (const auto& [s, combos] : byStrategy) strategies.push_back(s);
    std::sort(strategies.begin(), strategies.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(strategyRank(a), a) < std::make_tuple(strategyRank(b), b);
    });
    out_ += "<div class=\"heatmaps\">\n";
    for (const std::string& s : strategies) heatmap(s, byStrategy[s]);
    out_ += "</div></section>\n";
  }

  Column bestBy() const {
    Column c = r_.SortedBy;
    return c == Column::Interval || c == Column::Strategy || c == Column::Threshold
               ? Column::MeanROI
               : c;
  }

  // The heatmap of one strategy's combinations; a grid of more cells than kMaxHeatmapCells
  // (the page would grow with the square of the input) gets a note instead.
  void heatmap(const std::string& strategy, const std::vector<const Combo*>& combos) {
    std::set<std::string> intervalSet;
    std::set<double> thresholdSet;
    std::map<std::pair<std::string, double>, const Combo*> cells;
    for (const Combo* c : combos) {
      intervalSet.insert(c->Interval);
      thresholdSet.insert(c->Threshold);
      cells[{c->Interval, c->Threshold}] = c;
    }
    std::vector<std::string> intervals(intervalSet.begin(), intervalSet.end());
    std::vector<double> thresholds(thresholdSet.begin(), thresholdSet.end());
    std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(intervalRank(a), a) < std::make_tuple(intervalRank(b), b);
    });
    if (intervals.size() * thresholds.size() > kMaxHeatmapCells) {
      out_ += "<figure class=\"heatmap\" data-strategy=\"" + esc(strategy) + "\"><figcaption>" +
              esc(strategy) + "</figcaption><p class=\"note\">" + std::to_string(intervals.size()) +
              " intervals × " + std::to_string(thresholds.size()) +
              " thresholds: too many cells for a heatmap; see the leaderboard.</p></figure>\n";
      return;
    }
    const double left = 46, top = 40, cw = 78, ch = 44;
    double width = left + cw * static_cast<double>(thresholds.size()) + 4;
    double height = top + ch * static_cast<double>(intervals.size()) + 4;
    out_ += "<figure class=\"heatmap\" data-strategy=\"" + esc(strategy) + "\"><figcaption>" +
            esc(strategy) + "</figcaption>";
    out_ += "<svg width=\"" + px(width) + "\" height=\"" + px(height) + "\" viewBox=\"0 0 " +
            px(width) + " " + px(height) +
            "\" role=\"img\" aria-label=\"Mean ROI per instrument of " + esc(strategy) +
            " by interval (rows) and threshold (columns)\">";
    out_ += "<text x=\"" + px(left + cw * static_cast<double>(thresholds.size()) / 2) +
            "\" y=\"12\" font-size=\"11\" text-anchor=\"middle\" fill=\"#5b636e\">threshold</text>";
    for (size_t j = 0; j < thresholds.size(); ++j)
      out_ += "<text x=\"" + px(left + cw * (static_cast<double>(j) + 0.5)) +
              "\" y=\"32\" font-size=\"12\" text-anchor=\"middle\">" + shortNumber(thresholds[j]) +
              "</text>";
    for (size_t i = 0; i < intervals.size(); ++i) {
      double y = top + ch * static_cast<double>(i);
      out_ += "<text x=\"" + px(left - 8) + "\" y=\"" + px(y + ch / 2 + 4) +
              "\" font-size=\"12\" text-anchor=\"end\">" + esc(intervals[i]) + "</text>";
      for (size_t j = 0; j < thresholds.size(); ++j) {
        double x = left + cw * static_cast<double>(j);
        auto it = cells.find({intervals[i], thresholds[j]});
        if (it == cells.end()) {
          out_ += "<rect x=\"" + px(x + 1) + "\" y=\"" + px(y + 1) + "\" width=\"" + px(cw - 2) +
                  "\" height=\"" + px(ch - 2) + "\" fill=\"#e4e7eb\"><title>" + esc(intervals[i]) +
                  " · " + shortNumber(thresholds[j]) + ": not swept</title></rect>";
          continue;
        }
        const Combo& c = *it->second;
        double t = std::isfinite(c.MeanROI) ? c.MeanROI / scale_ : 0;
        bool dark = std::fabs(t) > 0.55;
        bool isBest = best_.count(&c) > 0;
        out_ += "<g class=\"cell\" data-interval=\"" + esc(c.Interval) + "\" data-threshold=\"" +
                shortNumber(c.Threshold) + "\" data-mean=\"" + sortValue(c.MeanROI) +
                "\" data-trades=\"" + sortValue(c.Trades) + "\"" +
                (isBest ? " data-best=\"yes\"" : "") + ">";
        out_ += "<title>" + esc(c.Interval) + " · threshold " + shortNumber(c.Threshold) +
                ": mean " + signedFixed(c.MeanROI, 2) + "% per instrument, median " +
                signedFixed(c.MedianROI, 2) + "%, total " + signedFixed(c.TotalROI, 2) + "%, " +
                std::to_string(c.Instruments) + " instruments, " + count(c.Trades) +
                " trades, win rate " + (hasTrades(c) ? fixed(c.WinRate * 100, 1) + "%" : "-") +
                ", in profit " + fixed(c.ProfitableShare * 100, 1) + "%</title>";
        out_ += "<rect x=\"" + px(x + 1) + "\" y=\"" + px(y + 1) + "\" width=\"" + px(cw - 2) +
                "\" height=\"" + px(ch - 2) + "\" fill=\"" + colourFor(t) + "\"" +
                (isBest ? " stroke=\"#1b1f24\" stroke-width=\"2.5\"" : "") + "/>";
        const char* ink = dark ? "#ffffff" : "#1b1f24";
        out_ += "<text class=\"v\" x=\"" + px(x + cw / 2) + "\" y=\"" + px(y + 19) +
                "\" font-size=\"13\" font-weight=\"600\" text-anchor=\"middle\" fill=\"" + ink +
                "\">" + signedFixed(c.MeanROI, 2) + "</text>";
        out_ += "<text class=\"n\" x=\"" + px(x + cw / 2) + "\" y=\"" + px(y + 35) +
                "\" font-size=\"10.5\" text-anchor=\"middle\" fill=\"" + ink + "\">" +
                count(c.Trades) + (c.Trades == 1 ? " trade" : " trades") + "</text>";
        out_ += "</g>";
      }
    }
    out_ += "</svg></figure>\n";
  }

  void leaderboard() {
    out_ +=
        "<section id=\"leaderboard\"><h2>Leaderboard</h2>\n<p class=\"note\">Every "
        "combination of interval, strategy and threshold, aggregated over instruments; "
        "sorted by " +
        esc(columnTitle(r_.SortedBy)) + ". Click a column header to sort.</p>\n";
    out_ += "<div class=\"scroll\"><table id=\"board\"><thead><tr>";
    struct Head {
      const char* key;
      const char* label;
      bool num;
      const char* first;
    };
    const Head heads[] = {
        {"rank", "#", true, "ascending"},
        {"interval", "interval", true, "ascending"},
        {"strategy", "strategy", false, "ascending"},
        {"threshold", "threshold", true, "ascending"},
        {"instruments", "instruments", true, "descending"},
        {"trades", "trades", true, "descending"},
        {"win_rate", "win rate %", true, "descending"},
        {"total_roi_pct", "total ROI %", true, "descending"},
        {"mean_roi_pct", "mean ROI %", true, "descending"},
        {"median_roi_pct", "median ROI %", true, "descending"},
        {"profitable_share", "in profit %", true, "descending"},
        {"worst_drawdown_pct", "worst DD %", true, "ascending"},
    };
    for (const Head& h : heads) {
      bool sorted = columnName(r_.SortedBy) == h.key;
      out_ +=
          std::string("<th") + (h.num ? "" : " class=\"l\"") + " data-key=\"" + h.key +
          "\" data-type=\"" + (h.num ? "num" : "text") + "\" data-first=\"" + h.first + "\"" +
          (sorted ? std::string(" aria-sort=\"") +
                        (r_.SortedBy == Column::WorstDrawdown || r_.SortedBy == Column::Interval ||
                                 r_.SortedBy == Column::Strategy || r_.SortedBy == Column::Threshold
                             ? "ascending"
                             : "descending") +
                        "\""
                  : "") +
          "><button type=\"button\">" + h.label + "</button></th>";
    }
    out_ += "</tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < r_.Combos.size(); ++i) {
      const Combo& c = r_.Combos[i];
      auto num = [&](const std::string& v, const std::string& shown, const char* cls = "") {
        out_ += std::string("<td") + (*cls ? std::string(" class=\"") + cls + "\"" : "") +
                " data-v=\"" + v + "\">" + shown + "</td>";
      };
      auto tone = [](double x) { return x > 0 ? "pos" : x < 0 ? "neg" : ""; };
      out_ += "<tr data-rank=\"" + std::to_string(i + 1) + "\">";
      num(std::to_string(i + 1), std::to_string(i + 1));
      out_ += "<td class=\"l\" data-v=\"" + std::to_string(intervalRank(c.Interval)) + "\">" +
              esc(c.Interval) + "</td>";
      out_ += "<td class=\"l\" data-v=\"" + esc(c.Strategy) + "\">" + esc(c.Strategy) + "</td>";
      num(shortNumber(c.Threshold), shortNumber(c.Threshold));
      num(std::to_string(c.Instruments), std::to_string(c.Instruments));
      num(sortValue(c.Trades), count(c.Trades));
      num(sortValue(c.WinRate), hasTrades(c) ? fixed(c.WinRate * 100, 1) : "-");
      num(sortValue(c.TotalROI), signedFixed(c.TotalROI, 2), tone(c.TotalROI));
      num(sortValue(c.MeanROI), signedFixed(c.MeanROI, 2), tone(c.MeanROI));
      num(sortValue(c.MedianROI), signedFixed(c.MedianROI, 2), tone(c.MedianROI));
      num(sortValue(c.ProfitableShare), fixed(c.ProfitableShare * 100, 1));
      num(sortValue(c.WorstDrawdown), fixed(c.WorstDrawdown, 2));
      out_ += "</tr>\n";
    }
    out_ += "</tbody></table></div></section>\n";
  }

  void members() {
    size_t n = std::min(kHtmlBestCombos, r_.Combos.size());
    out_ += "<section id=\"instruments\"><h2>Instruments behind the best combinations</h2>\n";
    out_ += "<p class=\"note\">The " + std::to_string(n) + " leading combinations by " +
            esc(columnTitle(r_.SortedBy)) + ", each instrument's result, best first.</p>\n";
    double maxAbs = 0;
    for (size_t k = 0; k < n; ++k)
      for (const InstrumentResult& m : r_.Combos[k].Members)
        maxAbs = std::max(maxAbs, std::fabs(m.Metrics.RealizedROI));
    for (size_t k = 0; k < n; ++k) {
      const Combo& c = r_.Combos[k];
      // The run tells rows apart only when an instrument appears in more than one.
      std::set<std::string> ids;
      for (const InstrumentResult& m : c.Members) ids.insert(m.InstID);
      bool manyRuns = ids.size() < c.Members.size();
      out_ += std::string("<details class=\"combo\"") + (k == 0 ? " open" : "") + "><summary>#" +
              std::to_string(k + 1) + " " + esc(comboLabel(c)) + " — mean " +
              signedFixed(c.MeanROI, 2) + "% over " + std::to_string(c.Instruments) +
              (c.Instruments == 1 ? " instrument" : " instruments") + ", " +
              fixed(c.ProfitableShare * 100, 1) + "% in profit</summary>\n";
      out_ +=
          "<div class=\"scroll\"><table class=\"members\"><thead><tr><th "
          "class=\"l\">instrument</th>";
      if (manyRuns) out_ += "<th class=\"l\">run</th>";
      out_ +=
          "<th>realized ROI %</th><th class=\"l\"></th><th>trades</th><th>win rate %</th>"
          "<th>max DD %</th></tr></thead><tbody>\n";
      for (const InstrumentResult& m : c.Members) {
        double roi = m.Metrics.RealizedROI;
        out_ += "<tr><td class=\"l\">" + esc(m.InstID) + "</td>";
        if (manyRuns) out_ += "<td class=\"l\">" + esc(m.RunAt + " " + m.Host) + "</td>";
        out_ += std::string("<td class=\"") +
                (roi > 0   ? "pos"
                 : roi < 0 ? "neg"
                           : "") +
                "\">" + signedFixed(roi, 2) + "</td>";
        double w = maxAbs > 0 ? 120 * (std::fabs(roi) / maxAbs) : 0;
        out_ += std::string("<td class=\"l\"><span class=\"bar ") + (roi < 0 ? "neg" : "pos") +
                "\" style=\"width:" + px(w) + "px\"></span></td>";
        out_ += "<td>" + std::to_string(m.Metrics.Trades) + "</td><td>" +
                (m.Metrics.Trades ? fixed(m.Metrics.WinRate * 100, 1) : "-") + "</td><td>" +
                fixed(m.Metrics.MaxDrawdown, 2) + "</td></tr>\n";
      }
      out_ += "</tbody></table></div></details>\n";
    }
    out_ += "</section>\n";
  }

  static std::string timeLabel(int64_t ms, bool withTime) {
    std::time_t s = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, withTime ? "%m-%d %H:%M" : "%Y-%m-%d", &tm);
    return buf;
  }

  void equity() {
    size_t n = std::min(kHtmlBestCombos, r_.Combos.size());
    struct Series {
      const Combo* combo;
      std::vector<std::pair<int64_t, double>> points;  // exit time, cumulative ROI %
    };
    std::vector<Series> series;
    std::map<std::tuple<std::string, std::string, double>, size_t> index;
    for (size_t k = 0; k < n; ++k) {
      const Combo& c = r_.Combos[k];
      index[{c.Interval, c.Strategy, c.Threshold}] = series.size();
      series.push_back({&c, {}});
    }
    std::vector<std::vector<const Trade*>> byCombo(series.size());
    for (const Trade& t : trades_) {
      auto it = index.find({t.Interval, t.Strategy, t.Threshold});
      if (it != index.end()) byCombo[it->second].push_back(&t);
    }
    int64_t tMin = INT64_MAX, tMax = INT64_MIN;
    double yMin = 0, yMax = 0;
    for (size_t k = 0; k < series.size(); ++k) {
      auto& ts = byCombo[k];
      std::stable_sort(ts.begin(), ts.end(), [](const Trade* a, const Trade* b) {
        return std::tie(a->ExitTime, a->InstID, a->EntryTime) <
               std::tie(b->ExitTime, b->InstID, b->EntryTime);
      });
      double sum = 0;
      for (const Trade* t : ts) {
        sum += t->RealizedROI;
        series[k].points.push_back({t->ExitTime, sum});
        tMin = std::min(tMin, t->ExitTime);
        tMax = std::max(tMax, t->ExitTime);
        if (!std::isfinite(sum)) continue;  // past the double range: not drawn
        yMin = std::min(yMin, sum);
        yMax = std::max(yMax, sum);
      }
    }
    out_ += "<section id=\"equity\"><h2>Cumulative realized ROI of the best combinations</h2>\n";
    if (tMin > tMax) {
      out_ +=
          "<p class=\"note\">The trade files hold no trades of these combinations.</p></section>\n";
      return;
    }
    out_ +=
        "<p class=\"note\">Sum of the realized ROI % of every trade of the combination, over "
        "all its instruments, at each trade's exit time (UTC).</p>\n";
    // Exit times may lie anywhere in the int64 range and sums anywhere in the double
    // range: spans are taken in double, and of halves, so that they cannot overflow.
    if (tMax == tMin) tMax = tMin <= INT64_MAX - 60000 ? tMin + 60000 : INT64_MAX;
    double span = static_cast<double>(tMax) - static_cast<double>(tMin);
    if (!(span > 0)) span = 60000;
    double yStep = niceStep(std::max(yMax / 2 - yMin / 2, 5e-10), 3);
    double yLow = std::floor(yMin / yStep) * yStep, yHigh = std::ceil(yMax / yStep) * yStep;
    if (std::isfinite(yLow)) yMin = yLow;
    if (std::isfinite(yHigh)) yMax = yHigh;
    if (yMax == yMin) yMax = yMin + yStep;
    const double W = 1080, H = 380, L = 70, R = 20, T = 16, B = 44;
    auto X = [&](int64_t t) {
      return L + (W - L - R) * ((static_cast<double>(t) - static_cast<double>(tMin)) / span);
    };
    auto Y = [&](double v) {
      return T + (H - T - B) * ((yMax / 2 - v / 2) / (yMax / 2 - yMin / 2));
    };
    out_ += "<svg id=\"equity-chart\" width=\"100%\" viewBox=\"0 0 " + px(W) + " " + px(H) +
            "\" role=\"img\" aria-label=\"Cumulative realized ROI percent over exit time\">";
    // At most 9 lines (the span over 3 half-steps, each end rounded out by a step).
    for (int i = 0; i < kMaxTicks; ++i) {
      double v = yMin + i * yStep;
      if (!(v <= yMax + yStep / 2)) break;
      double y = Y(v);
      bool zero = std::fabs(v) < yStep / 2;
      out_ += "<line x1=\"" + px(L) + "\" x2=\"" + px(W - R) + "\" y1=\"" + px(y) + "\" y2=\"" +
              px(y) + "\" stroke=\"" + (zero ? "#5b636e" : "#e4e7eb") + "\" stroke-width=\"" +
              (zero ? "1.2" : "1") + "\"/>";
      out_ += "<text x=\"" + px(L - 6) + "\" y=\"" + px(y + 4) +
              "\" font-size=\"11\" text-anchor=\"end\">" +
              (zero ? std::string("0") : signedFixed(v, tickDecimals(yStep))) + "%</text>";
    }
    static const int64_t kSteps[] = {60000,    300000,    900000,    1800000,
                                     3600000,  10800000,  21600000,  43200000,
                                     86400000, 172800000, 604800000, 2592000000LL};
    // The first step that makes at most 8 ticks; beyond 30 days a step of whole days
    // (50, 100, 200, 250, 500, ...), so that even the whole int64 range has 8 at most.
    int64_t step = 0;
    for (int64_t s : kSteps)
      if (std::floor(span / static_cast<double>(s)) <= 7) {
        step = s;
        break;
      }
    if (step == 0)
      step = static_cast<int64_t>(std::min(niceCeil(span / 7 / 86400000) * 86400000, 4e18));
    bool withTime = step < 86400000;
    // The first multiple of step at or after tMin, then on while no sum overflows.
    int64_t first = tMin / step * step;
    bool more = first >= tMin || !__builtin_add_overflow(first, step, &first);
    for (int64_t t = first, i = 0; more && t <= tMax && i < kMaxTicks;
         more = !__builtin_add_overflow(t, step, &t), ++i) {
      double x = X(t);
      out_ += "<line x1=\"" + px(x) + "\" x2=\"" + px(x) + "\" y1=\"" + px(H - B) + "\" y2=\"" +
              px(H - B + 5) + "\" stroke=\"#5b636e\"/>";
      out_ += "<text x=\"" + px(x) + "\" y=\"" + px(H - B + 18) +
              "\" font-size=\"11\" text-anchor=\"middle\">" + timeLabel(t, withTime) + "</text>";
    }
    out_ += "<line x1=\"" + px(L) + "\" x2=\"" + px(W - R) + "\" y1=\"" + px(H - B) + "\" y2=\"" +
            px(H - B) + "\" stroke=\"#5b636e\"/>";
    out_ += "<text x=\"" + px((L + W - R) / 2) + "\" y=\"" + px(H - 6) +
            "\" font-size=\"11\" text-anchor=\"middle\" fill=\"#5b636e\">exit time (UTC)</text>";
    for (size_t k = 0; k < series.size(); ++k) {
      const auto& pts = series[k].points;
      if (pts.empty()) continue;
      std::string d = "M" + px(X(pts.front().first)) + "," + px(Y(0));
      // Realized ROI changes only when a trade closes: a step at each exit.
      for (const auto& [t, v] : pts) {
        d += "H" + px(X(t));
        if (std::isfinite(v)) d += "V" + px(Y(v));
      }
      out_ += "<path class=\"series\" data-combo=\"" + esc(comboLabel(*series[k].combo)) +
              "\" data-points=\"" + std::to_string(pts.size()) + "\" d=\"" + d +
              "\" fill=\"none\" stroke=\"" + kLineColours[k % 5] +
              "\" stroke-width=\"2\" stroke-linejoin=\"round\"" +
              (*kLineDashes[k % 5] ? std::string(" stroke-dasharray=\"") + kLineDashes[k % 5] + "\""
                                   : "") +
              "><title>#" + std::to_string(k + 1) + " " + esc(comboLabel(*series[k].combo)) + ": " +
              signedFixed(pts.back().second, 2) + "% after " + std::to_string(pts.size()) +
              " trades</title></path>";
    }
    out_ += "</svg>\n<svg class=\"legend\" width=\"100%\" height=\"" +
            px(22.0 * static_cast<double>(series.size()) + 4) + "\">";
    for (size_t k = 0; k < series.size(); ++k) {
      double y = 12 + 22.0 * static_cast<double>(k);
      const auto& pts = series[k].points;
      out_ += "<line x1=\"4\" x2=\"40\" y1=\"" + px(y) + "\" y2=\"" + px(y) + "\" stroke=\"" +
              kLineColours[k % 5] + "\" stroke-width=\"2.5\"" +
              (*kLineDashes[k % 5] ? std::string(" stroke-dasharray=\"") + kLineDashes[k % 5] + "\""
                                   : "") +
              "/><text x=\"48\" y=\"" + px(y + 4) + "\" font-size=\"12\">#" +
              std::to_string(k + 1) + " " + esc(comboLabel(*series[k].combo)) + ": " +
              (pts.empty() ? std::string("no trades in the trade files")
                           : signedFixed(pts.back().second, 2) + "% after " +
                                 std::to_string(pts.size()) + " trades") +
              "</text>";
    }
    out_ += "</svg></section>\n";
  }

  void failures() {
    out_ += "<section id=\"failures\"><h2>Failed fetches</h2>\n";
    if (r_.Failures.empty()) {
      out_ += "<p class=\"note\">None of " + std::to_string(r_.Fetches) +
              " candle fetches failed.</p></section>\n";
      return;
    }
    out_ += "<p class=\"note\">" + std::to_string(r_.FailureRows) + " of " +
            std::to_string(r_.Fetches) + " candle fetches failed, grouped by error text.</p>\n";
    out_ +=
        "<table class=\"failures\"><thead><tr><th>count</th><th>instruments</th>"
        "<th class=\"l\">intervals</th><th class=\"l\">error</th></tr></thead><tbody>\n";
    for (const FailureGroup& g : r_.Failures) {
      std::string intervals;
      for (const std::string& i : g.Intervals) intervals += (intervals.empty() ? "" : " ") + i;
      std::string names;
      for (size_t i = 0; i < g.Instruments.size() && i < 20; ++i)
        names += (i ? ", " : "") + g.Instruments[i];
      if (g.Instruments.size() > 20) names += ", …";
      out_ += "<tr><td>" + std::to_string(g.Count) + "</td><td title=\"" + esc(names) + "\">" +
              std::to_string(g.Instruments.size()) + "</td><td class=\"l\">" + esc(intervals) +
              "</td><td class=\"l\" style=\"white-space:normal\">" + esc(g.Error) + "</td></tr>\n";
    }
    out_ += "</tbody></table></section>\n";
  }

  void definitions() {
    out_ +=
        "<section id=\"definitions\"><h2>Definitions</h2><dl class=\"defs\">"
        "<dt>instruments</dt><dd>result rows of the combination: one per instrument and run</dd>"
        "<dt>trades</dt><dd>sum of the rows' trades</dd>"
        "<dt>win rate</dt><dd>sum of wins / sum of trades (trade-weighted)</dd>"
        "<dt>total ROI</dt><dd>sum of the rows' realized ROI % (percent of margin at leverage "
        "5)</dd>"
        "<dt>mean ROI</dt><dd>total ROI / instruments</dd>"
        "<dt>median ROI</dt><dd>median of the rows' realized ROI %</dd>"
        "<dt>in profit</dt><dd>share of rows whose realized ROI % is above 0</dd>"
        "<dt>worst max DD</dt><dd>largest of the rows' max drawdown %</dd>"
        "</dl></section>\n";
  }

  const Report& r_;
  const std::vector<Trade>& trades_;
  double maxAbsMean_ = 0;
  double scale_ = 1;
  std::set<const Combo*> best_;
  std::string out_;
};

}  // namespace

std::string renderHtml(const Report& r, const std::vector<Trade>& trades) {
  return Page(r, trades).render();
}

}  // namespace perpsweep::report
