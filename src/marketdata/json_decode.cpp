// JSON decoding of the response envelopes into fixed records, by a SAX reader that reads
// only the first value of a body and never builds a document tree.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "marketdata/marketdata.h"

namespace perpsweep {
namespace {

// The texts of one candle row as the exchange sends it.
constexpr size_t kTextsPerRow = 9;

using json = nlohmann::json;

// The record fields a key can select; None marks a key whose value is skipped.
enum class Field { None, Code, Msg, Data, InstID, State, SettleCcy, CtType };

// The containers the reader can stand in.
enum class Frame { Envelope, InstrumentList, Instrument, RowList, Row };

struct KeyField {
  std::string_view key;
  Field field;
};

constexpr KeyField kEnvelopeKeys[] = {
    {"code", Field::Code}, {"msg", Field::Msg}, {"data", Field::Data}};
constexpr KeyField kInstrumentKeys[] = {{"instId", Field::InstID},
                                        {"state", Field::State},
                                        {"settleCcy", Field::SettleCcy},
                                        {"ctType", Field::CtType}};

// Exact match first, else one that differs only in ASCII letter case.
template <size_t N>
Field lookup(const KeyField (&keys)[N], std::string_view key) {
  for (const auto& k : keys) {
    if (k.key == key) return k.field;
  }
  for (const auto& k : keys) {
    if (equalIgnoringAsciiCase(key, k.key)) return k.field;
  }
  return Field::None;
}

// Fills an InstrumentResp or a CandleResp from SAX events. Returning false from an event
// stops the parser; error_ then says why.
template <class Resp>
class EnvelopeReader {
 public:
  static constexpr bool kInstruments = std::is_same_v<Resp, InstrumentResp>;

  explicit EnvelopeReader(Resp& dst) : dst_(dst) {}
  const std::string& error() const { return error_; }

  bool null() {
    if (skipping()) return true;
    if (stack_.empty()) return true;  // a null body leaves the record as it was
    Level& top = stack_.back();
    switch (top.frame) {
      case Frame::Envelope:
        if (top.field == Field::Data) clearData();
        return valueDone();
      case Frame::Instrument:
        return valueDone();
      case Frame::InstrumentList:
      case Frame::RowList:
        // A null element is an empty instrument or an empty row.
        return appendElement() && valueDone();
      case Frame::Row:
        return wrongType("null", "text");
    }
    return true;
  }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("number"); }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool string(std::string& s) {
    if (skipping()) return true;
    if (stack_.empty()) return wrongType("text", "object");
    Level& top = stack_.back();
    std::string* target = nullptr;
    switch (top.frame) {
      case Frame::Envelope:
        if (top.field == Field::Code) target = &dst_.Code;
        if (top.field == Field::Msg) target = &dst_.Msg;
        if (top.field == Field::Data) return wrongType("text", "array");
        break;
      case Frame::Instrument:
        if constexpr (kInstruments) {
          Instrument& inst = dst_.Data.back();
          if (top.field == Field::InstID) target = &inst.InstID;
          if (top.field == Field::State) target = &inst.State;
          if (top.field == Field::SettleCcy) target = &inst.SettleCcy;
          if (top.field == Field::CtType) target = &inst.CtType;
        }
        break;
      case Frame::InstrumentList:
        return wrongType("text", "object");
      case Frame::RowList:
        return wrongType("text", "array");
      case Frame::Row:
        if constexpr (!kInstruments) {
          if (++rowTexts_ > kMaxRowTexts) {
            error_ = "json: more than " + std::to_string(kMaxRowTexts) +
                     " texts in the rows of \"data\"";
            return false;
          }
          std::vector<std::string>& row = dst_.Data.back();
          // A real row holds nine texts: room for them at the first saves the vector
          // four regrowths, and an empty row still costs nothing.
          if (row.empty()) row.reserve(kTextsPerRow);
          row.push_back(std::move(s));
          ++top.index;
        }
        return true;
    }
    if (target != nullptr) *target = std::move(s);
    return valueDone();
  }

  bool start_object(std::size_t) {
    if (skipping() || skipsValue()) return enterSkip();
    if (stack_.empty()) {
      stack_.push_back(Level{Frame::Envelope, Field::None, {}, 0});
      return true;
    }
    Level& top = stack_.back();
    if (top.frame == Frame::InstrumentList) {
      if (!appendElement()) return false;
      stack_.push_back(Level{Frame::Instrument, Field::None, {}, 0});
      return true;
    }
    return wrongType("object", expected(top));
  }
  bool key(std::string& k) {
    if (skipping()) return true;
    Level& top = stack_.back();
    top.key = k;
    top.field =
        top.frame == Frame::Envelope ? lookup(kEnvelopeKeys, k) : lookup(kInstrumentKeys, k);
    return true;
  }
  bool end_object() { return leave(); }

