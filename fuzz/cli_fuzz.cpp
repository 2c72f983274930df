// The command line against a reference model of its flag syntax. The input, split on NUL
// bytes, is an argument vector: the first piece names the program, the rest are the
// arguments. The model predicts the outcome, the settings of a run, the exit status and the
// whole text on standard error; it has its own UTF-8 decoder, its own %q quoting and
// escaping of control bytes, and a wide integer reader, so that it shares no code with the
// parser but the generated table of printable code points.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "fuzz_check.h"

namespace {

#include "app/printable_ranges.inc"

using perpsweep::CommandLine;
using perpsweep::Settings;

// ---- UTF-8 and the two ways of showing a text ----

struct Decoded {
  int32_t cp;    // -1 for a byte that does not start a valid sequence
  size_t width;  // 1 for such a byte
};

// Decodes by collecting the payload bits first and judging the code point afterwards.
Decoded decodeAt(std::string_view s, size_t i) {
  // Each branch below keeps the payload bits of the lead byte and sets `least`, the smallest code
  // point that needs that length. A stray continuation byte such as 0x80 matches none of them and
  // is invalid on its own.
  const unsigned b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {static_cast<int32_t>(b0), 1};
  size_t more;
  uint32_t cp, least;
  if ((b0 & 0xE0) == 0xC0) {
    more = 1, cp = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    more = 2, cp = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    more = 3, cp = b0 & 0x07, least = 0x10000;
  } else {
    return {-1, 1};
  }
  // i + more is the index of the last continuation byte, so a sequence cut off by the end of the
  // text is refused before it is read.
  if (i + more >= s.size()) return {-1, 1};
  for (size_t k = 1; k <= more; ++k) {
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return {-1, 1};
    cp = cp << 6 | (b - 0x80);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 collects to 0,
  // below 0x80, and ED A0 80 to 0xD800. Width 1 makes the caller go on at the very next byte, so
  // each bad byte is reported by itself.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {static_cast<int32_t>(cp), more + 1};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (d.cp < 0) return false;
    i += d.width;
  }
  return true;
}

// Fills from the right and pads with zeros, so (10, 2) gives "0a". Digits that do not fit are
// dropped, so callers pick a width that holds the value.
std::string hexDigits(uint32_t v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (int k = digits - 1; k >= 0; --k, v /= 16)
    out[static_cast<size_t>(k)] = "0123456789abcdef"[v % 16];
  return out;
}

// A straight walk over the table, unlike the parser's binary search.
bool printable(int32_t cp) {
  for (const auto& r : kPrintableRanges) {
    // Relies on the ranges being in ascending order: once one starts above cp, no later one can
    // hold it. Both ends of a range are inclusive.
    if (static_cast<uint32_t>(cp) < r[0]) return false;
    if (static_cast<uint32_t>(cp) <= r[1]) return true;
  }
  return false;
}

// Go's strconv.Quote.
std::string refQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    const std::string_view raw = s.substr(i, d.width);
    i += d.width;
    // A byte outside UTF-8 has no code point, so the byte itself is shown. A genuine U+FFFD in the
    // text decodes normally and goes on to the cases below, which keeps the two distinct.
    if (d.cp < 0) {
      out += "\\x" + hexDigits(static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    // Named escapes are settled before the table is asked, so a quote or backslash is escaped even
    // though it is a visible character.
    const char* named = nullptr;
    switch (d.cp) {
      case '"':
        named = "\\\"";
        break;
      case '\\':
        named = "\\\\";
        break;
      case 0x07:
        named = "\\a";
        break;
      case 0x08:
        named = "\\b";
        break;
      case 0x0C:
        named = "\\f";
        break;
      case 0x0A:
        named = "\\n";
        break;
      case 0x0D:
        named = "\\r";
        break;
      case 0x09:
        named = "\\t";
        break;
      case 0x0B:
        named = "\\v";
        break;
      default:
        break;
    }
    if (named) {
      out += named;
    } else if (printable(d.cp)) {
      out += raw;
    } else if (d.cp < 0x80) {
      out += "\\x" + hexDigits(static_cast<uint32_t>(d.cp), 2);
    } else if (d.cp <= 0xFFFF) {
      out += "\\u" + hexDigits(static_cast<uint32_t>(d.cp), 4);
    } else {
      out += "\\U" + hexDigits(static_cast<uint32_t>(d.cp), 8);
    }
  }
  return out + "\"";
}

// C0 controls, DEL and stray bytes as \xHH, C1 controls as \u00HH, all else unchanged.
std::string refEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (d.cp < 0 || d.cp < 0x20 || d.cp == 0x7F) {
      // Uses the byte rather than d.cp, which is -1 for a stray byte; for a control character the
      // two are equal.
      out += "\\x" + hexDigits(static_cast<unsigned char>(s[i]), 2);
    } else if (d.cp >= 0x80 && d.cp <= 0x9F) {
      out += "\\u" + hexDigits(static_cast<uint32_t>(d.cp), 4);
    } else {
      out += s.substr(i, d.width);
    }
    i += d.width;
  }
  return out;
}

