// The leaderboard for other tools: CSV for spreadsheets and one JSON object for jq, with
// numbers in their shortest exact form; and the formatting helpers the renderers share.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "records/json_writer.h"
#include "report/internal.h"

namespace perpsweep::report {

std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return std::string(kNoValue);
  // Up to 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 20), x);
  std::string s = buf;
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string shortNumber(double x) {
  std::string s;
  if (!appendJsonFloat(s, x)) return std::string(kNoValue);
  return s;
}

std::string count(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : std::string(kNoValue);
}

std::string shortStrategy(std::string_view strategy) {
  std::string s(strategy);
  auto replace = [&](std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
  };
  if (s.rfind("strategy", 0) == 0) s.replace(0, 8, "s");
  replace("_baseline", "_base");
  replace("_refined", "_ref");
  return s;
}

namespace {

// A number, or null when it cannot be represented.
void appendNumber(std::string& out, double x) {
  if (!appendJsonFloat(out, x)) out += "null";
}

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
      return csvText(v.text);
    case Value::Kind::Count:
      return v.count ? std::to_string(*v.count) : "";
    case Value::Kind::Number:
      return std::isfinite(v.number) ? shortNumber(v.number) : "";
  }
  return "";
}

// A combination as one JSON object of every field; null where a value cannot be
// represented.
void appendComboJson(std::string& out, const Combo& c) {
  char sep = '{';
  for (const Field& f : fields()) {
    out += sep;
    sep = ',';
    appendJsonString(out, f.name);
    out += ':';
    Value v = f.get(c);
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

void appendStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, v[i]);
  }
  out += ']';
}

}  // namespace

std::string renderCsv(const Report& r) {
  std::string out;
  for (const Field& f : fields()) {
    if (!out.empty()) out += ',';
    out += f.name;
  }
  // The last column says on every line what the ROI figures are of: net or gross.
  out += ",roi\n";
  const std::string_view basis = r.Basis == RoiBasis::Net ? "net" : "gross";
  for (const Combo& c : r.Combos) {
    bool first = true;
    for (const Field& f : fields()) {
      if (!first) out += ',';
      first = false;
      out += csvField(f.get(c));
    }
    out += ',';
    out += basis;
    out += '\n';
  }
  return out;
}

std::string renderJson(const Report& r) {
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
    appendComboJson(out, r.Combos[i]);
  }
  out += "],\n\"best_thresholds\":[";
  for (size_t i = 0; i < r.BestThresholds.size(); ++i) {
    out += i > 0 ? ",\n" : "\n";
    appendComboJson(out, r.Combos[r.BestThresholds[i]]);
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
  if (r.Assessed) {
    const auto optional = [&out](const std::optional<double>& x) {
      appendNumber(out, x.value_or(std::nan("")));
    };
    out += ",\n\"resampling_units\":[\"instrument\",\"market_window\"],\"units\":";
    appendJsonInt(out, r.Units);
    out += ",\"market_windows\":{";
    for (size_t i = 0; i < r.MarketWindows.size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, r.MarketWindows[i].first);
      out += ':';
      appendJsonInt(out, r.MarketWindows[i].second);
    }
    out += "}";
    out += ",\n\"overfitting\":{\"pbo\":";
    optional(r.Overfit.pbo);
    out += ",\"pbo_min\":";
    optional(r.Overfit.pboMin);
    out += ",\"pbo_max\":";
    optional(r.Overfit.pboMax);
    out += ",\"groupings\":";
    if (r.Overfit.pbo)
      appendJsonInt(out, r.Overfit.groupings);
    else
      out += "null";
    out += ",\"groups\":";
    appendJsonInt(out, r.Overfit.groups);
    out += ",\"splits\":";
    appendJsonInt(out, r.Overfit.splits);
    out += "},\n\"run_stability\":[";
    for (size_t i = 0; i < r.RunStability.size(); ++i) {
      const RunPair& p = r.RunStability[i];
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
    const OverTime& t = r.Time;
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
