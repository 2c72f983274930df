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

std::string_view columnTitle(Column c) {
  switch (c) {
    case Column::Interval:
      return "interval";
    case Column::Strategy:
      return "strategy";
    case Column::Threshold:
      return "threshold";
    case Column::Instruments:
      return "instruments";
    case Column::Trades:
      return "trades";
    case Column::WinRate:
      return "trade-weighted win rate";
    case Column::TotalROI:
      return "total realized ROI";
    case Column::MeanROI:
      return "mean ROI per instrument";
    case Column::MedianROI:
      return "median ROI per instrument";
    case Column::ProfitableShare:
      return "share of instruments in profit";
    case Column::WorstDrawdown:
      return "worst max drawdown, smallest first";
  }
  return "";
}

namespace {

// A CSV field: quoted when it holds a comma, quote or line break, quotes doubled.
std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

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

// A number for CSV: empty when it cannot be represented.
std::string csvNumber(double x) { return std::isfinite(x) ? shortNumber(x) : ""; }
std::string csvCount(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : ""; }

void appendComboJson(std::string& out, const Combo& c) {
  out += "{\"interval\":";
  appendJsonString(out, c.Interval);
  out += ",\"strategy\":";
  appendJsonString(out, c.Strategy);
  out += ",\"threshold\":";
  appendNumber(out, c.Threshold);
  out += ",\"instruments\":";
  appendJsonInt(out, c.Instruments);
  out += ",\"trades\":";
  appendCount(out, c.Trades);
  out += ",\"wins\":";
  appendCount(out, c.Wins);
  out += ",\"win_rate\":";
  appendNumber(out, c.WinRate);
  out += ",\"total_roi_pct\":";
  appendNumber(out, c.TotalROI);
  out += ",\"mean_roi_pct\":";
  appendNumber(out, c.MeanROI);
  out += ",\"median_roi_pct\":";
  appendNumber(out, c.MedianROI);
  out += ",\"profitable_share\":";
  appendNumber(out, c.ProfitableShare);
  out += ",\"worst_drawdown_pct\":";
  appendNumber(out, c.WorstDrawdown);
  out += "}";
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
  std::string out =
      "interval,strategy,threshold,instruments,trades,wins,win_rate,total_roi_pct,mean_roi_pct,"
      "median_roi_pct,profitable_share,worst_drawdown_pct\n";
  for (const Combo& c : r.Combos) {
    out += csvField(c.Interval) + "," + csvField(c.Strategy) + "," + csvNumber(c.Threshold) + "," +
           std::to_string(c.Instruments) + "," + csvCount(c.Trades) + "," + csvCount(c.Wins) + "," +
           csvNumber(c.WinRate) + "," + csvNumber(c.TotalROI) + "," + csvNumber(c.MeanROI) + "," +
           csvNumber(c.MedianROI) + "," + csvNumber(c.ProfitableShare) + "," +
           csvNumber(c.WorstDrawdown) + "\n";
  }
  return out;
}

std::string renderJson(const Report& r) {
  std::string out = "{\"sorted_by\":";
  appendJsonString(out, columnName(r.SortedBy));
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
  out += "]}\n";
  return out;
}

}  // namespace perpsweep::report
