// The envelope decoder (instrument list and candle rows) against a whole-document decode of
// the same body: the body is first read into a complete tree, then mapped onto the record
// by the decoding rules. Both must agree on success, on the record they produce, and a
// failed decode must leave the record as it was. Candle rows that decode are also run
// through parseCandle, whose open time is checked against std::from_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "marketdata/marketdata.h"

namespace perpsweep {
bool operator==(const Instrument& a, const Instrument& b) {
  return a.InstID == b.InstID && a.State == b.State && a.SettleCcy == b.SettleCcy &&
         a.CtType == b.CtType;
}
}  // namespace perpsweep

namespace {

using perpsweep::CandleResp;
using perpsweep::Instrument;
using perpsweep::InstrumentResp;
using json = nlohmann::json;

// A JSON value with every member kept, duplicates and order included.
struct Value {
  enum Kind { Null, Scalar, String, Array, Object } kind = Null;
  std::string text;
  std::vector<Value> items;
  std::vector<std::string> keys;  // an object's members: keys[i] holds values[i]
  std::vector<Value> values;
};

// Builds the whole tree of the first value from SAX events.
class TreeBuilder {
 public:
  bool null() { return add(Value{}); }
  bool boolean(bool) { return add(Value{Value::Scalar, {}, {}, {}, {}}); }
  bool number_integer(json::number_integer_t) { return add(Value{Value::Scalar, {}, {}, {}, {}}); }
  bool number_unsigned(json::number_unsigned_t) {
    return add(Value{Value::Scalar, {}, {}, {}, {}});
  }
  bool number_float(json::number_float_t, const std::string&) {
    return add(Value{Value::Scalar, {}, {}, {}, {}});
  }
  bool binary(json::binary_t&) { return add(Value{Value::Scalar, {}, {}, {}, {}}); }
  bool string(std::string& s) { return add(Value{Value::String, s, {}, {}, {}}); }
  bool start_object(std::size_t) {
    open_.push_back(Value{Value::Object, {}, {}, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    open_.back().keys.push_back(k);
    open_.back().values.emplace_back();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open_.push_back(Value{Value::Array, {}, {}, {}, {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Value root;

 private:
  bool add(Value v) {
    if (open_.empty()) {
      root = std::move(v);
    } else if (open_.back().kind == Value::Array) {
      open_.back().items.push_back(std::move(v));
    } else {
      open_.back().values.back() = std::move(v);
    }
    return true;
  }
  bool close() {
    Value v = std::move(open_.back());
    open_.pop_back();
    return add(std::move(v));
  }
  std::vector<Value> open_;
};

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The index of the field that key selects among names: exact first, then folded; -1: none.
int select(std::string_view key, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < names.size(); ++i)
    if (foldEqual(key, names[i])) return static_cast<int>(i);
  return -1;
}

// A text field: a string sets it, null keeps it, anything else fails.
bool setText(const Value& v, std::string& field) {
  if (v.kind == Value::String) field = v.text;
  return v.kind == Value::String || v.kind == Value::Null;
}

bool mapElement(const Value& v, Instrument& inst, size_t&) {
  if (v.kind == Value::Null) return true;
  if (v.kind != Value::Object) return false;
  static const std::vector<std::string_view> names = {"instId", "state", "settleCcy", "ctType"};
  std::string* fields[] = {&inst.InstID, &inst.State, &inst.SettleCcy, &inst.CtType};
  for (size_t i = 0; i < v.keys.size(); ++i) {
    int f = select(v.keys[i], names);
    if (f >= 0 && !setText(v.values[i], *fields[f])) return false;
  }
  return true;
}

bool mapElement(const Value& v, std::vector<std::string>& row, size_t& texts) {
  if (v.kind == Value::Null) return true;
  if (v.kind != Value::Array) return false;
  for (const Value& t : v.items) {
    if (t.kind != Value::String) return false;
    if (++texts > perpsweep::kMaxRowTexts) return false;
    row.push_back(t.text);
  }
  return true;
}

template <class Resp>
bool mapEnvelope(const Value& root, Resp& r) {
  if (root.kind == Value::Null) return true;
  if (root.kind != Value::Object) return false;
  static const std::vector<std::string_view> names = {"code", "msg", "data"};
  for (size_t i = 0; i < root.keys.size(); ++i) {
    const Value& v = root.values[i];
    int f = select(root.keys[i], names);
    if (f == 0 && !setText(v, r.Code)) return false;
    if (f == 1 && !setText(v, r.Msg)) return false;
    if (f != 2) continue;
    if (v.kind == Value::Null) {
      r.Data.clear();
      continue;
    }
    if (v.kind != Value::Array) return false;
    if (v.items.size() > perpsweep::kMaxDataEntries) return false;
    r.Data.clear();
    size_t texts = 0;
    for (const Value& e : v.items) {
      r.Data.emplace_back();
      if (!mapElement(e, r.Data.back(), texts)) return false;
    }
  }
  return true;
}

template <class Resp>
bool same(const Resp& a, const Resp& b) {
  return a.Code == b.Code && a.Msg == b.Msg && a.Data == b.Data;
}

void prefill(InstrumentResp& r) {
  r.Code = "7";
  r.Msg = "before";
  r.Data = {Instrument{"A-USDT-SWAP", "live", "USDT", "linear"}, Instrument{}};
}
void prefill(CandleResp& r) {
  r.Code = "7";
  r.Msg = "before";
  r.Data = {{"1", "2", "3", "4", "5", "6"}, {}};
}

// The open time as std::from_chars reads it, with the optional "+" the row format allows.
bool referenceTime(const std::string& s, int64_t& out) {
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (v.empty() || v[0] == '-') return false;
  }
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

void checkRows(const CandleResp& r) {
  for (const auto& row : r.Data) {
    if (row.size() < 6) continue;
    perpsweep::Candle c;
    c.Open = 1;  // must be overwritten either way
    bool ok = perpsweep::parseCandle(row, c);
    int64_t t = 0;
    bool timeOk = referenceTime(row[0], t);
    if (!timeOk) FUZZ_CHECK(!ok);
    if (ok) {
      FUZZ_CHECK(c.OpenTime == t);
    } else {
      FUZZ_CHECK(c.OpenTime == 0 && c.Open == 0 && c.High == 0 && c.Low == 0 && c.Close == 0 &&
                 c.Volume == 0);
    }
  }
}

template <class Resp>
void check(std::string_view body, bool filled) {
  Resp before;
  if (filled) prefill(before);
  Resp got = before;
  perpsweep::Status st = perpsweep::decodeJSON(body, got);

  TreeBuilder tree;
  bool parsed = json::sax_parse(body, &tree, json::input_format_t::json, /*strict=*/false);
  Resp want = before;
  bool wantOk = parsed && mapEnvelope(tree.root, want);

  FUZZ_CHECK(st.ok() == wantOk);
  if (st.ok()) {
    FUZZ_CHECK(same(got, want));
    if constexpr (std::is_same_v<Resp, CandleResp>) checkRows(got);
  } else {
    FUZZ_CHECK(same(got, before));
    FUZZ_CHECK(st.error().rfind("json: ", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 1) {
    check<InstrumentResp>(body, mode & 2);
  } else {
    check<CandleResp>(body, mode & 2);
  }
  return 0;
}
