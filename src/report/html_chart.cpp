// The page's chart: the cumulative realized ROI of the leading combinations over exit time,
// a step at each trade's exit. The time axis takes a calendar step that suits the span, from
// minutes to years, with labels that cannot overlap; exit times may lie anywhere in the
// int64 range and sums anywhere in the double range without undefined behaviour.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "common/calendar.h"
#include "report/html_page.h"

namespace perpsweep::report {
namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kDayMs = 86400000;

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
  int64_t q = a / b;
  return a % b < 0 ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b) {  // b > 0
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Months since year 0 of the month holding the time.
int64_t monthIndex(int64_t ms) {
  Date d = dateOf(floorDiv(ms, kDayMs));
  return d.year * 12 + d.month - 1;
}

// The time at which month `m` (months since year 0) begins, or empty past the int64 range.
std::optional<int64_t> monthStart(int64_t m) {
  int64_t ms;
  if (__builtin_mul_overflow(
          daysFromCivil(floorDiv(m, 12), static_cast<int>(floorMod(m, 12)) + 1, 1), kDayMs, &ms))
    return std::nullopt;
  return ms;
}

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A step of the time axis: a number of minutes, days or months (12 and more: whole years).
struct Step {
  enum class Unit { Minutes, Days, Months } unit;
  int64_t count;
};

// The ladder of steps, smallest first: up to 5e9 years, more than the int64 range spans.
const std::vector<Step>& ladder() {
  static const std::vector<Step> steps = [] {
    std::vector<Step> v;
    for (int64_t m : {1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720})
      v.push_back({Step::Unit::Minutes, m});
    for (int64_t d : {1, 2, 7, 14}) v.push_back({Step::Unit::Days, d});
    for (int64_t m : {1, 2, 3, 6}) v.push_back({Step::Unit::Months, m});
    for (int64_t years = 1; years <= 1000000000; years *= 10)
      for (int64_t k : {1, 2, 5}) v.push_back({Step::Unit::Months, 12 * k * years});
    return v;
  }();
  return steps;
}

// The shortest time a step can take, in milliseconds.
double shortestLength(const Step& s) {
  switch (s.unit) {
    case Step::Unit::Minutes:
      return static_cast<double>(s.count * kMinuteMs);
    case Step::Unit::Days:
      return static_cast<double>(s.count * kDayMs);
    case Step::Unit::Months:
      break;
  }
  // February onwards in a common year: the shortest run of 1, 2, 3 and 6 months.
  double days = s.count % 12 == 0 ? 365.0 * static_cast<double>(s.count / 12)
                : s.count == 1    ? 28
                : s.count == 2    ? 59
                : s.count == 3    ? 89
                                  : 181;
  return days * static_cast<double>(kDayMs);
}

std::string twoDigits(int64_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(n));
  return buf;
}

std::string yearText(int64_t year) {
  char buf[32];
  std::snprintf(buf, sizeof buf, year >= 0 && year <= 9999 ? "%04" PRId64 : "%" PRId64, year);
  return buf;
}

// The label of a tick at `t` for the step: what the step changes.
std::string tickLabel(int64_t t, const Step& s) {
  Date d = dateOf(floorDiv(t, kDayMs));
  std::string day = std::string(kMonthNames[d.month - 1]) + " " + twoDigits(d.day);
  switch (s.unit) {
    case Step::Unit::Minutes: {
      int64_t minutes = floorMod(t, kDayMs) / kMinuteMs;
      return minutes == 0 ? day : twoDigits(minutes / 60) + ":" + twoDigits(minutes % 60);
    }
    case Step::Unit::Days:
      return day;
    case Step::Unit::Months:
      break;
  }
  if (s.count % 12 == 0) return std::to_string(d.year);
  return std::string(kMonthNames[d.month - 1]) + " " + std::to_string(d.year);
}

