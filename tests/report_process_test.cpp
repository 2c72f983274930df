// perpsweep-report as a user runs it: the exit status, control bytes escaped on standard
// error, the help's columns, the files written, and the same files and seed giving the same
// report.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "report/leaderboard.h"
#include "support/process.h"
#include "support/report_inputs.h"

namespace perpsweep::report {
namespace {

using perpsweep::testing::firstRawControl;
using perpsweep::testing::kDir;
using perpsweep::testing::kRow;
using perpsweep::testing::noisySweep;
using perpsweep::testing::ProcessResult;
using perpsweep::testing::readFile;
using perpsweep::testing::runProcess;
using perpsweep::testing::TempDir;

// The program as a user runs it.
ProcessResult run(const std::vector<std::string>& args, const TempDir& dir) {
  // The program works in `dir`, so relative names such as board.csv are read and written there,
  // while the shared inputs are named through kDir.
  return runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report", args, dir.path());
}

TEST(ReportProcess, ExitStatusTellsWhetherInputWasSkippedOrUnusable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
    bool report;      // the leaderboard is printed
  };
  // Status 0 means every line was used, 1 that lines were skipped but the leaderboard is still
  // printed, and 2 that there is none. One file that cannot be opened is enough for 2, even beside
  // a good one, whereas a repeated line costs only that line.
  const std::vector<Case> cases = {
      {{kDir + "sweep_a.jsonl", kDir + "sweep_b.jsonl", "--trades", kDir + "trades.jsonl"},
       0,
       "",
       true},
      {{kDir + "sweep_a.jsonl", kDir + "sweep_bad.jsonl"},
       1,
       kDir + "sweep_bad.jsonl:3: duplicate of " + kDir + "sweep_a.jsonl:1\n",
       true},
      {{"--sort", "t", kDir + "sweep_a.jsonl"},
       2,
       "perpsweep-report: ambiguous sort column",
       false},
      {{"--top=-1", kDir + "sweep_a.jsonl"},
       2,
       "perpsweep-report: --top needs a whole number",
       false},
      {{"--bogus", kDir + "sweep_a.jsonl"}, 2, "perpsweep-report: unknown option --bogus", false},
      {{"--csv"}, 2, "perpsweep-report: option --csv needs a value", false},
      {{}, 2, "perpsweep-report: no sweep file given", false},
      {{kDir + "sweep_a.jsonl", "missing.jsonl"},
       2,
       "perpsweep-report: open missing.jsonl: No such file or directory\n",
       false},
      {{kDir}, 2, "perpsweep-report: read " + kDir + ": Is a directory\n", false},
  };
  for (const auto& c : cases) {
    // Each case gets a directory of its own, so missing.jsonl is certain not to exist.
    TempDir dir;
    auto r = run(c.args, dir);
    // One case has no arguments, and reading args[0] of an empty vector is undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only as many bytes as c.err holds are compared, so a case can give the start of a message
    // and leave its ending open.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out.find("Leaderboard by") != std::string::npos, c.report) << r.out;
  }
}

TEST(ReportProcess, ControlBytesFromFilesAndArgumentsAreEscapedOnStandardError) {
  TempDir dir;
  std::ofstream(dir.path() / "bad\x1b[1m.jsonl") << kRow << "\n{\"a\":\x9b}\n\x7f\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err;  // pieces of standard error
  };
  const std::vector<Case> cases = {
      {{"bad\x1b[1m.jsonl"},
       {"bad\\x1b[1m.jsonl:2: not JSON: ", "last read: '\"a\":\\x9b'", "bad\\x1b[1m.jsonl:3: "}},
      {{"gone\x1b]0;x\x07.jsonl"},
       {"perpsweep-report: open gone\\x1b]0;x\\x07.jsonl: No such file or directory\n"}},
      {{"--\x9b"
        "31m",
        "x"},
       {"perpsweep-report: unknown option --\\x9b31m\n"}},
      {{"--csv", "no/such/\u0085/x.csv", "bad\x1b[1m.jsonl"},
       {"perpsweep-report: open no/such/\\u0085/x.csv: No such file or directory\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args, dir);
    // Both streams are checked, since a file name or argument could reach either one.
    EXPECT_EQ(firstRawControl(r.err), "") << r.err;
    EXPECT_EQ(firstRawControl(r.out), "") << r.out;
    for (const std::string& piece : c.err) EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
  }
}

TEST(ReportProcess, HelpDefinesEveryColumn) {
  TempDir dir;
  auto r = run({"--help"}, dir);
  EXPECT_EQ(r.status, 0);
  // The names come from allColumns(), so a column added there without its entry in the help fails
  // here. The two leading spaces ask for an indented entry, not a mention within a sentence.
  for (Column c : allColumns())
    EXPECT_NE(r.out.find("  " + std::string(columnName(c))), std::string::npos) << columnName(c);
}

TEST(ReportProcess, WritesTheAskedFilesAndTheSkippedCount) {
  TempDir dir;
  // The options mix one dash and two, and values after an equals sign or as the next argument. The
  // sort column is shortened to `win`, which the JSON must report in full as win_rate.
  auto r = run({"-sort=win", "--csv", "board.csv", "--json=board.json", "--html", "page.html",
                kDir + "sweep_a.jsonl", kDir + "sweep_bad.jsonl"},
               dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("perpsweep-report: 4 input lines skipped\n"), std::string::npos) << r.err;
  // The whole listing is compared, so an extra file left behind fails as well as a missing one.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"board.csv", "board.json", "page.html"}));
  std::string csv = readFile(dir.path() / "board.csv");
  // The header line is passed over, and 26 is the length of the expected start of the first data
  // row.
  EXPECT_EQ(csv.substr(csv.find('\n') + 1, 26), "1h,strategy1_baseline,0.2,");
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.path() / "board.json"))["sorted_by"], "win_rate");
  EXPECT_EQ(readFile(dir.path() / "page.html").substr(0, 15), "<!DOCTYPE html>");

  // The program does not create missing parent directories: an output it cannot open gives status
  // 2 even though the input is good.
  auto bad = run({"--csv", "no/such/dir/x.csv", kDir + "sweep_a.jsonl"}, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("perpsweep-report: open no/such/dir/x.csv: No such file or directory"),
            std::string::npos)
      << bad.err;
}

