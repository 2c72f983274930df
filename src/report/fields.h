// The leaderboard's field table, which every renderer reads: one row per figure of a
// combination (its own and its belief's) with its export name, labels, definition, sort
// direction, accessor and number formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report/belief.h"
#include "report/leaderboard.h"

namespace perpsweep::report {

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
  // The value of a combination with its belief (empty figures for a leaderboard not
  // assessed); a sort column reads the combination alone.
  Value (*get)(const Combo&, const ComboBelief&) = nullptr;
  NumberFormat terminal;
  NumberFormat page;
};

// The leaderboard's fields in display order: every sort column and the exported-only ones.
std::span<const Field> fields();

// The field of a sort column.
const Field& field(Column c);

// Whether the combination has trades (a sum past the int64 range has).
inline bool hasTrades(const Combo& c) { return !c.Trades || *c.Trades > 0; }

// A column's meaning in words, such as "mean ROI per instrument".
std::string_view columnTitle(Column c);

}  // namespace perpsweep::report
