// The replay: which bars make the window at a time (interval edges, gaps, unconfirmed bars),
// which instruments make the universe, the rows against simulate run on windows cut by
// hand, the same bytes for any number of threads, and the failure rows of stale windows and
// of times the archives hold no bars for.
#include "replay/replay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/grid.h"
#include "records/records.h"
#include "simulator/simulator.h"
#include "support/process.h"
#include "support/walk.h"
#include "sweep/cell.h"

namespace perpsweep::replay {
namespace {

using archive::Bar;
using archive::FundingRow;
using archive::Store;

constexpr int64_t kHour = 3600000;
constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00Z

// A sink that keeps what it is given.
class TextSink : public LineSink {
 public:
  explicit TextSink(std::string& text) : text_(text) {}
  Status write(std::string_view d) override {
    text_.append(d);
    return {};
  }
  Status close() override { return {}; }

 private:
  std::string& text_;
};

// A wandering price series, the same for the same seed, as confirmed bars.
std::vector<Bar> series(int64_t first, int64_t spacing, size_t n, uint64_t seed) {
  std::vector<Bar> bars;
  for (const Candle& c : testing::walk(first, spacing, n, seed))
    bars.push_back(Bar{c.OpenTime, c.Open, c.High, c.Low, c.Close, c.Volume, true});
  return bars;
}

TEST(Window, BarsCompleteAtTheTimeAreTheWindow) {
  std::vector<Bar> bars = series(kStart, kHour, 400, 1);
  const int64_t end10 = kStart + 10 * kHour;  // bar 9 ends here
  struct Case {
    const char* name;
    ReplayTime t;
    size_t begin, end;
  };
  const std::vector<Case> cases = {
      {"a bar ending exactly at T is complete", {end10, false}, 0, 10},
      {"one ending a millisecond later is not", {end10 - 1, false}, 0, 9},
      {"before the first bar ends: nothing", {kStart + kHour - 1, false}, 0, 0},
      {"the last 300 complete bars", {kStart + 350 * kHour, false}, 50, 350},
      {"long after the last bar: the last 300", {kStart + 9999 * kHour, false}, 100, 400},
      {"latest: the last 300 stored", {0, true}, 100, 400},
  };
  for (const Case& c : cases) {
    auto [b, e] = windowAt(bars, kHour, c.t);
    EXPECT_EQ(b, c.begin) << c.name;
    EXPECT_EQ(e, c.end) << c.name;
  }
  // A gap: the window counts bars, not hours.
  std::vector<Bar> gappy = series(kStart, kHour, 400, 1);
  gappy.erase(gappy.begin() + 100, gappy.begin() + 150);
  auto [b, e] = windowAt(gappy, kHour, {kStart + 400 * kHour, false});
  EXPECT_EQ(e - b, 300u);
  EXPECT_EQ(gappy[b].OpenTime, kStart + 50 * kHour);
}

TEST(Window, TheUniverseAtATimeIsWhatHadACompleteBar) {
  const std::vector<SeriesStart> starts = {
      {"CCC-USDT-SWAP", kStart + 5 * kHour},  // listed mid-history
      {"AAA-USDT-SWAP", kStart + kHour},
      {"BBB-USDT-SWAP", kStart + kHour},
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(universeAt(starts, {kStart, false}, 0, 1, 0), V{});
  EXPECT_EQ(universeAt(starts, {kStart + kHour, false}, 0, 1, 0),
            (V{"AAA-USDT-SWAP", "BBB-USDT-SWAP"}));
  EXPECT_EQ(universeAt(starts, {kStart + 5 * kHour, false}, 0, 1, 0),
            (V{"AAA-USDT-SWAP", "BBB-USDT-SWAP", "CCC-USDT-SWAP"}));
  EXPECT_EQ(universeAt(starts, {kStart + 5 * kHour, false}, 1, 2, 0), V{"BBB-USDT-SWAP"});
  EXPECT_EQ(universeAt(starts, {kStart + 5 * kHour, false}, 0, 2, 1), V{"AAA-USDT-SWAP"});
  EXPECT_EQ(universeAt(starts, {0, true}, 0, 1, 0).size(), 3u);
}

// An archive of three instruments: AAA with 1h and 15m bars, BBB with 1h bars only and an
// unconfirmed newest bar, CCC listed late.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "a.db").string();
    auto s = Store::open(path_, Store::Mode::ReadWrite);
    ASSERT_TRUE(s.ok()) << s.error();
    Store& store = *s.value();
    auto put = [&](const std::string& inst, const std::string& bar, std::vector<Bar> bars) {
      auto r = store.writePage(inst, bar, bars, std::nullopt);
      ASSERT_TRUE(r.ok()) << r.error();
    };
    aaa1h_ = series(kStart, kHour, 500, 1);
    put("AAA-USDT-SWAP", "1h", aaa1h_);
    put("AAA-USDT-SWAP", "15m", series(kStart, kHour / 4, 1500, 2));
    bbb1h_ = series(kStart, kHour, 450, 3);
    bbb1h_.back().Confirmed = false;
    put("BBB-USDT-SWAP", "1h", bbb1h_);
    put("CCC-USDT-SWAP", "1h", series(kStart + 300 * kHour, kHour, 200, 4));
  }

