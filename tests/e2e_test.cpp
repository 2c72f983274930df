// End-to-end: the real program, built against a loopback mock exchange, run as a process
// over real market data; every row, trade line and summary field is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "records/records.h"
#include "simulator/simulator.h"
#include "support/fixtures.h"
#include "support/mock_exchange.h"
#include "support/process.h"

namespace perpsweep {
namespace {

using nlohmann::json;
using testing::Environment;
using testing::fixtureCandles;
using testing::fixtureText;
using testing::ProcessResult;
using testing::readFile;
using testing::runProcess;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs the built program as a child process against a scripted exchange on loopback, then compares
// its files, output streams, exit status and requests with expected values. Each test gets its own
// exchange and temporary directory from the EndToEnd fixture, scripts the routes it needs, calls
// run() and reads the files left in the directory. expectedRun() builds the expected files by
// calling simulate() and the record encoders in the test itself, so it checks fetching, ordering,
// labelling and writing rather than the trading rules. Rows follow the order of instruments,
// intervals, strategies and thresholds.
const char* const kLabels[] = {"1m", "3m", "5m", "15m", "30m", "1h", "2h"};
// Paired by index with kLabels: requests carry the bar and rows carry the label. The two differ
// only in the hour entries.
const char* const kBars[] = {"1m", "3m", "5m", "15m", "30m", "1H", "2H"};
const char* const kStrategies[] = {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"};
// The two baselines give 2 * 8 * 7 = 112 results per instrument, and allowStrategy1Refined admits
// 3 more, which makes the 115 used in the counts below.
const double kThresholds[] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

// Needs a newline after every line, the last one included, as the program writes them. Empty text
// gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// All ids get the same live, USDT and linear fields, so an id in such a list can be filtered out
// only because of its name.
std::string instrumentsBody(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids)
    data.push_back(
        {{"instId", id}, {"state", "live"}, {"settleCcy", "USDT"}, {"ctType", "linear"}});
  return mock::envelope("0", "", data.dump());
}

// Candle rows newest first, as the exchange sends them.
std::string candlesBody(const std::vector<Candle>& c) {
  json data = json::array();
  for (auto it = c.rbegin(); it != c.rend(); ++it) {
    auto num = [](double v) {
      std::ostringstream s;
      // Seventeen significant digits bring every finite double back unchanged from text, so the
      // program works on the same values as the test.
      s.precision(17);
      s << v;
      return s.str();
    };
    data.push_back({std::to_string(it->OpenTime), num(it->Open), num(it->High), num(it->Low),
                    num(it->Close), num(it->Volume), "0", "0", "1"});
  }
  return mock::envelope("0", "", data.dump());
}

class EndToEnd : public ::testing::Test {
 protected:
  // Loads the default answers before the test body runs. A test that scripts a route again
  // afterwards replaces the answer for that route.
  void SetUp() override {
    ASSERT_TRUE(exchange.listening());
    exchange.serveFixtures(PERPSWEEP_FIXTURES);
  }

  // The program starts inside the temporary directory, so relative names such as sweep.jsonl end
  // up there. With an empty stdoutPath its standard output is returned in the result; otherwise it
  // goes to that path.
  ProcessResult run(const std::vector<std::string>& args, const std::string& stdoutPath = "",
                    long fileSizeLimit = -1) {
    return runProcess(PERPSWEEP_E2E_BIN, "perpsweep", args, dir.path(), stdoutPath, fileSizeLimit,
                      exchangeEnvironment());
  }

  // What points the program, and any program it starts, at this test's mock exchange.
  Environment exchangeEnvironment() const {
    return {{PERPSWEEP_REST_BASE_VARIABLE, exchange.base()}};
  }

  // Serves the BTC-USDT-SWAP fixture bodies for another instrument.
  void serveBtcCandlesAs(const std::string& inst) {
    for (const char* bar : kBars)
      exchange.script(mock::candlesRoute(inst, bar),
                      {mock::Response(200, fixtureText(std::string("okx/candles/BTC-USDT-SWAP/") +
                                                       bar + ".json"))});
  }

