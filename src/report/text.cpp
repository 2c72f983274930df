// The terminal report: a summary line, the leaderboard, the best threshold per strategy
// and interval, and failed fetches, as aligned columns that fit an 80-column terminal.
// Texts from the input go through escapeControls, so no control byte reaches the terminal.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "report/internal.h"
#include "report/report.h"

namespace perpsweep::report {
namespace {

constexpr size_t kWidth = 80;

// Columns that s takes on a terminal: one per character of UTF-8 (escaped texts are valid
// UTF-8).
size_t width(std::string_view s) {
  size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

struct TextTable {
  std::vector<std::string> header;
  std::vector<bool> left;  // left-aligned columns
  std::vector<std::vector<std::string>> rows;
};

// Lays the table out with two spaces between columns, or one when two would pass 80.
std::string layout(const TextTable& t) {
  std::vector<size_t> w(t.header.size());
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = width(t.header[i]);
    for (const auto& row : t.rows) w[i] = std::max(w[i], width(row[i]));
  }
  size_t total = 0;
  for (size_t x : w) total += x;
  size_t gap = total + 2 * (w.size() - 1) <= kWidth ? 2 : 1;
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) s.append(gap, ' ');
      size_t pad = w[i] - width(cells[i]);
      if (t.left[i]) {
        s += cells[i];
        if (i + 1 < cells.size()) s.append(pad, ' ');
      } else {
        s.append(pad, ' ');
        s += cells[i];
      }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out += s;
    out += '\n';
  };
  line(t.header);
  for (const auto& row : t.rows) line(row);
  return out;
}

// x with up to `decimals` decimals, fewer when it would pass `width` characters, in
// thousands ("-123k") when even a whole number would, and in exponent form ("1e+307")
// beyond that; kNoValue when x cannot be represented.
std::string fitted(double x, int decimals, size_t width) {
  std::string s = fixed(x, decimals);
  if (!std::isfinite(x)) return s;
  while (s.size() > width && decimals > 0) s = fixed(x, --decimals);
  if (s.size() > width) s = fixed(x / 1000, 0) + "k";
  if (s.size() > width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0e", x);
    s = buf;
  }
  return s;
}

// Joins items with ", " into lines of at most 80 characters.
std::string wrapped(const std::vector<std::string>& items) {
  std::string out, line;
  for (const std::string& item : items) {
    if (!line.empty() && width(line) + 2 + width(item) > kWidth) {
      out += line + ",\n";
      line.clear();
    }
    line += (line.empty() ? "" : ", ") + item;
  }
  return line.empty() ? out : out + line + "\n";
}

// A field's value as the terminal shows it.
std::string terminalCell(const Field& f, const Combo& c) {
  Value v = f.get(c);
  const NumberFormat& n = f.terminal;
  switch (v.kind) {
    case Value::Kind::Text:
      return escapeControls(f.abbreviated ? shortStrategy(v.text) : std::string(v.text));
    case Value::Kind::Count:
      return count(v.count);
    case Value::Kind::Number:
      if (f.needsTrades && !hasTrades(c)) return "-";
      if (n.decimals == kShortest) return shortNumber(v.number * n.scale);
      if (n.width > 0) return fitted(v.number * n.scale, n.decimals, n.width);
      return fixed(v.number * n.scale, n.decimals);
  }
  return "";
}

