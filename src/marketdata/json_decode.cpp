// JSON decoding of the response envelopes {"code","msg","data":[...]} into fixed records, by
// one SAX reader that reads only the first value of a body and never builds a document
// tree. What an element of "data" is (an object of texts, or a list of texts) and what a
// wrong one does (fail the decode, or be kept marked) is each endpoint's own.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "marketdata/marketdata.h"

namespace perpsweep {
namespace {

using json = nlohmann::json;

// The texts of one candle row as the exchange sends it.
constexpr size_t kTextsPerRow = 9;

// Exact match first, else one that differs only in ASCII letter case; null when none.
template <class Key, size_t N>
const Key* lookup(const Key (&keys)[N], std::string_view key) {
  for (const Key& k : keys) {
    if (k.key == key) return &k;
  }
  for (const Key& k : keys) {
    if (equalIgnoringAsciiCase(key, k.key)) return &k;
  }
  return nullptr;
}

// The envelope's fields; None marks a key whose value is skipped.
enum class Field { None, Code, Msg, Data };

struct EnvelopeKey {
  std::string_view key;
  Field field;
};
constexpr EnvelopeKey kEnvelopeKeys[] = {
    {"code", Field::Code}, {"msg", Field::Msg}, {"data", Field::Data}};

// A text field of an element, selected by its key.
template <class Item>
struct TextKey {
  std::string_view key;
  std::string Item::*field;
};

// What an element of "data" is.
enum class Shape { Object, List };

// Instruments: objects of texts. A null element is an empty instrument; any other element,
// or a value other than a text or null at one of the keys, fails the decode.
struct InstrumentElements {
  using Resp = InstrumentResp;
  static constexpr Shape kShape = Shape::Object;
  static constexpr TextKey<Instrument> kKeys[] = {{"instId", &Instrument::InstID},
                                                  {"state", &Instrument::State},
                                                  {"settleCcy", &Instrument::SettleCcy},
                                                  {"ctType", &Instrument::CtType}};
};

// Candle rows: lists of texts, at most kMaxRowTexts in all rows of a body. A null element is
// an empty row; any other element, or anything but a text in a row, fails the decode.
struct CandleElements {
  using Resp = CandleResp;
  static constexpr Shape kShape = Shape::List;
};

// Funding rows: objects of texts. An element of another kind, or one with a value other
// than a text or null at one of the keys, is kept with wellFormed false, for the page check
// to count; and an error in the envelope names its field, not the key as sent.
struct FundingElements {
  using Resp = FundingResp;
  static constexpr Shape kShape = Shape::Object;
  static constexpr TextKey<FundingText> kKeys[] = {{"instId", &FundingText::instId},
                                                   {"fundingTime", &FundingText::fundingTime},
                                                   {"fundingRate", &FundingText::fundingRate},
                                                   {"realizedRate", &FundingText::realizedRate},
                                                   {"method", &FundingText::method}};
  static constexpr bool FundingText::*kWellFormed = &FundingText::wellFormed;
};

// Whether an endpoint keeps wrong elements, marked, instead of failing the decode.
template <class Elements>
concept KeepsWrongElements = requires {
  Elements::kWellFormed;
};

// Fills an endpoint's record from SAX events. Returning false from an event stops the
// parser; error_ then says why.
template <class Elements>
class EnvelopeReader {
 public:
  using Resp = typename Elements::Resp;
  using Item = typename decltype(Resp::Data)::value_type;
  static constexpr bool kObjects = Elements::kShape == Shape::Object;
  static constexpr bool kLenient = KeepsWrongElements<Elements>;

  explicit EnvelopeReader(Resp& dst) : dst_(dst) {}
  const std::string& error() const { return error_; }

