// Command-line parsing: flag syntax, integer forms, messages and the usage text.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace perpsweep {
namespace {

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

TEST(Usage, ListsFlagsInByteOrderWithNonZeroDefaults) {
  EXPECT_EQ(usageText("./perpsweep"), kUsage);
}

TEST(FlagInt, Forms) {
  struct Case {
    const char* in;
    int64_t want;
  };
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
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* why;
  };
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

TEST(Quote, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(quoteText("x"), "\"x\"");
  EXPECT_EQ(quoteText("a\"b\\"), R"("a\"b\\")");
  EXPECT_EQ(quoteText("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(quoteText(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(quoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoteText("\xff\xc3"), R"("\xff\xc3")");
  EXPECT_EQ(quoteText("\xc2\x85\xc2\xa0"), "\"\\u0085\xc2\xa0\"");
}

CommandLine parse(std::vector<std::string> args) { return parseCommandLine("./perpsweep", args); }

TEST(CommandLine, ValuesAndSyntax) {
  auto cl = parse({"-shards", "0x10", "-shard=-1", "--out", "-x.jsonl", "-trades-out=t.jsonl",
                   "-max-symbols", "1_0"});
  ASSERT_EQ(cl.outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(cl.settings.shards, 16);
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
    cl = parse(args);
    EXPECT_EQ(cl.outcome, CommandLine::Outcome::Run);
    EXPECT_EQ(cl.settings.shard, 3);
  }
  cl = parse({});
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
  };
  for (const auto& c : cases) {
    auto cl = parse(c.args);
    EXPECT_EQ(cl.outcome, c.outcome) << c.args[0];
    if (c.outcome == O::Help) {
      EXPECT_EQ(cl.exitStatus, 0);
      EXPECT_EQ(cl.stderrText, kUsage);
    } else {
      EXPECT_EQ(cl.exitStatus, 2);
      EXPECT_EQ(cl.stderrText, c.message + "\n" + kUsage);
    }
  }
}

}  // namespace
}  // namespace perpsweep
