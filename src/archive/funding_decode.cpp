// The funding history envelope decoded by a SAX reader that reads only the first value of a
// body and never builds a document tree: rows are objects of texts, and a row of another
// shape is kept, marked, for the page check to count.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/funding_page.h"

namespace perpsweep::archive {
namespace {

using json = nlohmann::json;

// The record fields a key can select; None marks a key whose value is skipped.
enum class Field { None, Code, Msg, Data, InstId, FundingTime, FundingRate, RealizedRate, Method };

struct KeyField {
  std::string_view key;
  Field field;
};

constexpr KeyField kEnvelopeKeys[] = {
    {"code", Field::Code}, {"msg", Field::Msg}, {"data", Field::Data}};
constexpr KeyField kRowKeys[] = {{"instId", Field::InstId},
                                 {"fundingTime", Field::FundingTime},
                                 {"fundingRate", Field::FundingRate},
                                 {"realizedRate", Field::RealizedRate},
                                 {"method", Field::Method}};

// Exact match first, else one that differs only in ASCII letter case.
template <size_t N>
Field lookup(const KeyField (&keys)[N], std::string_view key) {
  for (const auto& k : keys)
    if (k.key == key) return k.field;
  for (const auto& k : keys)
    if (equalIgnoringAsciiCase(key, k.key)) return k.field;
  return Field::None;
}

// Fills a FundingResp from SAX events. Returning false from an event stops the parser;
// error_ then says why.
class FundingReader {
 public:
  explicit FundingReader(FundingResp& dst) : dst_(dst) {}
  const std::string& error() const { return error_; }

  bool null() {
    if (skipping_ > 0) return true;
    switch (where_) {
      case Where::Outside:
        return true;  // a null body leaves the record as it was
      case Where::Envelope:
        if (field_ == Field::Data) dst_.Data.clear();
        field_ = Field::None;
        return true;
      case Where::Rows:
        return badRow();
      case Where::Row:
        field_ = Field::None;  // a null text keeps its value
        return true;
    }
    return true;
  }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("number"); }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool string(std::string& s) {
    if (skipping_ > 0) return true;
    switch (where_) {
      case Where::Outside:
        return wrongType("text", "object");
      case Where::Envelope:
        if (field_ == Field::Data) return wrongType("text", "array");
        if (field_ == Field::Code) dst_.Code = std::move(s);
        if (field_ == Field::Msg) dst_.Msg = std::move(s);
        field_ = Field::None;
        return true;
      case Where::Rows:
        return badRow();
      case Where::Row:
        if (std::string* target = rowText()) *target = std::move(s);
        field_ = Field::None;
        return true;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (skipping_ > 0) return skip();
    switch (where_) {
      case Where::Outside:
        where_ = Where::Envelope;
        return true;
      case Where::Envelope:
        if (field_ == Field::None) return skip();
        return wrongType("object", field_ == Field::Data ? "array" : "text");
      case Where::Rows:
        if (!appendRow()) return false;
        where_ = Where::Row;
        field_ = Field::None;
        return true;
      case Where::Row:
        return wrongInRow();
    }
    return true;
  }
  bool key(std::string& k) {
    if (skipping_ > 0) return true;
    field_ = where_ == Where::Envelope ? lookup(kEnvelopeKeys, k) : lookup(kRowKeys, k);
    return true;
  }
  bool end_object() {
    if (skipping_ > 0) return unskip();
    // The end of a row, or of the envelope (nothing after it is read).
    where_ = where_ == Where::Row ? Where::Rows : Where::Outside;
    field_ = Field::None;
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping_ > 0) return skip();
    switch (where_) {
      case Where::Outside:
        return wrongType("array", "object");
      case Where::Envelope:
        if (field_ == Field::None) return skip();
        if (field_ != Field::Data) return wrongType("array", "text");
        dst_.Data.clear();  // an array replaces the list, as a later duplicate key must
        where_ = Where::Rows;
        return true;
      case Where::Rows:
        return badRow() && skip();
      case Where::Row:
        return wrongInRow();
    }
    return true;
  }
  bool end_array() {
    if (skipping_ > 0) return unskip();
    where_ = Where::Envelope;  // the end of the row list
    field_ = Field::None;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = "json: " + withoutReaderTag(ex.what());
    return false;
  }

 private:
  // Rows are objects inside the list inside the envelope: the reader is always at one of
  // these, or inside a value it skips.
  enum class Where { Outside, Envelope, Rows, Row };

  // Containers under a key that is skipped (or under a row's value of the wrong kind) are
  // counted, not followed.
  bool skip() {
    ++skipping_;
    return true;
  }
  bool unskip() {
    if (--skipping_ == 0) field_ = Field::None;
    return true;
  }

  std::string* rowText() {
    FundingText& row = dst_.Data.back();
    switch (field_) {
      case Field::InstId:
        return &row.instId;
      case Field::FundingTime:
        return &row.fundingTime;
      case Field::FundingRate:
        return &row.fundingRate;
      case Field::RealizedRate:
        return &row.realizedRate;
      case Field::Method:
        return &row.method;
      default:
        return nullptr;
    }
  }

  bool appendRow() {
    if (dst_.Data.size() >= kMaxDataEntries) {
      error_ = "json: more than " + std::to_string(kMaxDataEntries) + " entries in \"data\"";
      return false;
    }
    dst_.Data.emplace_back();
    return true;
  }
  // An element of the list that is not an object: a row to count as malformed.
  bool badRow() {
    if (!appendRow()) return false;
    dst_.Data.back().wellFormed = false;
    return true;
  }
  // A container as a row's value: the row is malformed where the key is one of ours.
  bool wrongInRow() {
    if (field_ != Field::None) dst_.Data.back().wellFormed = false;
    return skip();
  }

  bool scalar(const char* kind) {
    if (skipping_ > 0) return true;
    switch (where_) {
      case Where::Outside:
        return wrongType(kind, "object");
      case Where::Envelope:
        if (field_ == Field::None) return true;
        return wrongType(kind, field_ == Field::Data ? "array" : "text");
      case Where::Rows:
        return badRow();
      case Where::Row:
        if (field_ != Field::None) dst_.Data.back().wellFormed = false;
        field_ = Field::None;
        return true;
    }
    return true;
  }

  bool wrongType(const char* got, const char* want) {
    const char* at = field_ == Field::Code   ? "\"code\""
                     : field_ == Field::Msg  ? "\"msg\""
                     : field_ == Field::Data ? "\"data\""
                                             : "the body";
    error_ = std::string("json: cannot read a ") + got + " as " +
             (want[0] == 'a' || want[0] == 'o' ? "an " : "a ") + want + " at " + at;
    return false;
  }

  FundingResp& dst_;
  Where where_ = Where::Outside;
  Field field_ = Field::None;
  int64_t skipping_ = 0;
  std::string error_;
};

}  // namespace

Status decodeFundingPage(std::string_view body, FundingResp& dst) {
  // Decode into a copy so that a failed decode leaves dst as it was.
  FundingResp scratch = dst;
  FundingReader reader(scratch);
  // strict = false: parsing ends with the first complete value; the rest is not read.
  if (!json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false))
    return Status::Error(reader.error().empty() ? "json: malformed body" : reader.error());
  dst = std::move(scratch);
  return Status();
}

}  // namespace perpsweep::archive
