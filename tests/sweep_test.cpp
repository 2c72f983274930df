// Instrument selection and the grid walk, through a fake exchange.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "app/run.h"
#include "marketdata/universe.h"
#include "simulator/simulator.h"
#include "support/fakes.h"
#include "support/fixtures.h"

namespace perpsweep {
namespace {

using nlohmann::json;
using testing::FakeExchange;
using testing::fixtureCandles;
using testing::MemoryFiles;
using testing::MemorySink;
using testing::RecordingSleeper;

// Builds an instrument that passes the state and settlement checks, so in the cases that use it
// only the id decides.
Instrument live(std::string id) { return {std::move(id), "live", "USDT", "linear"}; }

TEST(Universe, FilterOnStateSettlementAndSuffix) {
  std::vector<Instrument> insts = {
      live("BTC-USDT-SWAP"),
      {"ETH-USDT-SWAP", "Live", "USDT", "linear"},
      {"LTC-USDT-SWAP", "suspend", "USDT", "linear"},
      {"ADA-USDT-SWAP", "live", "usdt", "linear"},
      live("BTC-USD-SWAP"),
      live("USDT-SWAP"),   // shorter than the suffix
      live("-USDT-SWAP"),  // exactly the suffix
      live("XRP-USDT-SWAP-X"),
      {"DOGE-USDT-SWAP", "live", "USDT", ""},  // contract type is not examined
  };
  // State and settlement are matched with case, so "Live" and "usdt" are dropped like "suspend".
  // The result is sorted by id, and '-' comes before the letters, which puts the bare suffix
  // first. The arguments are shard 0 of 1 and no cap.
  EXPECT_EQ(selectSymbols(insts, 0, 1, 0),
            (std::vector<std::string>{"-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP"}));
}

TEST(Universe, ShardByPositionInTheFullListThenSortAndCap) {
  // Positions 0..8; position 4 fails the filter and leaves a gap in shard 1.
  std::vector<Instrument> insts = {
      live("I0-USDT-SWAP"), live("I1-USDT-SWAP"), live("I2-USDT-SWAP"),
      live("I3-USDT-SWAP"), live("I4-USD-SWAP"),  live("I5-USDT-SWAP"),
      live("I6-USDT-SWAP"), live("I7-USDT-SWAP"), live("I8-USDT-SWAP")};
  using V = std::vector<std::string>;
  // Shard 1 of 3 owns positions 1, 4 and 7, and I4 at position 4 is then filtered out. Filtering
  // before sharding would close the gap and give I1, I5 and I8 instead, so an instrument's shard
  // would depend on which others pass.
  EXPECT_EQ(selectSymbols(insts, 1, 3, 0), (V{"I1-USDT-SWAP", "I7-USDT-SWAP"}));
  EXPECT_EQ(selectSymbols(insts, 0, 3, 0), (V{"I0-USDT-SWAP", "I3-USDT-SWAP", "I6-USDT-SWAP"}));
  // A shard index outside 0 to shards - 1 selects nothing; it neither wraps around nor falls back
  // to the full list.
  EXPECT_EQ(selectSymbols(insts, 3, 3, 0), V{});
  EXPECT_EQ(selectSymbols(insts, -1, 3, 0), V{});
  // With one shard or fewer there is no sharding and the index is ignored: 7 would be out of
  // range, yet all 8 passing instruments come back.
  for (int64_t shards : {0, 1, -5}) EXPECT_EQ(selectSymbols(insts, 7, shards, 0).size(), 8u);
  EXPECT_EQ(selectSymbols(insts, 0, 1, 2), (V{"I0-USDT-SWAP", "I1-USDT-SWAP"}));
  // A cap of zero or less means no limit, and 9 is more than the 8 that pass.
  for (int64_t cap : {0, -1, 9}) EXPECT_EQ(selectSymbols(insts, 0, 1, cap).size(), 8u);
}

// Bytes decide the order: digits before upper case before lower case, and "AB-" before "ABC"
// because '-' is less than 'C'.
TEST(Universe, ByteWiseOrderAndDuplicatesKept) {
  std::vector<Instrument> insts = {live("b-USDT-SWAP"), live("ABC-USDT-SWAP"), live("AB-USDT-SWAP"),
                                   live("1INCH-USDT-SWAP"), live("AB-USDT-SWAP")};
  EXPECT_EQ(selectSymbols(insts, 0, 1, 0),
            (std::vector<std::string>{"1INCH-USDT-SWAP", "AB-USDT-SWAP", "AB-USDT-SWAP",
                                      "ABC-USDT-SWAP", "b-USDT-SWAP"}));
}

// Parses JSON Lines text, one value per line. Each line, the last included, must end with a line
// feed, because the next start is taken from where it was found. A malformed or blank line makes
// json::parse throw, which fails the test.
std::vector<json> lines(const std::string& text) {
  std::vector<json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// One run of the sweep against fakes. A test fills exchange first, calls run, then reads the
// status, the files and the two output strings, which are shared with the sinks so that they
// outlive them.
struct SweepRun {
  FakeExchange exchange;
  RecordingSleeper sleeper;
  MemoryFiles files;
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  // Neither status the tests expect, 0 or 1, so a run that never happened cannot pass for one that
  // did.
  int status = -1;

  void run(Settings s) {
    MemorySink outSink(out), errSink(err);
    RunIO io{exchange, sleeper, outSink, errSink, files.creator()};
    status = runSweep(s, RunIdentity{"h", "2025-03-07T06:05:09Z"}, io);
  }
};

TEST(Sweep, GridOrderRowsTradesAndSummary) {
  SweepRun r;
  r.exchange.insts = {live("BTC-USDT-SWAP"), live("ADA-USDT-SWAP")};
  // Every interval gets a real series; the refined gate reads the grid's label, so the
  // series' own spacing matters only inside the simulator.
  r.exchange.defaultSeries = fixtureCandles("BTC-USDT-SWAP", "1H");
  // Series and errors are keyed by instrument and bar; what has no entry gets defaultSeries.
  r.exchange.series["ADA-USDT-SWAP|3m"] = fixtureCandles("BTC-USDT-SWAP", "3m");
  r.exchange.series["ADA-USDT-SWAP|5m"] = fixtureCandles("BTC-USDT-SWAP", "5m");
  r.exchange.errors["ADA-USDT-SWAP|15m"] = "candles too few: 12";
  Settings s;
  s.tradesOut = "trades.jsonl";
  r.run(s);
  ASSERT_EQ(r.status, 0) << *r.err;

  // Requests: sorted instruments, grid intervals, hour bars in upper case, limit 300.
  std::vector<std::string> want;
  for (auto inst : {"ADA-USDT-SWAP", "BTC-USDT-SWAP"})
    for (auto bar : {"1m", "3m", "5m", "15m", "30m", "1H", "2H"})
      want.push_back(std::string(inst) + "|" + bar + "|300");
  EXPECT_EQ(r.exchange.requests, want);
  // 80 ms after each of the 13 successful fetches, none after the failed one.
  EXPECT_EQ(r.sleeper.pauses, std::vector<int64_t>(13, 80));

  auto rows = lines(*r.files.files["sweep.jsonl"]);
  auto trades = lines(*r.files.files["trades.jsonl"]);
  // An instrument has 115 combinations: 7 intervals by 2 baseline strategies by 8 thresholds make
  // 112, and the refined gate admits 3 more. The failed 15m fetch of ADA costs its 16 baseline
  // rows, as no refined one falls there, and adds one error row.
  ASSERT_EQ(rows.size(), 115u + 115u - 16u + 1u);

  // Rebuild the expected row order and check each row's keys, and that trade lines
  // follow their row in the trade file in the same order.
  size_t i = 0, t = 0;
  // Totals rebuilt from the rows themselves, to be held against the printed summary at the end.
  int64_t combos = 0, failed = 0, nTrades = 0, wins = 0, losses = 0;
  double roi = 0;
  for (std::string inst : {"ADA-USDT-SWAP", "BTC-USDT-SWAP"}) {
    for (std::string label : {"1m", "3m", "5m", "15m", "30m", "1h", "2h"}) {
      // A failed fetch leaves a single row for the whole interval, in the place its combinations
      // would have had, with an empty strategy and no candles.
      if (inst == "ADA-USDT-SWAP" && label == "15m") {
        const json& f = rows[i++];
        EXPECT_EQ(f["error"], "candles too few: 12");
        EXPECT_EQ(f["strategy"], "");
        EXPECT_EQ(f["interval"], "15m");
        EXPECT_EQ(f["candles"], 0);
        failed++;
        continue;
      }
      for (std::string strategy :
           {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
        for (double th : {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5}) {
          // The expected order uses the program's own gate, so this loop alone would not notice a
          // wrong gate; the fixed row count above pins how many refined rows there are.
          if (strategy == "strategy1_refined" && !allowStrategy1Refined(label, th)) continue;
          ASSERT_LT(i, rows.size());
          const json& row = rows[i++];
          EXPECT_EQ(row["inst_id"], inst);
          EXPECT_EQ(row["interval"], label);
          EXPECT_EQ(row["strategy"], strategy);
          EXPECT_EQ(row["threshold"].get<double>(), th);
          EXPECT_EQ(row["provider"], "okx_public");
          EXPECT_FALSE(row.contains("error"));
          const json& m = row["metrics"];
          // The row's trade count says how many of the next trade lines belong to it. Since t runs
          // on across rows, one missing or extra line shifts the ones after it.
          for (int64_t k = 0; k < m["trades"].get<int64_t>(); ++k) {
            ASSERT_LT(t, trades.size());
            const json& tr = trades[t++];
            EXPECT_EQ(tr["inst_id"], inst);
            EXPECT_EQ(tr["interval"], label);
            EXPECT_EQ(tr["strategy"], strategy);
            EXPECT_EQ(tr["threshold"].get<double>(), th);
            EXPECT_EQ(tr["run_at"], "2025-03-07T06:05:09Z");
          }
          combos++;
          nTrades += m["trades"].get<int64_t>();
          wins += m["wins"].get<int64_t>();
          losses += m["losses"].get<int64_t>();
          roi += m["realized_roi_pct"].get<double>();
        }
      }
    }
  }
  // Both files must be used up, so rows or trades beyond the expected ones fail too.
  EXPECT_EQ(i, rows.size());
  EXPECT_EQ(t, trades.size());
  // Without any trade the checks inside the trade loop would pass without having run.
  EXPECT_GT(nTrades, 0);
  json sum = json::parse(*r.out);
  EXPECT_EQ(sum["symbols"], 2);
  EXPECT_EQ(sum["combos"], combos);
  EXPECT_EQ(sum["failed"], failed);
  EXPECT_EQ(sum["trades"], nTrades);
  EXPECT_EQ(sum["wins"], wins);
  EXPECT_EQ(sum["losses"], losses);
  // The sum is rounded once, after adding the rows' figures in file order, and compared exactly.
  EXPECT_EQ(sum["realized_roi_pct"].get<double>(), round2(roi));
}

TEST(Sweep, WithoutATradeFileTradesStillCount) {
  SweepRun r;
  r.exchange.insts = {live("BTC-USDT-SWAP")};
  r.exchange.defaultSeries = fixtureCandles("BTC-USDT-SWAP", "1H");
  r.run(Settings{});
  ASSERT_EQ(r.status, 0);
  // With tradesOut left unset, no second file is even created.
  EXPECT_EQ(r.files.created, std::vector<std::string>{"sweep.jsonl"});
  json sum = json::parse(*r.out);
  EXPECT_EQ(sum["combos"], 115);
  EXPECT_GT(sum["trades"].get<int64_t>(), 0);
}

TEST(Sweep, EveryFetchFailingStillEndsWithStatusZero) {
  SweepRun r;
  r.exchange.insts = {live("A-USDT-SWAP"), live("B-USDT-SWAP")};
  r.run(Settings{});
  EXPECT_EQ(r.status, 0);
  auto rows = lines(*r.files.files["sweep.jsonl"]);
  // Two instruments by seven intervals, one error row each. Row 6 is thus the first instrument's
  // last interval, which shows that the walk goes on after a failure.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[6]["interval"], "2h");
  EXPECT_EQ(rows[6]["inst_id"], "A-USDT-SWAP");
  EXPECT_TRUE(r.sleeper.pauses.empty());
  json sum = json::parse(*r.out);
  EXPECT_EQ(sum["failed"], 14);
  EXPECT_EQ(sum["combos"], 0);
}

TEST(Sweep, NonFiniteRecordsAreLeftOutCountedAndReported) {
  SweepRun r;
  r.exchange.insts = {live("BTC-USDT-SWAP")};
  std::vector<Candle> c = testing::candlesWithNonFiniteOutcome();
  r.exchange.defaultSeries = c;
  Settings s;
  s.tradesOut = "trades.jsonl";
  r.run(s);
  EXPECT_EQ(r.status, 1);
  // The summary's own total is infinite, so it prints as an empty line.
  EXPECT_EQ(*r.out, "\n");
  size_t rowLines = lines(*r.files.files["sweep.jsonl"]).size();
  // At least one row must be lost, or the messages below would be tested on a count of zero.
  EXPECT_LT(rowLines, 115u);
  const std::string lost = std::to_string(115 - rowLines);
  // The trade file reports the same number lost as the sweep file. The messages come in a fixed
  // order: sweep file, trade file, then the summary.
  EXPECT_EQ(*r.err, "sweep.jsonl: " + lost + " records not written: non-finite number\n" +
                        "trades.jsonl: " + lost + " records not written: non-finite number\n" +
                        "standard output: summary not written: non-finite number\n");
}

}  // namespace
}  // namespace perpsweep