// The step's ticks from first to last, at most kMaxTimeTicks + 1 of them.
std::vector<int64_t> stepTicks(int64_t first, int64_t last, const Step& s) {
  std::vector<int64_t> at;
  if (s.unit == Step::Unit::Months) {
    int64_t m = monthIndex(first);
    if (std::optional<int64_t> start = monthStart(m); !start || *start < first) ++m;
    m += floorMod(-m, s.count);
    for (; at.size() <= kMaxTimeTicks; m += s.count) {
      std::optional<int64_t> start = monthStart(m);
      if (!start || *start > last) break;
      at.push_back(*start);
    }
    return at;
  }
  int64_t step = s.count * (s.unit == Step::Unit::Minutes ? kMinuteMs : kDayMs);
  // Weeks begin on a Monday (1970-01-05); shorter steps at whole multiples from midnight.
  int64_t offset = s.unit == Step::Unit::Days && s.count % 7 == 0 ? 4 * kDayMs : 0;
  int64_t t;
  if (__builtin_add_overflow(first, floorMod(floorMod(offset, step) - floorMod(first, step), step),
                             &t))
    return at;
  while (t <= last && at.size() <= kMaxTimeTicks) {
    at.push_back(t);
    if (__builtin_add_overflow(t, step, &t)) break;
  }
  return at;
}

// Room between two time labels, beyond their half widths.
constexpr double kLabelGap = 8;

const char* const kAxis = "#5b636e";

// A series of the chart: one leading combination's cumulative ROI at each exit.
struct ChartSeries {
  const Combo* combo;
  std::vector<std::pair<int64_t, double>> points;  // exit time, cumulative ROI %
};

}  // namespace

std::string roiLabel(double v, double step) {
  if (std::fabs(v) < step / 2) return "0%";
  if (std::fabs(v) < 1e6) return signedFixed(v, tickDecimals(step)) + "%";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.3g%%", v);
  return buf;
}

RoiAxis roiAxis(double low, double high) {
  RoiAxis a{low, high, niceCeil(std::max(high / 2 - low / 2, 5e-10) / 3)};
  double roundedLow = std::floor(low / a.step) * a.step;
  double roundedHigh = std::ceil(high / a.step) * a.step;
  if (std::isfinite(roundedLow)) a.low = roundedLow;
  if (std::isfinite(roundedHigh)) a.high = roundedHigh;
  if (a.high == a.low) a.high = a.low + a.step;
  return a;
}

std::vector<double> roiTicks(const RoiAxis& axis) {
  // The way the step is taken gives 9 at most; values past the double range end the axis.
  // An end that could not be rounded out (a step beyond it overflows) starts the lines at
  // the first whole step inside it.
  double first = std::ceil(axis.low / axis.step - 1e-9) * axis.step;
  if (!std::isfinite(first)) first = axis.low;
  std::vector<double> at;
  for (int i = 0; i < 12; ++i) {
    double v = first + i * axis.step;
    if (!std::isfinite(v) || !(v / 2 - axis.high / 2 <= axis.step / 4)) break;
    at.push_back(std::fabs(v) < axis.step / 2 ? 0 : v);
  }
  return at;
}

double labelWidth(std::string_view label) {
  double em = 0;
  for (char ch : label) {
    if (ch >= 'A' && ch <= 'Z')
      em += 0.86;
    else if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))
      em += 0.64;
    else
      em += 0.4;
  }
  return em * 11;
}

std::string dateTimeLabel(int64_t ms) {
  Date d = dateOf(floorDiv(ms, kDayMs));
  int64_t minutes = floorMod(ms, kDayMs) / kMinuteMs;
  return yearText(d.year) + "-" + twoDigits(d.month) + "-" + twoDigits(d.day) + " " +
         twoDigits(minutes / 60) + ":" + twoDigits(minutes % 60);
}