  // Every candle request of any instrument gets the BTC-USDT-SWAP body of its bar.
  void serveBtcCandlesForAll() {
    // The route names only the bar, so a request matches whatever its instId is.
    for (const char* bar : kBars)
      exchange.script(mock::Route{mock::kCandlesPath, {{"bar", bar}}},
                      {mock::Response(200, fixtureText(std::string("okx/candles/BTC-USDT-SWAP/") +
                                                       bar + ".json"))});
  }

  // A route without parameters matches every candle request. The tests index the list by position,
  // so they depend on it being in order of arrival.
  std::vector<mock::Request> candleRequests() const {
    return exchange.requests(mock::Route{mock::kCandlesPath, {}});
  }

  mock::MockExchange exchange;  // on a free port
  TempDir dir;
};

// The sweep and trade files that a run over these instruments must write when every
// instrument serves the BTC-USDT-SWAP fixtures, plus the summary's sums.
struct Expected {
  std::string sweep, trades;
  // Holds the counts and the total ROI only; the test fills in run time, host, shards, symbols and
  // output before encoding it.
  Summary sum;
};

// The run time and host are taken from the program's own summary, as the test cannot know them
// beforehand. The instruments must be given in the order in which the program handles them.
Expected expectedRun(const std::vector<std::string>& insts, const std::string& runAt,
                     const std::string& host) {
  Expected e;
  for (const auto& inst : insts) {
    for (size_t k = 0; k < 7; ++k) {
      std::vector<Candle> c = fixtureCandles("BTC-USDT-SWAP", kBars[k]);
      Row base;
      base.RunAt = runAt;
      base.Host = host;
      base.InstID = inst;
      base.Interval = kLabels[k];
      // A window below 80 candles gives one failure row without strategy or metrics and skips
      // every combination. With the fixtures this happens to 30m, which has 48.
      if (c.size() < 80) {
        Row f = base;
        f.Error = "candles too few: " + std::to_string(c.size());
        e.sweep += *encodeRow(f) + "\n";
        e.sum.Failed++;
        continue;
      }
      for (const char* strategy : kStrategies) {
        for (double th : kThresholds) {
          if (std::string_view(strategy) == "strategy1_refined" &&
              !allowStrategy1Refined(kLabels[k], th))
            continue;
          SimResult r = simulate(c, strategy, th);
          // Starts from a fresh copy of the shared fields for each combination, so nothing carries
          // over from the one before.
          Row row = base;
          row.Strategy = strategy;
          row.Threshold = th;
          row.Candles = static_cast<int64_t>(c.size());
          row.Metrics = r.metrics;
          e.sweep += *encodeRow(row) + "\n";
          // Taken by value and completed here, because simulate() sees only candles, a strategy
          // and a threshold and cannot fill in the run, instrument or interval.
          for (Trade t : r.trades) {
            t.RunAt = runAt;
            t.Host = host;
            t.Provider = "okx_public";
            t.InstID = inst;
            t.Interval = kLabels[k];
            t.Strategy = strategy;
            t.Threshold = th;
            e.trades += *encodeTrade(t) + "\n";
          }
          // Counts combinations with a result; failure rows go to Failed instead.
          e.sum.Combos++;
          e.sum.Trades += r.metrics.Trades;
          e.sum.Wins += r.metrics.Wins;
          e.sum.Losses += r.metrics.Losses;
          e.sum.RealizedROI += r.metrics.RealizedROI;
        }
      }
    }
  }
  // Rounded once, after the last addition; rounding inside the loop could shift the last decimal.
  e.sum.RealizedROI = round2(e.sum.RealizedROI);
  return e;
}

TEST_F(EndToEnd, NormalRunWritesEveryRowTradeLineAndSummaryField) {
  serveBtcCandlesAs("ADA-USDT-SWAP");
  auto r = run({"-max-symbols", "2", "-trades-out", "trades.jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json sum = json::parse(r.out);
  const std::string runAt = sum["run_at"], host = sum["host"];

  // The instruments file has eight live USDT swaps; the cap keeps the two smallest ids.
  Expected e = expectedRun({"ADA-USDT-SWAP", "BTC-USDT-SWAP"}, runAt, host);
  // Compares the files byte for byte, so line order, key order and number format count too.
  EXPECT_EQ(readFile(dir.path() / "sweep.jsonl"), e.sweep);
  EXPECT_EQ(readFile(dir.path() / "trades.jsonl"), e.trades);
  // Without trades both trade files would be empty and the comparison above would prove nothing.
  EXPECT_GT(e.sum.Trades, 100);
  // 30m has 48 candles: one failure row instead of 16 result rows, per instrument.
  EXPECT_EQ(splitLines(e.sweep).size(), 2u * (115 - 16 + 1));

  e.sum.RunAt = runAt;
  e.sum.Host = host;
  e.sum.Shards = 1;
  e.sum.Symbols = 2;
  e.sum.Output = "sweep.jsonl";
  // Shard keeps its default here, since the run was given no -shard.
  EXPECT_EQ(r.out, *encodeSummary(e.sum) + "\n");
  EXPECT_EQ(sum["failed"], 2);
  EXPECT_EQ(sum["combos"], 2 * 99);

  // Requests: the hour labels go out as "1H" and "2H"; limit 300; 80 ms after each
  // successful fetch before the next request.
  auto reqs = candleRequests();
  // Two instruments with seven bars each, one request per bar. The short 30m window is not asked
  // for again.
  ASSERT_EQ(reqs.size(), 14u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].params.at("instId"), i < 7 ? "ADA-USDT-SWAP" : "BTC-USDT-SWAP");
    EXPECT_EQ(reqs[i].params.at("bar"), kBars[i % 7]);
    EXPECT_EQ(reqs[i].params.at("limit"), "300");
    EXPECT_EQ(reqs[i].header("User-Agent"), "tarnwick/1.0");
    // No pause is expected after 30m, because its window was refused. The limit is only a lower
    // bound, as a busy machine can make gaps longer but not shorter.
    if (i > 0 && kBars[(i - 1) % 7] != std::string("30m")) {
      EXPECT_GE(reqs[i].receivedMs - reqs[i - 1].receivedMs, 80) << i;
    }
  }
}

TEST_F(EndToEnd, FailedCellsBecomeFailureRowsAfterTheirAttempts) {
  serveBtcCandlesAs("ADA-USDT-SWAP");
  mock::Response html(503, "<html><body>Service Unavailable</body></html>", "text/html");
  exchange.script(mock::candlesRoute("ADA-USDT-SWAP", "1m"), {html});
  // The HTTP status is 200 here; the failure is in the envelope's code.
  exchange.script(mock::candlesRoute("ADA-USDT-SWAP", "3m"),
                  {mock::Response(200, mock::envelope("1", "busy"))});
  // One candle below the minimum of 80, spaced 300000 ms apart as 5m bars are.
  exchange.script(mock::candlesRoute("ADA-USDT-SWAP", "5m"),
                  {mock::Response(200, mock::envelope("0", "", mock::candleRows(79, 0, 300000)))});
  auto r = run({"-max-symbols", "1"});
  // Cells that fail do not fail the run: it still ends with 0, and the summary counts them.
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = splitLines(readFile(dir.path() / "sweep.jsonl"));
  // The four failed intervals would have given 16 + 17 + 16 + 17 = 66 results, which leaves 49
  // result rows and 4 failure rows.
  ASSERT_EQ(rows.size(), 4u + (115 - 16 - 17 - 16 - 17));
  std::vector<json> failures;
  for (const auto& line : rows)
    if (json::parse(line).contains("error")) failures.push_back(json::parse(line));
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[0]["interval"], "1m");
  // Tests for a prefix only, because the rest is the parser's own wording. The HTML body is
  // reported as a JSON error, not as status 503.
  EXPECT_EQ(failures[0]["error"].get<std::string>().rfind("json: ", 0), 0u);
  EXPECT_EQ(failures[1]["error"], "okx code=1 msg=busy");
  EXPECT_EQ(failures[2]["error"], "candles too few: 79");
  EXPECT_EQ(failures[3]["error"], "candles too few: 48");
  for (const auto& f : failures) {
    // A failure row keeps every field of a result row, with empty or zero values, so a reader can
    // treat both kinds alike.
    EXPECT_EQ(f["strategy"], "");
    EXPECT_EQ(f["threshold"], 0);
    EXPECT_EQ(f["candles"], 0);
    EXPECT_EQ(f["provider"], "okx_public");
    EXPECT_EQ(f["metrics"], json::parse(R"({"trades":0,"wins":0,"losses":0,"win_rate":0,
                                          "realized_roi_pct":0,"max_drawdown_pct":0})"));
  }
  json sum = json::parse(r.out);
  EXPECT_EQ(sum["failed"], 4);
  EXPECT_EQ(sum["combos"], 115 - 16 - 17 - 16 - 17);

