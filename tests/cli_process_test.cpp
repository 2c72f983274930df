// The command line as a user meets it: the real program, its standard error, exit status
// and the files it leaves. None of these cases reaches the network.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "support/process.h"

namespace perpsweep {
namespace {

using testing::runProcess;
using testing::TempDir;

// The usage text itself is checked byte for byte in cli_test.
const std::string kUsage = usageText("perpsweep");

TEST(CommandLineProcess, HelpAndErrorsEndBeforeAnyFileOrRequest) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-shard=x"}, 2, "invalid value \"x\" for flag -shard: parse error\n"},
      {{"-shards", "9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -shards: value out of range\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-out"}, 2, "flag needs an argument: -out\n"},
      {{"---x"}, 2, "bad flag syntax: ---x\n"},
      {{"-shard", "1", "-x=\xff"}, 2, "flag provided but not defined: -x\n"},
      {{"-max-symbols=1", "-out", "o.jsonl", "-shard", "-1e2"},
       2,
       "invalid value \"-1e2\" for flag -shard: parse error\n"},
      // What comes from the arguments reaches the terminal escaped.
      {{"-shard=\xc2\xa0"}, 2, "invalid value \"\\u00a0\" for flag -shard: parse error\n"},
      {{"-x\x1b[2J\xc2\x9b"}, 2, "flag provided but not defined: -x\\x1b[2J\\u009b\n"},
      {{"---\r"}, 2, "bad flag syntax: ---\\x0d\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = runProcess(PERPSWEEP_BIN, "perpsweep", c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.message + kUsage) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dir.entries().empty()) << c.args[0];
  }
}

TEST(CommandLineProcess, UsageNamesTheProgramAsInvoked) {
  const std::pair<std::string, std::string> cases[] = {
      {"./bin/perpsweep", "Usage of ./bin/perpsweep:"},
      {"", "Usage of :"},
      {"perp\x1b[31msweep\x7f", "Usage of perp\\x1b[31msweep\\x7f:"},
  };
  for (const auto& [argv0, firstLine] : cases) {
    TempDir dir;
    auto r = runProcess(PERPSWEEP_BIN, argv0, {"-h"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), firstLine);
  }
}

}  // namespace
}  // namespace perpsweep
