// perpsweep-report: reads sweep (and trade) files, prints the leaderboard and writes the
// CSV, JSON and HTML renderings that were asked for. Every text from a file or the command
// line reaches the terminal through escapeControls.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "report/report.h"

namespace {

using namespace perpsweep;
using namespace perpsweep::report;

// The help text around the columns' definitions, which come from the field table.
const char* kUsageHead =
    R"(usage: perpsweep-report [options] SWEEP.jsonl... [--trades TRADES.jsonl...]

Reads the sweep files of one or many runs or shards (and, after --trades, their trade
files) and prints a leaderboard of (interval, strategy, threshold) combinations
aggregated over instruments, the best threshold per strategy and interval, and the
failed fetches grouped by error text.

options (one or two dashes; a value after '=' or as the next argument):
  --sort COLUMN  leaderboard order, best first (default mean_roi_pct); a column name
                 below or an unambiguous prefix of it, such as "median" or "win"
  --top N        leaderboard lines in the terminal (default 20, 0 for all)
  --csv FILE     write the whole leaderboard as CSV
  --json FILE    write the leaderboard, best thresholds and failures as JSON
  --html FILE    write a self-contained page: heatmaps, sortable leaderboard,
                 instruments of the best combinations, cumulative ROI chart (trades)
  --seed N       seed of the bootstrap (default 1): the same files and seed give the
                 same report
  --bootstrap B  bootstrap resamples for the intervals and p-values (default 10000,
                 1 to 1000000)
  --roi BASIS    net (default): rank by ROI net of costs when every row has it (rows
                 of perpsweep-archive sweep); gross: by realized ROI before costs
  --trades       the files after it are trade files (-trades-out of perpsweep)
  --help         show this text

columns (ROI in percent of margin at leverage 5, as in the sweep rows; net of costs, the
rows' net_roi_pct, net_wins and net_max_drawdown_pct, when ranked net):
)";

// Printed straight after columnHelp(), whose lines fill the list that the head's last sentence
// announces.
const char* kUsageTail =
    R"(Numeric columns sort largest first, but for worst_drawdown_pct; key columns in grid
order. The best threshold of a strategy and interval is the first by the sort column
(by mean_roi_pct when sorting by a key column). A row repeated with the same run_at,
host, instrument and combination is counted once.

Lines that are not valid records are reported as FILE:LINE: problem and skipped. Rows
with and without figures net of costs together are reported too, and ranked gross.
exit status: 0 report written; 1 report written but input lines were skipped or rows
mixed gross and net figures; 2 usage error, unreadable input or unwritable output.
)";

// Starts with the defaults the help text states. A repeated single-value option overwrites the
// earlier one, while file names add up; an empty csv, json or html means that output was not asked
// for.
struct Options {
  std::vector<std::string> sweeps;
  std::vector<std::string> trades;
  Column sort = Column::MeanROI;
  size_t top = 20;
  uint64_t seed = 1;
  int64_t bootstrap = 10000;
  RoiBasis roi = RoiBasis::Net;
  std::string csv, json, html;
  bool help = false;
};

// Far below the int64 range, so a count checked against it can be cast to int64_t without loss.
constexpr uint64_t kMaxBootstrap = 1000000;

// A whole text of decimal digits as an unsigned 64-bit number; empty when it is not one.
std::optional<uint64_t> wholeNumber(const std::string& s) {
  // The largest 64-bit number has 20 digits. Leading zeros count towards the length, so a
  // 21-character text is refused even if its value is small.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, as the product itself could wrap around. With n =
    // 1844674407370955161 a further digit 5 still fits and gives UINT64_MAX, but for 6 the limit
    // drops to 1844674407370955160 and the text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// One pass from left to right. A file name goes to the list that is current when it is met, and
// nothing switches back from trades to sweeps. The first bad option ends the pass, so a --help
// after it has no effect.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  bool tradeMode = false, flagsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" is too short to be an option and counts as a file name. The length test also
    // guarantees that a[1] exists below.
    if (flagsDone || a.size() < 2 || a[0] != '-') {
      (tradeMode ? o.trades : o.sweeps).push_back(a);
      continue;
    }
    if (a == "--") {
      // Later arguments are file names even with a leading dash; they still go to the list
      // --trades has or has not selected.
      flagsDone = true;
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool hasValue = false;
    // Split at the first '=' only, so a value may contain more of them: --csv=a=b.csv names the
    // file a=b.csv.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      o.help = true;
      continue;
    }
    if (name == "trades") {
      tradeMode = true;
      // With --trades=FILE the value is the first trade file, and the files after it are trade
      // files as well.
      if (hasValue) o.trades.push_back(value);
      continue;
    }
    if (name != "sort" && name != "top" && name != "csv" && name != "json" && name != "html" &&
        name != "seed" && name != "bootstrap" && name != "roi")
      return Status::Error("unknown option " + a);
    if (!hasValue) {
      if (i + 1 >= argc) return Status::Error("option " + a + " needs a value");
      // Takes the next argument whatever it looks like, and advancing i keeps it from being read
      // again as a file or option.
      value = argv[++i];
    }
    if (name == "roi") {
      if (value != "net" && value != "gross")
        return Status::Error("--roi needs net or gross, not \"" + value + "\"");
      o.roi = value == "net" ? RoiBasis::Net : RoiBasis::Gross;
    } else if (name == "sort") {
      auto c = findColumn(value);
      if (!c.ok()) return Status::Error(c.error());
      o.sort = c.value();
    } else if (name == "seed" || name == "bootstrap") {
      auto n = wholeNumber(value);
      const uint64_t most = name == "seed" ? UINT64_MAX : kMaxBootstrap;
      // Zero is a valid seed but not a valid number of resamples, hence the separate test and the
      // differing lower bound in the message.
      if (!n || *n > most || (name == "bootstrap" && *n == 0))
        return Status::Error("--" + name + " needs a whole number from " +
                             (name == "seed" ? "0" : "1") + " to " + std::to_string(most) +
                             ", not \"" + value + "\"");
      if (name == "seed") {
        o.seed = *n;
      } else {
        o.bootstrap = static_cast<int64_t>(*n);
      }
    } else if (name == "top") {
      size_t used = 0;
      long long n = -1;
      try {
        n = std::stoll(value, &used);
      } catch (...) {
        used = 0;
      }
      // Text after the number is caught by the length: "20x" uses 2 of 3 characters. When stoll
      // throws, as it does for an empty value, n is still -1 and the second test refuses it.
      if (used != value.size() || n < 0)
        return Status::Error("--top needs a whole number of 0 or more, not \"" + value + "\"");
      o.top = static_cast<size_t>(n);
    } else {
      // An empty name has to be refused here, because main takes an empty path as an output nobody
      // asked for.
      if (value.empty()) return Status::Error("option --" + name + " needs a file name");
      (name == "csv" ? o.csv : name == "json" ? o.json : o.html) = value;
    }
  }
  // Checked after the whole pass, so sweep files may come anywhere before --trades, and --help
  // works without one.
  if (!o.help && o.sweeps.empty()) return Status::Error("no sweep file given");
  return o;
}

