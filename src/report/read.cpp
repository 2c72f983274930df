// Reading sweep and trade files: each line checked against its record's keys and types,
// bad lines and repeated records described with their file and line and left out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "report/report.h"

namespace perpsweep::report {
namespace {

using nlohmann::json;

enum class Kind { Text, Number, Integer };

struct Field {
  const char* key;
  Kind kind;
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a text";
    case Kind::Number:
      return "a number";
    case Kind::Integer:
      return "an integer";
  }
  return "";
}

bool hasKind(const json& v, Kind k) {
  switch (k) {
    case Kind::Text:
      return v.is_string();
    case Kind::Number:
      return v.is_number();
    case Kind::Integer:  // a signed 64-bit integer: larger unsigned values do not fit
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  }
  return false;
}

// Checks that obj holds every field with its type; prefix names the enclosing object.
Status checkFields(const json& obj, const std::vector<Field>& fields, const char* prefix) {
  for (const Field& f : fields) {
    auto it = obj.find(f.key);
    if (it == obj.end())
      return Status::Error(std::string("missing key \"") + prefix + f.key + "\"");
    if (!hasKind(*it, f.kind))
      return Status::Error(std::string("\"") + prefix + f.key + "\" is not " + kindName(f.kind));
  }
  return Status();
}

// Parses one line as a JSON object, or returns the parser's complaint.
Result<json> parseObject(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return Status::Error("empty line");
  json v;
  try {
    v = json::parse(line);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Status::Error("not JSON: " + what);
  }
  if (!v.is_object()) return Status::Error("not a JSON object");
  return v;
}

const std::vector<Field> kRowFields = {
    {"run_at", Kind::Text},      {"host", Kind::Text},       {"provider", Kind::Text},
    {"inst_id", Kind::Text},     {"interval", Kind::Text},   {"strategy", Kind::Text},
    {"threshold", Kind::Number}, {"candles", Kind::Integer},
};
const std::vector<Field> kMetricsFields = {
    {"trades", Kind::Integer},          {"wins", Kind::Integer},
    {"losses", Kind::Integer},          {"win_rate", Kind::Number},
    {"realized_roi_pct", Kind::Number}, {"max_drawdown_pct", Kind::Number},
};
const std::vector<Field> kTradeFields = {
    {"run_at", Kind::Text},         {"host", Kind::Text},
    {"provider", Kind::Text},       {"inst_id", Kind::Text},
    {"interval", Kind::Text},       {"strategy", Kind::Text},
    {"threshold", Kind::Number},    {"side", Kind::Text},
    {"entry_time", Kind::Integer},  {"exit_time", Kind::Integer},
    {"entry_index", Kind::Integer}, {"exit_index", Kind::Integer},
    {"hold_bars", Kind::Integer},   {"entry_price", Kind::Number},
    {"exit_price", Kind::Number},   {"entry_rsi", Kind::Number},
    {"entry_hist", Kind::Number},   {"entry_hist_slope", Kind::Number},
    {"confidence", Kind::Number},   {"mfe_roi_pct", Kind::Number},
    {"mae_roi_pct", Kind::Number},  {"realized_roi_pct", Kind::Number},
    {"tp_hits", Kind::Integer},     {"exit_reason", Kind::Text},
};

std::string text(const json& o, const char* k) { return o[k].get<std::string>(); }
double number(const json& o, const char* k) { return o[k].get<double>(); }
int64_t integer(const json& o, const char* k) { return o[k].get<int64_t>(); }

std::string thresholdKey(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", t);
  return buf;
}

// Keeps a record whose key was not seen before; otherwise reports the repeat.
bool firstSighting(Dataset& d, std::string key, std::string_view name, uint32_t line) {
  auto [it, fresh] =
      d.Seen.try_emplace(std::move(key), static_cast<uint32_t>(d.Names.size() - 1), line);
  if (fresh) return true;
  d.Problems.push_back(std::string(name) + ":" + std::to_string(line) + ": duplicate of " +
                       d.Names[it->second.first] + ":" + std::to_string(it->second.second));
  return false;
}

// Calls f(lineNumber, line) for each line of text; a final line feed ends the last line.
template <class F>
void forEachLine(std::string_view text, F f) {
  uint32_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(++number, line);
    start = end + 1;
  }
}

}  // namespace

