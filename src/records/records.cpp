// The key tables of Row (with its nested Metrics), Trade and Summary, and the two
// directions built on them: the JSON writer's compact and indented forms, and a SAX reader
// that takes exactly the keys of a table.
#include "records/records.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/json_writer.h"

namespace perpsweep {
namespace {

enum class Kind { Text, Float, Integer, Boolean };

// One key of a record and the member it holds.
template <class R>
struct Field {
  std::string_view key;
  Kind kind;
  std::string R::*text = nullptr;
  double R::*num = nullptr;
  int64_t R::*integer = nullptr;
  bool R::*flag = nullptr;
};

template <class R>
constexpr Field<R> field(std::string_view key, std::string R::*m) {
  return {key, Kind::Text, m, nullptr, nullptr, nullptr};
}
template <class R>
constexpr Field<R> field(std::string_view key, double R::*m) {
  return {key, Kind::Float, nullptr, m, nullptr, nullptr};
}
template <class R>
constexpr Field<R> field(std::string_view key, int64_t R::*m) {
  return {key, Kind::Integer, nullptr, nullptr, m, nullptr};
}
template <class R>
constexpr Field<R> field(std::string_view key, bool R::*m) {
  return {key, Kind::Boolean, nullptr, nullptr, nullptr, m};
}

// A row's keys before "metrics"; "metrics" and the optional "error" follow them.
constexpr std::array<Field<Row>, 8> kRowHead = {
    field("run_at", &Row::RunAt),        field("host", &Row::Host),
    field("provider", &Row::Provider),   field("inst_id", &Row::InstID),
    field("interval", &Row::Interval),   field("strategy", &Row::Strategy),
    field("threshold", &Row::Threshold), field("candles", &Row::Candles),
};
constexpr std::string_view kMetricsKey = "metrics";
constexpr std::string_view kErrorKey = "error";

constexpr std::array<Field<Metrics>, 6> kMetrics = {
    field("trades", &Metrics::Trades),
    field("wins", &Metrics::Wins),
    field("losses", &Metrics::Losses),
    field("win_rate", &Metrics::WinRate),
    field("realized_roi_pct", &Metrics::RealizedROI),
    field("max_drawdown_pct", &Metrics::MaxDrawdown),
};

// The figures net of costs, after the metrics' own keys when the simulation charged costs.
constexpr std::array<Field<NetMetrics>, 5> kNetMetrics = {
    field("net_roi_pct", &NetMetrics::NetROI),
    field("fees_roi_pct", &NetMetrics::Fees),
    field("slippage_roi_pct", &NetMetrics::Slippage),
    field("net_wins", &NetMetrics::NetWins),
    field("net_max_drawdown_pct", &NetMetrics::NetMaxDrawdown),
};

constexpr std::array<Field<Trade>, 24> kTrade = {
    field("run_at", &Trade::RunAt),           field("host", &Trade::Host),
    field("provider", &Trade::Provider),      field("inst_id", &Trade::InstID),
    field("interval", &Trade::Interval),      field("strategy", &Trade::Strategy),
    field("threshold", &Trade::Threshold),    field("side", &Trade::Side),
    field("entry_time", &Trade::EntryTime),   field("exit_time", &Trade::ExitTime),
    field("entry_index", &Trade::EntryIndex), field("exit_index", &Trade::ExitIndex),
    field("hold_bars", &Trade::HoldBars),     field("entry_price", &Trade::EntryPrice),
    field("exit_price", &Trade::ExitPrice),   field("entry_rsi", &Trade::EntryRSI),
    field("entry_hist", &Trade::EntryHist),   field("entry_hist_slope", &Trade::EntrySlope),
    field("confidence", &Trade::Confidence),  field("mfe_roi_pct", &Trade::MFE),
    field("mae_roi_pct", &Trade::MAE),        field("realized_roi_pct", &Trade::RealizedROI),
    field("tp_hits", &Trade::TPHits),         field("exit_reason", &Trade::ExitReason),
};

// The funding a simulation's trades paid, after the figures net of costs.
constexpr std::array<Field<FundingMetrics>, 2> kFunding = {
    field("funding_roi_pct", &FundingMetrics::FundingROI),
    field("funding_unknown_trades", &FundingMetrics::FundingUnknownTrades),
};

// The funding one trade paid, after its costs.
constexpr std::array<Field<TradeFunding>, 2> kTradeFunding = {
    field("funding_roi_pct", &TradeFunding::FundingROI),
    field("funding_unknown", &TradeFunding::Unknown),
};

// A trade's costs, after its own keys.
constexpr std::array<Field<TradeCosts>, 3> kTradeCosts = {
    field("net_roi_pct", &TradeCosts::NetROI),
    field("fees_roi_pct", &TradeCosts::Fees),
    field("slippage_roi_pct", &TradeCosts::Slippage),
};

constexpr std::array<Field<Summary>, 12> kSummary = {
    field("run_at", &Summary::RunAt),
    field("host", &Summary::Host),
    field("shard", &Summary::Shard),
    field("shards", &Summary::Shards),
    field("symbols", &Summary::Symbols),
    field("combos", &Summary::Combos),
    field("failed", &Summary::Failed),
    field("trades", &Summary::Trades),
    field("wins", &Summary::Wins),
    field("losses", &Summary::Losses),
    field("realized_roi_pct", &Summary::RealizedROI),
    field("output", &Summary::Output),
};

// A run's costs, after the summary's own keys.
constexpr std::array<Field<SummaryCosts>, 6> kSummaryCosts = {
    field("net_roi_pct", &SummaryCosts::NetROI),
    field("fees_roi_pct", &SummaryCosts::Fees),
    field("slippage_roi_pct", &SummaryCosts::Slippage),
    field("taker_fee_bp", &SummaryCosts::TakerFeeBp),
    field("maker_fee_bp", &SummaryCosts::MakerFeeBp),
    field("slippage_bp", &SummaryCosts::SlippageBp),
};

// A key that tells a trade line from a sweep row.
constexpr std::string_view kTradeOnlyKey = "exit_time";

template <class R, size_t N>
constexpr size_t indexOf(const std::array<Field<R>, N>& table, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (table[i].key == key) return i;
  return N;
}
constexpr size_t kTradeOnlyIndex = indexOf(kTrade, kTradeOnlyKey);
static_assert(kTradeOnlyIndex < kTrade.size());

// ---- Writing ----

template <class R, size_t N>
void write(JsonObject& o, const R& r, const std::array<Field<R>, N>& table) {
  for (const Field<R>& f : table) {
    switch (f.kind) {
      case Kind::Text:
        o.str(f.key, r.*f.text);
        break;
      case Kind::Float:
        o.num(f.key, r.*f.num);
        break;
      case Kind::Integer:
        o.integer(f.key, r.*f.integer);
        break;
      case Kind::Boolean:
        o.boolean(f.key, r.*f.flag);
        break;
    }
  }
}

// Writes an optional group of keys when it is there.
template <class G, size_t N>
void write(JsonObject& o, const std::optional<G>& group, const std::array<Field<G>, N>& table) {
  if (group) write(o, *group, table);
}

std::optional<std::string> finished(JsonObject& o) {
  std::string text = o.finish();
  if (!o.finite()) return std::nullopt;
  return text;
}

// ---- Reading ----

using json = nlohmann::json;

// One value as the reader saw it; containers are not opened beyond the record's nesting.
struct Value {
  enum Type { Absent, Null, Boolean, Signed, Unsigned, Floating, String, Object, Array };
  Type type = Absent;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// A key the reader keeps: a name at the top level, or a name inside the object that the
// top-level key `parent` (an index into the same list) holds.
constexpr size_t kTopLevel = std::numeric_limits<size_t>::max();
struct Wanted {
  std::string_view name;
  size_t parent = kTopLevel;
};

// Reads one JSON value and keeps the values of the wanted keys, each matched only at its
// own depth and inside its own parent; where a key repeats the last one counts, and a
// repeated parent replaces the earlier one whole, nested keys and all.
class KeyReader {
 public:
  explicit KeyReader(const std::vector<Wanted>& wanted) : wanted_(wanted), values_(wanted.size()) {}