// The same files and seed give byte-identical outputs; another seed other draws.
TEST(ReportProcess, SameFilesAndSeedGiveTheSameReport) {
  TempDir dir;
  { std::ofstream(dir.path() / "sweep.jsonl") << noisySweep(2); }
  // The tag only names the output files. It must not show up in what they contain, or two runs
  // with the same seed would differ.
  auto once = [&](const std::string& tag, const std::string& seed) {
    auto r = run({"sweep.jsonl", "--bootstrap", "500", "--seed", seed, "--csv", tag + ".csv",
                  "--json", tag + ".json", "--html", tag + ".html"},
                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Standard output and the three files are joined, so one comparison covers all four.
    return r.out + readFile(dir.path() / (tag + ".csv")) + readFile(dir.path() / (tag + ".json")) +
           readFile(dir.path() / (tag + ".html"));
  };
  const std::string a = once("a", "7"), b = once("b", "7"), c = once("c", "8");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The adjusted p-value column must be present, so that the comparison takes in figures the
  // bootstrap provides.
  EXPECT_NE(a.find("p_adj"), std::string::npos);

  // The values lie just outside the limits: 0 and 1000001 around 1 to 1000000, and for the seed -1
  // and 18446744073709551616, which is 2^64 and one more than a uint64_t holds.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--bootstrap", "0"}, "--bootstrap needs a whole number from 1 to 1000000, not \"0\""},
           {{"--bootstrap=1000001"}, "--bootstrap needs a whole number from 1 to 1000000"},
           {{"--seed", "-1"}, "--seed needs a whole number from 0 to 18446744073709551615"},
           {{"--seed=18446744073709551616"}, "--seed needs a whole number from 0"}}) {
    std::vector<std::string> full = args;
    // The good sweep file is added so that the option's value is the only thing left to refuse.
    full.push_back("sweep.jsonl");
    auto r = run(full, dir);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace perpsweep::report
