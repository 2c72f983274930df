// The leaderboard and its belief for other tools: CSV for spreadsheets and one JSON object
// for jq, with numbers in their shortest exact form.
#include <cmath>

#include "records/json_writer.h"
#include "report/fields.h"
#include "report/render.h"
#include "report/wording.h"

namespace perpsweep::report {

namespace {

// A number, or null when it cannot be represented.
void appendNumber(std::string& out, double x) {
  // JSON has no NaN or infinity, so null keeps the output parseable. The missing belief figures,
  // which the fields pass on as NaN, end up here.
  if (!appendJsonFloat(out, x)) out += "null";
}

// An empty count becomes null, not 0, which would read as a real count.
void appendCount(std::string& out, const std::optional<int64_t>& n) {
  if (n)
    appendJsonInt(out, *n);
  else
    out += "null";
}

// A field's value as a CSV field: a number empty when it cannot be represented.
std::string csvField(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      // Text goes through csvText because a raw comma in a label would shift the cells after it.
      return csvText(v.text);
    case Value::Kind::Count:
      return v.count ? std::to_string(*v.count) : "";
    case Value::Kind::Number:
      // Without this test a missing belief figure would put the word for NaN into a numeric
      // column.
      return std::isfinite(v.number) ? shortNumber(v.number) : "";
  }
  // Reached only if the kind is none of the three above.
  return "";
}

// A combination as one JSON object of every field; null where a value cannot be
// represented.
void appendComboJson(std::string& out, const Combo& c, const ComboBelief& b) {
  // The separator doubles as the opening brace: the first field writes '{' and each later one ','.
  // This relies on the field table not being empty.
  char sep = '{';
  for (const Field& f : fields()) {
    out += sep;
    sep = ',';
    appendJsonString(out, f.name);
    out += ':';
    Value v = f.get(c, b);
    switch (v.kind) {
      case Value::Kind::Text:
        appendJsonString(out, v.text);
        break;
      case Value::Kind::Count:
        appendCount(out, v.count);
        break;
      case Value::Kind::Number:
        appendNumber(out, v.number);
        break;
    }
  }
  out += '}';
}

// An empty list gives [], so the key keeps its type for the reader.
void appendStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, v[i]);
  }
  out += ']';
}

}  // namespace

// The header and each line walk the same fields(), which keeps names and values aligned. Without
// an assessment the belief columns stay, with empty cells, so the layout doesn't change.
std::string renderCsv(const Leaderboard& r, const Belief& b) {
  std::string out;
  for (const Field& f : fields()) {
    if (!out.empty()) out += ',';
    out += f.name;
  }
  // The last column says on every line what the ROI figures are of: net or gross.
  out += ",roi\n";
  const std::string_view basis = r.Basis == RoiBasis::Net ? "net" : "gross";
  // The belief is matched by position alone, so the combinations must still be in the order they
  // had when it was assessed.
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    // The header can test for an empty string to place its commas; here the string already holds
    // text, so a flag marks the first cell.
    bool first = true;
    for (const Field& f : fields()) {
      if (!first) out += ',';
      first = false;
      out += csvField(f.get(r.Combos[i], b.of(i)));
    }
    out += ',';
    out += basis;
    out += '\n';
  }
  return out;
}