  // Three attempts each for 1m and 3m with pauses of 0.5 and 1.0 s between them and 1.5 s
  // after the third; the 5m window is refused at once (its envelope succeeded).
  auto reqs = candleRequests();
  // Three attempts for each of 1m and 3m, one for 5m, and one for each of the four intervals after
  // it.
  ASSERT_EQ(reqs.size(), 3u + 3u + 1u + 4u);
  const int64_t minGap[] = {500, 1000, 1500, 500, 1000, 1500, 0};
  // Gap i lies between requests i and i + 1, so the 1500 ms entries are the waits before the first
  // 3m and the first 5m request.
  for (size_t i = 0; i + 1 < 7; ++i)
    EXPECT_GE(reqs[i + 1].receivedMs - reqs[i].receivedMs, minGap[i]) << i;
  EXPECT_EQ(reqs[6].params.at("bar"), "5m");
  EXPECT_EQ(reqs[7].params.at("bar"), "15m");
}

TEST_F(EndToEnd, InstrumentListFailureLeavesAnExistingSweepFileUntouched) {
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(500, "<html>oops</html>", "text/html")});
  { std::ofstream(dir.path() / "sweep.jsonl") << "earlier run\n"; }
  auto r = run({"-trades-out", "t.jsonl"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "fetch instruments failed: http 500 <html>oops</html>\n");
  EXPECT_EQ(r.out, "");
  // The output files are opened only once the instrument list has arrived, so a failed list leaves
  // earlier results in place and creates no trade file.
  EXPECT_EQ(readFile(dir.path() / "sweep.jsonl"), "earlier run\n");
  EXPECT_FALSE(fs::exists(dir.path() / "t.jsonl"));
  // The list gets three attempts, like a candle request.
  EXPECT_EQ(exchange.requests(mock::Route{mock::kInstrumentsPath, {}}).size(), 3u);
}

