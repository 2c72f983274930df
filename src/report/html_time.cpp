// The page's section on the leaderboard over time (Belief::Time): the leading combinations'
// mean ROI per instrument in each run with the first one's normal band, each run's rank
// correlation with the run before, and the walk-forward picks' ROI in the run they were
// picked for. The x axis is the runs' run_at in UTC. A run whose run_at is not a readable
// time has no place on it and is left out of the charts (a note counts such runs); placing
// it by its index would put two scales on one axis. With many runs the lines and bars are
// thinned to the plot's columns; the axis keeps its labels whatever the count.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "report/html_page.h"

namespace perpsweep::report {
namespace {

// Every chart of the section shares the equity chart's width and margins, so that their
// time axes line up and take the same labels.
constexpr double kWidth = 1080, kLeft = 84, kTop = 16, kBottom = 44;
// The plot is cut into this many columns of equal time; the runs in one column become one
// point of a line or one bar: the mean of their values at the mean of their places. A
// column is 1.6 units wide, about a pixel, so that runs are averaged only where the page
// could not show them apart, and no line has more than 600 points. The mean, not the
// column's extremes: with thousands of noisy runs five lines of extremes become a tangle,
// while the means keep each combination's course readable (the band shows the spread).
constexpr size_t kColumns = 600;
// Below this many points a line also marks each one, so that a few runs read as runs.
constexpr size_t kMarkedPoints = 40;
// Above this many points a line is drawn thinner.
constexpr size_t kDensePoints = 150;
constexpr int64_t kHalfHourMs = 1800000;

const char* const kAxis = "#5b636e";
const char* const kGrid = "#e4e7eb";
const char* const kGain = "#67a9cf";
const char* const kLoss = "#ef8a62";

// The time axis: the runs' times from `first` to `last` (first < last) across the plot.
struct TimeScale {
  int64_t first, last;
  double span;  // last - first, in double so that it cannot overflow