  bool null() { return keep(Value{Value::Null, {}, 0, 0, 0}); }
  bool boolean(bool b) { return keep(Value{Value::Boolean, {}, b ? 1 : 0, 0, 0}); }
  bool number_integer(json::number_integer_t v) { return keep(Value{Value::Signed, {}, v, 0, 0}); }
  bool number_unsigned(json::number_unsigned_t v) {
    return keep(Value{Value::Unsigned, {}, 0, v, 0});
  }
  bool number_float(json::number_float_t v, const std::string&) {
    return keep(Value{Value::Floating, {}, 0, 0, v});
  }
  bool binary(json::binary_t&) { return keep(Value{Value::Boolean, {}, 0, 0, 0}); }
  bool string(std::string& s) { return keep(Value{Value::String, std::move(s), 0, 0, 0}); }

  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      isObject_ = true;
      depth_ = 1;
      return true;
    }
    const size_t at = put(Value{Value::Object, {}, 0, 0, 0});
    if (depth_ == 1 && at != kNotWanted) {
      parent_ = at;
      depth_ = 2;
      return true;
    }
    ++skip_;  // an object the record does not look into
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ == 0) put(Value{Value::Array, {}, 0, 0, 0});
    ++skip_;
    return true;
  }
  bool end_array() {
    --skip_;
    return true;
  }
  bool key(std::string& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = withoutReaderTag(ex.what());
    return false;
  }

