// Text helpers: UTF-8 sequence checks, the escaping of control bytes in texts bound for a
// terminal, ASCII case-blind comparison and the JSON reader's messages without their tag.
#include <string>
#include <string_view>

#include "common/common.h"

namespace perpsweep {

// Works on bytes alone, with no locale and no shared state. escapeControls walks its input by the
// lengths utf8SequenceLength returns: a valid sequence moves as a whole, while a length of 0
// escapes one byte and resumes at the next, so a broken sequence does not swallow the text after
// it. The index given to utf8SequenceLength must be below s.size(), because the lead byte is read
// before the remaining length is tested. The other functions stand alone.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Leads 0xC0 and 0xC1 fall through to 0: they could only spell code points below U+0080, which
  // is overlong.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

std::string escapeControls(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escaped = [&](const char* prefix, unsigned char c) {
    out += prefix;
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      escaped("\\x", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // A stray byte may be an 8-bit control (0x9B is CSI to some terminals).
      escaped("\\x", c);
      ++i;
      continue;
    }
    // ASCII and invalid bytes have been handled above, so n is at least 2 and s[i + 1] exists.
    unsigned char next = static_cast<unsigned char>(s[i + 1]);
    if (n == 2 && c == 0xC2 && next < 0xA0) {  // C1 control characters U+0080..U+009F
      escaped("\\u00", next);
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string withoutReaderTag(std::string message) {
  if (!message.empty() && message[0] == '[') {
    const size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

std::string csvText(std::string_view s) {
  std::string field;
  // The guard goes in before the quoting test so that it ends up inside the quotes: =A,"B" becomes
  // "'=A,""B""".
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) field = "'";
  field += s;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace perpsweep