Result<Row> parseRow(std::string_view line) {
  auto parsed = parseObject(line);
  if (!parsed.ok()) return Status::Error(parsed.error());
  const json& o = parsed.value();
  if (o.contains("exit_time") && !o.contains("metrics"))
    return Status::Error("a trade line, not a sweep row (trade files go after --trades)");
  if (Status s = checkFields(o, kRowFields, ""); !s.ok()) return s;
  auto m = o.find("metrics");
  if (m == o.end()) return Status::Error("missing key \"metrics\"");
  if (!m->is_object()) return Status::Error("\"metrics\" is not an object");
  if (Status s = checkFields(*m, kMetricsFields, "metrics."); !s.ok()) return s;
  auto e = o.find("error");
  if (e != o.end() && !e->is_string()) return Status::Error("\"error\" is not a text");

  Row r;
  r.RunAt = text(o, "run_at");
  r.Host = text(o, "host");
  r.Provider = text(o, "provider");
  r.InstID = text(o, "inst_id");
  r.Interval = text(o, "interval");
  r.Strategy = text(o, "strategy");
  r.Threshold = number(o, "threshold");
  r.Candles = integer(o, "candles");
  r.Metrics.Trades = integer(*m, "trades");
  r.Metrics.Wins = integer(*m, "wins");
  r.Metrics.Losses = integer(*m, "losses");
  r.Metrics.WinRate = number(*m, "win_rate");
  r.Metrics.RealizedROI = number(*m, "realized_roi_pct");
  r.Metrics.MaxDrawdown = number(*m, "max_drawdown_pct");
  if (e != o.end()) r.Error = e->get<std::string>();

  if (r.InstID.empty()) return Status::Error("empty \"inst_id\"");
  if (r.Interval.empty()) return Status::Error("empty \"interval\"");
  if (r.Error.empty() && r.Strategy.empty()) return Status::Error("result row without a strategy");
  if (!r.Error.empty() && !r.Strategy.empty())
    return Status::Error("row has both a strategy and an error");
  const Metrics& k = r.Metrics;
  if (k.Trades < 0 || k.Wins < 0 || k.Losses < 0 || k.Trades - k.Losses != k.Wins)
    return Status::Error("metrics do not add up: trades " + std::to_string(k.Trades) + ", wins " +
                         std::to_string(k.Wins) + ", losses " + std::to_string(k.Losses));
  return r;
}

Result<Trade> parseTrade(std::string_view line) {
  auto parsed = parseObject(line);
  if (!parsed.ok()) return Status::Error(parsed.error());
  const json& o = parsed.value();
  if (o.contains("metrics") && !o.contains("exit_time"))
    return Status::Error("a sweep row, not a trade line");
  if (Status s = checkFields(o, kTradeFields, ""); !s.ok()) return s;
  Trade t;
  t.RunAt = text(o, "run_at");
  t.Host = text(o, "host");
  t.Provider = text(o, "provider");
  t.InstID = text(o, "inst_id");
  t.Interval = text(o, "interval");
  t.Strategy = text(o, "strategy");
  t.Threshold = number(o, "threshold");
  t.Side = text(o, "side");
  t.EntryTime = integer(o, "entry_time");
  t.ExitTime = integer(o, "exit_time");
  t.EntryIndex = integer(o, "entry_index");
  t.ExitIndex = integer(o, "exit_index");
  t.HoldBars = integer(o, "hold_bars");
  t.EntryPrice = number(o, "entry_price");
  t.ExitPrice = number(o, "exit_price");
  t.EntryRSI = number(o, "entry_rsi");
  t.EntryHist = number(o, "entry_hist");
  t.EntrySlope = number(o, "entry_hist_slope");
  t.Confidence = number(o, "confidence");
  t.MFE = number(o, "mfe_roi_pct");
  t.MAE = number(o, "mae_roi_pct");
  t.RealizedROI = number(o, "realized_roi_pct");
  t.TPHits = integer(o, "tp_hits");
  t.ExitReason = text(o, "exit_reason");
  if (t.InstID.empty()) return Status::Error("empty \"inst_id\"");
  if (t.Interval.empty()) return Status::Error("empty \"interval\"");
  if (t.Strategy.empty()) return Status::Error("empty \"strategy\"");
  return t;
}

void addSweepText(Dataset& d, std::string_view name, std::string_view text) {
  d.Names.emplace_back(name);
  forEachLine(text, [&](uint32_t number, std::string_view line) {
    auto row = parseRow(line);
    if (!row.ok()) {
      d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + row.error());
      return;
    }
    Row& r = row.value();
    std::string key = "R\x1f" + r.RunAt + "\x1f" + r.Host + "\x1f" + r.InstID + "\x1f" +
                      r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold);
    if (!firstSighting(d, std::move(key), name, number)) return;
    (r.Error.empty() ? d.Results : d.Failures).push_back(std::move(r));
  });
}

void addTradeText(Dataset& d, std::string_view name, std::string_view text) {
  d.Names.emplace_back(name);
  forEachLine(text, [&](uint32_t number, std::string_view line) {
    auto trade = parseTrade(line);
    if (!trade.ok()) {
      d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + trade.error());
      return;
    }
    Trade& t = trade.value();
    std::string key = "T\x1f" + t.RunAt + "\x1f" + t.Host + "\x1f" + t.InstID + "\x1f" +
                      t.Interval + "\x1f" + t.Strategy + "\x1f" + thresholdKey(t.Threshold) +
                      "\x1f" + std::to_string(t.EntryIndex);
    if (!firstSighting(d, std::move(key), name, number)) return;
    d.Trades.push_back(std::move(t));
  });
}

Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) return Status::Error("read " + path + ": " + std::strerror(err));
  return data;
}

}  // namespace perpsweep::report