// Expects a code point already checked for surrogates and range, as unquote does. U+20AC, for
// example, becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted text back as Go's strconv.Unquote would; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  // The size test matters for a lone quote, which is its own front and back.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto hexValue = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    if (at + n > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = q[at + k];
      // Only lower-case hex digits count, so a quoting that wrote upper-case ones would fail the
      // round trip in checkQuote.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  for (size_t i = 0; i < q.size();) {
    // A bare quote inside would have ended the text early, so this cannot be one quoted text.
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i++];
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    // Pairs of an escape letter and the byte it stands for. The loop steps by two and compares
    // only the letters, so a value byte is not taken for a letter.
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    bool done = false;
    for (size_t k = 0; k < simple.size(); k += 2) {
      if (simple[k] == e) {
        out += simple[k + 1];
        done = true;
      }
    }
    if (done) continue;
    const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (n == 0) return std::nullopt;
    const std::optional<uint32_t> v = hexValue(i, n);
    if (!v) return std::nullopt;
    i += n;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *v);
    }
  }
  return out;
}

// ---- integers ----

struct RefInt {
  bool ok = false;
  int64_t value = 0;
  std::string error;
};

// Ignores the base, so the caller must compare: 'g' gives 16, which is no digit even in
// hexadecimal.
int digitOf(char c) {
  static const std::string_view lower = "0123456789abcdefghijklmnopqrstuvwxyz";
  static const std::string_view upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const size_t a = lower.find(c), b = upper.find(c);
  if (a != std::string_view::npos) return static_cast<int>(a);
  if (b != std::string_view::npos) return static_cast<int>(b);
  return -1;
}

