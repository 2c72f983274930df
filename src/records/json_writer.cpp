// JSON text output: number forms, text escapes and the object builder.
#include "records/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace perpsweep {

namespace {

// Writes x at p when it is the double nearest to a decimal with at most four places and
// |x| < 1e11, as the simulator's rounded figures are, and returns the end; nullptr,
// writing nothing, otherwise. That decimal, without trailing zeros, is then x's shortest
// form: another decimal of as few digits lies at least 1e-4 away, and below 1e11 a
// double's neighbours are nearer than that.
char* tenThousandths(char* p, double x) {
  const double scaled = x * 10000;
  // Below this bound the rounded product is an integer that a double holds exactly, so the check
  // two lines down compares without further error. The negated form also rejects a NaN.
  if (!(std::fabs(scaled) < 1e15)) return nullptr;
  const auto k = static_cast<int64_t>(std::llround(scaled));
  // The product may have been rounded, so only this division decides: it gives the double nearest
  // to k/10000. For 0.30000000000000004, k is 3000 and 0.3 differs from x, so the caller takes the
  // general path.
  if (static_cast<double>(k) / 10000 != x) return nullptr;
  if (k < 0) *p++ = '-';
  const auto a = static_cast<uint64_t>(k < 0 ? -k : k);
  p = std::to_chars(p, p + 20, a / 10000).ptr;
  // For -12.5, a is 125000: the whole part is 12 and frac is 5000, whose digits are cut to "5".
  // For 0.05, frac is 500 and its leading zero stays, giving "05".
  if (uint64_t frac = a % 10000; frac != 0) {
    *p++ = '.';
    const char digits[4] = {
        static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
        static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
    // frac is not 0 here, so the loop stops at a nonzero digit before n reaches 0.
    size_t n = 4;
    while (digits[n - 1] == '0') --n;
    std::memcpy(p, digits, n);
    p += n;
  }
  return p;
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

char* writeJsonFloat(char* p, double x) {
  if (!std::isfinite(x)) return nullptr;
  // Zero is settled first because tenThousandths takes its sign from an integer and would write
  // -0.0 as "0".
  if (x == 0) return put(p, std::signbit(x) ? "-0" : "0");
  if (char* end = tenThousandths(p, x)) return end;
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char sci[64];
  // Without a precision argument to_chars gives the fewest digits that read back to x, at most 17,
  // so the buffers here are large enough.
  auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  if (s.front() == '-') {
    *p++ = '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  char digitBuf[32];
  // Splits the text into bare digits and an exponent: "1.234e-05" becomes digits "1234" and exp
  // -5.
  size_t n = 0;
  for (char ch : s.substr(0, e))
    if (ch != '.') digitBuf[n++] = ch;
  const std::string_view digits(digitBuf, n);
  std::string_view expText = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign, so the plus is dropped before the
  // exponent is parsed.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  const double ax = std::fabs(x);
  if (ax < 1e-6 || ax >= 1e21) {
    *p++ = digits[0];
    if (digits.size() > 1) {
      *p++ = '.';
      p = put(p, digits.substr(1));
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    // Printing the exponent as an integer drops the padding zero that to_chars writes: 1e-07 comes
    // out as "1e-7".
    return std::to_chars(p, p + 8, exp < 0 ? -exp : exp).ptr;
  }
  const int count = static_cast<int>(n);
  // Three layouts follow. Digits "1234" with exp -5 give point -4, hence "0." then four zeros and
  // the digits: 0.00001234. Digit "1" with exp 20 gives point 21, hence twenty zeros after it. A
  // point inside the digits splits them there. The longest plain form, a negative number just
  // above 1e-6 in size with 17 digits, takes 25 characters, within kJsonFloatMax.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    p = put(p, "0.");
    p = std::fill_n(p, -point, '0');
    return put(p, digits);
  }
  if (point >= count) return std::fill_n(put(p, digits), point - count, '0');
  p = put(p, digits.substr(0, static_cast<size_t>(point)));
  *p++ = '.';
  return put(p, digits.substr(static_cast<size_t>(point)));
}

bool appendJsonFloat(std::string& out, double x) {
  char buf[kJsonFloatMax];
  char* end = writeJsonFloat(buf, x);
  if (!end) return false;
  out.append(buf, end);
  return true;
}

// The longest value, the minimum of int64_t, takes 20 characters with its sign, so the conversion
// cannot run out of room.
void appendJsonInt(std::string& out, int64_t x) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, res.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that need no escape goes out at once.
    size_t plain = i;
    while (plain < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[plain]);
      // Bytes from 0x80 up end the run as well, because they must pass the UTF-8 check below
      // before they are copied.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is skipped, so the
    // scan resumes at the next one and a valid character after a bad byte survives.
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which JSON allows raw but older JavaScript
    // treats as line ends inside a string literal. The length test comes first, so the later bytes
    // are read only for a three-byte sequence.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

JsonObject::JsonObject(bool indented) : indented_(indented) {
  out_.reserve(indented ? 512 : 384);
  out_ += '{';
}

void JsonObject::newline() {
  if (!indented_) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

// Writes the separator, the line break and the name, so each member method calls it before its
// value. first_ says whether the innermost open object is still empty and so needs no comma.
void JsonObject::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  newline();
  appendJsonString(out_, k);
  out_ += indented_ ? ": " : ":";
}

JsonObject& JsonObject::str(std::string_view k, std::string_view value) {
  key(k);
  appendJsonString(out_, value);
  return *this;
}

JsonObject& JsonObject::num(std::string_view k, double value) {
  key(k);
  // A value that is not finite leaves its key with nothing after the colon. finite_ never returns
  // to true, so the caller can check it once at the end.
  if (!appendJsonFloat(out_, value)) finite_ = false;
  return *this;
}

JsonObject& JsonObject::integer(std::string_view k, int64_t value) {
  key(k);
  appendJsonInt(out_, value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::beginObject(std::string_view k) {
  key(k);
  out_ += '{';
  ++depth_;
  // No stack of first_ flags is needed: the enclosing object now has this member, so endObject()
  // can simply set the flag to false.
  first_ = true;
  return *this;
}

JsonObject& JsonObject::endObject() {
  // The depth drops before the line break so that the brace lines up with the object's key. An
  // object without members stays "{}" in the indented layout too.
  --depth_;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
  return *this;
}

// Closes one level only, so each beginObject() needs its endObject() before this. The text is
// moved out, which makes this the last call that may build; finite() still answers afterwards.
std::string JsonObject::finish() {
  --depth_;
  if (!first_) newline();
  out_ += '}';
  return std::move(out_);
}

}  // namespace perpsweep
