// The leaderboard's fields: one table of export names, titles, terminal and page labels,
// definitions, sort directions, accessors and number formats that every renderer reads;
// and the column look-ups and the sort order built on it.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <tuple>

#include "common/grid.h"
#include "report/fields.h"

namespace perpsweep::report {
namespace {

constexpr NumberFormat kShortestForm{};
// Stands for a belief figure that is missing, because Value::ofNumber takes a plain double. The
// exports turn it into an empty CSV cell or a JSON null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// For shares kept as fractions of one: 0.4567 is shown as 45.7, under labels that carry the
// percent sign.
constexpr NumberFormat kPercentOfShare{.scale = 100, .decimals = 1};

// Grid order: strategy, interval, threshold; unknown labels after the known ones, by name.
bool gridBefore(const Combo& a, const Combo& b) {
  // Tuples compare member by member, so the rank decides first and the name only between labels of
  // equal rank, as unknown ones may be. The threshold comes last and separates combinations that
  // share strategy and interval. The names are held as views, so a comparison during a sort copies
  // no strings.
  return std::make_tuple(strategyRank(a.Strategy), std::string_view(a.Strategy),
                         intervalRank(a.Interval), std::string_view(a.Interval), a.Threshold) <
         std::make_tuple(strategyRank(b.Strategy), std::string_view(b.Strategy),
                         intervalRank(b.Interval), std::string_view(b.Interval), b.Threshold);
}

// A number to sort a field by; a count past the int64 range is larger than any other.
double sortKey(const Value& v) {
  // comesBefore settles the two text columns in cases of their own, so only numbers and counts
  // arrive here from it.
  if (v.kind != Value::Kind::Count) return v.number;
  // Infinity puts a combination with an empty count first in a descending column. Two empty counts
  // compare equal, as do large counts that round to the same double (above 2^53), and the caller
  // then falls back to grid order.
  return v.count ? static_cast<double>(*v.count) : std::numeric_limits<double>::infinity();
}

// Members that an entry leaves out take their defaults; GCC warns about that for designated
// initializers all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr std::array<Field, 16> kFields = {{
    {.name = "interval",
     .column = Column::Interval,
     .title = "interval",
     .terminalLabel = "ivl",
     .pageLabel = "interval",
     .help = "the bar size, in grid order",  // the grid's intervals follow
     .key = true,
     .ascending = true,
     .get = [](const Combo& c,
               const ComboBelief&) { return Value::ofText(c.Interval, intervalRank(c.Interval)); }},
    {.name = "strategy",
     .column = Column::Strategy,
     .title = "strategy",
     .terminalLabel = "strategy",
     .pageLabel = "strategy",
     .help = "the strategy name (shortened in the terminal: s1_base is\n"
             "strategy1_baseline, s1_ref strategy1_refined, ...)",
     .key = true,
     .ascending = true,
     .abbreviated = true,
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofText(c.Strategy); }},
    {.name = "threshold",
     .column = Column::Threshold,
     .title = "threshold",
     .terminalLabel = "thr",
     .pageLabel = "threshold",
     .help = "the entry threshold",
     .key = true,
     .ascending = true,
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.Threshold); },
     .terminal = kShortestForm,
     .page = kShortestForm},
    {.name = "instruments",
     .column = Column::Instruments,
     .title = "instruments",
     .terminalLabel = "inst",
     .pageLabel = "instruments",
     .help = "result rows of the combination, one per instrument and run",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofCount(c.Instruments); }},
    {.name = "trades",
     .column = Column::Trades,
     .title = "trades",
     .terminalLabel = "trades",
     .pageLabel = "trades",
     .help = "sum of the rows' trades",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofCount(c.Trades); }},
    {.name = "wins",  // exported only
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofCount(c.Wins); }},
    {.name = "win_rate",
     .column = Column::WinRate,
     .title = "trade-weighted win rate",
     .terminalLabel = "win%",
     .pageLabel = "win rate %",
     .help = "sum of wins / sum of trades (trade-weighted; 0 without trades)",
     .needsTrades = true,
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.WinRate); },
     .terminal = kPercentOfShare,
     .page = kPercentOfShare},
    {.name = "total_roi_pct",
     .column = Column::TotalROI,
     .title = "total realized ROI",
     .terminalLabel = "total%",
     .pageLabel = "total ROI %",
     .help = "sum of the rows' realized_roi_pct",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.TotalROI); },
     .terminal = {.decimals = 1, .width = 8},
     .page = {.decimals = 2, .sign = true}},
    {.name = "mean_roi_pct",
     .column = Column::MeanROI,
     .title = "mean ROI per instrument",
     .terminalLabel = "mean%",
     .pageLabel = "mean ROI %",
     .help = "total_roi_pct / instruments",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.MeanROI); },
     .terminal = {.decimals = 2, .width = 7},
     .page = {.decimals = 2, .sign = true}},
    // Exported only: mean_roi_pct before costs, the same figure when the report is gross.
    {.name = "gross_mean_roi_pct",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.GrossMeanROI); },
     .page = {.decimals = 2, .sign = true}},
    {.name = "median_roi_pct",
     .column = Column::MedianROI,
     .title = "median ROI per instrument",
     .terminalLabel = "med%",
     .pageLabel = "median ROI %",
     .help = "median of the rows' realized_roi_pct",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.MedianROI); },
     .terminal = {.decimals = 2, .width = 7},
     .page = {.decimals = 2, .sign = true}},
    {.name = "profitable_share",
     .column = Column::ProfitableShare,
     .title = "share of instruments in profit",
     .terminalLabel = "prof%",
     .pageLabel = "in profit %",
     .help = "share of rows with realized_roi_pct > 0",
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.ProfitableShare); },
     .terminal = kPercentOfShare,
     .page = kPercentOfShare},
    {.name = "worst_drawdown_pct",
     .column = Column::WorstDrawdown,
     .title = "worst max drawdown, smallest first",
     .terminalLabel = "maxDD%",
     .pageLabel = "worst DD %",
     .help = "largest of the rows' max_drawdown_pct (sorts smallest first)",
     .ascending = true,
     .get = [](const Combo& c, const ComboBelief&) { return Value::ofNumber(c.WorstDrawdown); },
     .terminal = {.decimals = 2, .width = 7},
     .page = {.decimals = 2}},
    // Exported only: how far to believe mean_roi_pct (the belief, see assess); null or empty
    // when a combination has too few rows or the leaderboard is not assessed.
    {.name = "ci_low",
     .get = [](const Combo&,
               const ComboBelief& b) { return Value::ofNumber(b.CILow.value_or(kNaN)); }},
    {.name = "ci_high",
     .get = [](const Combo&,
               const ComboBelief& b) { return Value::ofNumber(b.CIHigh.value_or(kNaN)); }},
    {.name = "p_adj",
     .get = [](const Combo&,
               const ComboBelief& b) { return Value::ofNumber(b.PAdj.value_or(kNaN)); }},
}};
#pragma GCC diagnostic pop

}  // namespace

