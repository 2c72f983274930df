// The record decoders against a whole-document reading of the same line and against the
// encoders. A line is read exactly when the document holds every key of the record at its
// depth (a nested key inside its object) with its type, and then every field holds the
// document's value there; a line that fails says why. A record that decodes encodes to a
// text that decodes to the same record again (a fixed point after one round).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "records/records.h"

namespace {

using nlohmann::json;
using perpsweep::Row;
using perpsweep::Summary;
using perpsweep::Trade;

// The member a key is read into: exactly one of the four is set.
struct Member {
  const std::string* text = nullptr;
  const double* num = nullptr;
  const int64_t* integer = nullptr;
  const bool* flag = nullptr;
};
Member of(const std::string& s) { return {&s, nullptr, nullptr, nullptr}; }
Member of(const double& x) { return {nullptr, &x, nullptr, nullptr}; }
Member of(const int64_t& n) { return {nullptr, nullptr, &n, nullptr}; }
Member of(const bool& b) { return {nullptr, nullptr, nullptr, &b}; }

// A key of a record: at the top level (parent "") or inside the object under parent. A key
// of an optional group has `present`, which tells whether the record holds the group: the
// group is read when any of its keys occurs, and then needs all of them.
template <class R>
struct Key {
  std::string_view parent, name;
  Member (*member)(const R&);
  bool (*present)(const R&) = nullptr;
};

// An optional group's fields, or zeros in place of an absent one (for a member's type).
template <class G>
const G& orZero(const std::optional<G>& g) {
  static const G zero{};
  return g ? *g : zero;
}
bool rowNet(const Row& r) { return r.Metrics.Net.has_value(); }
bool rowFunding(const Row& r) { return r.Metrics.Funding.has_value(); }
bool tradeCosts(const Trade& t) { return t.Costs.has_value(); }
bool tradeFunding(const Trade& t) { return t.Funding.has_value(); }
bool summaryCosts(const Summary& s) { return s.Costs.has_value(); }
bool summaryFunding(const Summary& s) { return s.Funding.has_value(); }

const Key<Row> kRowKeys[] = {
    {"", "run_at", [](const Row& r) { return of(r.RunAt); }},
    {"", "host", [](const Row& r) { return of(r.Host); }},
    {"", "provider", [](const Row& r) { return of(r.Provider); }},
    {"", "inst_id", [](const Row& r) { return of(r.InstID); }},
    {"", "interval", [](const Row& r) { return of(r.Interval); }},
    {"", "strategy", [](const Row& r) { return of(r.Strategy); }},
    {"", "threshold", [](const Row& r) { return of(r.Threshold); }},
    {"", "candles", [](const Row& r) { return of(r.Candles); }},
    {"metrics", "trades", [](const Row& r) { return of(r.Metrics.Trades); }},
    {"metrics", "wins", [](const Row& r) { return of(r.Metrics.Wins); }},
    {"metrics", "losses", [](const Row& r) { return of(r.Metrics.Losses); }},
    {"metrics", "win_rate", [](const Row& r) { return of(r.Metrics.WinRate); }},
    {"metrics", "realized_roi_pct", [](const Row& r) { return of(r.Metrics.RealizedROI); }},
    {"metrics", "max_drawdown_pct", [](const Row& r) { return of(r.Metrics.MaxDrawdown); }},
    {"metrics", "net_roi_pct", [](const Row& r) { return of(orZero(r.Metrics.Net).NetROI); },
     rowNet},
    {"metrics", "fees_roi_pct", [](const Row& r) { return of(orZero(r.Metrics.Net).Fees); },
     rowNet},
    {"metrics", "slippage_roi_pct", [](const Row& r) { return of(orZero(r.Metrics.Net).Slippage); },
     rowNet},
    {"metrics", "net_wins", [](const Row& r) { return of(orZero(r.Metrics.Net).NetWins); }, rowNet},
    {"metrics", "net_max_drawdown_pct",
     [](const Row& r) { return of(orZero(r.Metrics.Net).NetMaxDrawdown); }, rowNet},
    {"metrics", "funding_roi_pct",
     [](const Row& r) { return of(orZero(r.Metrics.Funding).FundingROI); }, rowFunding},
    {"metrics", "funding_unknown_trades",
     [](const Row& r) { return of(orZero(r.Metrics.Funding).FundingUnknownTrades); }, rowFunding},
};

const Key<Trade> kTradeKeys[] = {
    {"", "run_at", [](const Trade& t) { return of(t.RunAt); }},
    {"", "host", [](const Trade& t) { return of(t.Host); }},
    {"", "provider", [](const Trade& t) { return of(t.Provider); }},
    {"", "inst_id", [](const Trade& t) { return of(t.InstID); }},
    {"", "interval", [](const Trade& t) { return of(t.Interval); }},
    {"", "strategy", [](const Trade& t) { return of(t.Strategy); }},
    {"", "threshold", [](const Trade& t) { return of(t.Threshold); }},
    {"", "side", [](const Trade& t) { return of(t.Side); }},
    {"", "entry_time", [](const Trade& t) { return of(t.EntryTime); }},
    {"", "exit_time", [](const Trade& t) { return of(t.ExitTime); }},
    {"", "entry_index", [](const Trade& t) { return of(t.EntryIndex); }},
    {"", "exit_index", [](const Trade& t) { return of(t.ExitIndex); }},
    {"", "hold_bars", [](const Trade& t) { return of(t.HoldBars); }},
    {"", "entry_price", [](const Trade& t) { return of(t.EntryPrice); }},
    {"", "exit_price", [](const Trade& t) { return of(t.ExitPrice); }},
    {"", "entry_rsi", [](const Trade& t) { return of(t.EntryRSI); }},
    {"", "entry_hist", [](const Trade& t) { return of(t.EntryHist); }},
    {"", "entry_hist_slope", [](const Trade& t) { return of(t.EntrySlope); }},
    {"", "confidence", [](const Trade& t) { return of(t.Confidence); }},
    {"", "mfe_roi_pct", [](const Trade& t) { return of(t.MFE); }},
    {"", "mae_roi_pct", [](const Trade& t) { return of(t.MAE); }},
    {"", "realized_roi_pct", [](const Trade& t) { return of(t.RealizedROI); }},
    {"", "tp_hits", [](const Trade& t) { return of(t.TPHits); }},
    {"", "exit_reason", [](const Trade& t) { return of(t.ExitReason); }},
    {"", "net_roi_pct", [](const Trade& t) { return of(orZero(t.Costs).NetROI); }, tradeCosts},
    {"", "fees_roi_pct", [](const Trade& t) { return of(orZero(t.Costs).Fees); }, tradeCosts},
    {"", "slippage_roi_pct", [](const Trade& t) { return of(orZero(t.Costs).Slippage); },
     tradeCosts},
    {"", "funding_roi_pct", [](const Trade& t) { return of(orZero(t.Funding).FundingROI); },
     tradeFunding},
    {"", "funding_unknown", [](const Trade& t) { return of(orZero(t.Funding).Unknown); },
     tradeFunding},
};

const Key<Summary> kSummaryKeys[] = {
    {"", "run_at", [](const Summary& s) { return of(s.RunAt); }},
    {"", "host", [](const Summary& s) { return of(s.Host); }},
    {"", "shard", [](const Summary& s) { return of(s.Shard); }},
    {"", "shards", [](const Summary& s) { return of(s.Shards); }},
    {"", "symbols", [](const Summary& s) { return of(s.Symbols); }},
    {"", "combos", [](const Summary& s) { return of(s.Combos); }},
    {"", "failed", [](const Summary& s) { return of(s.Failed); }},
    {"", "trades", [](const Summary& s) { return of(s.Trades); }},
    {"", "wins", [](const Summary& s) { return of(s.Wins); }},
    {"", "losses", [](const Summary& s) { return of(s.Losses); }},
    {"", "realized_roi_pct", [](const Summary& s) { return of(s.RealizedROI); }},
    {"", "output", [](const Summary& s) { return of(s.Output); }},
    {"", "net_roi_pct", [](const Summary& s) { return of(orZero(s.Costs).NetROI); }, summaryCosts},
    {"", "fees_roi_pct", [](const Summary& s) { return of(orZero(s.Costs).Fees); }, summaryCosts},
    {"", "slippage_roi_pct", [](const Summary& s) { return of(orZero(s.Costs).Slippage); },
     summaryCosts},
    {"", "taker_fee_bp", [](const Summary& s) { return of(orZero(s.Costs).TakerFeeBp); },
     summaryCosts},
    {"", "maker_fee_bp", [](const Summary& s) { return of(orZero(s.Costs).MakerFeeBp); },
     summaryCosts},
    {"", "slippage_bp", [](const Summary& s) { return of(orZero(s.Costs).SlippageBp); },
     summaryCosts},
    {"", "funding_roi_pct", [](const Summary& s) { return of(orZero(s.Funding).FundingROI); },
     summaryFunding},
    {"", "funding_unknown_trades",
     [](const Summary& s) { return of(orZero(s.Funding).FundingUnknownTrades); }, summaryFunding},
};

// The value under key in an object, or null when there is none.
const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

const json* at(const json& doc, std::string_view parent, std::string_view name) {
  if (parent.empty()) return find(doc, name);
  const json* outer = find(doc, parent);
  return outer ? find(*outer, name) : nullptr;
}

// A number as a float field holds it: a minus sign without a fraction or exponent is a
// signed integer to the reader, so "-0" is the negative zero.
double asFloat(const json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i == 0 ? -0.0 : static_cast<double>(i);
  }
  return v.get<double>();
}

