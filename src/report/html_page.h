// The sections of the HTML page and what they share. html.cpp writes the page's frame
// (head, summary, definitions, script) and calls one writer per section, each in its own
// file: html_heatmaps.cpp, html_table.cpp, html_belief.cpp, html_time.cpp,
// html_instruments.cpp, html_chart.cpp and html_failures.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "report/fields.h"
#include "report/html_writer.h"
#include "report/render.h"
#include "report/wording.h"

namespace perpsweep::report {

// What every section reads.
struct PageData {
  PageData(const Leaderboard& r, const Belief& b, const std::vector<Trade>& t);
  const Leaderboard& board;
  const Belief& belief;
  const std::vector<Trade>& trades;
  double scale = 1;                 // mean ROI at full colour on the heatmaps' scale
  std::set<const Combo*> best;      // the best threshold of each strategy and interval
  Column bestBy = Column::MeanROI;  // the column that picked them
  // The belief of one of the leaderboard's combinations.
  const ComboBelief& beliefOf(const Combo& c) const {
    return belief.of(static_cast<size_t>(&c - board.Combos.data()));
  }
};

// The sections, in page order; all but the failures only when there are result rows, the
// belief panel only for an assessed report, the readings over time only for an assessed
// report of two runs or more, the chart only with trade files.
void writeHeatmaps(HtmlWriter& w, const PageData& p);
void writeLeaderboard(HtmlWriter& w, const PageData& p);
void writeBelief(HtmlWriter& w, const PageData& p);
void writeOverTime(HtmlWriter& w, const PageData& p);
void writeInstruments(HtmlWriter& w, const PageData& p);
void writeChart(HtmlWriter& w, const PageData& p);
void writeFailures(HtmlWriter& w, const PageData& p);

// "pos" above zero, "neg" below, else empty: the gain and loss colours of the style sheet.
std::string_view tone(double x);

// A number for the page's script (data-v, which sorts by Number(...)): an aggregate that
// cannot be represented sorts as the infinity it overflowed to.
std::string sortValue(double x);
std::string sortValue(const std::optional<int64_t>& n);

// A signed ROI % for a narrow place: two decimals, or three significant digits in exponent
// form from a million up ("+1.2e+307"); kNoValue when x cannot be represented.
std::string compactSigned(double x);

// Whether the combination's mean ROI is above zero after adjusting for every combination
// tried: its adjusted p-value is below kSignificance.
inline constexpr double kSignificance = 0.05;
inline bool significant(const ComboBelief& b) { return b.PAdj && *b.PAdj < kSignificance; }

// ", net of costs" or ", before costs" after a heading, as basisWords says; empty when no
// row had costs.
std::string basisSuffix(const Leaderboard& r);

// "1h strategy1_baseline 0.1".
std::string comboLabel(const Combo& c);

// The smallest 1, 2, 2.5 or 5 times a power of ten that is at least x (x > 0), or x
// itself when that would pass the double range.
double niceCeil(double x);

// Decimals that show a tick step from niceCeil exactly.
int tickDecimals(double step);

// The chart's time axis: a tick at `at` (milliseconds since the epoch, UTC) with its label.
struct TimeTick {
  int64_t at;
  std::string label;
};

// Ticks for exit times from `first` to `last` (first < last) on an axis `width` units long
// in 11-unit type. The step is the smallest of a fixed ladder (1 minute ... 14 days, 1 ...
// 6 months, 1, 2, 5, 10 ... years) whose ticks are at least kMinTickSpacing apart and far
// enough apart that their labels cannot overlap; at most kMaxTimeTicks. The label shows
// what the step changes: the time of day ("14:00", the day at midnight), the day
// ("Mar 07"), the month ("Mar 2026") or the year ("2026").
std::vector<TimeTick> timeTicks(int64_t first, int64_t last, double width);
inline constexpr size_t kMaxTimeTicks = 12;
inline constexpr double kMinTickSpacing = 100;
// The length of the chart's time axis, in the units of its SVG.
inline constexpr double kTimeAxisLength = 948;

// An ROI axis over [low, high] (low <= 0 <= high): a step from niceCeil that gives 3 to 9
// lines, the ends rounded out to whole steps where that stays finite.
struct RoiAxis {
  double low, high, step;
};
RoiAxis roiAxis(double low, double high);
// The values of the axis's lines from the bottom up: the whole steps inside it, zero
// exactly, each finite; at most 12.
std::vector<double> roiTicks(const RoiAxis& axis);

// A label of an ROI axis, "0%", "+2.5%", or exponent form beyond a million, which no plain
// form fits.
std::string roiLabel(double v, double step);

// The charts' colours for their series, which stay apart for colour-blind readers (Okabe
// and Ito), with dash patterns as a second cue.
inline constexpr const char* kSeriesColours[] = {"#0072b2", "#e69f00", "#009e73", "#cc79a7",
                                                 "#d55e00"};
inline constexpr const char* kSeriesDashes[] = {"", "8 4", "2 3", "10 3 2 3", "4 4"};

// Width of a label in 11-unit type, estimated from above for the page's sans-serif faces.
double labelWidth(std::string_view label);

// "2026-03-07 14:05" (UTC) for any time; years beyond four digits as they are.
std::string dateTimeLabel(int64_t ms);

}  // namespace perpsweep::report
