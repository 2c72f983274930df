// Internal pieces of the report shared by its renderers: the leaderboard's field table, and
// number and name formatting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report/report.h"

namespace perpsweep::report {

// Shown on the page and in the terminal in place of a value that cannot be represented:
// an aggregate past the range of its type (see Combo).
inline constexpr std::string_view kNoValue = "\u2013";

// One field of a combination as the renderers take it: a text, a count or a number.
struct Value {
  enum class Kind { Text, Count, Number };
  Kind kind = Kind::Number;
  std::string_view text;         // Text
  std::optional<int> rank;       // Text that sorts in grid order: its position in the grid
  std::optional<int64_t> count;  // Count; empty past the int64 range
  double number = 0;             // Number

  static Value ofText(std::string_view s, std::optional<int> rank = std::nullopt) {
    return {Kind::Text, s, rank, std::nullopt, 0};
  }
  static Value ofCount(std::optional<int64_t> n) { return {Kind::Count, {}, std::nullopt, n, 0}; }
  static Value ofNumber(double x) { return {Kind::Number, {}, std::nullopt, std::nullopt, x}; }
};

// Decimals that mean "the shortest decimal that reads back to the value".
inline constexpr int kShortest = -1;

// How a number is shown to a reader (the CSV and JSON files hold it as it is).
struct NumberFormat {
  double scale = 1;  // 100 for a share shown in percent
  int decimals = kShortest;
  size_t width = 0;   // terminal: fitted into this many characters (0: as it comes)
  bool sign = false;  // page: "+" before a gain, and the gain or loss colour
};

// One field of the leaderboard. The table of them (fields()) is the one place that names,
// orders, sorts and formats the leaderboard for the terminal, CSV, JSON and the page.
struct Field {
  std::string_view name;           // export name: CSV header, JSON key, --sort, page data-key
  std::optional<Column> column;    // the sort column it is; empty for a field only exported
  std::string_view title;          // in words, as in "Leaderboard by <title>"
  std::string_view terminalLabel;  // terminal header; empty: not in the terminal
  std::string_view pageLabel;      // page header; empty: not on the page
  std::string_view help;           // its definition under --help; may hold line feeds
  bool key = false;          // part of the combination's key: sorted in grid order, left-aligned
  bool ascending = false;    // best first is smallest first
  bool needsTrades = false;  // shown as "-" for a combination without trades
  bool abbreviated = false;  // shortened in the terminal (s1_base)
  Value (*get)(const Combo&) = nullptr;
  NumberFormat terminal;
  NumberFormat page;
};

// The leaderboard's fields in display order: every sort column and the exported-only ones.
std::span<const Field> fields();

// The field of a sort column.
const Field& field(Column c);

// Whether the combination has trades (a sum past the int64 range has).
inline bool hasTrades(const Combo& c) { return !c.Trades || *c.Trades > 0; }

// x with the given decimals, never "-0.00": a value that rounds to zero prints unsigned.
// kNoValue for NaN and infinities.
std::string fixed(double x, int decimals);

// The shortest decimal that reads back to x, such as 0.05 or 12; kNoValue for NaN and
// infinities.
std::string shortNumber(double x);

// A count, or kNoValue when it is empty (a sum past the int64 range).
std::string count(const std::optional<int64_t>& n);

// "strategy1_baseline" -> "s1_base", "strategy1_refined" -> "s1_ref"; for narrow columns.
std::string shortStrategy(std::string_view strategy);

// "1 instrument", "2 instruments".
std::string plural(int64_t n, std::string_view one, std::string_view many);

// A column's meaning in words, such as "mean ROI per instrument".
std::string_view columnTitle(Column c);

}  // namespace perpsweep::report