TEST_F(EndToEnd, OutputFileThatCannotBeCreatedAbortsWithStatusTwo) {
  auto r = run({"-out", "missing/sweep.jsonl"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "open missing/sweep.jsonl: no such file or directory\n");
  EXPECT_EQ(r.out, "");

  // A directory cannot be opened for writing. The sweep file is opened before the trade file, so
  // it already exists, empty, when this second open fails.
  fs::create_directory(dir.path() / "adir");
  r = run({"-trades-out", "adir"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "open adir: is a directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(dir.path() / "sweep.jsonl"));
  EXPECT_EQ(fs::file_size(dir.path() / "sweep.jsonl"), 0u);

  // An empty name is used as given and not replaced by the default.
  r = run({"-out", ""});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "open : no such file or directory\n");
  // Holds for all three runs: both outputs must be open before the first candle is requested.
  EXPECT_TRUE(candleRequests().empty());
}

TEST_F(EndToEnd, LostOutputOnAFullDeviceEndsWithStatusOne) {
  serveBtcCandlesAs("ADA-USDT-SWAP");
  // On Linux /dev/full opens normally and refuses every write for lack of space, so the loss shows
  // up only while the run is going.
  auto r = run({"-max-symbols", "1", "-out", "/dev/full", "-trades-out", "t.jsonl"});
  // Status 1 means that the run finished but lost output; status 2 above means that it could not
  // start.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write /dev/full: no space left on device\n");
  json sum = json::parse(r.out);
  EXPECT_EQ(sum["combos"], 99);
  EXPECT_EQ(sum["output"], "/dev/full");
  // Losing one file does not touch the other: the trade file has a line for every trade in the
  // summary.
  EXPECT_EQ(splitLines(readFile(dir.path() / "t.jsonl")).size(), sum["trades"].get<size_t>());

  // Now the summary is what gets lost, while the sweep file keeps its 99 results and one failure
  // row.
  r = run({"-max-symbols", "1"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write standard output: no space left on device\n");
  EXPECT_EQ(splitLines(readFile(dir.path() / "sweep.jsonl")).size(), 100u);
}

// Past a file-size limit a write fails part-way; the file is cut back to its last whole
// line, the run goes on to its summary, and the loss is reported.
TEST_F(EndToEnd, FileSizeLimitLeavesWholeLinesOnly) {
  serveBtcCandlesAs("ADA-USDT-SWAP");
  // A run without a limit gives the reference lines for the limited one.
  auto full = run({"-max-symbols", "1", "-out", "all.jsonl", "-trades-out", "all-t.jsonl"});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string allRows = readFile(dir.path() / "all.jsonl");
  const std::string allTrades = readFile(dir.path() / "all-t.jsonl");

  // Must be smaller than both complete files, or one of the two expected messages would not
  // appear.
  const long limit = 8192;
  auto r = run({"-max-symbols", "1", "-trades-out", "t.jsonl"}, "", limit);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "write sweep.jsonl: file too large\n"
            "write t.jsonl: file too large\n");
  json sum = json::parse(r.out);
  EXPECT_EQ(sum["combos"], 99);
  for (const auto& [name, all] :
       {std::pair<std::string, std::string>{"sweep.jsonl", allRows}, {"t.jsonl", allTrades}}) {
    const std::string got = readFile(dir.path() / name);
    ASSERT_FALSE(got.empty()) << name;
    EXPECT_LE(got.size(), static_cast<size_t>(limit)) << name;
    EXPECT_EQ(got.back(), '\n') << name;
    // The run's first lines, but for the start time of the run.
    const auto gotLines = splitLines(got), allLines = splitLines(all);
    // Guards the index into allLines in the loop below.
    ASSERT_LE(gotLines.size(), allLines.size()) << name;
    for (size_t i = 0; i < gotLines.size(); ++i) {
      json a = json::parse(gotLines[i]), b = json::parse(allLines[i]);
      a.erase("run_at");
      b.erase("run_at");
      EXPECT_EQ(a, b) << name << " line " << i;
    }
    // Only the broken last line may be missing. The allowance of 400 bytes stands for one record,
    // so a file cut back further than that fails.
    EXPECT_GT(got.size() + 400, static_cast<size_t>(limit)) << name << ": lines lost early";
  }
}

// Hostile but valid responses: bodies past their limit fail their attempts, and texts from
// the exchange reach standard error with their control bytes escaped.
TEST_F(EndToEnd, OversizedBodiesFailAndControlBytesAreEscaped) {
  serveBtcCandlesAs("ADA-USDT-SWAP");
  // Builds more than 2 MiB of identical rows, which gzip shrinks to very little, so the limit has
  // to apply to the unpacked body. The closing "[]]" after the last comma keeps the JSON valid,
  // leaving size as the only reason to fail.
  std::string rows = "[";
  while (rows.size() < (size_t{2} << 20)) rows += R"(["1700000000000","1","1","1","1","1"],)";
  mock::Response bomb(200, mock::envelope("0", "", rows + "[]]"));
  bomb.gzip = true;
  exchange.script(mock::candlesRoute("ADA-USDT-SWAP", "5m"), {bomb});
  auto r = run({"-max-symbols", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> failures;
  for (const auto& line : splitLines(readFile(dir.path() / "sweep.jsonl")))
    if (json::parse(line).contains("error")) failures.push_back(json::parse(line));
  // The oversized 5m body and the short 30m window.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["interval"], "5m");
  EXPECT_EQ(failures[0]["error"],
            "GET " + exchange.base() +
                "/api/v5/market/candles?instId=ADA-USDT-SWAP&bar=5m&limit=300: response body "
                "over 1 MiB");

  // The same for the instrument list, whose limit is 8 MiB: 9 MiB of empty objects in valid JSON.
  std::string list = R"({"code":"0","msg":"","data":[)";
  while (list.size() < (size_t{9} << 20)) list += "{},";
  mock::Response listBomb(200, list + "{}]}");
  listBomb.gzip = true;
  exchange.script(mock::Route{mock::kInstrumentsPath, {}}, {listBomb});
  r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "fetch instruments failed: GET " + exchange.base() +
                       "/api/v5/public/instruments?instType=SWAP: response body over 8 MiB\n");

  // The message text comes from the envelope here and from the raw body of a 500 answer below;
  // both must be escaped before they are printed.
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(200, mock::envelope("1", "\x1b]0;title\x07\x1b[2J\xc2\x9b"))});
  r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "fetch instruments failed: okx code=1 msg=\\x1b]0;title\\x07\\x1b[2J\\u009b\n");
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(500, "\x1b[31mred\x7f\xc2\x9b", "text/plain")});
  r = run({});
  EXPECT_EQ(r.err, "fetch instruments failed: http 500 \\x1b[31mred\\x7f\\u009b\n");
}