bool isInt64(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() ||
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the document's value v can be read into m, and whether m holds it.
bool readable(const Member& m, const json& v) {
  if (m.text) return v.is_string();
  if (m.num) return v.is_number();
  if (m.flag) return v.is_boolean();
  return isInt64(v);
}
bool holds(const Member& m, const json& v) {
  if (m.text) return *m.text == v.get_ref<const std::string&>();
  if (m.num) return sameBits(*m.num, asFloat(v));
  if (m.flag) return *m.flag == v.get<bool>();
  return *m.integer == v.get<int64_t>();
}

// The decoder's answer against the document (none when the line is not JSON): the line is
// read exactly when the document is an object that holds every key at its depth with its
// type (a key of an optional group only when any key of the group occurs), and `rest` (what
// else the record asks of the line) holds; each field then holds the document's value
// there, and a group is there exactly when one of its keys occurs.
template <class R>
void againstDocument(const std::optional<json>& doc, const perpsweep::Result<R>& decoded,
                     std::span<const Key<R>> keys, bool rest) {
  const R probe{};  // names each key's member, and so its type
  bool readableLine = doc.has_value() && doc->is_object() && rest;
  // Whether any key of the group that k belongs to occurs in the document.
  auto groupOccurs = [&](const Key<R>& k) {
    for (const Key<R>& other : keys)
      if (other.present == k.present && at(*doc, other.parent, other.name)) return true;
    return false;
  };
  auto wanted = [&](const Key<R>& k) { return !k.present || groupOccurs(k); };
  for (const Key<R>& k : keys) {
    if (!readableLine) break;
    if (!wanted(k)) continue;
    const json* v = at(*doc, k.parent, k.name);
    readableLine = v && readable(k.member(probe), *v);
  }
  if (!readableLine) {
    FUZZ_CHECK(!decoded.ok());
    FUZZ_CHECK(!decoded.error().empty());
    return;
  }
  FUZZ_CHECK(decoded.ok());
  for (const Key<R>& k : keys) {
    if (k.present) FUZZ_CHECK(k.present(decoded.value()) == groupOccurs(k));
    if (wanted(k)) FUZZ_CHECK(holds(k.member(decoded.value()), *at(*doc, k.parent, k.name)));
  }
}

template <class R>
void roundTrip(const perpsweep::Result<R>& first, perpsweep::Result<R> (*decode)(std::string_view),
               std::optional<std::string> (*encode)(const R&)) {
  if (!first.ok()) return;
  std::optional<std::string> once = encode(first.value());
  FUZZ_CHECK(once.has_value());  // a number that was read can be written
  perpsweep::Result<R> second = decode(*once);
  FUZZ_CHECK(second.ok());
  std::optional<std::string> twice = encode(second.value());
  FUZZ_CHECK(twice.has_value() && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json> doc;
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) doc = std::move(parsed);

  perpsweep::Result<Row> row = perpsweep::decodeRow(text);
  const json* error = doc ? find(*doc, "error") : nullptr;
  againstDocument<Row>(doc, row, kRowKeys, !error || error->is_string());
  if (row.ok()) FUZZ_CHECK(row.value().Error == (error ? error->get<std::string>() : ""));
  roundTrip(row, perpsweep::decodeRow, perpsweep::encodeRow);

  perpsweep::Result<Trade> trade = perpsweep::decodeTrade(text);
  againstDocument<Trade>(doc, trade, kTradeKeys, true);
  roundTrip(trade, perpsweep::decodeTrade, perpsweep::encodeTrade);

  perpsweep::Result<Summary> summary = perpsweep::decodeSummary(text);
  againstDocument<Summary>(doc, summary, kSummaryKeys, true);
  roundTrip(summary, perpsweep::decodeSummary, perpsweep::encodeSummary);
  return 0;
}