  bool start_array(std::size_t) {
    if (skipping() || skipsValue()) return enterSkip();
    if (stack_.empty()) return wrongType("array", "object");
    Level& top = stack_.back();
    if (top.frame == Frame::Envelope && top.field == Field::Data) {
      clearData();  // an array replaces the list, as a later duplicate key must
      stack_.push_back(
          Level{kInstruments ? Frame::InstrumentList : Frame::RowList, Field::None, {}, 0});
      return true;
    }
    if (top.frame == Frame::RowList) {
      if (!appendElement()) return false;
      stack_.push_back(Level{Frame::Row, Field::None, {}, 0});
      return true;
    }
    return wrongType("array", expected(top));
  }
  bool end_array() { return leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = "json: " + withoutReaderTag(ex.what());
    return false;
  }

 private:
  struct Level {
    Frame frame;
    Field field = Field::None;  // in an object: the field the last key selected
    std::string key;            // in an object: the last key, for error texts
    size_t index = 0;           // in an array: the position of the next element
  };

  bool skipping() const { return skipDepth_ > 0; }
  // True when the value about to start belongs to an unknown key.
  bool skipsValue() const {
    if (stack_.empty()) return false;
    const Level& top = stack_.back();
    return (top.frame == Frame::Envelope || top.frame == Frame::Instrument) &&
           top.field == Field::None;
  }
  bool enterSkip() {
    ++skipDepth_;
    return true;
  }
  bool leave() {
    if (skipping()) {
      if (--skipDepth_ == 0) return valueDone();
      return true;
    }
    stack_.pop_back();
    return valueDone();
  }
  // A value of the current container is complete.
  bool valueDone() {
    if (stack_.empty()) return true;
    Level& top = stack_.back();
    if (top.frame == Frame::Envelope || top.frame == Frame::Instrument) {
      top.field = Field::None;
    } else {
      ++top.index;
    }
    return true;
  }
  void clearData() {
    dst_.Data.clear();
    rowTexts_ = 0;
  }
  bool appendElement() {
    if (dst_.Data.size() >= kMaxDataEntries) {
      error_ = "json: more than " + std::to_string(kMaxDataEntries) + " entries in \"data\"";
      return false;
    }
    dst_.Data.emplace_back();
    return true;
  }

  bool scalar(const char* kind) {
    if (skipping() || skipsValue()) return valueDone();
    if (stack_.empty()) return wrongType(kind, "object");
    return wrongType(kind, expected(stack_.back()));
  }

  static const char* expected(const Level& top) {
    switch (top.frame) {
      case Frame::Envelope:
        return top.field == Field::Data ? "array" : "text";
      case Frame::Instrument:
      case Frame::Row:
        return "text";
      case Frame::InstrumentList:
        return "object";
      case Frame::RowList:
        return "array";
    }
    return "value";
  }

  std::string path() const {
    std::string p;
    for (const Level& l : stack_) {
      if (l.frame == Frame::Envelope || l.frame == Frame::Instrument) {
        if (!p.empty()) p += '.';
        p += l.key;
      } else {
        p += '[' + std::to_string(l.index) + ']';
      }
    }
    return p.empty() ? "the body" : "\"" + p + "\"";
  }

  bool wrongType(const char* got, const char* want) {
    error_ = std::string("json: cannot read a ") + got + " as " +
             (want[0] == 'a' || want[0] == 'o' ? "an " : "a ") + want + " at " + path();
    return false;
  }

  Resp& dst_;
  std::vector<Level> stack_;
  int64_t skipDepth_ = 0;
  size_t rowTexts_ = 0;  // texts in all rows, against kMaxRowTexts
  std::string error_;
};

template <class Resp>
Status decodeInto(std::string_view body, Resp& dst) {
  // Decode into a copy so that a failed decode leaves dst as it was.
  Resp scratch = dst;
  EnvelopeReader<Resp> reader(scratch);
  // strict = false: parsing ends with the first complete value; the rest is not read.
  bool ok = json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false);
  if (!ok) {
    return Status::Error(reader.error().empty() ? "json: malformed body" : reader.error());
  }
  dst = std::move(scratch);
  return Status();
}

}  // namespace

Status decodeJSON(std::string_view body, InstrumentResp& dst) { return decodeInto(body, dst); }
Status decodeJSON(std::string_view body, CandleResp& dst) { return decodeInto(body, dst); }

}  // namespace perpsweep