  bool isObject() const { return isObject_; }
  const std::string& error() const { return error_; }
  // The value of wanted key i; Absent when the key did not occur.
  const Value& value(size_t i) const { return values_[i]; }

 private:
  static constexpr size_t kNotWanted = std::numeric_limits<size_t>::max();

  bool keep(Value v) {
    put(std::move(v));
    return true;
  }

  // Keeps v when the current key is wanted at this depth; returns the key's index.
  size_t put(Value v) {
    if (skip_ > 0 || depth_ == 0) return kNotWanted;  // inside an array, or a bare value
    const size_t parent = depth_ == 1 ? kTopLevel : parent_;
    for (size_t i = 0; i < wanted_.size(); ++i) {
      if (wanted_[i].parent != parent || wanted_[i].name != key_) continue;
      values_[i] = std::move(v);
      for (size_t j = 0; j < wanted_.size(); ++j) {
        if (wanted_[j].parent == i) values_[j] = Value{};
      }
      return i;
    }
    return kNotWanted;
  }

  const std::vector<Wanted>& wanted_;
  std::vector<Value> values_;
  std::string key_;
  size_t parent_ = kTopLevel;  // the wanted key whose object is open at depth 2
  int depth_ = 0;
  int64_t skip_ = 0;
  bool isObject_ = false;
  std::string error_;
};

Status readKeys(std::string_view text, KeyReader& reader) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Status::Error("empty line");
  }
  if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true)) {
    return Status::Error("not JSON: " + reader.error());
  }
  if (!reader.isObject()) return Status::Error("not a JSON object");
  return Status();
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a text";
    case Kind::Float:
      return "a number";
    case Kind::Integer:
      return "an integer";
    case Kind::Boolean:
      return "true or false";
  }
  return "";
}

