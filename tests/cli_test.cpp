// Command-line parsing: flag syntax, integer forms, messages and the usage text.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace perpsweep {
namespace {

// Checks the command line in process, from the integer parser and the quoting function up to the
// whole parse result. The lower tests drive parseFlagInt and quoteText through tables of inputs
// and exact outputs. The upper ones go through parseCommandLine and look at its outcome, settings,
// exit status and standard error text. kUsage is the text that both levels share: the usage test
// compares it whole, and the message tests expect it after each error line.
const char* kUsage =
    "Usage of ./perpsweep:\n"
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

// Only -out and -shards carry a default in the expected text; the other three flags show none.
// -shard comes before -shards because a prefix sorts first.
TEST(Usage, ListsFlagsInByteOrderWithNonZeroDefaults) {
  EXPECT_EQ(usageText("./perpsweep"), kUsage);
}

TEST(FlagInt, Forms) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The prefix picks the base, and a bare leading zero means octal: "017" is 1 * 8 + 7 = 15. An
  // underscore may stand between digits or right after the prefix, as in "0x_1F". The magnitude
  // 2^63 is accepted only with a minus sign.
  const Case ok[] = {
      {"0", 0},
      {"-1", -1},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-0B11", -3},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& c : ok) {
    auto r = parseFlagInt(c.in);
    // Stops the test here on a failure, so that value() is read only from a result that has one.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* why;
  };
  // Syntax is told apart from size: "08" is a parse error because 8 is no octal digit, while
  // 9223372036854775808 is well formed but one above INT64_MAX.
  const Bad bad[] = {
      {"", "parse error"},
      {"x", "parse error"},
      {"1.5", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"-", "parse error"},
      {" 1", "parse error"},
      {"0b2", "parse error"},
      {"1e3", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999999", "value out of range"},
      {"0xFFFFFFFFFFFFFFFFF", "value out of range"},
  };
  for (const auto& c : bad) {
    auto r = parseFlagInt(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.why) << c.in;
  }
}

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    // A std::string, since an input may hold a NUL byte; that case gives its length, 4, because a
    // plain literal would end at the first byte.
    std::string in;
    std::string want;  // between the quotes
  };
  const Case cases[] = {
      // ASCII: quote and backslash, the named escapes, other controls as \xHH.
      {"x", "x"},
      {"a\"b\\", R"(a\"b\\)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {std::string("\x00\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      {" ~", " ~"},
      // Bytes outside valid UTF-8, each on its own: stray, truncated, overlong, surrogate,
      // above U+10FFFF.
      {"\xff\xc3", R"(\xff\xc3)"},
      {"\xe2\x80", R"(\xe2\x80)"},
      {"\xc0\xaf", R"(\xc0\xaf)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      // Valid characters that are not printable: C1 controls, spaces other than U+0020,
      // format characters, line and paragraph separators, private use, unassigned.
      {"\xc2\x80\xc2\x85\xc2\x9f", R"(\u0080\u0085\u009f)"},
      {"\xc2\xa0", R"(\u00a0)"},
      {"\xc2\xad", R"(\u00ad)"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      {"\xe2\x80\x8b\xef\xbb\xbf\xe3\x80\x80", R"(\u200b\ufeff\u3000)"},
      {"\xee\x80\x80", R"(\ue000)"},
      {"\xf3\xb0\x80\x80", R"(\U000f0000)"},
      {"\xf4\x8f\xbf\xbf", R"(\U0010ffff)"},
      {"\xcd\xb8", R"(\u0378)"},
      {"\xf3\xa0\x87\xb0", R"(\U000e01f0)"},
      // Unicode 15.0 exactly: new in 15.0 is printable, new in 15.1 is not yet.
      {"\xf0\x9f\x9b\x9c\xf0\xb1\x8d\x90", "\xf0\x9f\x9b\x9c\xf0\xb1\x8d\x90"},
      {"\xe2\xbf\xbc\xf0\xae\xaf\xb0", R"(\u2ffc\U0002ebf0)"},
      // Printable characters stay as they are: letters, a combining mark, a symbol beyond
      // the basic plane, U+FFFD written out, the last printable code point.
      {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
      {"e\xcc\x81", "e\xcc\x81"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf3\xa0\x87\xaf", "\xf3\xa0\x87\xaf"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), "\"" + c.want + "\"") << c.want;
}

// The program name has to stay the one in the first line of kUsage, because the message test
// compares the whole standard error text.
CommandLine parse(std::vector<std::string> args) { return parseCommandLine("./perpsweep", args); }

TEST(CommandLine, ValuesAndSyntax) {
  // Mixes the two value forms, "-flag value" and "-flag=value", with one and two dashes.
  // "-x.jsonl" follows --out and is taken as its value although it starts with a dash.
  auto cl = parse({"-shards", "0x10", "-shard=-1", "--out", "-x.jsonl", "-trades-out=t.jsonl",
                   "-max-symbols", "1_0"});
  ASSERT_EQ(cl.outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(cl.settings.shards, 16);
  // A shard of -1 with 16 shards still gives Run: parsing does not check one setting against
  // another.
  EXPECT_EQ(cl.settings.shard, -1);
  EXPECT_EQ(cl.settings.out, "-x.jsonl");
  EXPECT_EQ(cl.settings.tradesOut, "t.jsonl");
  EXPECT_EQ(cl.settings.maxSymbols, 10);

  // The last value wins; "=" keeps everything after the first equals sign.
  cl = parse({"-shard", "1", "-shard", "2", "-out=a=b"});
  EXPECT_EQ(cl.settings.shard, 2);
  EXPECT_EQ(cl.settings.out, "a=b");

  // Parsing stops at the first non-flag, a lone dash, or after a consumed "--".
  for (auto args : std::vector<std::vector<std::string>>{{"-shard", "3", "run", "-bogus"},
                                                         {"-shard", "3", "-", "-bogus"},
                                                         {"-shard", "3", "--", "-bogus"},
                                                         {"-shard", "3", "--", "-shard", "9"}}) {
    // An argument after the stop must have no effect: -bogus would turn the outcome into an error,
    // and the second -shard would replace 3 with 9.
    cl = parse(args);
    EXPECT_EQ(cl.outcome, CommandLine::Outcome::Run);
    EXPECT_EQ(cl.settings.shard, 3);
  }
  cl = parse({});
  // With no arguments the settings must hold the same defaults that kUsage prints for -out and
  // -shards.
  EXPECT_EQ(cl.settings.out, "sweep.jsonl");
  EXPECT_EQ(cl.settings.shards, 1);
}

TEST(CommandLine, MessagesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    std::string message;  // first line of stderr; empty for help
  };
  using O = CommandLine::Outcome;
  // The name is cut at "=" and loses its dashes before it is looked up, so "--bogus=1" is reported
  // as -bogus and "-help=1" still asks for help. An empty name, as in "-=x", is a syntax error,
  // not an unknown flag.
  const std::vector<Case> cases = {
      {{"-h"}, O::Help, ""},
      {{"-help"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-help=1"}, O::Help, ""},
      {{"-shard=x"}, O::Error, "invalid value \"x\" for flag -shard: parse error"},
      {{"-shards", "99999999999999999999"},
       O::Error,
       "invalid value \"99999999999999999999\" for flag -shards: value out of range"},
      {{"-max-symbols", "a\tb"},
       O::Error,
       "invalid value \"a\\tb\" for flag -max-symbols: parse error"},
      {{"-bogus"}, O::Error, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, O::Error, "flag provided but not defined: -bogus"},
      {{"-out"}, O::Error, "flag needs an argument: -out"},
      {{"-shard", "1", "--shards"}, O::Error, "flag needs an argument: -shards"},
      {{"---x"}, O::Error, "bad flag syntax: ---x"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
      {{"--=1"}, O::Error, "bad flag syntax: --=1"},
      // Values are quoted; names and malformed arguments pass through escapeControls.
      {{"-shard=\xc2\xa0"}, O::Error, "invalid value \"\\u00a0\" for flag -shard: parse error"},
      {{"-x\x1b[2J"}, O::Error, "flag provided but not defined: -x\\x1b[2J"},
      {{"--a\xc2\x85\x9b=\n"}, O::Error, "flag provided but not defined: -a\\u0085\\x9b"},
      {{"-caf\xc3\xa9"}, O::Error, "flag provided but not defined: -caf\xc3\xa9"},
      {{"---\a\x7f"}, O::Error, "bad flag syntax: ---\\x07\\x7f"},
      {{"-=\xff"}, O::Error, "bad flag syntax: -=\\xff"},
  };
  for (const auto& c : cases) {
    auto cl = parse(c.args);
    EXPECT_EQ(cl.outcome, c.outcome) << c.args[0];
    // Help and errors both print the full usage; an error puts its one message line before it and
    // ends with 2 instead of 0.
    if (c.outcome == O::Help) {
      EXPECT_EQ(cl.exitStatus, 0);
      EXPECT_EQ(cl.stderrText, kUsage);
    } else {
      EXPECT_EQ(cl.exitStatus, 2);
      EXPECT_EQ(cl.stderrText, c.message + "\n" + kUsage);
    }
  }
}

TEST(CommandLine, ProgramNameInTheUsageText) {
  struct Case {
    std::string program;
    std::string firstLine;
  };
  const Case cases[] = {
      {"", "Usage of :"},
      {"./bin/perp sweep\xc3\xa9", "Usage of ./bin/perp sweep\xc3\xa9:"},
      {"perp\x1b]0;x\x07\xc2\x9b\xfe", "Usage of perp\\x1b]0;x\\x07\\u009b\\xfe:"},
  };
  // Everything from the first newline on, that newline included, so it can follow any first line.
  const std::string flags = std::string(kUsage).substr(std::string(kUsage).find('\n'));
  for (const auto& c : cases) {
    const std::string usage = usageText(c.program);
    EXPECT_EQ(usage, c.firstLine + flags);
    for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"-bogus"}}) {
      auto cl = parseCommandLine(c.program, args);
      // Only the tail is compared, because -bogus puts its message before the usage text and -h
      // does not.
      EXPECT_EQ(cl.stderrText.substr(cl.stderrText.size() - usage.size()), usage);
    }
  }
}

}  // namespace
}  // namespace perpsweep