// The report reads what the program writes: a real run with a trade file, then
// perpsweep-report on both files, whose leaderboard must be the sums of the run's rows.
TEST_F(EndToEnd, ReportReadsTheProgramsFiles) {
  serveBtcCandlesAs("ADA-USDT-SWAP");
  auto r = run({"-max-symbols", "2", "-trades-out", "trades.jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rep =
      runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report",
                 {"sweep.jsonl", "--json", "board.json", "--trades", "trades.jsonl"}, dir.path());
  ASSERT_EQ(rep.status, 0) << rep.err;
  EXPECT_EQ(rep.err, "");

  struct Sums {
    int64_t instruments = 0, trades = 0, wins = 0;
    double roi = 0;
  };
  std::map<std::string, Sums> want;
  size_t failures = 0;
  for (const auto& line : splitLines(readFile(dir.path() / "sweep.jsonl"))) {
    json row = json::parse(line);
    if (row.contains("error")) {
      ++failures;
      continue;
    }
    // The threshold goes into the key as JSON text. The same double always gives the same text, so
    // keys from both files can be matched.
    Sums& s = want[row["interval"].get<std::string>() + " " + row["strategy"].get<std::string>() +
                   " " + row["threshold"].dump()];
    s.instruments++;
    s.trades += row["metrics"]["trades"].get<int64_t>();
    s.wins += row["metrics"]["wins"].get<int64_t>();
    s.roi += row["metrics"]["realized_roi_pct"].get<double>();
  }
  // One key per combination with a result, each collecting the rows of two instruments.
  ASSERT_EQ(want.size(), 99u);
  json board = json::parse(readFile(dir.path() / "board.json"));
  // Equal sizes, together with the lookup of each key below, catch both missing and unknown
  // combinations.
  ASSERT_EQ(board["leaderboard"].size(), want.size());
  for (const json& c : board["leaderboard"]) {
    std::string key = c["interval"].get<std::string>() + " " + c["strategy"].get<std::string>() +
                      " " + c["threshold"].dump();
    ASSERT_TRUE(want.count(key)) << key;
    const Sums& s = want[key];
    EXPECT_EQ(c["instruments"], s.instruments) << key;
    EXPECT_EQ(c["trades"], s.trades) << key;
    EXPECT_EQ(c["wins"], s.wins) << key;
    // The tolerance is half a unit of the second decimal, for a total rounded to two places, plus
    // a little for the order of additions.
    EXPECT_NEAR(c["total_roi_pct"].get<double>(), s.roi, 0.005 + 1e-9) << key;
  }
  EXPECT_EQ(board["failed_fetches"], failures);
}

TEST_F(EndToEnd, NonFinitePricesLoseRecordsAndEndWithStatusOne) {
  const std::vector<Candle> c = testing::candlesWithNonFiniteOutcome();
  serveBtcCandlesAs("ADA-USDT-SWAP");
  // Only 1H gets the non-finite series; the other intervals keep their normal answers and rows.
  exchange.script(mock::candlesRoute("ADA-USDT-SWAP", "1H"), {mock::Response(200, candlesBody(c))});
  auto r = run({"-max-symbols", "1", "-trades-out", "t.jsonl"});
  EXPECT_EQ(r.status, 1);
  // A summary that cannot be encoded leaves only its newline on standard output.
  EXPECT_EQ(r.out, "\n");
  size_t rows = splitLines(readFile(dir.path() / "sweep.jsonl")).size();
  ASSERT_LT(rows, 100u);
  // A complete run writes 100 rows, so the missing ones are the lost records. The same number is
  // expected for the trade file.
  const std::string lost = std::to_string(100 - rows);
  EXPECT_EQ(r.err, "sweep.jsonl: " + lost + " records not written: non-finite number\n" +
                       "t.jsonl: " + lost + " records not written: non-finite number\n" +
                       "standard output: summary not written: non-finite number\n");
}

// Instruments for the sharding runs: positions 0..6, position 3 fails the filter.
const std::vector<std::string> kShardList = {"E-USDT-SWAP", "B-USDT-SWAP", "G-USDT-SWAP",
                                             "X-USD-SWAP",  "A-USDT-SWAP", "C-USDT-SWAP",
                                             "F-USDT-SWAP"};

// Keeps one entry per row, not per instrument, so comparing two results also compares how many
// rows each instrument has.
std::multiset<std::string> instrumentsIn(const fs::path& sweepFile) {
  std::multiset<std::string> ids;
  for (const auto& line : splitLines(readFile(sweepFile))) ids.insert(json::parse(line)["inst_id"]);
  return ids;
}

TEST_F(EndToEnd, ShardsTogetherSelectExactlyTheUnshardedInstruments) {
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(200, instrumentsBody(kShardList))});
  serveBtcCandlesForAll();
  auto whole = run({"-out", "all.jsonl"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::multiset<std::string> all = instrumentsIn(dir.path() / "all.jsonl");
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 6u);

  std::multiset<std::string> together;
  // The shard is the position in the unfiltered list modulo 3: F at position 6 belongs to shard 0.
  // X at position 3 also falls to shard 0 and is dropped there, without moving A and C to other
  // shards.
  const std::vector<std::set<std::string>> want = {{"E-USDT-SWAP", "F-USDT-SWAP"},
                                                   {"B-USDT-SWAP", "A-USDT-SWAP"},
                                                   {"G-USDT-SWAP", "C-USDT-SWAP"}};
  for (int shard = 0; shard < 3; ++shard) {
    std::string out = "s" + std::to_string(shard) + ".jsonl";
    auto r = run({"-shards", "3", "-shard", std::to_string(shard), "-out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    json sum = json::parse(r.out);
    EXPECT_EQ(sum["shard"], shard);
    EXPECT_EQ(sum["shards"], 3);
    EXPECT_EQ(sum["symbols"], 2);
    std::multiset<std::string> mine = instrumentsIn(dir.path() / out);
    EXPECT_EQ(std::set<std::string>(mine.begin(), mine.end()), want[shard]);
    together.insert(mine.begin(), mine.end());
  }
  // Compared with multiplicity, so a row written by two shards fails as surely as one written by
  // none.
  EXPECT_EQ(together, all);
}

TEST_F(EndToEnd, GnuParallelRunsOneWorkerPerShard) {
  if (!fs::exists("/usr/bin/parallel")) GTEST_SKIP() << "GNU parallel is not installed";
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(200, instrumentsBody(kShardList))});
  serveBtcCandlesForAll();
  // GNU parallel puts each value after ":::" in place of "{}", which gives every worker its own
  // shard and output file. The workers inherit the environment and so reach the mock exchange.
  auto r = runProcess("/usr/bin/parallel", "parallel",
                      {"--will-cite", "--halt", "now,fail=1", "-j3", PERPSWEEP_E2E_BIN, "-shards",
                       "3", "-shard", "{}", "-out", "sweep-{}.jsonl", ":::", "0", "1", "2"},
                      dir.path(), "", -1, exchangeEnvironment());
  ASSERT_EQ(r.status, 0) << r.err;
  // Three summaries, one per worker, and three files that concatenate into the whole run.
  std::multiset<std::string> together;
  for (int shard = 0; shard < 3; ++shard) {
    auto part = instrumentsIn(dir.path() / ("sweep-" + std::to_string(shard) + ".jsonl"));
    together.insert(part.begin(), part.end());
  }
  // Six instruments with 99 results and one 30m failure row each.
  EXPECT_EQ(together.size(), 6u * 100);
  EXPECT_EQ(std::set<std::string>(together.begin(), together.end()).size(), 6u);
}