// Moves the value into the member, or says why it cannot.
template <class R>
Status take(const Field<R>& f, const Value& v, std::string_view prefix, R& r) {
  auto name = [&] { return std::string(prefix) + std::string(f.key); };
  if (v.type == Value::Absent) return Status::Error("missing key \"" + name() + "\"");
  bool ok = false;
  switch (f.kind) {
    case Kind::Text:
      ok = v.type == Value::String;
      if (ok) r.*f.text = v.text;
      break;
    case Kind::Float:
      ok = v.type == Value::Signed || v.type == Value::Unsigned || v.type == Value::Floating;
      // The reader gives every number with a minus sign as a signed integer, and every
      // other as an unsigned one: a signed zero was written "-0".
      if (v.type == Value::Signed) r.*f.num = v.i == 0 ? -0.0 : static_cast<double>(v.i);
      if (v.type == Value::Unsigned) r.*f.num = static_cast<double>(v.u);
      if (v.type == Value::Floating) r.*f.num = v.d;
      break;
    case Kind::Integer:
      ok = v.type == Value::Signed ||
           (v.type == Value::Unsigned && v.u <= uint64_t{std::numeric_limits<int64_t>::max()});
      if (v.type == Value::Signed) r.*f.integer = v.i;
      if (ok && v.type == Value::Unsigned) r.*f.integer = static_cast<int64_t>(v.u);
      break;
    case Kind::Boolean:
      // binary() also reports a Boolean, but only from binary formats, never from JSON text.
      ok = v.type == Value::Boolean;
      if (ok) r.*f.flag = v.i != 0;
      break;
  }
  if (!ok) return Status::Error("\"" + name() + "\" is not " + kindName(f.kind));
  return Status();
}

// Reads an optional group of keys whose first wanted key is at `first`: absent when none of
// its keys occurs, and otherwise every one of them as for a table's own keys.
template <class G, size_t N>
Status takeGroup(const std::array<Field<G>, N>& table, const KeyReader& reader, size_t first,
                 std::string_view prefix, std::optional<G>& group) {
  bool any = false;
  for (size_t i = 0; i < N; ++i) any = any || reader.value(first + i).type != Value::Absent;
  if (!any) return Status();
  G g;
  for (size_t i = 0; i < N; ++i)
    if (Status st = take(table[i], reader.value(first + i), prefix, g); !st.ok()) return st;
  group = g;
  return Status();
}

// Appends the keys of a table, inside the wanted key `parent` or at the top level.
template <class R, size_t N>
void addKeys(std::vector<Wanted>& keys, const std::array<Field<R>, N>& table,
             size_t parent = kTopLevel) {
  for (const Field<R>& f : table) keys.push_back({f.key, parent});
}

// The wanted keys of a row: its head, "metrics", the metrics' keys inside it, "error" and
// the key that marks a trade line, in that order.
struct RowKeys {
  std::vector<Wanted> keys;
  size_t metrics, metricsFields, netFields, fundingFields, error, tradeOnly;
  RowKeys() {
    addKeys(keys, kRowHead);
    metrics = keys.size();
    keys.push_back({kMetricsKey});
    metricsFields = keys.size();
    addKeys(keys, kMetrics, metrics);
    netFields = keys.size();
    addKeys(keys, kNetMetrics, metrics);
    fundingFields = keys.size();
    addKeys(keys, kFunding, metrics);
    error = keys.size();
    keys.push_back({kErrorKey});
    tradeOnly = keys.size();
    keys.push_back({kTradeOnlyKey});
  }
};

struct TradeKeys {
  std::vector<Wanted> keys;
  size_t costs, funding, metrics;
  TradeKeys() {
    addKeys(keys, kTrade);
    costs = keys.size();
    addKeys(keys, kTradeCosts);
    funding = keys.size();
    addKeys(keys, kTradeFunding);
    metrics = keys.size();
    keys.push_back({kMetricsKey});
  }
};

}  // namespace

std::optional<std::string> encodeRow(const Row& r) {
  JsonObject o;
  write(o, r, kRowHead);
  o.beginObject(kMetricsKey);
  write(o, r.Metrics, kMetrics);
  write(o, r.Metrics.Net, kNetMetrics);
  write(o, r.Metrics.Funding, kFunding);
  o.endObject();
  if (!r.Error.empty()) o.str(kErrorKey, r.Error);
  return finished(o);
}

