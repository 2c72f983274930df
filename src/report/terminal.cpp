// The terminal report: a summary line, the leaderboard and the verdict on its first line,
// the best threshold per strategy and interval, and failed fetches, as aligned columns that
// fit an 80-column terminal. Texts from the input go through escapeControls, so no control
// byte reaches the terminal.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "report/fields.h"
#include "report/render.h"
#include "report/wording.h"

namespace perpsweep::report {
namespace {

// Turns a ranked leaderboard and the beliefs about it into plain text. renderText drives it:
// comboTable asks each field for its cell through terminalCell, and layout then measures and pads
// the finished strings. Combinations travel as positions in r.Combos because the same position
// finds their belief in b. The verdict speaks of position 0 alone, so the combinations must arrive
// already ranked. Cells with input text are escaped before they are measured, so the column widths
// match what is printed.
struct TextTable {
  std::vector<std::string> header;
  std::vector<bool> left;  // left-aligned columns
  std::vector<std::vector<std::string>> rows;
};

// Lays the table out with two spaces between columns, or one when two would pass 80.
std::string layout(const TextTable& t) {
  // Each row needs a cell for every header, since the header count decides which cells are read
  // here.
  std::vector<size_t> w(t.header.size());
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = displayWidth(t.header[i]);
    for (const auto& row : t.rows) w[i] = std::max(w[i], displayWidth(row[i]));
  }
  size_t total = 0;
  for (size_t x : w) total += x;
  // Seven columns of 68 characters in total take 68 + 12 = 80 and keep two spaces; at 69 they get
  // one. Nothing is narrowed beyond that, so wider content still passes 80.
  size_t gap = total + 2 * (w.size() - 1) <= kTerminalColumns ? 2 : 1;
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) s.append(gap, ' ');
      // Cannot wrap below zero: w[i] is the maximum over these same cells.
      size_t pad = w[i] - displayWidth(cells[i]);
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
  // fixed has already given kNoValue here, which must not be shortened like a number.
  if (!std::isfinite(x)) return s;
  while (s.size() > width && decimals > 0) s = fixed(x, --decimals);
  // With width 5 and 2 decimals, -123456.7 goes through "-123456.70", "-123456.7" and "-123457",
  // all too long, and ends as "-123k".
  if (s.size() > width) s = fixed(x / 1000, 0) + "k";
  // The last resort, whose own length is not checked against the width.
  if (s.size() > width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0e", x);
    s = buf;
  }
  return s;
}

