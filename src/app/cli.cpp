// Command-line parsing without a library: one or two dashes, "=value" or the next
// argument, and the exact messages a user sees.
#include "app/cli.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>

namespace perpsweep {

namespace {

// Turns the argument list into a CommandLine that holds either settings to run with or the text
// and status to exit with. parseCommandLine walks the arguments once, finds each name in kFlags
// and stores its value, sending integers through parseFlagInt. The first error ends the walk
// through fail, which puts the message before usageText. kFlags drives both lookup and usage text,
// but values reach Settings by name in parseCommandLine, so a new flag needs a change in both.
enum class FlagType { Int, Text };

struct FlagDef {
  const char* name;
  FlagType type;
  const char* usage;
  // Shown in the usage text only; the default in force is the initializer in Settings, so the two
  // must change together.
  const char* defaultText;  // empty when the default is the zero value
};

// In byte-wise order of name, as the usage text lists them.
constexpr std::array<FlagDef, 5> kFlags = {{
    {"max-symbols", FlagType::Int, "max symbols per worker, 0 all shard", ""},
    {"out", FlagType::Text, "output jsonl", "sweep.jsonl"},
    {"shard", FlagType::Int, "shard index", ""},
    {"shards", FlagType::Int, "total shards", "1"},
    {"trades-out", FlagType::Text, "optional trade-level jsonl output", ""},
}};

// 0x20 folds upper case to lower, and 99 exceeds each base parseFlagInt uses, so its comparison
// with base rejects the character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores only between digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s) {
  // saw holds the kind of the last character: '^' for none yet, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So 1_000 and 0x_1f pass, while _1, 1__0 and 1_
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char l = static_cast<char>(s[1] | 0x20);
    if (l == 'b' || l == 'o' || l == 'x') {
      i = 2;
      saw = '0';
      hex = l == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

#include "app/printable_ranges.inc"

// Whether Go's %q leaves the character as it is: general categories L, M, N, P, S and the
// space.
bool isPrintable(uint32_t cp) {
  const auto* end = std::end(kPrintableRanges);
  // The binary search needs sorted, disjoint ranges. It finds the first whose inclusive end is not
  // below cp, which then holds cp only if it also starts at or before it.
  const auto* r = std::partition_point(std::begin(kPrintableRanges), end,
                                       [cp](const uint32_t(&range)[2]) { return range[1] < cp; });
  return r != end && (*r)[0] <= cp;
}

// The code point of one valid UTF-8 sequence of two to four bytes.
uint32_t decodeUtf8(std::string_view seq) {
  // Each continuation byte carries six bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
  auto cont = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(seq[k]) & 0x3F);
  };
  const uint32_t lead = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 2) return (lead & 0x1F) << 6 | cont(1);
  if (seq.size() == 3) return (lead & 0x0F) << 12 | cont(1) << 6 | cont(2);
  return (lead & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
}

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

CommandLine fail(std::string_view program, const std::string& message) {
  // Starts from a fresh CommandLine, so settings parsed before the error are dropped.
  CommandLine cl;
  cl.outcome = CommandLine::Outcome::Error;
  cl.exitStatus = 2;
  cl.stderrText = message + "\n" + usageText(program);
  return cl;
}

}  // namespace

Result<int64_t> parseFlagInt(std::string_view s) {
  const Status syntax = Status::Error("parse error");
  const Status range = Status::Error("value out of range");
  if (s.empty()) return syntax;
  std::string_view whole = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it: a bare 0x falls to base 8 and fails on the x.
    // 010 gives 8, and a lone 0 leaves no digits and gives 0.
    char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (l == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (l == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (l == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits, 1844674407370955162 for base
  // 10.
  const uint64_t cutoff = maxVal / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) return syntax;
    if (n >= cutoff) {
      overflow = true;
      break;
    }
    n *= base;
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The addition can still wrap: for 18446744073709551616 the product is 18446744073709551610,
    // and adding 6 gives 0.
    if (n1 < n) {
      overflow = true;
      break;
    }
    n = n1;
  }
  // This needs the whole text because the prefix, already cut from s, counts as a digit. After an
  // overflow the remaining characters are unread and the range error stands.
  if (!overflow && underscores && !underscoresOk(whole)) return syntax;
  const uint64_t limit = uint64_t{1} << 63;
  if (overflow || (!neg && n >= limit) || (neg && n > limit)) return range;
  // The magnitude 2^63 is valid only with a minus sign and does not fit a positive int64_t, so it
  // cannot be negated like the others.
  if (neg) return n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string quoteText(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hexDigits = [&](const char* prefix, uint32_t v, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hexDigits("\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid multi-byte sequence stays as it is when its character is printable; each
    // byte that is not part of one is escaped on its own.
    const size_t n = utf8SequenceLength(s, i);
    // Moving on by a single byte lets the next one start a sequence of its own.
    if (n == 0) {
      hexDigits("\\x", c, 2);
      ++i;
      continue;
    }
    const uint32_t cp = decodeUtf8(s.substr(i, n));
    if (isPrintable(cp)) {
      out.append(s, i, n);
    } else if (cp < 0x10000) {
      hexDigits("\\u", cp, 4);
    } else {
      hexDigits("\\U", cp, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += escapeControls(program);
  text += ":\n";
  for (const auto& f : kFlags) {
    text += "  -";
    text += f.name;
    text += f.type == FlagType::Int ? " int" : " string";
    text += "\n    \t";
    text += f.usage;
    std::string_view def = f.defaultText;
    if (!def.empty()) {
      text += " (default ";
      text += f.type == FlagType::Text ? quoteText(def) : std::string(def);
      text += ")";
    }
    text += "\n";
  }
  return text;
}

CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  CommandLine cl;
  Settings& st = cl.settings;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone dash or an argument without one ends the flags; the rest is not read and the outcome
    // stays Run.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(program, "bad flag syntax: " + escapeControls(s));
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first = splits, so -out=a=b has the value a=b. With -out= the value is empty but
    // counts as given, so the next argument is not taken.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* flag = findFlag(name);
    if (!flag) {
      if (name == "help" || name == "h") {
        cl.outcome = CommandLine::Outcome::Help;
        cl.exitStatus = 0;
        cl.stderrText = usageText(program);
        return cl;
      }
      return fail(program, "flag provided but not defined: -" + escapeControls(name));
    }
    if (!hasValue) {
      if (i >= args.size())
        return fail(program, "flag needs an argument: -" + escapeControls(name));
      // Taken even when it starts with a dash, so -shard -1 reads -1 as the value.
      value = args[i++];
    }
    // Any text flag but out lands in tradesOut, and further down any integer flag but shard and
    // shards lands in maxSymbols. A repeated flag overwrites the earlier value.
    if (flag->type == FlagType::Text) {
      (name == "out" ? st.out : st.tradesOut) = value;
      continue;
    }
    Result<int64_t> n = parseFlagInt(value);
    if (!n.ok())
      return fail(program,
                  "invalid value " + quoteText(value) + " for flag -" + name + ": " + n.error());
    if (name == "shard") {
      st.shard = n.value();
    } else if (name == "shards") {
      st.shards = n.value();
    } else {
      st.maxSymbols = n.value();
    }
  }
  return cl;
}

}  // namespace perpsweep