Status writeFile(const std::string& path, const std::string& text) {
  // Binary mode writes line feeds unchanged on every platform; an existing file is emptied first.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved at once, since fclose may change errno before the message is built.
  int err = errno;
  // Buffered data may reach the disk only now, so a full disk can first show up here. If the write
  // had already failed, its own error is the one reported.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Status::Error("write " + path + ": " + std::strerror(err));
  return Status();
}

}  // namespace

// Input that cannot be read ends the program before anything is printed to stdout. Once the
// leaderboard is out, a failed output file only raises the status, and the remaining files are
// still written.
int main(int argc, char** argv) {
  auto parsed = parseArgs(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "perpsweep-report: %s\n%s", escapeControls(parsed.error()).c_str(),
                 "run perpsweep-report --help for usage\n");
    return 2;
  }
  const Options& o = parsed.value();
  if (o.help) {
    std::fputs(kUsageHead, stdout);
    std::fputs(columnHelp().c_str(), stdout);
    std::fputs(kUsageTail, stdout);
    return 0;
  }

  Reader reader(o.roi);
  // Reads every sweep file before the first trade file.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& path : pass == 0 ? o.sweeps : o.trades) {
      Status read = pass == 0 ? reader.addSweepFile(path) : reader.addTradeFile(path);
      if (!read.ok()) {
        std::fprintf(stderr, "perpsweep-report: %s\n", escapeControls(read.error()).c_str());
        return 2;
      }
    }
  }
  const Sums data = reader.finish();
  for (const std::string& p : data.Problems)
    std::fprintf(stderr, "%s\n", escapeControls(p).c_str());
  if (!data.MixedCosts.empty())
    std::fprintf(stderr, "%s\n", escapeControls(data.MixedCosts).c_str());

  const Leaderboard board = aggregate(data, o.sort);
  StatsOptions stats;
  stats.seed = o.seed;
  stats.bootstrap = o.bootstrap;
  const Belief belief = assess(data, board, stats);
  std::string text = renderText(board, belief, o.top);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!data.Problems.empty())
    std::fprintf(stderr, "perpsweep-report: %zu input %s skipped\n", data.Problems.size(),
                 data.Problems.size() == 1 ? "line" : "lines");

  // Starts at 1 if lines were skipped or rows mixed gross and net; a failed output below replaces
  // it with 2.
  int status = data.Problems.empty() && data.MixedCosts.empty() ? 0 : 1;
  // The path is a reference into the parsed options, which live until main returns.
  struct Out {
    const std::string& path;
    std::string (*render)(const Leaderboard&, const Belief&, const std::vector<Trade>&);
  };
  // The lambdas give the three renderers one signature, so a single loop can write them all; CSV
  // and JSON ignore the trades.
  const Out outs[] = {
      {o.csv, [](const Leaderboard& r, const Belief& b,
                 const std::vector<Trade>&) { return renderCsv(r, b); }},
      {o.json, [](const Leaderboard& r, const Belief& b,
                  const std::vector<Trade>&) { return renderJson(r, b); }},
      {o.html, [](const Leaderboard& r, const Belief& b,
                  const std::vector<Trade>& t) { return renderHtml(r, b, t); }},
  };
  for (const Out& out : outs) {
    if (out.path.empty()) continue;
    Status s = writeFile(out.path, out.render(board, belief, data.Trades));
    if (!s.ok()) {
      std::fprintf(stderr, "perpsweep-report: %s\n", escapeControls(s.error()).c_str());
      status = 2;
    }
  }
  // Forces the buffered text out while the exit status can still change; at normal exit a failed
  // write would go unnoticed.
  if (std::fflush(stdout) != 0) status = 2;
  return status;
}