// The table is a constant with static storage, so the span stays valid for the whole run. Its
// order is the order of the CSV columns and of the keys in each JSON combination; moving an entry
// changes both exports.
std::span<const Field> fields() { return kFields; }

// Searches the table from the top. An exported-only field has an empty column, which equals no
// Column, so it is never found here.
const Field& field(Column c) {
  for (const Field& f : kFields)
    if (f.column == c) return f;
  return kFields[0];  // every Column has a field
}

// The sortable columns in table order, built on the first call and shared afterwards. Fields
// without a column, such as wins or p_adj, are left out, which keeps them from being offered or
// accepted as a sort column.
const std::vector<Column>& allColumns() {
  static const std::vector<Column> all = [] {
    std::vector<Column> v;
    for (const Field& f : kFields)
      if (f.column) v.push_back(*f.column);
    return v;
  }();
  return all;
}

// The same name that heads the field in the exports, so what findColumn accepts is also what a
// reader sees in the CSV header.
std::string_view columnName(Column c) { return field(c).name; }

std::string_view columnTitle(Column c) { return field(c).title; }

// The column that picks the best threshold. Sorting by a key (interval, strategy or threshold)
// says nothing about which threshold did better, so the mean ROI decides then; any other sort
// column decides by itself.
Column bestThresholdColumn(Column sortedBy) {
  return field(sortedBy).key ? Column::MeanROI : sortedBy;
}