// Go's strconv.ParseInt(s, 0, 64) with its errors: the magnitude grows in 128 bits and is out
// of range the moment it passes 2^64 - 1, before any later character is looked at.
RefInt refParseInt(std::string_view s) {
  const RefInt syntax{false, 0, "parse error"};
  const RefInt range{false, 0, "value out of range"};
  bool negative = false;
  // Takes one sign at most; in "--5" the second '-' then fails as a digit.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  int base = 10;
  bool prefixed = false;
  std::string_view digits = s;
  // A leading 0 alone means octal, so "010" is 8. A prefix needs something after it: "0x" stays
  // octal and fails at the 'x', while "0" leaves no digits and the magnitude 0.
  if (s[0] == '0') {
    base = 8;
    if (s.size() > 2 && (s[1] == 'x' || s[1] == 'X')) base = 16, prefixed = true;
    if (s.size() > 2 && (s[1] == 'o' || s[1] == 'O')) prefixed = true;
    if (s.size() > 2 && (s[1] == 'b' || s[1] == 'B')) base = 2, prefixed = true;
    digits = s.substr(prefixed ? 2 : 1);
  }
  // Before each step the magnitude is at most 2^64 - 1, so times 16 plus a digit stays far inside
  // 128 bits and the range test sees the true value.
  unsigned __int128 magnitude = 0;
  const unsigned __int128 maxUnsigned = ~uint64_t{0};
  for (char c : digits) {
    // Underscores are skipped here and their placement judged after the loop, so twenty nines
    // followed by "_" is out of range, not a parse error.
    if (c == '_') continue;
    const int d = digitOf(c);
    if (d < 0 || d >= base) return syntax;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (magnitude > maxUnsigned) return range;
  }
  // An underscore only between two digits; a 0b, 0o or 0x prefix counts as a digit, a lone
  // leading 0 is one.
  const std::string_view body = prefixed ? digits : s;
  // "0_7" and "0x_1" pass; "_1", "1__2", "1_" and "0x_" do not.
  if (body.find('_') != std::string_view::npos) {
    if (body.back() == '_' || body.find("__") != std::string_view::npos) return syntax;
    if (!prefixed && body.front() == '_') return syntax;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without the sign is not. Negating in 128 bits keeps that case from overflowing.
  if (negative ? magnitude > limit : magnitude >= limit) return range;
  const __int128 signedValue =
      negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  return {true, static_cast<int64_t>(signedValue), ""};
}

// ---- the flag syntax ----

const char* const kFlagLines =
    "  -max-symbols int\n"
    "    \tmax symbols per worker, 0 all shard\n"
    "  -out string\n"
    "    \toutput jsonl (default \"sweep.jsonl\")\n"
    "  -shard int\n"
    "    \tshard index\n"
    "  -shards int\n"
    "    \ttotal shards (default 1)\n"
    "  -trades-out string\n"
    "    \toptional trade-level jsonl output\n";

// The defaults describe a run without any flags: nothing on standard error and exit status 0.
struct Expected {
  CommandLine::Outcome outcome = CommandLine::Outcome::Run;
  Settings settings;
  std::string stderrText;
  int exitStatus = 0;
};

// Walks the arguments from left to right and returns at the first error or help request, so a
// later mistake goes unreported. Flags seen before that point are validated but their settings are
// not returned.
Expected model(std::string_view program, const std::vector<std::string>& args) {
  const std::string usage = "Usage of " + refEscape(program) + ":\n" + kFlagLines;
  Expected e;
  auto error = [&](const std::string& line) {
    Expected x;
    x.outcome = CommandLine::Outcome::Error;
    x.stderrText = line + "\n" + usage;
    x.exitStatus = 2;
    return x;
  };
  for (size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    if (arg == "--") break;
    // A plain word, an empty argument or a lone "-" ends the flags just as "--" does; whatever
    // follows is ignored and the run keeps the settings read so far.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One dash or two mean the same; a third is left in `rest` and makes the syntax bad.
    const std::string_view rest = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return error("bad flag syntax: " + refEscape(arg));
    }
    ++next;
    // Splits at the first '=', so -out=a=b sets "a=b". "-shard=" has a value, an empty one, and so
    // fails as a number rather than for lack of an argument.
    const size_t eq = rest.find('=');
    const std::string name(rest.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(rest.substr(eq + 1));
    const bool isInt = name == "shard" || name == "shards" || name == "max-symbols";
    const bool isText = name == "out" || name == "trades-out";
    if (!isInt && !isText) {
      // Help is recognised by name alone, so "-h=3" asks for it too; the exit status stays 0.
      if (name == "h" || name == "help") {
        Expected h;
        h.outcome = CommandLine::Outcome::Help;
        h.stderrText = usage;
        return h;
      }
      return error("flag provided but not defined: -" + refEscape(name));
    }
    if (!value) {
      if (next == args.size()) return error("flag needs an argument: -" + refEscape(name));
      // The next argument is taken whatever it looks like: "-shard -1" gives -1, and "-out --"
      // names the output "--" instead of ending the flags.
      value = args[next++];
    }
    if (isText) {
      (name == "out" ? e.settings.out : e.settings.tradesOut) = *value;
      continue;
    }
    const RefInt n = refParseInt(*value);
    if (!n.ok) {
      // The name needs no escaping here, being one of the three integer flags; the value can hold
      // any bytes but NUL and is quoted.
      return error("invalid value " + refQuote(*value) + " for flag -" + name + ": " + n.error);
    }
    (name == "shard"    ? e.settings.shard
     : name == "shards" ? e.settings.shards
                        : e.settings.maxSymbols) = n.value;
  }
  return e;
}

void checkQuote(std::string_view s) {
  const std::string q = perpsweep::quoteText(s);
  FUZZ_CHECK(q == refQuote(s));
  // From here on the output is judged by itself, so a mistake that the reference quoting shared
  // would still show: it must be valid UTF-8, free of control characters, printable, and read back
  // to s.
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(validUtf8(q));
  for (size_t i = 0; i < q.size();) {
    const Decoded d = decodeAt(q, i);
    FUZZ_CHECK(d.cp >= 0x20 && d.cp != 0x7F && !(d.cp >= 0x80 && d.cp <= 0x9F));
    FUZZ_CHECK(d.cp < 0x80 || printable(d.cp));
    i += d.width;
  }
  const std::optional<std::string> back = unquote(q);
  FUZZ_CHECK(back.has_value() && *back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    // At the last piece nul is npos, and substr cuts the oversized count to the end of the input.
    // At least one piece, perhaps empty, is always added, so front() and begin() + 1 below are
    // valid.
    pieces.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string program = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  const CommandLine got = perpsweep::parseCommandLine(program, args);
  const Expected want = model(program, args);
  FUZZ_CHECK(got.outcome == want.outcome);
  FUZZ_CHECK(got.exitStatus == want.exitStatus);
  FUZZ_CHECK(got.stderrText == want.stderrText);
  // Settings are compared for a run only, since the model returns fresh ones with an error or a
  // help request.
  if (want.outcome == CommandLine::Outcome::Run) {
    FUZZ_CHECK(got.settings.shard == want.settings.shard);
    FUZZ_CHECK(got.settings.shards == want.settings.shards);
    FUZZ_CHECK(got.settings.out == want.settings.out);
    FUZZ_CHECK(got.settings.tradesOut == want.settings.tradesOut);
    FUZZ_CHECK(got.settings.maxSymbols == want.settings.maxSymbols);
  }
  FUZZ_CHECK(perpsweep::usageText(program) ==
             "Usage of " + refEscape(program) + ":\n" + kFlagLines);

  // Each piece also goes straight to the quoting and the integer reader, so both are exercised
  // even when the flags end at the first argument.
  for (const std::string& piece : pieces) {
    checkQuote(piece);
    const auto n = perpsweep::parseFlagInt(piece);
    const RefInt r = refParseInt(piece);
    FUZZ_CHECK(n.ok() == r.ok);
    FUZZ_CHECK(n.ok() ? n.value() == r.value : n.error() == r.error);
  }
  // The whole input can contain the NUL bytes that the split removed from the pieces.
  checkQuote(input);
  return 0;
}