  // The replay's sweep and trade files for the given times and threads.
  std::pair<std::string, std::string> run(std::vector<ReplayTime> times, unsigned threads,
                                          Summary* total = nullptr,
                                          std::optional<CostRates> costs = std::nullopt,
                                          bool funding = true) {
    std::string rows, trades;
    JsonlStream sweep(std::make_unique<TextSink>(rows), "sweep.jsonl");
    JsonlStream tradeStream(std::make_unique<TextSink>(trades), "trades.jsonl");
    ReplayOptions o;
    o.archives = {path_};
    o.times = std::move(times);
    o.threads = threads;
    o.costs = costs;
    o.funding = funding;
    ReplayResult r = runReplay(o, sweep, &tradeStream);
    EXPECT_FALSE(r.error) << *r.error;
    sweep.close();
    tradeStream.close();
    if (total) *total = r.total;
    return {rows, trades};
  }

  testing::TempDir dir_;
  std::string path_;
  std::vector<Bar> aaa1h_, bbb1h_;
};

// The rows at T equal simulate's over the window cut by hand: the last 300 bars that end by T,
// gross and net of costs.
TEST_F(Replay, RowsAreTheSimulationsOfTheWindowCutByHand) {
  const CostRates rates{4, -1, 3};
  for (const bool charged : {false, true})
    for (int64_t endBar : {120, 333, 449}) {
      const int64_t T = kStart + endBar * kHour + 17;  // 17 ms into the next bar
      std::vector<Candle> window;
      for (const Bar& b : aaa1h_)
        if (b.OpenTime + kHour <= T)
          window.push_back({b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
      if (window.size() > 300) window.erase(window.begin(), window.end() - 300);
      Summary total;
      auto [rows, trades] = run({{T, false}}, 1, &total,
                                charged ? std::optional<CostRates>(rates) : std::nullopt, false);
      ASSERT_EQ(total.Costs.has_value(), charged);
      double net = 0;
      size_t matched = 0;
      for (size_t at = 0; at < rows.size();) {
        const size_t end = rows.find('\n', at);
        auto row = decodeRow(std::string_view(rows).substr(at, end - at));
        at = end + 1;
        ASSERT_TRUE(row.ok());
        const Row& r = row.value();
        EXPECT_EQ(r.Host, "archive");
        EXPECT_EQ(r.RunAt, formatRunAt(static_cast<std::time_t>(T / 1000)));
        EXPECT_EQ(r.Metrics.Net.has_value(), charged && r.Error.empty());
        if (r.Metrics.Net) net += r.Metrics.Net->NetROI;
        if (r.InstID != "AAA-USDT-SWAP" || r.Interval != "1h") continue;
        SimResult want = simulate(window, r.Strategy, r.Threshold, charged ? &rates : nullptr);
        EXPECT_EQ(r.Candles, static_cast<int64_t>(window.size()));
        EXPECT_EQ(encodeRow(Row{r.RunAt, r.Host, r.Provider, r.InstID, r.Interval, r.Strategy,
                                r.Threshold, r.Candles, want.metrics, ""}),
                  encodeRow(r));
        ++matched;
      }
      EXPECT_EQ(matched, 17u) << endBar;
      if (charged) {
        EXPECT_NEAR(total.Costs->NetROI, net, 1e-6);
        EXPECT_EQ(total.Costs->MakerFeeBp, -1);
      }
    }
}

// Too few bars, no bars, an instrument listed later, and the unconfirmed newest bar.
TEST_F(Replay, FailureRowsTheUniverseAndTheUnconfirmedBar) {
  // At bar 100: AAA and BBB, seven intervals each; CCC not yet listed.
  auto [rows, trades] = run({{kStart + 100 * kHour, false}}, 1);
  EXPECT_NE(
      rows.find(
          R"("inst_id":"AAA-USDT-SWAP","interval":"1m","strategy":"","threshold":0,"candles":0)"),
      std::string::npos);
  EXPECT_NE(rows.find(R"("error":"candles too few: 0"})"), std::string::npos);
  EXPECT_EQ(rows.find("CCC-USDT-SWAP"), std::string::npos);
  // 15m: 400 bars complete at bar 100 of 1h; the window is the last 300.
  EXPECT_NE(
      rows.find(
          R"("interval":"15m","strategy":"strategy1_baseline","threshold":0.05,"candles":300)"),
      std::string::npos);
  // CCC 79 hours after its first bar: too few.
  auto [later, t2] = run({{kStart + 379 * kHour, false}}, 1);
  EXPECT_NE(
      later.find(
          R"("inst_id":"CCC-USDT-SWAP","interval":"1h","strategy":"","threshold":0,"candles":0,"metrics":{"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,"max_drawdown_pct":0},"error":"candles too few: 79"})"),
      std::string::npos);
  // BBB's newest bar is unconfirmed: a past time after it ends does not use it, latest does.
  auto [past, t3] = run({{kStart + 450 * kHour + 17, false}}, 1);
  auto [latest, t4] = run({{kStart + 450 * kHour + 17, true}}, 1);
  const std::string bbb =
      R"("inst_id":"BBB-USDT-SWAP","interval":"1h","strategy":"strategy1_baseline","threshold":0.05,"candles":300)";
  ASSERT_NE(past.find(bbb), std::string::npos);
  ASSERT_NE(latest.find(bbb), std::string::npos);
  std::vector<Candle> confirmed, all;
  for (const Bar& b : bbb1h_) {
    Candle c{b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume};
    all.push_back(c);
    if (b.Confirmed) confirmed.push_back(c);
  }
  std::vector<Candle> pastWindow(confirmed.end() - 300, confirmed.end());
  std::vector<Candle> latestWindow(all.end() - 300, all.end());
  auto metricsOf = [](const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    const size_t m = text.find("\"metrics\":", at);
    return text.substr(m, text.find('}', m) - m);
  };
  auto metricsText = [](const Metrics& m) {
    Row r;
    r.Metrics = m;
    std::string s = *encodeRow(r);
    const size_t at = s.find("\"metrics\":");
    return s.substr(at, s.find('}', at) - at);
  };
  EXPECT_EQ(metricsOf(past, bbb),
            metricsText(simulate(pastWindow, "strategy1_baseline", 0.05).metrics));
  EXPECT_EQ(metricsOf(latest, bbb),
            metricsText(simulate(latestWindow, "strategy1_baseline", 0.05).metrics));
}

TEST_F(Replay, AnyNumberOfThreadsWritesTheSameBytes) {
  std::vector<ReplayTime> times;
  for (int64_t h = 90; h <= 520; h += 37) times.push_back({kStart + h * kHour, false});
  Summary one;
  const auto want = run(times, 1, &one);
  ASSERT_GT(want.first.size(), 10000u);
  ASSERT_GT(want.second.size(), 1000u);
  for (unsigned threads : {2u, 7u}) {
    Summary total;
    EXPECT_TRUE(run(times, threads, &total) == want) << threads << " threads";
    EXPECT_EQ(*encodeSummary(total), *encodeSummary(one));
  }
  // Times come out in order.
  EXPECT_LT(want.first.find(formatRunAt(static_cast<std::time_t>((kStart + 90 * kHour) / 1000))),
            want.first.find(formatRunAt(static_cast<std::time_t>((kStart + 127 * kHour) / 1000))));
  EXPECT_EQ(one.Symbols, 2 * 6 + 3 * 6);
}

// Funding comes from the archive: AAA's stored history is charged as the simulation charges
// it, BBB has none, so every one of its trades is unknown; without funding the rows carry
// no funding keys and their net figures leave it out.
TEST_F(Replay, FundingIsChargedFromTheArchiveAndUnknownWhereItIsNot) {
  FundingSchedule aaa;
  {
    auto s = Store::open(path_, Store::Mode::ReadWrite);
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<FundingRow> rows;
    for (int64_t h = 0; h < 460; h += 8) {
      const double rate = h % 24 == 0 ? -0.0002 : 0.0004;
      rows.push_back({kStart + h * kHour, rate, rate, std::nullopt, std::nullopt});
      aaa.times.push_back(kStart + h * kHour);
      aaa.rates.push_back(rate);
    }
    aaa.known = {{kStart, kStart + 460 * kHour}};
    ASSERT_TRUE(
        s.value()
            ->writeFundingPage("AAA-USDT-SWAP", rows, archive::Span{kStart, kStart + 460 * kHour})
            .ok());
  }
  const CostRates rates;
  const int64_t T = kStart + 449 * kHour + 17;
  std::vector<Candle> window;
  for (const Bar& b : aaa1h_)
    if (b.OpenTime + kHour <= T)
      window.push_back({b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
  window.erase(window.begin(), window.end() - 300);
  Summary total;
  auto [rows, trades] = run({{T, false}}, 2, &total, rates);
  ASSERT_TRUE(total.Funding.has_value());
  int64_t aaaRows = 0, bbbTrades = 0, bbbUnknown = 0;
  for (size_t at = 0; at < rows.size();) {
    const size_t end = rows.find('\n', at);
    auto row = decodeRow(std::string_view(rows).substr(at, end - at));
    at = end + 1;
    ASSERT_TRUE(row.ok());
    const Row& r = row.value();
    if (!r.Error.empty()) continue;
    ASSERT_TRUE(r.Metrics.Funding.has_value());
    if (r.InstID == "BBB-USDT-SWAP") {
      bbbTrades += r.Metrics.Trades;
      bbbUnknown += r.Metrics.Funding->FundingUnknownTrades;
    }
    if (r.InstID != "AAA-USDT-SWAP" || r.Interval != "1h") continue;
    ++aaaRows;
    const SimResult want = simulate(window, r.Strategy, r.Threshold, &rates, &aaa, kHour);
    EXPECT_EQ(encodeRow(Row{r.RunAt, r.Host, r.Provider, r.InstID, r.Interval, r.Strategy,
                            r.Threshold, r.Candles, want.metrics, ""}),
              encodeRow(r));
  }
  EXPECT_EQ(aaaRows, 17);
  EXPECT_GT(bbbTrades, 0);
  EXPECT_EQ(bbbUnknown, bbbTrades);
  EXPECT_NE(trades.find("\"funding_unknown\":false"), std::string::npos);
  EXPECT_NE(rows.find("\"funding_roi_pct\":-"), std::string::npos);  // a short received some

  auto [without, withoutTrades] = run({{T, false}}, 1, &total, rates, false);
  EXPECT_FALSE(total.Funding.has_value());
  EXPECT_EQ(without.find("funding"), std::string::npos);
  EXPECT_EQ(withoutTrades.find("funding"), std::string::npos);
}

// One archive for each list of 1h bars of inst, named a0.db, a1.db, ... in dir.
std::vector<std::string> archivesOf(const testing::TempDir& dir, const std::string& inst,
                                    const std::vector<std::vector<Bar>>& parts) {
  std::vector<std::string> paths;
  for (const auto& part : parts) {
    paths.push_back((dir.path() / ("a" + std::to_string(paths.size()) + ".db")).string());
    auto s = Store::open(paths.back(), Store::Mode::ReadWrite);
    if (!s.ok()) {
      ADD_FAILURE() << s.error();
      continue;
    }
    EXPECT_TRUE(s.value()->writePage(inst, "1h", part, std::nullopt).ok());
  }
  return paths;
}

// Times far apart are read as separate stretches of a series. Each time's window is the
// last 300 confirmed bars complete at it, across gaps, past an unconfirmed bar, and over
// two archives that hold overlapping parts of the history; the times replayed together give
// the bytes of the times replayed one by one.
TEST(ReplayStretches, EachWindowIsCutAsByHand) {
  testing::TempDir dir;
  std::vector<Bar> bars;
  for (const Bar& b : series(kStart, kHour, 3000, 9)) {
    const int64_t i = (b.OpenTime - kStart) / kHour;
    if ((i >= 700 && i < 900) || (i >= 1990 && i < 2010)) continue;  // gaps
    bars.push_back(b);
    if (i == 1000) bars.back().Confirmed = false;
  }
  const int64_t split = kStart + 2000 * kHour;
  std::vector<Bar> early, late;
  for (const Bar& b : bars) {
    if (b.OpenTime < split) early.push_back(b);
    if (b.OpenTime >= split - 500 * kHour) late.push_back(b);
  }
  const std::vector<std::string> paths = archivesOf(dir, "GAP-USDT-SWAP", {early, late});
  auto replay = [&](const std::vector<ReplayTime>& times) {
    std::string rows;
    JsonlStream sweep(std::make_unique<TextSink>(rows), "sweep.jsonl");
    ReplayOptions o;
    o.archives = paths;
    o.times = times;
    o.threads = 2;
    ReplayResult r = runReplay(o, sweep, nullptr);
    EXPECT_FALSE(r.error) << *r.error;
    sweep.close();
    return rows;
  };
  // 350 and 360 share a stretch; 1150 reaches back across the first gap and past the
  // unconfirmed bar; 1780 and 2999 begin stretches where the archives overlap; 1991 falls
  // in the second gap, one bar into it.
  std::vector<ReplayTime> times;
  std::string oneByOne;
  for (int64_t h : {350, 360, 1150, 1780, 1991, 2999, 3000}) {
    const int64_t T = kStart + h * kHour + 17;
    times.push_back({T, false});
    const std::string rows = replay({times.back()});
    oneByOne += rows;
    std::vector<Candle> window;
    for (const Bar& b : bars)
      if (b.Confirmed && b.OpenTime + kHour <= T)
        window.push_back({b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
    if (window.size() > 300) window.erase(window.begin(), window.end() - 300);
    size_t matched = 0;
    for (size_t at = 0; at < rows.size();) {
      const size_t end = rows.find('\n', at);
      auto row = decodeRow(std::string_view(rows).substr(at, end - at));
      at = end + 1;
      ASSERT_TRUE(row.ok());
      const Row& got = row.value();
      if (got.Interval != "1h") continue;
      ASSERT_EQ(got.Candles, static_cast<int64_t>(window.size())) << h;
      const SimResult want = simulate(window, got.Strategy, got.Threshold);
      EXPECT_EQ(encodeRow(Row{got.RunAt, got.Host, got.Provider, got.InstID, got.Interval,
                              got.Strategy, got.Threshold, got.Candles, want.metrics, ""}),
                encodeRow(got))
          << h;
      ++matched;
    }
    EXPECT_EQ(matched, 17u) << h;
  }
  EXPECT_TRUE(replay(times) == oneByOne);
}

// A bar stored in two archives with other values is named, and the first archive's is used.
TEST(ReplayConflicts, AreNamedAndTheFirstArchiveWins) {
  testing::TempDir dir;
  const std::vector<Bar> bars = series(kStart, kHour, 400, 5);
  std::vector<Bar> other = bars;
  other[350].Close *= 1.01;
  const std::vector<std::string> paths = archivesOf(dir, "DUP-USDT-SWAP", {bars, other});
  auto replay = [&](std::vector<std::string> archives, ReplayResult& r) {
    std::string rows;
    JsonlStream sweep(std::make_unique<TextSink>(rows), "sweep.jsonl");
    ReplayOptions o;
    o.archives = std::move(archives);
    o.times = {{kStart + 390 * kHour, false}};
    r = runReplay(o, sweep, nullptr);
    sweep.close();
    return rows;
  };
  ReplayResult both, first;
  EXPECT_EQ(replay(paths, both), replay({paths[0]}, first));
  EXPECT_EQ(first.conflictCount, 0);
  ASSERT_EQ(both.conflictCount, 1);
  ASSERT_EQ(both.conflicts.size(), 1u);
  EXPECT_EQ(both.conflicts[0], "DUP-USDT-SWAP 1h " + std::to_string(kStart + 350 * kHour) + ": " +
                                   paths[0] + " and " + paths[1] + " differ");
}

// The workers' temporary files go to $TMPDIR; one that cannot be made stops the replay with
// the reason, before any line is written.
TEST(ReplayErrors, ATemporaryFileThatCannotBeMadeIsNamed) {
  testing::TempDir dir;
  const auto paths = archivesOf(dir, "TMP-USDT-SWAP", {series(kStart, kHour, 400, 6)});
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  std::string rows;
  JsonlStream sweep(std::make_unique<TextSink>(rows), "sweep.jsonl");
  ReplayOptions o;
  o.archives = paths;
  o.times = {{kStart + 390 * kHour, false}};
  const ReplayResult r = runReplay(o, sweep, nullptr);
  sweep.close();
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "create a temporary file: no such file or directory");
  EXPECT_EQ(rows, "");
}

// Two archives of one instrument's 1h bars: bars 0-49 in the first, 150-400 in the second,
// bar 400 unconfirmed. The history has a hole of 100 bars and ends with bar 399, complete at
// 2026-01-17T16:00Z; the instrument has no other interval.
class ReplayStale : public ::testing::Test {
 protected:
  static constexpr const char* kInst = "END-USDT-SWAP";
  static constexpr int64_t kEnd = kStart + 400 * kHour;

  void SetUp() override {
    std::vector<Bar> early, late;
    for (const Bar& b : series(kStart, kHour, 401, 7)) {
      const int64_t i = (b.OpenTime - kStart) / kHour;
      if (i < 50) early.push_back(b);
      if (i >= 150) late.push_back(b);
    }
    late.back().Confirmed = false;
    paths_ = archivesOf(dir_, kInst, {early, late});
  }

  // The rows of a replay of the archives at the times, and what it found.
  std::string run(std::vector<ReplayTime> times, ReplayResult& r, unsigned threads = 1) {
    std::string rows;
    JsonlStream sweep(std::make_unique<TextSink>(rows), "sweep.jsonl");
    ReplayOptions o;
    o.archives = paths_;
    o.times = std::move(times);
    o.threads = threads;
    r = runReplay(o, sweep, nullptr);
    EXPECT_FALSE(r.error) << *r.error;
    sweep.close();
    return rows;
  }

  // The failure row of the 1h cell at T, as the live sweep writes one.
  static std::string failureRow(int64_t T, const std::string& error) {
    Row r;
    r.RunAt = formatRunAt(static_cast<std::time_t>(T / 1000));
    r.Host = "archive";
    r.InstID = kInst;
    r.Interval = "1h";
    r.Error = error;
    return *encodeRow(r) + "\n";
  }

  testing::TempDir dir_;
  std::vector<std::string> paths_;
};

// Two or more empty bar slots between a past time's window and the time make it stale: a
// failure row that says whether the archives end there or have a hole, before the 80-bar
// minimum; one empty slot is not enough. Once every cell is stale, the result says where the
// archives end.
TEST_F(ReplayStale, AWindowTwoBarsOldIsAFailureRow) {
  const std::string end = "2026-01-17T16:00:00Z", ends = "archive ends at " + end;
  struct Case {
    const char* name;
    int64_t T;
    std::string error;  // the 1h cell's failure row; empty: 17 rows over `candles` bars
    int64_t candles;
    bool allStale;
  };
  const std::vector<Case> cases = {
      {"one empty slot in the hole", kStart + 52 * kHour - 1, "candles too few: 50", 0, false},
      {"two in the hole, before the minimum", kStart + 52 * kHour,
       "no bars near 2026-01-03T04:00:00Z", 0, true},
      {"the newest bar unconfirmed, one empty slot", kEnd + 2 * kHour - 1, "", 300, false},
      {"two empty slots at the end", kEnd + 2 * kHour, ends, 0, true},
      {"years after the end", 1893456000000 /* 2030-01-01 */, ends, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayResult r;
    const std::string rows = run({{c.T, false}}, r);
    std::string hourly;
    int64_t results = 0;
    for (size_t at = 0; at < rows.size();) {
      const size_t next = rows.find('\n', at) + 1;
      const std::string line = rows.substr(at, next - at);
      at = next;
      auto row = decodeRow(std::string_view(line).substr(0, line.size() - 1));
      ASSERT_TRUE(row.ok());
      if (row.value().Interval != "1h") {
        EXPECT_EQ(row.value().Error, "candles too few: 0");
        continue;
      }
      hourly += line;
      results += row.value().Error.empty() && row.value().Candles == c.candles;
    }
    if (c.error.empty()) {
      EXPECT_EQ(results, 17);
    } else {
      EXPECT_EQ(hourly, failureRow(c.T, c.error));
    }
    EXPECT_EQ(r.total.Failed, c.error.empty() ? 6 : 7);
    EXPECT_EQ(r.allStale.value_or(""),
              c.allStale ? "archive holds no bars at the replay times: it ends at " + end : "");
  }
}

// A range that runs past the archives' end: the windows up to the end, then the failure row
// at each later time, the same on any number of threads; not every cell was stale.
TEST_F(ReplayStale, ARangePastTheEndHasWindowsThenFailureRows) {
  std::vector<ReplayTime> times;
  for (int64_t h = 390; h <= 410; h += 4) times.push_back({kStart + h * kHour, false});
  ReplayResult r, two;
  const std::string rows = run(times, r);
  EXPECT_EQ(run(times, two, 2), rows);
  EXPECT_FALSE(r.allStale);
  // By run_at, the 1h cell's result rows and its failure rows' texts.
  std::map<std::string, std::pair<int64_t, std::string>> hourly;
  for (size_t at = 0; at < rows.size();) {
    const size_t next = rows.find('\n', at) + 1;
    auto row = decodeRow(std::string_view(rows).substr(at, next - 1 - at));
    at = next;
    ASSERT_TRUE(row.ok());
    if (row.value().Interval != "1h") continue;
    auto& [results, errors] = hourly[row.value().RunAt];
    results += row.value().Error.empty();
    errors += row.value().Error;
  }
  ASSERT_EQ(hourly.size(), times.size());
  for (const ReplayTime& t : times) {
    const bool past = t.ms >= kEnd + 2 * kHour;
    EXPECT_EQ(hourly[formatRunAt(static_cast<std::time_t>(t.ms / 1000))],
              std::make_pair(int64_t{past ? 0 : 17},
                             std::string(past ? "archive ends at 2026-01-17T16:00:00Z" : "")))
        << (t.ms - kStart) / kHour;
  }
}

// A replay with nothing to replay says why and writes nothing: every time before the first
// bar is complete, or archives without a series.
TEST_F(ReplayStale, NothingToReplayIsSaidBeforeAnyLine) {
  const std::string empty = (dir_.path() / "empty.db").string();
  ASSERT_TRUE(Store::open(empty, Store::Mode::ReadWrite).ok());
  struct Case {
    const char* name;
    std::vector<std::string> archives;
    std::vector<ReplayTime> times;
    std::string nothing;
  };
  const std::vector<Case> cases = {
      {"before the first bar is complete",
       paths_,
       {{kStart - 100 * kHour, false}, {kStart + kHour - 1, false}},
       "archive begins at 2026-01-01T01:00:00Z"},
      {"a range that reaches the first bar",
       paths_,
       {{kStart, false}, {kStart + kHour, false}},
       ""},
      {"the latest time", paths_, {{kStart - kHour, true}}, ""},
      {"no series", {empty}, {{kStart, true}}, empty + " holds no bars"},
      {"no series in either",
       {empty, empty},
       {{kStart, false}},
       empty + " and " + empty + " hold no bars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayOptions o;
    o.archives = c.archives;
    o.times = c.times;
    auto before = nothingToReplay(o);
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_EQ(before.value().value_or(""), c.nothing);
    std::string rows;
    JsonlStream sweep(std::make_unique<TextSink>(rows), "sweep.jsonl");
    const ReplayResult r = runReplay(o, sweep, nullptr);
    sweep.close();
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.nothing.value_or(""), c.nothing);
    EXPECT_EQ(rows.empty(), !c.nothing.empty());
  }
}

}  // namespace
}  // namespace perpsweep::replay