// The leaderboard's columns for the given combinations; rank numbers from 1 when ranked.
TextTable comboTable(const std::vector<const Combo*>& combos, bool ranked) {
  TextTable t;
  if (ranked) {
    t.header.push_back("#");
    t.left.push_back(false);
  }
  for (const Field& f : fields()) {
    if (f.terminalLabel.empty()) continue;
    t.header.emplace_back(f.terminalLabel);
    t.left.push_back(f.key);
  }
  size_t rank = 0;
  for (const Combo* c : combos) {
    std::vector<std::string> row;
    if (ranked) row.push_back(std::to_string(++rank));
    for (const Field& f : fields())
      if (!f.terminalLabel.empty()) row.push_back(terminalCell(f, *c));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Cuts s to at most n columns between two characters, ending in "..." when cut.
std::string cut(const std::string& s, size_t n) {
  if (width(s) <= n) return s;
  size_t keep = n >= 3 ? n - 3 : 0, end = 0;
  for (size_t chars = 0; end < s.size(); ++end)
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 && chars++ == keep) break;
  return s.substr(0, end) + "...";
}

}  // namespace

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string renderText(const Report& r, size_t top) {
  std::string out = wrapped({"perpsweep-report: " + plural(static_cast<int64_t>(r.Runs.size()),
                                                           "worker run", "worker runs"),
                             plural(r.InstrumentCount, "instrument", "instruments"),
                             plural(r.ResultRows, "result row", "result rows"),
                             plural(r.FailureRows, "failed fetch", "failed fetches") + " of " +
                                 std::to_string(r.Fetches)});
  if (r.Basis == RoiBasis::Net) {
    out += r.RowsWithFunding > 0
               ? "ROI net of costs: fees, slippage and funding charged on every trade\n"
               : "ROI net of costs: fees and slippage charged on every fill\n";
  } else if (!r.MixedCosts.empty()) {
    out += "ROI before costs: " + r.MixedWhy + "\n";
  } else if (r.RowsWithCosts > 0) {
    out += "ROI before costs, as asked (--roi gross)\n";
  }
  if (r.Combos.empty()) {
    out += "\nNo result rows: nothing to rank.\n";
  } else {
    size_t shown = top == 0 ? r.Combos.size() : std::min(top, r.Combos.size());
    out += "\nLeaderboard by " + std::string(columnTitle(r.SortedBy)) + " (" +
           (shown == r.Combos.size()
                ? "all " + std::to_string(shown)
                : "top " + std::to_string(shown) + " of " + std::to_string(r.Combos.size())) +
           " combinations)\n";
    std::vector<const Combo*> combos;
    for (size_t i = 0; i < shown; ++i) combos.push_back(&r.Combos[i]);
    out += layout(comboTable(combos, true));
    if (r.Assessed) out += verdict(r);

    out += "\nBest threshold per strategy and interval, by " +
           std::string(columnTitle(bestThresholdColumn(r.SortedBy))) + "\n";
    std::vector<const Combo*> best;
    for (size_t i : r.BestThresholds) best.push_back(&r.Combos[i]);
    out += layout(comboTable(best, false));

    std::set<std::string> strategies;
    for (const Combo& c : r.Combos) strategies.insert(c.Strategy);
    std::vector<std::string> legend;
    for (const std::string& s : strategies)
      if (shortStrategy(s) != s)
        legend.push_back(escapeControls(shortStrategy(s)) + " = " + escapeControls(s));
    if (!legend.empty()) out += "\n" + wrapped(legend);
  }

  if (r.Failures.empty()) {
    out += "\nFailed fetches: none\n";
  } else {
    out += "\nFailed fetches: " + std::to_string(r.FailureRows) + " of " +
           std::to_string(r.Fetches) + ", by error\n";
    TextTable t;
    t.header = {"count", "inst", "intervals", "error"};
    t.left = {false, false, true, true};
    for (const FailureGroup& g : r.Failures) {
      std::string intervals;
      for (const std::string& i : g.Intervals) intervals += (intervals.empty() ? "" : " ") + i;
      t.rows.push_back({std::to_string(g.Count), std::to_string(g.Instruments.size()),
                        escapeControls(intervals), escapeControls(g.Error)});
    }
    // Give the error text whatever the other columns leave of 80 characters.
    size_t used = 0;
    for (size_t i = 0; i + 1 < t.header.size(); ++i) {
      size_t w = width(t.header[i]);
      for (const auto& row : t.rows) w = std::max(w, width(row[i]));
      used += w + 2;
    }
    size_t room = used + 20 < kWidth ? kWidth - used : 20;
    for (auto& row : t.rows) row.back() = cut(row.back(), room);
    out += layout(t);
  }
  return out;
}

}  // namespace perpsweep::report