std::vector<TimeTick> timeTicks(int64_t first, int64_t last, double width) {
  double span = static_cast<double>(last) - static_cast<double>(first);
  if (!(span > 0) || !(width > 0)) return {};
  std::vector<TimeTick> ticks;
  for (const Step& s : ladder()) {
    if (span / shortestLength(s) >= static_cast<double>(kMaxTimeTicks)) continue;
    std::vector<int64_t> at = stepTicks(first, last, s);
    if (at.size() > kMaxTimeTicks) continue;
    ticks.clear();
    for (int64_t t : at) ticks.push_back({t, tickLabel(t, s)});
    bool apart = true;
    for (size_t i = 1; i < ticks.size() && apart; ++i) {
      double distance =
          width *
          ((static_cast<double>(ticks[i].at) - static_cast<double>(ticks[i - 1].at)) / span);
      double needed = (labelWidth(ticks[i].label) + labelWidth(ticks[i - 1].label)) / 2 + kLabelGap;
      apart = distance >= std::max(kMinTickSpacing, needed);
    }
    if (apart) return ticks;
  }
  return {};
}

void writeChart(HtmlWriter& w, const PageData& p) {
  const Leaderboard& r = p.board;
  size_t n = std::min(kHtmlBestCombos, r.Combos.size());
  std::vector<ChartSeries> series;
  for (size_t k = 0; k < n; ++k) series.push_back({&r.Combos[k], {}});
  std::vector<std::vector<const Trade*>> byCombo(series.size());
  for (const Trade& t : p.trades)
    for (size_t k = 0; k < series.size(); ++k) {
      const Combo& c = *series[k].combo;
      if (t.Threshold == c.Threshold && t.Interval == c.Interval && t.Strategy == c.Strategy) {
        byCombo[k].push_back(&t);
        break;
      }
    }
  // Net of costs when the leaderboard is and every trade charted has its net figure.
  bool net = r.Basis == RoiBasis::Net;
  for (const auto& ts : byCombo)
    for (const Trade* t : ts) net = net && t->Costs.has_value();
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
      sum += net ? t->Costs->NetROI : t->RealizedROI;
      series[k].points.push_back({t->ExitTime, sum});
      tMin = std::min(tMin, t->ExitTime);
      tMax = std::max(tMax, t->ExitTime);
      if (!std::isfinite(sum)) continue;  // past the double range: not drawn
      yMin = std::min(yMin, sum);
      yMax = std::max(yMax, sum);
    }
  }
  w.open("section").attr("id", "equity");
  w.element("h2", net ? "Cumulative ROI net of costs of the best combinations"
                      : "Cumulative realized ROI of the best combinations")
      .newline();
  if (tMin > tMax) {
    w.open("p").attr("class", "note");
    w.text("The trade files hold no trades of these combinations.").close().close().newline();
    return;
  }
  w.open("p").attr("class", "note");
  if (net) {
    w.text(
        "Sum of the ROI % net of costs of every trade of the combination, over all its "
        "instruments, at each trade's exit time (UTC).");
  } else {
    w.text(
        "Sum of the realized ROI % of every trade of the combination, over all its "
        "instruments, at each trade's exit time (UTC)" +
        std::string(r.Basis == RoiBasis::Net ? ", before costs: some trade lines have no net "
                                               "figures."
                                             : "."));
  }
  w.close().newline();
  std::string range = dateTimeLabel(tMin);
  if (tMax != tMin) range += " to " + dateTimeLabel(tMax);
  // Spans are taken in double, and of halves, so that they cannot overflow.
  if (tMax == tMin) tMax = tMin <= INT64_MAX - kMinuteMs ? tMin + kMinuteMs : INT64_MAX;
  double span = static_cast<double>(tMax) - static_cast<double>(tMin);
  if (!(span > 0)) span = kMinuteMs;
  const RoiAxis axis = roiAxis(yMin, yMax);
  const double yStep = axis.step;
  yMin = axis.low;
  yMax = axis.high;
  // The plot between the margins; the right one holds half the widest time label.
  const double W = 1080, H = 380, L = 84, R = W - L - kTimeAxisLength, T = 16, B = 44;
  auto X = [&](int64_t t) {
    return L + (W - L - R) * ((static_cast<double>(t) - static_cast<double>(tMin)) / span);
  };
  auto Y = [&](double v) { return T + (H - T - B) * ((yMax / 2 - v / 2) / (yMax / 2 - yMin / 2)); };
  w.open("svg").attr("id", "equity-chart").attr("width", "100%");
  w.attr("viewBox", "0 0 " + fixed(W, 1) + " " + fixed(H, 1)).attr("role", "img");
  w.attr("aria-label", net ? "Cumulative ROI percent net of costs over exit time"
                           : "Cumulative realized ROI percent over exit time");
  for (double v : roiTicks(axis)) {
    double y = Y(v);
    bool zero = v == 0;
    w.open("line").coord("x1", L).coord("x2", W - R).coord("y1", y).coord("y2", y);
    w.attr("stroke", zero ? kAxis : "#e4e7eb").attr("stroke-width", zero ? "1.2" : "1").close();
    w.open("text").attr("class", "y-tick").coord("x", L - 6).coord("y", y + 3.5);
    w.attr("font-size", "11").attr("text-anchor", "end").text(roiLabel(v, yStep)).close();
  }
  for (const TimeTick& tick : timeTicks(tMin, tMax, kTimeAxisLength)) {
    double x = X(tick.at);
    w.open("line").coord("x1", x).coord("x2", x).coord("y1", H - B).coord("y2", H - B + 5);
    w.attr("stroke", kAxis).close();
    w.open("text").attr("class", "x-tick").coord("x", x).coord("y", H - B + 18);
    w.attr("font-size", "11").attr("text-anchor", "middle").text(tick.label).close();
  }
  w.open("line").attr("class", "x-axis").coord("x1", L).coord("x2", W - R);
  w.coord("y1", H - B).coord("y2", H - B).attr("stroke", kAxis).close();
  w.open("text").coord("x", (L + W - R) / 2).coord("y", H - 6).attr("font-size", "11");
  w.attr("text-anchor", "middle").attr("fill", kAxis).text("exit time (UTC), " + range).close();
  for (size_t k = 0; k < series.size(); ++k) {
    const auto& pts = series[k].points;
    if (pts.empty()) continue;
    std::string d = "M" + fixed(X(pts.front().first), 1) + "," + fixed(Y(0), 1);
    // Realized ROI changes only when a trade closes: a step at each exit.
    for (const auto& [t, v] : pts) {
      d += "H" + fixed(X(t), 1);
      if (std::isfinite(v)) d += "V" + fixed(Y(v), 1);
    }
    std::string label = comboLabel(*series[k].combo);
    w.open("path")
        .attr("class", "series")
        .attr("data-combo", label)
        .attr("data-points", std::to_string(pts.size()))
        .attr("d", d)
        .attr("fill", "none")
        .attr("stroke", kSeriesColours[k % 5])
        .attr("stroke-width", "2")
        .attr("stroke-linejoin", "round");
    if (*kSeriesDashes[k % 5]) w.attr("stroke-dasharray", kSeriesDashes[k % 5]);
    w.element("title", "#" + std::to_string(k + 1) + " " + label + ": " +
                           signedFixed(pts.back().second, 2) + "% after " +
                           std::to_string(pts.size()) + " trades");
    w.close();
  }
  w.close().newline();  // svg
  w.open("svg").attr("class", "legend").attr("width", "100%");
  w.coord("height", 22.0 * static_cast<double>(series.size()) + 4);
  for (size_t k = 0; k < series.size(); ++k) {
    double y = 12 + 22.0 * static_cast<double>(k);
    const auto& pts = series[k].points;
    w.open("line").attr("x1", "4").attr("x2", "40").coord("y1", y).coord("y2", y);
    w.attr("stroke", kSeriesColours[k % 5]).attr("stroke-width", "2.5");
    if (*kSeriesDashes[k % 5]) w.attr("stroke-dasharray", kSeriesDashes[k % 5]);
    w.close();
    w.open("text").attr("x", "48").coord("y", y + 4).attr("font-size", "12");
    w.text("#" + std::to_string(k + 1) + " " + comboLabel(*series[k].combo) + ": " +
           (pts.empty() ? std::string("no trades in the trade files")
                        : signedFixed(pts.back().second, 2) + "% after " +
                              std::to_string(pts.size()) + " trades"));
    w.close();
  }
  w.close().close().newline();  // svg, section
}

}  // namespace perpsweep::report