// A field's value as the terminal shows it.
std::string terminalCell(const Field& f, const Combo& c, const ComboBelief& b) {
  // The kind of the value picks the form, and a number is scaled before it is rounded. kShortest
  // is a marker and not a count of decimals, so it is tested before the fixed forms; a width of 0
  // means no limit.
  Value v = f.get(c, b);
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

// The leaderboard's columns for the given combinations (positions in r.Combos); rank
// numbers from 1 when ranked.
TextTable comboTable(const Leaderboard& r, const Belief& b, const std::vector<size_t>& combos,
                     bool ranked) {
  // Header and rows walk fields() in the same order and skip the same unlabelled ones, which gives
  // each row exactly the cells that layout expects.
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
  for (size_t i : combos) {
    std::vector<std::string> row;
    // Counts places in the list passed in, which equal the leaderboard ranks only when that list
    // starts at position 0 and has no gaps.
    if (ranked) row.push_back(std::to_string(++rank));
    for (const Field& f : fields())
      if (!f.terminalLabel.empty()) row.push_back(terminalCell(f, r.Combos[i], b.of(i)));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Cuts s to at most n columns between two characters, ending in "..." when cut.
std::string cut(const std::string& s, size_t n) {
  if (displayWidth(s) <= n) return s;
  // Stops at the first byte of character keep + 1, so a multi-byte character is never split. For n
  // = 10, seven characters stay and "..." fills the rest. Below n = 3 the dots alone would be
  // wider than n; renderText passes at least 20.
  size_t keep = n >= 3 ? n - 3 : 0, end = 0;
  for (size_t chars = 0; end < s.size(); ++end)
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 && chars++ == keep) break;
  return s.substr(0, end) + "...";
}

// Text wrapped at spaces into lines of at most 80 columns, each indented by two spaces.
std::string wrappedWords(std::string_view text) {
  // Two spaces in a row give an empty word, which wrapped joins back as two spaces when it falls
  // within a line.
  std::vector<std::string> words;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return wrapped(words, " ", "  ");
}

}  // namespace

// Builds the leader's mean and interval as a first line of its own, then collects the evidence
// behind it in one wrapped paragraph, with funding and walk-forward notes as further paragraphs.
std::string verdict(const Leaderboard& r, const Belief& b) {
  if (r.Combos.empty()) return "";
  const Combo& best = r.Combos.front();
  const ComboBelief& belief = b.of(0);
  std::string text = "best: " + escapeControls(best.Interval) + " " +
                     escapeControls(shortStrategy(best.Strategy)) + " " +
                     shortNumber(best.Threshold) + ", mean " + signedFixed(best.MeanROI) + "%";
  if (belief.CILow && belief.CIHigh)
    text += " [" + signedFixed(*belief.CILow) + ", " + signedFixed(*belief.CIHigh) + "]";
  // This line ends here unwrapped; text is then reused for the paragraph that goes through
  // wrappedWords.
  std::string out = text + " per instrument,\n";
  text.clear();
  // When no row has costs, none of these cases applies and the basis goes unmentioned.
  if (r.Basis == RoiBasis::Net) {
    text += "net of costs; ";
  } else if (!r.MixedCosts.empty()) {
    text += "before costs: " + r.MixedWhy + ", so none are ranked net; ";
  } else if (r.RowsWithCosts > 0) {
    text += "before costs; ";
  }
  const std::string instruments = plural(b.Units, "instrument", "instruments");
  const std::string unit =
      instruments + " in " +
      plural(marketWindows(b, best.Interval), "market window", "market windows");
  const std::string fewWindows = tooFewWindows(b, best.Interval);
  const Overfitting& o = b.Overfit;
  // Without an assessment both needs are 0, so a count of zero or more never reads as too few
  // below.
  const size_t needInstruments = b.Assessed ? b.Assessed->minInstruments : 0;
  const size_t needWindows = b.Assessed ? b.Assessed->minWindows : 0;
  // A p-value is reported when there is one; otherwise the first reason that fits explains its
  // absence. The interval's windows are checked first, then the leader's own instruments, then its
  // own windows. The final branch is what remains when all of those suffice, so a new reason for a
  // missing p-value needs its own test before it.
  if (belief.PAdj) {
    text += "p_adj " + fixed(*belief.PAdj, 2) + " over " +
            plural(b.Family, "combination", "combinations") + " and " + unit;
  } else if (!fewWindows.empty()) {
    // Too little time for any figure on the leader: say so rather than read luck or skill.
    text += instruments + " in " + fewWindows;
  } else if (best.DistinctInstruments < static_cast<int64_t>(needInstruments)) {
    text += "too few instruments for an interval or a p-value (" +
            std::to_string(best.DistinctInstruments) + ", need " + std::to_string(needInstruments) +
            ") over " + unit;
  } else if (belief.DistinctWindows < static_cast<int64_t>(needWindows)) {
    text += "too few market windows for an interval or a p-value (" +
            std::to_string(belief.DistinctWindows) + ", need " + std::to_string(needWindows) +
            ") over " + unit;
  } else {
    text += "no interval or p-value: its sums pass the range of exact hundredths; over " + unit;
  }
  // A missing PBO is explained unless the paragraph has just said that there are too few windows,
  // which already accounts for it.
  if (o.pbo) {
    text += "; PBO " + fixed(*o.pbo, 2) + ": " + std::string(pboReading(*o.pbo));
  } else if (belief.PAdj || fewWindows.empty()) {
    text += "; no PBO: " + o.why;
  }
  out += wrappedWords(text);
  if (std::string unknown = unknownFunding(r); !unknown.empty()) out += wrappedWords(unknown);
  const OverTime& t = b.Time;
  // Both averages are optional and need at least one step. The share is a fraction: 0.64 prints as
  // "64%".
  if (t.Steps > 0 && t.MeanNextROI && t.ShareAboveMedian) {
    out += wrappedWords("walk-forward: the best-so-far averaged " + signedFixed(*t.MeanNextROI) +
                        "% in the next run over " + plural(t.Steps, "step", "steps") +
                        ", above the median in " + fixed(*t.ShareAboveMedian * 100, 0) + "%");
  }
  return out;
}

// Writes the summary, the cost basis, the rankings and the failures in that order. The failures
// come last and are printed even when there are no result rows to rank.
std::string renderText(const Leaderboard& r, const Belief& b, size_t top) {
  std::string out = wrapped({"perpsweep-report: " + plural(static_cast<int64_t>(r.Runs.size()),
                                                           "worker run", "worker runs"),
                             plural(r.InstrumentCount, "instrument", "instruments"),
                             plural(r.ResultRows, "result row", "result rows"),
                             plural(r.FailureRows, "failed fetch", "failed fetches") + " of " +
                                 std::to_string(r.Fetches)},
                            ", ", "");
  if (r.Basis == RoiBasis::Net) {
    // One row with funding is enough for the line to name funding.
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
    // A top of 0 means all, and a larger top is held to what exists: with 36 combinations, 10
    // gives "top 10 of 36", while 0 or 50 gives "all 36".
    size_t shown = top == 0 ? r.Combos.size() : std::min(top, r.Combos.size());
    out += "\nLeaderboard by " + std::string(columnTitle(r.SortedBy)) + " (" +
           (shown == r.Combos.size()
                ? "all " + std::to_string(shown)
                : "top " + std::to_string(shown) + " of " + std::to_string(r.Combos.size())) +
           " combinations)\n";
    std::vector<size_t> combos;
    for (size_t i = 0; i < shown; ++i) combos.push_back(i);
    out += layout(comboTable(r, b, combos, true));
    if (b.Assessed) out += verdict(r, b);

    out += "\nBest threshold per strategy and interval, by " +
           std::string(columnTitle(bestThresholdColumn(r.SortedBy))) + "\n";
    // BestThresholds holds positions in r.Combos. The table is unranked because numbering it would
    // count its own lines, not leaderboard places.
    out += layout(comboTable(r, b, r.BestThresholds, false));

    // The set leaves one legend entry per strategy, in sorted order, however many combinations
    // share it. Names that shortStrategy leaves unchanged need no entry.
    std::set<std::string> strategies;
    for (const Combo& c : r.Combos) strategies.insert(c.Strategy);
    std::vector<std::string> legend;
    for (const std::string& s : strategies)
      if (shortStrategy(s) != s)
        legend.push_back(escapeControls(shortStrategy(s)) + " = " + escapeControls(s));
    if (!legend.empty()) out += "\n" + wrapped(legend, ", ", "");
  }

  if (r.Failures.empty()) {
    out += "\nFailed fetches: none\n";
  } else {
    out += "\nFailed fetches: " + std::to_string(r.FailureRows) + " of " +
           std::to_string(r.Fetches) + ", by error\n";
    TextTable t;
    // The header, the alignment flags and the rows below must keep the same four columns in the
    // same order; the error stays last because its width is worked out from the others.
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
    // Every column but the last, each with a gap of two. At header widths 5, 4 and 9 this is 7 + 6
    // + 11 = 24, leaving 56 for the error.
    for (size_t i = 0; i + 1 < t.header.size(); ++i) {
      size_t w = displayWidth(t.header[i]);
      for (const auto& row : t.rows) w = std::max(w, displayWidth(row[i]));
      used += w + 2;
    }
    // From 60 used columns on, the error still gets 20, and the table may then pass the terminal's
    // width.
    size_t room = used + 20 < kTerminalColumns ? kTerminalColumns - used : 20;
    // Must come before layout, or one long error would set the column's width and shrink the gaps.
    for (auto& row : t.rows) row.back() = cut(row.back(), room);
    out += layout(t);
  }
  return out;
}

}  // namespace perpsweep::report