TEST_F(EndToEnd, BatchWorkerTakesItsShardFromSlurmOrKubernetes) {
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(200, instrumentsBody(kShardList))});
  serveBtcCandlesForAll();
  struct Engine {
    std::vector<std::pair<const char*, const char*>> env;
    int shard;
    std::set<std::string> want;
  };
  // The two engines name the index and the count differently, and the script must map either pair
  // to -shard and -shards.
  const std::vector<Engine> engines = {
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       1,
       {"B-USDT-SWAP", "A-USDT-SWAP"}},
      {{{"JOB_COMPLETION_INDEX", "2"}, {"SHARDS", "3"}}, 2, {"G-USDT-SWAP", "C-USDT-SWAP"}},
  };
  for (const auto& e : engines) {
    // Built anew for each engine, so the SLURM variables of the first do not reach the script in
    // the second round.
    Environment env = exchangeEnvironment();
    env.emplace_back("PERPSWEEP_BIN", PERPSWEEP_E2E_BIN);
    env.emplace_back("OUT_DIR", (dir.path() / "out").string());
    env.insert(env.end(), e.env.begin(), e.env.end());
    auto r = runProcess("/bin/bash", "bash", {PERPSWEEP_SOURCE_DIR "/deploy/worker.sh"}, dir.path(),
                        "", -1, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string n = std::to_string(e.shard);
    // The script adds the shard index to each file name, so workers can share one output
    // directory.
    json sum = json::parse(readFile(dir.path() / "out" / ("summary-" + n + ".json")));
    EXPECT_EQ(sum["shard"], e.shard);
    EXPECT_EQ(sum["shards"], 3);
    auto ids = instrumentsIn(dir.path() / "out" / ("sweep-" + n + ".jsonl"));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), e.want);
    EXPECT_TRUE(fs::exists(dir.path() / "out" / ("trades-" + n + ".jsonl")));
  }
}

}  // namespace
}  // namespace perpsweep