// Returns as soon as the column tells the two apart; a tie leaves the switch and is settled by
// grid order, so equal figures come out the same way whatever the order of the input.
bool comesBefore(const Combo& a, const Combo& b, Column by) {
  switch (by) {
    case Column::Interval:
      if (intervalRank(a.Interval) != intervalRank(b.Interval))
        return intervalRank(a.Interval) < intervalRank(b.Interval);
      // Different labels can share a rank when the grid doesn't know them. Comparing the names
      // here keeps the rows of each such interval together; without it grid order would mix them
      // by strategy.
      if (a.Interval != b.Interval) return a.Interval < b.Interval;
      break;
    case Column::Threshold:
      if (a.Threshold != b.Threshold) return a.Threshold < b.Threshold;
      break;
    case Column::Strategy:
      break;  // grid order starts with the strategy
    default: {
      // A sort column is a figure of the combination itself, never of its belief.
      static const ComboBelief kNone;
      // The table gives both the figure and its direction: a mean ROI of 2.5 comes before 1.0,
      // while a worst drawdown of 3.1 comes before 8.4 because that field is ascending.
      const Field& f = field(by);
      double x = sortKey(f.get(a, kNone)), y = sortKey(f.get(b, kNone));
      if (x != y) return f.ascending ? x < y : x > y;
    }
  }
  return gridBefore(a, b);
}

// Accepts a full column name or a prefix that fits exactly one column: "med" gives median_roi_pct,
// and "win" gives win_rate, since the exported-only wins is not among the columns. Anything else
// returns an error that lists the choices.
Result<Column> findColumn(std::string_view name) {
  std::vector<Column> matches;
  for (Column c : allColumns()) {
    std::string_view n = columnName(c);
    // An exact name wins at once, even if it is also the beginning of another column's name.
    if (n == name) return c;
    // An empty name would be a prefix of every column; leaving it out makes it unknown instead of
    // ambiguous.
    if (!name.empty() && n.substr(0, name.size()) == name) matches.push_back(c);
  }
  if (matches.size() == 1) return matches[0];
  std::string names;
  // Lists the candidates of an ambiguous prefix, or all the columns when nothing fits.
  for (Column c : matches.empty() ? allColumns() : matches) {
    if (!names.empty()) names += ", ";
    names += columnName(c);
  }
  // For "w" the message reads: ambiguous sort column "w" (could be win_rate, worst_drawdown_pct).
  return Status::Error(std::string(matches.empty() ? "unknown" : "ambiguous") + " sort column \"" +
                       std::string(name) + "\" (" + (matches.empty() ? "one of " : "could be ") +
                       names + ")");
}

// One entry per sortable column: two spaces, the name padded to a fixed width, then the help text
// from the table.
std::string columnHelp() {
  // The longest column name, worst_drawdown_pct, has 18 characters, so at least two spaces remain
  // before the help text. A longer name needs a larger width here.
  constexpr size_t kNameWidth = 20;
  std::string out;
  for (Column c : allColumns()) {
    const Field& f = field(c);
    std::string help(f.help);
    // The interval's help ends with the grid's own labels, so a change to kIntervals shows up here
    // without touching the table.
    if (c == Column::Interval)
      for (const IntervalSpec& iv : kIntervals) help += " " + std::string(iv.label);
    out += "  " + std::string(f.name);
    // Without the min, a name longer than the width would make the unsigned subtraction wrap to a
    // huge count; with it the padding is just zero.
    out.append(kNameWidth - std::min(kNameWidth, f.name.size()), ' ');
    for (char ch : help) {
      out += ch;
      // A line break within a help text is followed by 22 spaces, the indent plus the name's
      // width, so the next line starts under the first.
      if (ch == '\n') out.append(2 + kNameWidth, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace perpsweep::report
