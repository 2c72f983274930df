// The JSON writer as a round trip. The input is a list of members: an operation byte, then a
// key (a length byte and that many bytes), then the value: a text, 8 bytes of a double or an
// integer, a decimal text for strtod, or a nested object opened or closed. The members go
// into a compact and an indented JsonObject and, one by one, through appendJsonString,
// appendJsonFloat and appendJsonInt. Oracle, checked independently of the writer:
// - every output parses (nlohmann-json), compact has no whitespace outside texts, the
//   indented form is the compact one with newlines, two spaces per level and ": ";
// - each text reads back byte-exact when it was UTF-8, else with each byte outside UTF-8
//   replaced by U+FFFD; no raw control byte, <, >, &, U+2028 or U+2029 is left in it;
// - each finite double reads back bit-exact (the sign of zero too), in plain notation for 0
//   and 1e-6 <= |x| < 1e21 and in exponent notation otherwise, without trailing zeros, with
//   the fewest significant digits that read back to it;
// - NaN and infinities are refused, and the object says it is not finite;
// - each integer is its plain decimal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "records/json_writer.h"

namespace {

using namespace perpsweep;

// Reads the fuzz bytes front to back; missing bytes read as zero.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string text() {
    size_t n = std::min<size_t>(byte(), size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  template <class T>
  T word() {
    unsigned char raw[sizeof(T)] = {};
    for (unsigned char& b : raw) b = byte();
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Length of the well-formed UTF-8 sequence at s[i] (Unicode, table 3-7), or 0.
size_t wellFormed(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2), b3 = at(i + 3);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  if (in(b0, 0xE0, 0xEF)) return in(b1, lo, hi) && in(b2, 0x80, 0xBF) ? 3 : 0;
  lo = b0 == 0xF0 ? 0x90 : 0x80;
  hi = b0 == 0xF4 ? 0x8F : 0xBF;
  if (in(b0, 0xF0, 0xF4)) return in(b1, lo, hi) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// s with each byte outside UTF-8 replaced by U+FFFD: what a text must read back as.
std::string replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormed(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool allWellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormed(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A written text: quoted, UTF-8, and nothing left raw that the rules escape; each escape
// one of those the rules name, hexadecimal digits in lower case.
bool escapedText(std::string_view w) {
  if (w.size() < 2 || w.front() != '"' || w.back() != '"' || !allWellFormed(w)) return false;
  std::string_view body = w.substr(1, w.size() - 2);
  if (body.find("\xE2\x80\xA8") != std::string_view::npos ||
      body.find("\xE2\x80\xA9") != std::string_view::npos)
    return false;
  for (size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"') return false;
    if (c != '\\') continue;
    if (++i >= body.size()) return false;
    char e = body[i];
    if (std::strchr("\"\\nrtbf", e) != nullptr) continue;
    if (e != 'u' || i + 4 >= body.size()) return false;
    std::string_view hex = body.substr(i + 1, 4);
    if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      return false;
    unsigned v = static_cast<unsigned>(std::strtoul(std::string(hex).c_str(), nullptr, 16));
    bool named =
        v < 0x20 || v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029 || v == 0xFFFD;
    // A control byte with a short escape of its own must use it.
    bool shortOne = v == '\n' || v == '\r' || v == '\t' || v == '\b' || v == '\f';
    if (!named || shortOne) return false;
    i += 4;
  }
  return true;
}

// Significant digits of a decimal number text: sign, exponent and point dropped, then
// leading and trailing zeros.
std::string significant(std::string_view s) {
  std::string d;
  for (char ch : s.substr(0, s.find_first_of("eE")))
    if (ch >= '0' && ch <= '9') d += ch;
  size_t a = d.find_first_not_of('0');
  if (a == std::string::npos) return "";
  return d.substr(a, d.find_last_not_of('0') - a + 1);
}

// The number forms: 0 and -0; plain for 1e-6 <= |x| < 1e21 (no exponent, no leading zeros
// but a lone one, no trailing zeros after the point); otherwise d[.ddd]e(+|-)n.
bool numberForm(std::string_view s, double x) {
  if (x == 0) return s == (std::signbit(x) ? "-0" : "0");
  bool neg = !s.empty() && s[0] == '-';
  if (neg != std::signbit(x)) return false;
  if (neg) s.remove_prefix(1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto fraction = [&](std::string_view t) {  // empty, or a point and digits ending in 1-9
    return t.empty() || (t[0] == '.' && digits(t.substr(1)) && t.back() != '0');
  };
  double ax = std::fabs(x);
  if (ax >= 1e-6 && ax < 1e21) {
    size_t point = s.find('.');
    std::string_view whole = s.substr(0, point);
    std::string_view rest = point == std::string_view::npos ? "" : s.substr(point);
    if (!digits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
    return fraction(rest);
  }
  size_t e = s.find('e');
  if (e == std::string_view::npos || e + 2 >= s.size()) return false;
  std::string_view mant = s.substr(0, e), exp = s.substr(e + 1);
  if (mant.empty() || mant[0] < '1' || mant[0] > '9' || !fraction(mant.substr(1))) return false;
  if (exp[0] != '+' && exp[0] != '-') return false;
  exp.remove_prefix(1);
  return digits(exp) && exp[0] != '0';
}

void checkFloat(double x, std::string& written) {
  written.clear();
  bool ok = appendJsonFloat(written, x);
  if (!std::isfinite(x)) {
    FUZZ_CHECK(!ok && written.empty());
    return;
  }
  FUZZ_CHECK(ok);
  FUZZ_CHECK(numberForm(written, x));
  FUZZ_CHECK(nlohmann::json::accept(written));
  char* end = nullptr;
  double back = std::strtod(written.c_str(), &end);
  FUZZ_CHECK(end == written.c_str() + written.size());
  FUZZ_CHECK(std::memcmp(&back, &x, sizeof x) == 0);
  // The fewest significant digits that read back to x, found by trying each count: the
  // n digits nearest to x and, for a power of two (whose lower neighbour is nearer), the
  // n-digit numbers next to them.
  auto readsBack = [ax = std::fabs(x)](int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, ax);
    std::string digits;
    for (const char* p = buf; *p != 'e'; ++p)
      if (*p != '.') digits += *p;
    long long m = std::stoll(digits), e = std::atoll(std::strchr(buf, 'e') + 1) - (n - 1);
    for (long long near : {m, m - 1, m + 1})
      if (std::strtod((std::to_string(near) + "e" + std::to_string(e)).c_str(), nullptr) == ax)
        return true;
    return false;
  };
  int fewest = 1;
  while (fewest < 17 && !readsBack(fewest)) ++fewest;
  FUZZ_CHECK(x == 0 || significant(written).size() == static_cast<size_t>(fewest));
}

// One member of the object as written, in document order.
struct Expected {
  enum Kind { Key, Text, Float, Int, Begin, End } kind;
  std::string text;  // Key and Text: as it must read back
  double number = 0;
  int64_t integer = 0;
};

// Records the parse events; numbers are matched against the scanned number tokens.
struct Events : nlohmann::json_sax<nlohmann::json> {
  std::vector<Expected> got;
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& s) override { return add(Expected::Text, s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add(Expected::Begin, ""); }
  bool key(string_t& s) override { return add(Expected::Key, s); }
  bool end_object() override { return add(Expected::End, ""); }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool number() { return add(Expected::Float, ""); }  // Float or Int
  bool add(Expected::Kind k, const std::string& s) {
    got.push_back({k, s});
    return true;
  }
};

// The number tokens outside texts, in order.
std::vector<std::string> numberTokens(std::string_view w) {
  std::vector<std::string> out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '"') {
      for (++i; i < w.size() && w[i] != '"'; ++i)
        if (w[i] == '\\') ++i;
      continue;
    }
    if (w[i] == '-' || (w[i] >= '0' && w[i] <= '9')) {
      size_t end = w.find_first_not_of("0123456789+-.eE", i);
      if (end == std::string_view::npos) end = w.size();
      out.emplace_back(w.substr(i, end - i));
      i = end - 1;
    }
  }
  return out;
}

// w without the whitespace outside texts; false when the layout is not the one asked
// for. Compact: no whitespace at all. Indented: "{}" for an empty object, else a newline
// after "{" and after each ",", and before the "}", each followed by two spaces per open
// level (one level less before the "}"); one space after each colon.
bool layout(std::string_view w, bool indented, std::string& bare) {
  bare.clear();
  int depth = 0;
  char last = 0;  // the last character outside whitespace
  for (size_t i = 0; i < w.size(); ++i) {
    char ch = w[i];
    char next = i + 1 < w.size() ? w[i + 1] : 0;
    if (ch == '"') {
      size_t start = i;
      for (++i; i < w.size() && w[i] != '"'; ++i)
        if (w[i] == '\\') ++i;
      bare.append(w, start, i - start + 1);
      last = '"';
      continue;
    }
    if (ch == '\n') {
      if (!indented) return false;
      size_t spaces = 0;
      while (i + 1 < w.size() && w[i + 1] == ' ') ++spaces, ++i;
      char after = i + 1 < w.size() ? w[i + 1] : 0;
      bool opensMember = last == '{' || last == ',';
      if (after != (opensMember ? '"' : '}')) return false;
      if (spaces != static_cast<size_t>(2 * (opensMember ? depth : depth - 1))) return false;
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\r') return false;  // spaces only where taken above
    if (indented) {
      if (ch == '{' && next != '\n' && next != '}') return false;
      if (ch == ',' && next != '\n') return false;
      if (ch == '}' && last != '{' && w[i - 1] != ' ' && w[i - 1] != '\n') return false;
      if (ch == ':') {
        if (next != ' ' || i + 2 >= w.size() || w[i + 2] == ' ') return false;
        ++i;
      }
    }
    if (ch == '{') ++depth;
    if (ch == '}') --depth;
    bare += ch;
    last = ch;
  }
  return depth == 0;
}

void checkObject(const std::string& w, bool indented, const std::vector<Expected>& want) {
  std::string bare;
  FUZZ_CHECK(layout(w, indented, bare));
  Events events;
  FUZZ_CHECK(nlohmann::json::sax_parse(w, &events));
  std::vector<std::string> numbers = numberTokens(w);
  FUZZ_CHECK(events.got.size() == want.size() + 2);  // with the outer braces
  FUZZ_CHECK(events.got.front().kind == Expected::Begin);
  FUZZ_CHECK(events.got.back().kind == Expected::End);
  size_t n = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const Expected& e = want[i];
    const Expected& g = events.got[i + 1];
    switch (e.kind) {
      case Expected::Float: {
        FUZZ_CHECK(g.kind == Expected::Float && n < numbers.size());
        const std::string& token = numbers[n++];
        double back = std::strtod(token.c_str(), nullptr);
        FUZZ_CHECK(std::memcmp(&back, &e.number, sizeof back) == 0);
        break;
      }
      case Expected::Int:
        FUZZ_CHECK(g.kind == Expected::Float && n < numbers.size());
        FUZZ_CHECK(numbers[n++] == std::to_string(e.integer));
        break;
      default:
        FUZZ_CHECK(g.kind == e.kind && g.text == e.text);
    }
  }
  FUZZ_CHECK(n == numbers.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  JsonObject compact(false), indented(true);
  std::vector<Expected> want;
  bool finite = true;
  int depth = 0;
  std::string written;
  auto text = [&](Expected::Kind kind, const std::string& s) {
    written.clear();
    appendJsonString(written, s);
    FUZZ_CHECK(escapedText(written));
    std::string back;
    FUZZ_CHECK(nlohmann::json::accept(written));
    back = nlohmann::json::parse(written).get<std::string>();
    FUZZ_CHECK(back == replaced(s));
    FUZZ_CHECK(allWellFormed(s) ? back == s : back != s);
    want.push_back({kind, back});
  };
  while (!in.empty() && want.size() < 256) {
    uint8_t op = in.byte() % 6;
    if (op == 4) {  // close a nested object
      if (depth == 0) continue;
      compact.endObject();
      indented.endObject();
      want.push_back({Expected::End, ""});
      --depth;
      continue;
    }
    std::string key = in.text();
    text(Expected::Key, key);
    switch (op) {
      case 0: {
        std::string value = in.text();
        compact.str(key, value);
        indented.str(key, value);
        text(Expected::Text, value);
        break;
      }
      case 1:
      case 5: {
        double x = 0;
        if (op == 1) {
          x = in.word<double>();
        } else {
          std::string t = in.text();
          x = std::strtod(t.c_str(), nullptr);
        }
        compact.num(key, x);
        indented.num(key, x);
        checkFloat(x, written);
        finite = finite && std::isfinite(x);
        want.push_back({Expected::Float, "", x});
        break;
      }
      case 2: {
        auto v = in.word<int64_t>();
        written.clear();
        appendJsonInt(written, v);
        FUZZ_CHECK(written == std::to_string(v));
        compact.integer(key, v);
        indented.integer(key, v);
        want.push_back({Expected::Int, "", 0, v});
        break;
      }
      case 3:
        if (depth >= 32) {
          want.pop_back();  // the key goes unused
          continue;
        }
        compact.beginObject(key);
        indented.beginObject(key);
        want.push_back({Expected::Begin, ""});
        ++depth;
        break;
    }
  }
  for (; depth > 0; --depth) {
    compact.endObject();
    indented.endObject();
    want.push_back({Expected::End, ""});
  }
  FUZZ_CHECK(compact.finite() == finite && indented.finite() == finite);
  std::string c = compact.finish(), i = indented.finish();
  if (!finite) return 0;  // the text must not be used
  checkObject(c, false, want);
  checkObject(i, true, want);
  std::string bareIndented, bareCompact;
  FUZZ_CHECK(layout(i, true, bareIndented) && layout(c, false, bareCompact));
  FUZZ_CHECK(bareIndented == c && bareCompact == c);
  return 0;
}