  bool null() {
    if (skipping_ > 0) return true;
    switch (at_) {
      case At::Outside:
        return true;  // a null body leaves the record as it was
      case At::Envelope:
        if (field_ == Field::Data) clearData();
        field_ = Field::None;
        return true;
      case At::List:
        // A null element is an empty one, or a wrong one where wrong ones are kept.
        if (kLenient) return wrongElement(false);
        if (!appendElement()) return false;
        ++index_;
        return true;
      case At::Element:
        if (!kObjects) return wrongType("null", "text");
        text_ = nullptr;  // a null text keeps its value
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
    switch (at_) {
      case At::Outside:
        return wrongType("text", "object");
      case At::Envelope:
        if (field_ == Field::Data) return wrongType("text", "array");
        if (field_ == Field::Code) dst_.Code = std::move(s);
        if (field_ == Field::Msg) dst_.Msg = std::move(s);
        field_ = Field::None;
        return true;
      case At::List:
        return kLenient ? wrongElement(false) : wrongType("text", elementKind());
      case At::Element:
        if constexpr (kObjects) {
          if (text_ != nullptr) dst_.Data.back().*text_ = std::move(s);
          text_ = nullptr;
        } else {
          return appendText(std::move(s));
        }
        return true;
    }
    return true;
  }

  bool start_object(std::size_t) { return startContainer(true); }
  bool start_array(std::size_t) { return startContainer(false); }
  bool end_object() { return endContainer(); }
  bool end_array() { return endContainer(); }

  bool key(std::string& k) {
    if (skipping_ > 0) return true;
    if (at_ == At::Envelope) {
      const EnvelopeKey* e = lookup(kEnvelopeKeys, k);
      field_ = e ? e->field : Field::None;
      envelopeKey_ = std::move(k);
    } else if constexpr (kObjects) {
      const auto* t = lookup(Elements::kKeys, k);
      text_ = t ? t->field : nullptr;
      elementKey_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = "json: " + withoutReaderTag(ex.what());
    return false;
  }

 private:
  // Where the reader is: elements are inside the list inside the envelope. Anything deeper
  // is a value that is skipped, or an error.
  enum class At { Outside, Envelope, List, Element };

  static constexpr const char* elementKind() { return kObjects ? "object" : "array"; }

  bool scalar(const char* kind) {
    if (skipping_ > 0) return true;
    switch (at_) {
      case At::Outside:
        return wrongType(kind, "object");
      case At::Envelope:
        if (field_ == Field::None) return true;
        return wrongType(kind, field_ == Field::Data ? "array" : "text");
      case At::List:
        return kLenient ? wrongElement(false) : wrongType(kind, elementKind());
      case At::Element:
        return wrongValue(kind, false);
    }
    return true;
  }

  bool startContainer(bool object) {
    const char* kind = object ? "object" : "array";
    if (skipping_ > 0) return skip();
    switch (at_) {
      case At::Outside:
        if (!object) return wrongType(kind, "object");
        at_ = At::Envelope;
        return true;
      case At::Envelope:
        if (field_ == Field::None) return skip();
        if (field_ != Field::Data || object) {
          return wrongType(kind, field_ == Field::Data ? "array" : "text");
        }
        clearData();  // an array replaces the list, as a later duplicate key must
        at_ = At::List;
        index_ = 0;
        return true;
      case At::List:
        if (object != kObjects) {
          return kLenient ? wrongElement(true) : wrongType(kind, elementKind());
        }
        if (!appendElement()) return false;
        at_ = At::Element;
        text_ = nullptr;
        position_ = 0;
        return true;
      case At::Element:
        return wrongValue(kind, true);
    }
    return true;
  }

  bool endContainer() {
    if (skipping_ > 0) {
      if (--skipping_ == 0) valueDone();
      return true;
    }
    switch (at_) {
      case At::Element:
        at_ = At::List;
        ++index_;
        return true;
      case At::List:
        at_ = At::Envelope;
        field_ = Field::None;
        return true;
      case At::Envelope:
      case At::Outside:
        at_ = At::Outside;  // the end of the envelope: nothing after it is read
        return true;
    }
    return true;
  }

  // A skipped container ended: the value it was is done.
  void valueDone() {
    switch (at_) {
      case At::Envelope:
        field_ = Field::None;
        return;
      case At::List:
        ++index_;
        return;
      case At::Element:
        text_ = nullptr;
        return;
      case At::Outside:
        return;
    }
  }

  bool skip() {
    ++skipping_;
    return true;
  }

  // A value other than a text inside an element: an error where the element is a list or
  // the key is one of ours, or a mark on the element where wrong ones are kept; a value at
  // any other key is skipped.
  bool wrongValue(const char* kind, bool container) {
    if constexpr (kObjects) {
      if (text_ != nullptr) {
        if constexpr (kLenient) {
          dst_.Data.back().*Elements::kWellFormed = false;
        } else {
          return wrongType(kind, "text");
        }
      }
      text_ = nullptr;
      return container ? skip() : true;
    } else {
      return wrongType(kind, "text");
    }
  }

  // An element of the wrong kind where wrong ones are kept: counted as one, its contents
  // skipped.
  bool wrongElement(bool container) {
    if (!appendElement()) return false;
    if constexpr (kLenient) dst_.Data.back().*Elements::kWellFormed = false;
    if (container) return skip();
    ++index_;
    return true;
  }

  bool appendText(std::string s) {
    if constexpr (!kObjects) {
      if (++rowTexts_ > kMaxRowTexts) {
        error_ =
            "json: more than " + std::to_string(kMaxRowTexts) + " texts in the rows of \"data\"";
        return false;
      }
      std::vector<std::string>& row = dst_.Data.back();
      // A real row holds nine texts: room for them at the first saves the vector four
      // regrowths, and an empty row still costs nothing.
      if (row.empty()) row.reserve(kTextsPerRow);
      row.push_back(std::move(s));
      ++position_;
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

  // Where the reader is, for an error text: the keys as sent, with the positions in the
  // lists. Where wrong elements are kept, only the envelope's fields can be of the wrong
  // kind, and they are named as spelt here.
  std::string path() const {
    if (at_ == At::Outside) return "the body";
    if constexpr (kLenient) {
      return field_ == Field::Code   ? "\"code\""
             : field_ == Field::Msg  ? "\"msg\""
             : field_ == Field::Data ? "\"data\""
                                     : "the body";
    }
    std::string p = envelopeKey_;
    if (at_ == At::Envelope) return p.empty() ? "the body" : "\"" + p + "\"";
    p += '[' + std::to_string(index_) + ']';
    if (at_ == At::Element) {
      p += kObjects ? '.' + elementKey_ : '[' + std::to_string(position_) + ']';
    }
    return "\"" + p + "\"";
  }

  bool wrongType(const char* got, const char* want) {
    error_ = std::string("json: cannot read a ") + got + " as " +
             (want[0] == 'a' || want[0] == 'o' ? "an " : "a ") + want + " at " + path();
    return false;
  }

  Resp& dst_;
  At at_ = At::Outside;
  Field field_ = Field::None;          // in the envelope: the field the last key selected
  std::string envelopeKey_;            // the last key of the envelope, as sent
  std::string Item::*text_ = nullptr;  // in an object element: the field the last key selected
  std::string elementKey_;             // the last key of an object element, as sent
  size_t index_ = 0;                   // in the list: the position of the element being read
  size_t position_ = 0;                // in a list element: the position of the next text
  int64_t skipping_ = 0;               // depth inside a value that is skipped
  size_t rowTexts_ = 0;                // texts in all rows, against kMaxRowTexts
  std::string error_;
};

template <class Elements>
Status decodeInto(std::string_view body, typename Elements::Resp& dst) {
  // Decode into a copy so that a failed decode leaves dst as it was.
  typename Elements::Resp scratch = dst;
  EnvelopeReader<Elements> reader(scratch);
  // strict = false: parsing ends with the first complete value; the rest is not read.
  if (!json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false)) {
    return Status::Malformed(reader.error().empty() ? "json: malformed body" : reader.error());
  }
  dst = std::move(scratch);
  return Status();
}

}  // namespace

Status decodeJSON(std::string_view body, InstrumentResp& dst) {
  return decodeInto<InstrumentElements>(body, dst);
}
Status decodeJSON(std::string_view body, CandleResp& dst) {
  return decodeInto<CandleElements>(body, dst);
}
Status decodeJSON(std::string_view body, FundingResp& dst) {
  return decodeInto<FundingElements>(body, dst);
}

}  // namespace perpsweep