  double fraction(int64_t t) const {
    return std::clamp((static_cast<double>(t) - static_cast<double>(first)) / span, 0.0, 1.0);
  }
  double x(int64_t t) const { return kLeft + kTimeAxisLength * fraction(t); }
  size_t column(int64_t t) const {
    return std::min(kColumns - 1, static_cast<size_t>(fraction(t) * kColumns));
  }
};

// The scale for runs from tMin to tMax; runs all at one time sit in the middle of an hour.
TimeScale timeScale(int64_t tMin, int64_t tMax) {
  if (tMin == tMax) {
    tMin = tMin >= INT64_MIN + kHalfHourMs ? tMin - kHalfHourMs : INT64_MIN;
    tMax = tMax <= INT64_MAX - kHalfHourMs ? tMax + kHalfHourMs : INT64_MAX;
  }
  return {tMin, tMax, static_cast<double>(tMax) - static_cast<double>(tMin)};
}

// A run on the axis.
struct Slot {
  const RunReading* run;
  double x;
  size_t column;
};

// A drawn point: the mean place and values of the runs of one column that have values.
struct Point {
  double x, low, high;
  size_t runs;
  const RunReading* first;  // the first of those runs
};

// A series thinned to the columns: each column whose runs have a value (a finite pair from
// `get`) gives one point; a column whose runs all lack one breaks the line. Returns the
// stretches between the breaks, each in time order.
template <typename Get>
std::vector<std::vector<Point>> thin(const std::vector<Slot>& slots, Get get) {
  std::vector<std::vector<Point>> stretches(1);
  for (size_t i = 0; i < slots.size();) {
    const size_t column = slots[i].column;
    std::vector<const Slot*> with;
    std::vector<std::pair<double, double>> values;
    for (; i < slots.size() && slots[i].column == column; ++i) {
      std::optional<std::pair<double, double>> v = get(*slots[i].run);
      if (!v || !std::isfinite(v->first) || !std::isfinite(v->second)) continue;
      with.push_back(&slots[i]);
      values.push_back(*v);
    }
    if (values.empty()) {
      if (!stretches.back().empty()) stretches.emplace_back();
      continue;
    }
    // Each value over n before the sum: finite for any finite values.
    const double n = static_cast<double>(values.size());
    Point p{0, 0, 0, values.size(), with.front()->run};
    for (size_t k = 0; k < values.size(); ++k) {
      p.x += with[k]->x / n;
      p.low += values[k].first / n;
      p.high += values[k].second / n;
    }
    stretches.back().push_back(p);
  }
  if (stretches.back().empty()) stretches.pop_back();
  return stretches;
}

// One value as the pair thin() takes.
std::optional<std::pair<double, double>> same(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return std::pair{*v, *v};
}

// A chart's value axis: y for a value, in the units of its SVG.
struct ValueScale {
  double low, high, top, height;
  double y(double v) const {
    return top + height * std::clamp((high / 2 - v / 2) / (high / 2 - low / 2), 0.0, 1.0);
  }
};

HtmlWriter& svgText(HtmlWriter& w, const char* cls, double x, double y, const char* anchor) {
  w.open("text");
  if (*cls) w.attr("class", cls);
  return w.coord("x", x).coord("y", y).attr("font-size", "11").attr("text-anchor", anchor);
}

// The opening of one chart's SVG, its height H.
void openChart(HtmlWriter& w, const char* id, double height, const std::string& label) {
  w.open("svg").attr("id", id).attr("class", "over-time").attr("width", "100%");
  w.attr("viewBox", "0 0 " + fixed(kWidth, 1) + " " + fixed(height, 1)).attr("role", "img");
  w.attr("aria-label", label);
}

// The time axis under a plot that ends at `bottom`: ticks, labels and the caption.
void writeTimeAxis(HtmlWriter& w, const TimeScale& t, double bottom, const std::string& caption) {
  for (const TimeTick& tick : timeTicks(t.first, t.last, kTimeAxisLength)) {
    double x = t.x(tick.at);
    w.open("line").coord("x1", x).coord("x2", x).coord("y1", bottom).coord("y2", bottom + 5);
    w.attr("stroke", kAxis).close();
    svgText(w, "x-tick", x, bottom + 18, "middle").text(tick.label).close();
  }
  w.open("line").attr("class", "x-axis").coord("x1", kLeft).coord("x2", kLeft + kTimeAxisLength);
  w.coord("y1", bottom).coord("y2", bottom).attr("stroke", kAxis).close();
  svgText(w, "", kLeft + kTimeAxisLength / 2, bottom + kBottom - 6, "middle")
      .attr("fill", kAxis)
      .text(caption)
      .close();
}

// Horizontal lines and labels of an ROI axis, zero in the axis colour.
void writeRoiGrid(HtmlWriter& w, const RoiAxis& axis, const ValueScale& v) {
  for (double at : roiTicks(axis)) {
    bool zero = at == 0;
    double y = v.y(at);
    w.open("line").coord("x1", kLeft).coord("x2", kLeft + kTimeAxisLength).coord("y1", y);
    w.coord("y2", y).attr("stroke", zero ? kAxis : kGrid);
    w.attr("stroke-width", zero ? "1.2" : "1").close();
    svgText(w, "y-tick", kLeft - 6, y + 3.5, "end").text(roiLabel(at, axis.step)).close();
  }
}

// The path through the stretches, one subpath each; a stretch of one point is a dot.
std::string pathThrough(const std::vector<std::vector<Point>>& stretches, const ValueScale& v) {
  std::string d;
  for (const auto& s : stretches)
    for (size_t k = 0; k < s.size(); ++k)
      d += (k ? "L" : "M") + fixed(s[k].x, 1) + "," + fixed(v.y(s[k].low), 1);
  return d;
}

size_t pointCount(const std::vector<std::vector<Point>>& stretches) {
  size_t n = 0;
  for (const auto& s : stretches) n += s.size();
  return n;
}

// What a thinned drawing stands for, for the titles of its points and bars.
std::string runsText(size_t runs) { return std::to_string(runs) + (runs == 1 ? " run" : " runs"); }

std::string roiText(double v) { return signedFixed(v, 2) + "%"; }
std::string rhoText(double v) { return fixed(v, 2); }

// A line of the stretches with its marks: every point of a short line, else the points that
// stand alone between breaks, which a path cannot show.
void writeLine(HtmlWriter& w, const char* cls, const std::vector<std::vector<Point>>& stretches,
               const ValueScale& v, size_t k, const std::string& label, const std::string& title,
               std::string (*format)(double)) {
  const size_t n = pointCount(stretches);
  w.open("g").attr("class", "line").attr("data-line", cls);
  w.open("path").attr("class", cls).attr("data-rank", std::to_string(k + 1));
  w.attr("data-combo", label);
  w.attr("data-points", std::to_string(n)).attr("d", pathThrough(stretches, v));
  // A dense line thinner, so that its neighbours show between its swings.
  w.attr("fill", "none").attr("stroke", kSeriesColours[k % 5]);
  w.attr("stroke-width", n > kDensePoints ? "1.5" : "2");
  w.attr("stroke-linejoin", "round");
  if (*kSeriesDashes[k % 5]) w.attr("stroke-dasharray", kSeriesDashes[k % 5]);
  w.element("title", title).close();
  for (const auto& s : stretches) {
    if (n > kMarkedPoints && s.size() > 1) continue;
    for (const Point& p : s) {
      w.open("circle").attr("class", "mark").coord("cx", p.x).coord("cy", v.y(p.low));
      w.attr("r", "3").attr("fill", kSeriesColours[k % 5]);
      w.element("title", (p.runs == 1 ? p.first->Run
                                      : "mean of " + runsText(p.runs) + " from " + p.first->Run) +
                             ": " + format(p.low));
      w.close();
    }
  }
  w.close();  // g
}

std::string percentOf(const std::optional<double>& share) {
  return share && std::isfinite(*share) ? fixed(*share * 100, 0) + "%" : std::string(kNoValue);
}

std::string optionalFixed(const std::optional<double>& v, int decimals) {
  return v ? fixed(*v, decimals) : std::string(kNoValue);
}

std::string optionalRoi(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? signedFixed(*v, 2) + "%" : std::string(kNoValue);
}

// The leading combinations' mean ROI per instrument in each run, and the first one's band.
void writeLeaders(HtmlWriter& w, const PageData& p, const std::vector<Slot>& slots,
                  const TimeScale& t, const std::string& caption) {
  const Leaderboard& r = p.board;
  const OverTime& o = p.belief.Time;
  w.element("h3", "Mean ROI per instrument of the leading combinations, run by run").newline();
  if (o.Leaders.empty()) {
    w.open("p").attr("class", "note").text("No leading combinations to follow.").close().newline();
    return;
  }
  std::vector<std::vector<std::vector<Point>>> lines;
  for (size_t k = 0; k < o.Leaders.size(); ++k)
    lines.push_back(thin(slots, [k](const RunReading& run) {
      return same(k < run.Leaders.size() ? run.Leaders[k] : std::nullopt);
    }));
  const auto band =
      thin(slots, [](const RunReading& run) -> std::optional<std::pair<double, double>> {
        if (!run.BandLow || !run.BandHigh) return std::nullopt;
        return std::pair{std::min(*run.BandLow, *run.BandHigh),
                         std::max(*run.BandLow, *run.BandHigh)};
      });
  double low = 0, high = 0;
  auto widen = [&](const std::vector<std::vector<Point>>& stretches) {
    for (const auto& s : stretches)
      for (const Point& q : s) low = std::min(low, q.low), high = std::max(high, q.high);
  };
  widen(band);
  for (const auto& line : lines) widen(line);
  const RoiAxis axis = roiAxis(low, high);
  const double H = 330;
  const ValueScale v{axis.low, axis.high, kTop, H - kTop - kBottom};
  openChart(w, "time-leaders", H,
            "Mean ROI percent per instrument of the leading combinations in each run");
  writeRoiGrid(w, axis, v);
  const std::string level =
      p.belief.Assessed ? fixed(p.belief.Assessed->level * 100, 0) + "%" : "95%";
  // The band first, under the lines: one shape per stretch, along its tops and back along
  // its bottoms; a stretch of one run is a bar of the band's width.
  for (const auto& s : band) {
    std::string d;
    for (size_t k = 0; k < s.size(); ++k)
      d += (k ? "L" : "M") + fixed(s[k].x, 1) + "," + fixed(v.y(s[k].high), 1);
    for (size_t k = s.size(); k-- > 0;) d += "L" + fixed(s[k].x, 1) + "," + fixed(v.y(s[k].low), 1);
    w.open("path").attr("class", "band").attr("d", d + "Z").attr("fill", kSeriesColours[0]);
    w.attr("fill-opacity", "0.16").attr("stroke", kSeriesColours[0]).attr("stroke-opacity", "0.3");
    w.attr("stroke-width", s.size() == 1 ? "4" : "0.6").close();
  }
  // The first leader last, on top of the others and its band.
  for (size_t k = lines.size(); k-- > 0;) {
    const size_t at = o.Leaders[k];
    const std::string label = at < r.Combos.size() ? comboLabel(r.Combos[at]) : "?";
    size_t runs = 0;
    for (const auto& s : lines[k])
      for (const Point& q : s) runs += q.runs;
    writeLine(w, "leader", lines[k], v, k, label,
              "#" + std::to_string(k + 1) + " " + label + ": mean ROI per instrument in each of " +
                  runsText(runs),
              roiText);
  }
  writeTimeAxis(w, t, H - kBottom, caption);
  w.close().newline();  // svg
  // The legend: each line, then the band.
  const size_t entries = lines.size() + (band.empty() ? 0 : 1);
  w.open("svg").attr("class", "legend").attr("width", "100%");
  w.coord("height", 22.0 * static_cast<double>(entries) + 4);
  for (size_t k = 0; k < lines.size(); ++k) {
    double y = 12 + 22.0 * static_cast<double>(k);
    const size_t at = o.Leaders[k];
    w.open("line").attr("x1", "4").attr("x2", "40").coord("y1", y).coord("y2", y);
    w.attr("stroke", kSeriesColours[k % 5]).attr("stroke-width", "2.5");
    if (*kSeriesDashes[k % 5]) w.attr("stroke-dasharray", kSeriesDashes[k % 5]);
    w.close();
    w.open("text").attr("x", "48").coord("y", y + 4).attr("font-size", "12");
    std::string text = "#" + std::to_string(k + 1) + " ";
    if (at < r.Combos.size())
      text += comboLabel(r.Combos[at]) + ": " + optionalRoi(r.Combos[at].MeanROI) +
              " per instrument over all runs";
    else
      text += "?";
    w.text(text).close();
  }
  if (!band.empty()) {
    double y = 12 + 22.0 * static_cast<double>(lines.size());
    w.open("rect").attr("x", "4").coord("y", y - 6).attr("width", "36").attr("height", "12");
    w.attr("fill", kSeriesColours[0]).attr("fill-opacity", "0.16").close();
    w.open("text").attr("x", "48").coord("y", y + 4).attr("font-size", "12");
    w.text("#1's " + level +
           " band in each run: mean \u00b1 z \u00b7 sd / \u221an over its instruments")
        .close();
  }
  w.close().newline();  // svg
}

// Each run's Spearman correlation with the run before, on a fixed axis from -1 to 1.
void writeSpearman(HtmlWriter& w, const PageData& p, const std::vector<Slot>& slots,
                   const TimeScale& t, const std::string& caption) {
  const OverTime& o = p.belief.Time;
  w.element("h3", "Does each run rank the combinations as the run before?").newline();
  w.open("p").attr("class", "note");
  std::string summary =
      "Spearman's rank correlation of the combinations' mean ROI between each run and the "
      "next in run_at order, over the combinations both have whose windows of bars in the two "
      "runs do not overlap: near 1 a ranking carries over, near 0 or below it does not. " +
      std::to_string(o.Pairs) + (o.Pairs == 1 ? " pair" : " pairs") + " of neighbouring runs";
  if (o.PairsMedian && std::isfinite(*o.PairsMedian)) {
    summary += ": median " + fixed(*o.PairsMedian, 2);
    if (o.PairsQ1 && o.PairsQ3)
      summary += ", quartiles " + fixed(*o.PairsQ1, 2) + " to " + fixed(*o.PairsQ3, 2);
  }
  w.text(summary + ".").close().newline();
  const auto line = thin(slots, [](const RunReading& run) {
    std::optional<double> s = run.Spearman;
    if (s && std::isfinite(*s)) s = std::clamp(*s, -1.0, 1.0);  // a correlation's range
    return same(s);
  });
  const double H = 210;
  const ValueScale v{-1, 1, kTop, H - kTop - kBottom};
  openChart(w, "time-spearman", H,
            "Spearman rank correlation of each run with the run before, from -1 to 1");
  for (double at : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
    double y = v.y(at);
    w.open("line").coord("x1", kLeft).coord("x2", kLeft + kTimeAxisLength).coord("y1", y);
    w.coord("y2", y).attr("stroke", at == 0 ? kAxis : kGrid);
    w.attr("stroke-width", at == 0 ? "1.2" : "1").close();
    svgText(w, "y-tick", kLeft - 6, y + 3.5, "end")
        .text(at == 0 ? "0" : fixed(at, at == -1 || at == 1 ? 0 : 1))
        .close();
  }
  if (o.PairsMedian && std::isfinite(*o.PairsMedian)) {
    double y = v.y(std::clamp(*o.PairsMedian, -1.0, 1.0));
    w.open("line").attr("class", "median").coord("x1", kLeft);
    w.coord("x2", kLeft + kTimeAxisLength).coord("y1", y).coord("y2", y);
    w.attr("stroke", kAxis).attr("stroke-dasharray", "6 4").attr("stroke-width", "1");
    w.element("title", "median " + fixed(*o.PairsMedian, 2)).close();
  }
  size_t runs = 0;
  for (const auto& s : line)
    for (const Point& q : s) runs += q.runs;
  writeLine(w, "spearman", line, v, 0, "",
            "Spearman with the run before, for " + runsText(runs) + "; dashed: the median",
            rhoText);
  writeTimeAxis(w, t, H - kBottom, caption);
  w.close().newline();  // svg
}

// The walk-forward: at each run, the ROI of the combination best on all runs before it.
void writeWalkForward(HtmlWriter& w, const PageData& p, const std::vector<Slot>& slots,
                      const TimeScale& t, const std::string& caption) {
  const Leaderboard& r = p.board;
  const OverTime& o = p.belief.Time;
  w.element("h3", "Would the past leader have kept earning?").newline();
  w.open("p").attr("class", "note");
  w.text("Walk-forward: from run " + std::to_string(kWalkForwardWarmUp + 1) +
         " on, the combination best on its earlier rows (by mean ROI per instrument) is "
         "picked, and a bar shows how it did in the next run: its mean ROI per instrument "
         "there. Only rows whose window of bars ended before the combination's window in that "
         "run begins count, so that a pick is not judged on bars it was chosen on. Bars mostly "
         "above zero, the leaderboard's past leader keeps earning; mostly "
         "below, its lead came from luck that did not last.");
  w.close().newline();
  std::vector<Point> bars;
  for (const auto& s : thin(slots, [](const RunReading& run) { return same(run.PickROI); }))
    bars.insert(bars.end(), s.begin(), s.end());
  w.open("p").attr("class", "walk");
  if (o.Steps == 0 || bars.empty()) {
    w.text("No walk-forward step: it needs a pick with rows in a run after the first " +
           std::to_string(kWalkForwardWarmUp) + " runs.");
  } else {
    w.text(std::to_string(o.Steps) + (o.Steps == 1 ? " step" : " steps") +
           ": the picks' mean ROI in their next run " + optionalRoi(o.MeanNextROI) +
           " per instrument; their median rank there " + optionalFixed(o.MedianNextRank, 1) +
           " (1 = best); above that run's median in " + percentOf(o.ShareAboveMedian) +
           " of the steps.");
  }
  if (o.BestTopDecileShare)
    w.text(" The overall best combination ranked in its run's top tenth in " +
           percentOf(o.BestTopDecileShare) + " of the runs that have it.");
  w.close().newline();
  if (bars.empty()) return;
  double low = 0, high = 0;
  for (const Point& q : bars) low = std::min(low, q.low), high = std::max(high, q.low);
  const RoiAxis axis = roiAxis(low, high);
  const double H = 230;
  const ValueScale v{axis.low, axis.high, kTop, H - kTop - kBottom};
  // Bars of a width that leaves a gap at the typical spacing of their runs.
  std::vector<double> gaps;
  for (size_t k = 1; k < bars.size(); ++k) gaps.push_back(bars[k].x - bars[k - 1].x);
  double gap = kTimeAxisLength / 4;
  if (!gaps.empty()) {
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    gap = gaps[gaps.size() / 2];
  }
  const double width = std::clamp(0.7 * gap, 1.2, 28.0);
  openChart(w, "time-walk", H,
            "Mean ROI percent per instrument of the walk-forward pick in the run after its choice");
  writeRoiGrid(w, axis, v);
  for (const Point& q : bars) {
    double y0 = v.y(0), y1 = v.y(q.low);
    // A bar at either end of the axis keeps to the plot: the half on the axis.
    double x0 = std::max(kLeft, q.x - width / 2);
    double x1 = std::min(kLeft + kTimeAxisLength, q.x + width / 2);
    w.open("rect").attr("class", q.low < 0 ? "pick neg" : "pick pos");
    w.coord("x", x0).coord("y", std::min(y0, y1)).coord("width", std::max(0.5, x1 - x0));
    w.coord("height", std::fabs(y1 - y0)).attr("fill", q.low < 0 ? kLoss : kGain);
    std::string title;
    if (q.runs == 1) {
      const RunReading& run = *q.first;
      title = run.Run + ": ";
      if (run.Pick && *run.Pick < r.Combos.size()) title += comboLabel(r.Combos[*run.Pick]) + ", ";
      title += "mean ROI " + signedFixed(q.low, 2) + "% per instrument";
      if (run.PickRank && std::isfinite(*run.PickRank))
        title += ", rank " + shortNumber(*run.PickRank) + " in the run";
    } else {
      title = "mean of the picks of " + runsText(q.runs) + " from " + q.first->Run + ": " +
              signedFixed(q.low, 2) + "% per instrument";
    }
    w.element("title", title);
    w.close();
  }
  writeTimeAxis(w, t, H - kBottom, caption);
  w.close().newline();  // svg
}

}  // namespace

void writeOverTime(HtmlWriter& w, const PageData& p) {
  const OverTime& o = p.belief.Time;
  w.open("section").attr("id", "over-time");
  w.element("h2", "Over time" + basisSuffix(p.board)).newline();
  std::vector<const RunReading*> timed;
  for (const RunReading& run : o.Runs)
    if (run.Time) timed.push_back(&run);
  std::stable_sort(timed.begin(), timed.end(),
                   [](const RunReading* a, const RunReading* b) { return *a->Time < *b->Time; });
  std::string note = "The " + std::to_string(o.Runs.size()) +
                     " runs in run_at order, each placed at its run_at (UTC).";
  if (timed.size() < o.Runs.size())
    note += " " + runsText(o.Runs.size() - timed.size()) + " whose run_at is not a readable time " +
            (o.Runs.size() - timed.size() == 1 ? "is" : "are") + " left out of the charts.";
  if (timed.empty()) {
    w.open("p").attr("class", "note").text(note).close().close().newline();
    return;
  }
  const TimeScale t = timeScale(*timed.front()->Time, *timed.back()->Time);
  std::vector<Slot> slots;
  for (const RunReading* run : timed) slots.push_back({run, t.x(*run->Time), t.column(*run->Time)});
  bool shared = false;
  for (size_t k = 1; k < slots.size(); ++k)
    shared = shared || slots[k].column == slots[k - 1].column;
  if (shared)
    note += " Runs closer in time than a column of the plot (" + std::to_string(kColumns) +
            " across it) are drawn as one point or bar: their mean.";
  w.open("p").attr("class", "note").text(note).close().newline();
  std::string caption = "run_at (UTC), " + dateTimeLabel(*timed.front()->Time);
  if (timed.size() > 1) caption += " to " + dateTimeLabel(*timed.back()->Time);
  caption += ", " + runsText(timed.size());
  writeLeaders(w, p, slots, t, caption);
  writeSpearman(w, p, slots, t, caption);
  writeWalkForward(w, p, slots, t, caption);
  w.close().newline();  // section
}

}  // namespace perpsweep::report