// Builds the object by hand, in a fixed key order. Each key after the first brings its own leading
// comma, so the assessed part can be left out without a stray comma before the closing brace.
std::string renderJson(const Leaderboard& r, const Belief& b) {
  std::string out = "{\"sorted_by\":";
  appendJsonString(out, columnName(r.SortedBy));
  out += ",\"roi\":";
  appendJsonString(out, r.Basis == RoiBasis::Net ? "net" : "gross");
  out += ",\"rows_with_costs\":";
  appendJsonInt(out, r.RowsWithCosts);
  out += ",\"rows_without_costs\":";
  appendJsonInt(out, r.RowsWithoutCosts);
  out += ",\"funding_trades\":";
  appendJsonInt(out, r.FundingTrades);
  out += ",\"funding_unknown_trades\":";
  appendJsonInt(out, r.FundingUnknownTrades);
  out += ",\"runs\":";
  appendStrings(out, r.Runs);
  out += ",\"instruments\":";
  appendJsonInt(out, r.InstrumentCount);
  out += ",\"result_rows\":";
  appendJsonInt(out, r.ResultRows);
  out += ",\"fetches\":";
  appendJsonInt(out, r.Fetches);
  out += ",\"failed_fetches\":";
  appendJsonInt(out, r.FailureRows);
  out += ",\n\"leaderboard\":[";
  for (size_t i = 0; i < r.Combos.size(); ++i) {
    out += i > 0 ? ",\n" : "\n";
    appendComboJson(out, r.Combos[i], b.of(i));
  }
  out += "],\n\"best_thresholds\":[";
  for (size_t i = 0; i < r.BestThresholds.size(); ++i) {
    out += i > 0 ? ",\n" : "\n";
    // BestThresholds holds indexes into Combos, so the belief is looked up with that index and not
    // with i. The objects repeat those of the leaderboard in full.
    appendComboJson(out, r.Combos[r.BestThresholds[i]], b.of(r.BestThresholds[i]));
  }
  out += "],\n\"failures\":[";
  for (size_t i = 0; i < r.Failures.size(); ++i) {
    const FailureGroup& g = r.Failures[i];
    out += i > 0 ? ",\n" : "\n";
    out += "{\"error\":";
    appendJsonString(out, g.Error);
    out += ",\"count\":";
    appendJsonInt(out, g.Count);
    out += ",\"intervals\":";
    appendStrings(out, g.Intervals);
    out += ",\"instruments\":";
    appendStrings(out, g.Instruments);
    out += "}";
  }
  out += "]";
  // A leaderboard not assessed lacks these keys altogether, whereas a null under them means that
  // the assessment gave no figure. The combinations above carry ci_low, ci_high and p_adj either
  // way, as null if empty.
  if (b.Assessed) {
    // Passes an empty figure on as NaN, which appendNumber writes as null.
    const auto optional = [&out](const std::optional<double>& x) {
      appendNumber(out, x.value_or(std::nan("")));
    };
    out += ",\n\"resampling_units\":[\"instrument\",\"market_window\"],\"units\":";
    appendJsonInt(out, b.Units);
    out += ",\"market_windows\":{";
    for (size_t i = 0; i < b.MarketWindows.size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, b.MarketWindows[i].first);
      out += ':';
      appendJsonInt(out, b.MarketWindows[i].second);
    }
    out += "}";
    out += ",\n\"overfitting\":{\"pbo\":";
    optional(b.Overfit.pbo);
    out += ",\"pbo_min\":";
    optional(b.Overfit.pboMin);
    out += ",\"pbo_max\":";
    optional(b.Overfit.pboMax);
    out += ",\"groupings\":";
    // The number of groupings is a plain integer with no empty state, so it follows pbo: null when
    // there is no probability for it to describe.
    if (b.Overfit.pbo)
      appendJsonInt(out, b.Overfit.groupings);
    else
      out += "null";
    out += ",\"groups\":";
    appendJsonInt(out, b.Overfit.groups);
    out += ",\"splits\":";
    appendJsonInt(out, b.Overfit.splits);
    out += "},\n\"run_stability\":[";
    // Pairs keep the order of RunStability. A pair without a correlation still appears, with its
    // number of combinations and a null.
    for (size_t i = 0; i < b.RunStability.size(); ++i) {
      const RunPair& p = b.RunStability[i];
      out += i > 0 ? ",\n" : "\n";
      out += "{\"run_a\":";
      appendJsonString(out, p.RunA);
      out += ",\"run_b\":";
      appendJsonString(out, p.RunB);
      out += ",\"combinations\":";
      appendJsonInt(out, p.Combinations);
      out += ",\"spearman\":";
      optional(p.Spearman);
      out += "}";
    }
    // The counts of pairs and steps are written as numbers in any case, which lets a reader see
    // how many readings stand behind a median or a share.
    const OverTime& t = b.Time;
    out += "],\n\"run_stability_summary\":{\"pairs\":";
    appendJsonInt(out, t.Pairs);
    out += ",\"median\":";
    optional(t.PairsMedian);
    out += ",\"q1\":";
    optional(t.PairsQ1);
    out += ",\"q3\":";
    optional(t.PairsQ3);
    out += "},\n\"best_top_decile_share\":";
    optional(t.BestTopDecileShare);
    out += ",\n\"walk_forward\":{\"steps\":";
    appendJsonInt(out, t.Steps);
    out += ",\"mean_next_roi_pct\":";
    optional(t.MeanNextROI);
    out += ",\"median_next_rank\":";
    optional(t.MedianNextRank);
    out += ",\"share_above_median\":";
    optional(t.ShareAboveMedian);
    out += "}";
  }
  out += "}\n";
  return out;
}

}  // namespace perpsweep::report