std::optional<std::string> encodeTrade(const Trade& t) {
  JsonObject o;
  write(o, t, kTrade);
  write(o, t.Costs, kTradeCosts);
  write(o, t.Funding, kTradeFunding);
  return finished(o);
}

std::optional<std::string> encodeSummary(const Summary& s) {
  JsonObject o(/*indented=*/true);
  write(o, s, kSummary);
  write(o, s.Costs, kSummaryCosts);
  write(o, s.Funding, kFunding);
  return finished(o);
}

Result<Row> decodeRow(std::string_view text) {
  static const RowKeys k;
  KeyReader reader(k.keys);
  if (Status st = readKeys(text, reader); !st.ok()) return st;
  const Value& metrics = reader.value(k.metrics);
  if (reader.value(k.tradeOnly).type != Value::Absent && metrics.type == Value::Absent) {
    return Status::Error("a trade line, not a sweep row (trade files go after --trades)");
  }
  Row r;
  for (size_t i = 0; i < kRowHead.size(); ++i) {
    if (Status st = take(kRowHead[i], reader.value(i), "", r); !st.ok()) return st;
  }
  if (metrics.type == Value::Absent) return Status::Error("missing key \"metrics\"");
  if (metrics.type != Value::Object) return Status::Error("\"metrics\" is not an object");
  for (size_t i = 0; i < kMetrics.size(); ++i) {
    Status st = take(kMetrics[i], reader.value(k.metricsFields + i), "metrics.", r.Metrics);
    if (!st.ok()) return st;
  }
  if (Status st = takeGroup(kNetMetrics, reader, k.netFields, "metrics.", r.Metrics.Net); !st.ok())
    return st;
  if (Status st = takeGroup(kFunding, reader, k.fundingFields, "metrics.", r.Metrics.Funding);
      !st.ok())
    return st;
  const Value& error = reader.value(k.error);
  if (error.type != Value::Absent) {
    if (error.type != Value::String) return Status::Error("\"error\" is not a text");
    r.Error = error.text;
  }
  return r;
}

Result<Trade> decodeTrade(std::string_view text) {
  static const TradeKeys k;
  KeyReader reader(k.keys);
  if (Status st = readKeys(text, reader); !st.ok()) return st;
  if (reader.value(k.metrics).type != Value::Absent &&
      reader.value(kTradeOnlyIndex).type == Value::Absent) {
    return Status::Error("a sweep row, not a trade line");
  }
  Trade t;
  for (size_t i = 0; i < kTrade.size(); ++i) {
    if (Status st = take(kTrade[i], reader.value(i), "", t); !st.ok()) return st;
  }
  if (Status st = takeGroup(kTradeCosts, reader, k.costs, "", t.Costs); !st.ok()) return st;
  if (Status st = takeGroup(kTradeFunding, reader, k.funding, "", t.Funding); !st.ok()) return st;
  return t;
}

Result<Summary> decodeSummary(std::string_view text) {
  static const std::vector<Wanted> keys = [] {
    std::vector<Wanted> k;
    addKeys(k, kSummary);
    addKeys(k, kSummaryCosts);
    addKeys(k, kFunding);
    return k;
  }();
  KeyReader reader(keys);
  if (Status st = readKeys(text, reader); !st.ok()) return st;
  Summary s;
  for (size_t i = 0; i < kSummary.size(); ++i) {
    if (Status st = take(kSummary[i], reader.value(i), "", s); !st.ok()) return st;
  }
  if (Status st = takeGroup(kSummaryCosts, reader, kSummary.size(), "", s.Costs); !st.ok())
    return st;
  if (Status st =
          takeGroup(kFunding, reader, kSummary.size() + kSummaryCosts.size(), "", s.Funding);
      !st.ok())
    return st;
  return s;
}

}  // namespace perpsweep
