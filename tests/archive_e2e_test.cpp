// perpsweep-archive as users run it, against the loopback mock exchange: a fetch killed at
// seeded random moments and then completed equals one never interrupted, candles and
// funding, also one catching up after a pause; a second fetch on a busy archive is refused
// while readers go on; a full disk ends in status 1 with the archive whole; info and export
// read what was stored, funding too; a version-1 archive is read as it is and upgraded by any
// fetch; a replay at times the archive holds no bars for ends in status 1; a usage error is
// status 2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "archive/store.h"
#include "support/mock_exchange.h"
#include "support/process.h"

namespace perpsweep::archive {
namespace {

using testing::runProcess;
using testing::TempDir;

constexpr int64_t kNewest = 1767225600000;  // 2026-01-01T00:00Z
const std::string kBin = PERPSWEEP_ARCHIVE_E2E_BIN;

class ArchiveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    history_.instruments = {"AAA-USDT-SWAP", "BBB-USDT-SWAP", "CCC-USDT-SWAP"};
    history_.newestOpenMs = kNewest;
    history_.barsPerSeries = 3000;
    history_.gapEvery = 211;
    mock_.serveHistories(history_);
    ASSERT_TRUE(mock_.listening());
  }

  // Serves funding too: 8-hourly, hourly for five days, then 8-hourly again; some rates not
  // settled. (Without it the replay charges no funding, and its net figures at zero rates are
  // the gross ones.)
  void serveFunding() {
    constexpr int64_t kHour = 3600000, kDay = 24 * kHour;
    history_.fundingPhases = {{kNewest - 40 * kDay, 8 * kHour},
                              {kNewest - 25 * kDay, kHour},
                              {kNewest - 20 * kDay, 8 * kHour}};
    history_.emptyRealizedEvery = 7;
    mock_.serveHistories(history_);
  }

  // What points the programs at this test's mock exchange.
  testing::Environment exchangeEnvironment() const {
    return {{PERPSWEEP_REST_BASE_VARIABLE, mock_.base()}};
  }

  // Runs the program in the test's directory against the mock exchange, as runProcess runs it.
  testing::ProcessResult run(const std::vector<std::string>& args,
                             const std::string& stdoutPath = "", long fileSizeLimit = -1) {
    return runProcess(kBin, "perpsweep-archive", args, dir_.path(), stdoutPath, fileSizeLimit,
                      exchangeEnvironment());
  }

  // Starts the program in the test's directory against the mock exchange; returns its pid.
  pid_t start(const std::vector<std::string>& args) {
    return testing::startProcess(kBin, "perpsweep-archive", args, dir_.path(),
                                 exchangeEnvironment());
  }

  std::vector<std::string> fetchArgs(const std::string& archive) {
    return {"fetch",      archive,   "--bars",       "15m,1h", "--since",
            "2025-12-01", "--quiet", "--rate-share", "1"};
  }

  // Every stored bar of every series and every funding row, as text, for comparing archives.
  std::string content(const std::filesystem::path& path) {
    auto s = Store::open(path.string(), Store::Mode::ReadOnly);
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return "";
    std::string out;
    auto info = s.value()->info();
    for (const SeriesInfo& i : info.value()) {
      auto bars = s.value()->bars(i.inst, i.bar, INT64_MIN, INT64_MAX);
      for (const Bar& b : bars.value())
        out += i.inst + " " + i.bar + " " + std::to_string(b.OpenTime) + " " +
               std::to_string(b.Close) + " " + std::to_string(b.Volume) + " " +
               (b.Confirmed ? "1" : "0") + "\n";
    }
    auto number = [](std::optional<double> x) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%a", x ? *x : 0.0);
      return x ? std::string(buf) : std::string("null");
    };
    auto funding = s.value()->fundingInfo();
    EXPECT_TRUE(funding.ok()) << funding.error();
    for (const FundingInfo& f : funding.value()) {
      auto rows = s.value()->funding(f.inst, INT64_MIN, INT64_MAX);
      for (const FundingRow& r : rows.value())
        out += f.inst + " funding " + std::to_string(r.FundingTime) + " " + number(r.Rate) + " " +
               number(r.RealizedRate) + " " + number(r.FundingRate) + " " +
               r.Method.value_or("null") + "\n";
    }
    return out;
  }

  mock::MockExchange mock_;  // on a free port
  mock::HistoryOptions history_;
  TempDir dir_;
};

TEST_F(ArchiveProgram, AKilledFetchResumesToTheContentOfAnUninterruptedOne) {
  serveFunding();
  auto whole = run(fetchArgs("whole.db"));
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string want = content(dir_.path() / "whole.db");
  ASSERT_GT(want.size(), 1000u);
  size_t fundingRows = 0;
  for (size_t at = 0; (at = want.find(" funding ", at)) != std::string::npos; ++at) ++fundingRows;
  ASSERT_GT(fundingRows, 3 * 150u) << "funding rows too";

  std::mt19937_64 gen(20261215);
  std::uniform_int_distribution<int> moment(5, 900);
  for (int kill = 0; kill < 6; ++kill) {
    pid_t pid = start(fetchArgs("killed.db"));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(gen)));
    ::kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    // Whatever moment it died at, the archive opens and is whole.
    auto s = Store::open((dir_.path() / "killed.db").string(), Store::Mode::ReadOnly);
    if (std::filesystem::exists(dir_.path() / "killed.db")) {
      ASSERT_TRUE(s.ok()) << "after kill " << kill << ": " << s.error();
    }
  }
  auto done = run(fetchArgs("killed.db"));
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(content(dir_.path() / "killed.db"), want);
  auto check = runProcess("/usr/bin/sqlite3", "sqlite3", {"killed.db", "PRAGMA integrity_check"},
                          dir_.path());
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
}

// A fetch that catches up after a pause of 25 hours, killed at seeded random moments and then
// completed, equals one never interrupted, and in both the bars that were forming at the
// first fetch are stored as the exchange serves them now.
TEST_F(ArchiveProgram, AKilledCatchingUpFetchResumesToTheContentOfAnUninterruptedOne) {
  serveFunding();
  history_.gapEvery = 0;  // 25 hours are then whole pages at 1m and 3m
  auto fetchInto = [&](const std::string& archive) {
    return run({"fetch", archive, "--bars", "1m,3m", "--quiet", "--rate-share", "1"});
  };
  history_.newestOpenMs = kNewest - 25 * 3600000LL;
  mock_.serveHistories(history_);
  auto first = fetchInto("whole.db");
  ASSERT_EQ(first.status, 0) << first.err;
  std::filesystem::copy_file(dir_.path() / "whole.db", dir_.path() / "killed.db");
  history_.newestOpenMs = kNewest;
  mock_.serveHistories(history_);
  auto whole = fetchInto("whole.db");
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string want = content(dir_.path() / "whole.db");
  {
    auto s = Store::open((dir_.path() / "whole.db").string(), Store::Mode::ReadOnly);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto info = s.value()->info();
    ASSERT_TRUE(info.ok()) << info.error();
    for (const SeriesInfo& si : info.value()) {
      EXPECT_EQ(si.stale, 0) << si.inst << " " << si.bar;
      EXPECT_EQ(si.missing, 0) << si.inst << " " << si.bar;
    }
  }
  std::mt19937_64 gen(20261218);
  std::uniform_int_distribution<int> moment(5, 600);
  for (int kill = 0; kill < 5; ++kill) {
    pid_t pid = start({"fetch", "killed.db", "--bars", "1m,3m", "--quiet", "--rate-share", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(gen)));
    ::kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    auto s = Store::open((dir_.path() / "killed.db").string(), Store::Mode::ReadOnly);
    ASSERT_TRUE(s.ok()) << "after kill " << kill << ": " << s.error();
  }
  auto done = fetchInto("killed.db");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(content(dir_.path() / "killed.db"), want);
}

TEST_F(ArchiveProgram, ASecondFetchIsRefusedWhileReadersGoOn) {
  ASSERT_EQ(run({"fetch", "a.db", "--quiet", "--bars", "1h"}).status, 0);
  // Slow the history down so that the first fetch is still running.
  mock::Response slow(200, mock::envelope("0", "", "[]"));
  slow.delayMs = 3000;
  mock_.script({mock::kHistoryCandlesPath, {}}, {slow});
  pid_t first = start({"fetch", "a.db", "--quiet", "--bars", "1h", "--since", "2025-06-01"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto second = run({"fetch", "a.db", "--quiet"});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("another fetch is running on this archive"), std::string::npos)
      << second.err;
  auto info = run({"info", "a.db"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("AAA-USDT-SWAP"), std::string::npos);
  int st = 0;
  waitpid(first, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(ArchiveProgram, AFullDiskEndsInStatusOneWithTheArchiveWhole) {
  ASSERT_EQ(run({"fetch", "a.db", "--quiet", "--bars", "1h"}).status, 0);
  const std::string before = content(dir_.path() / "a.db");
  const long size = static_cast<long>(std::filesystem::file_size(dir_.path() / "a.db"));
  auto full = run(fetchArgs("a.db"), "", size + 64 * 1024);
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("write a.db"), std::string::npos) << full.err;
  const std::string after = content(dir_.path() / "a.db");
  // Whole pages only: what was there stays, and what came in before the disk filled is kept.
  EXPECT_GE(after.size(), before.size());
  auto check =
      runProcess("/usr/bin/sqlite3", "sqlite3", {"a.db", "PRAGMA integrity_check"}, dir_.path());
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
}

TEST_F(ArchiveProgram, InfoAndExportReadWhatWasStored) {
  serveFunding();
  ASSERT_EQ(run({"fetch", "a.db", "--quiet", "--bars", "1h", "--inst", "AAA-USDT-SWAP"}).status, 0);
  auto info = run({"info", "a.db", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\"inst_id\":\"AAA-USDT-SWAP\",\"bar\":\"1h\""), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("\"last\":\"2026-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(info.out.find("\"unconfirmed\":1,\"stale\":0"), std::string::npos);
  auto csv = run({"export", "a.db", "--inst", "AAA-USDT-SWAP", "--bar", "1h", "--from",
                  "2025-12-31T23:00:00Z"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  auto row = mock::historyRow(history_, "AAA-USDT-SWAP", "1H", kNewest);
  ASSERT_TRUE(row);
  EXPECT_NE(csv.out.find("open_time,open,high,low,close,volume,confirmed\n"), std::string::npos);
  EXPECT_NE(csv.out.find(std::to_string(kNewest) + "," + (*row)[1] + "," + (*row)[2]),
            std::string::npos)
      << csv.out;
  // Funding: a line an instrument after the series, in JSON too, and its export.
  auto text = run({"info", "a.db"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\ninstrument           first funding        last funding            "
                          "rates\nAAA-USDT-SWAP        "),
            std::string::npos)
      << text.out;
  EXPECT_NE(info.out.find("\"funding_rates\":"), std::string::npos) << info.out;
  auto rates = run(
      {"export", "a.db", "--inst", "AAA-USDT-SWAP", "--funding", "--from", "2025-12-31T00:00:00Z"});
  ASSERT_EQ(rates.status, 0) << rates.err;
  const auto events = mock::fundingEvents(history_, "AAA-USDT-SWAP", kNewest - 86400000, kNewest);
  ASSERT_EQ(events.size(), 4u);
  std::string want = "inst_id,funding_time,rate\n";
  for (const auto& e : events) {
    const double r = std::stod(e.realizedRate.empty() ? e.fundingRate : e.realizedRate);
    char shortest[32];
    auto [end, ec] = std::to_chars(shortest, shortest + sizeof shortest, r);
    want += "AAA-USDT-SWAP," + std::to_string(e.time) + "," + std::string(shortest, end) + "\n";
  }
  EXPECT_EQ(rates.out, want);
  auto both = run({"export", "a.db", "--inst", "AAA-USDT-SWAP", "--funding", "--bar", "1h"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("leave out --bar"), std::string::npos) << both.err;
  auto bad = run({"fetch", "a.db", "--bars", "4h"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown interval \"4h\""), std::string::npos) << bad.err;
  auto help = run({"fetch", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--since"), std::string::npos);
}

// On a terminal the fetch redraws one progress line in place and clears it at the end; off
// a terminal there is none.
TEST_F(ArchiveProgram, TheProgressLineIsDrawnOnlyOnATerminal) {
  const std::string command = kBin + " fetch t.db --bars 1h,2h --since 2025-12-01";
  auto tty = runProcess("/usr/bin/script", "script", {"-qec", command, "/dev/null"}, dir_.path(),
                        "", -1, exchangeEnvironment());
  ASSERT_EQ(tty.status, 0) << tty.err;
  EXPECT_NE(tty.out.find("\r1/3 AAA-USDT-SWAP 1h \u00b7 "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find(" bars stored \u00b7 "), std::string::npos);
  EXPECT_NE(tty.out.find(" req/s \u00b7 "), std::string::npos);
  EXPECT_NE(tty.out.find("\r\x1b[K3 instruments \u00d7 2 intervals: "), std::string::npos)
      << "the line is cleared before the summary";
  auto plain = run({"fetch", "p.db", "--bars", "1h,2h", "--since", "2025-12-01"});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);
}

// Lines with their run_at and host masked, the two texts a replay writes differently.
std::string masked(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    const size_t provider = line.find(",\"provider\":");
    if (line.rfind("{\"run_at\":", 0) == 0 && provider != std::string::npos)
      line = "{\"run_at\":\"*\",\"host\":\"*\"" + line.substr(provider);
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Each line with the figures net of costs cut out: from ,"net_roi_pct" to the end of the
// object that holds them.
std::string withoutCosts(const std::string& lines) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = lines.substr(start, end - start);
    const size_t from = line.find(",\"net_roi_pct\":");
    if (from != std::string::npos) line.erase(from, line.find('}', from) - from);
    out += line + "\n";
  }
  return out;
}

// Every number under key in the lines, in order.
std::vector<double> numbersOf(const std::string& lines, const std::string& key) {
  std::vector<double> out;
  const std::string quoted = "\"" + key + "\":";
  for (size_t at = 0; (at = lines.find(quoted, at)) != std::string::npos; at += quoted.size())
    out.push_back(std::stod(lines.substr(at + quoted.size(), 40)));
  return out;
}

// On an archive that holds exactly what the exchange served, a replay at the latest time
// with --gross writes the live sweep's rows and trade lines, but for run_at and host. By
// default it adds the figures net of costs after the gross ones, which stay as they were;
// at zero rates the net figures are the gross ones.
TEST_F(ArchiveProgram, ReplayAtTheLatestTimeIsTheLiveSweep) {
  auto live = runProcess(PERPSWEEP_E2E_BIN, "perpsweep",
                         {"-out", "live.jsonl", "-trades-out", "live-trades.jsonl"}, dir_.path(),
                         "", -1, exchangeEnvironment());
  ASSERT_EQ(live.status, 0) << live.err;
  ASSERT_EQ(run({"fetch", "a.db", "--quiet"}).status, 0);
  auto replay = run({"sweep", "a.db", "--at", "latest", "--out", "replay.jsonl", "--trades-out",
                     "replay-trades.jsonl", "--threads", "2", "--gross"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const std::string liveRows = testing::readFile(dir_.path() / "live.jsonl");
  const std::string liveTrades = testing::readFile(dir_.path() / "live-trades.jsonl");
  ASSERT_GT(liveRows.size(), 10000u);
  ASSERT_GT(liveTrades.size(), 1000u);
  EXPECT_TRUE(masked(liveRows) == masked(testing::readFile(dir_.path() / "replay.jsonl")));
  EXPECT_TRUE(masked(liveTrades) == masked(testing::readFile(dir_.path() / "replay-trades.jsonl")));
  EXPECT_NE(testing::readFile(dir_.path() / "replay.jsonl").find("\"host\":\"archive\""),
            std::string::npos);
  EXPECT_NE(replay.out.find("\"symbols\": 3"), std::string::npos) << replay.out;
  EXPECT_EQ(replay.out.find("net_roi_pct"), std::string::npos) << replay.out;

  auto net = run({"sweep", "a.db", "--at", "latest", "--out", "net.jsonl", "--trades-out",
                  "net-trades.jsonl"});
  ASSERT_EQ(net.status, 0) << net.err;
  const std::string netRows = testing::readFile(dir_.path() / "net.jsonl");
  const std::string netTrades = testing::readFile(dir_.path() / "net-trades.jsonl");
  EXPECT_TRUE(masked(liveRows) == masked(withoutCosts(netRows)));
  EXPECT_TRUE(masked(liveTrades) == masked(withoutCosts(netTrades)));
  EXPECT_EQ(numbersOf(netRows, "net_roi_pct").size(), numbersOf(netRows, "trades").size());
  EXPECT_NE(net.out.find("\"taker_fee_bp\": 5,\n  \"maker_fee_bp\": 2,\n  \"slippage_bp\": 2"),
            std::string::npos)
      << net.out;
  const std::vector<double> grossRoi = numbersOf(netTrades, "realized_roi_pct");
  const std::vector<double> netRoi = numbersOf(netTrades, "net_roi_pct");
  ASSERT_EQ(grossRoi.size(), netRoi.size());
  for (size_t k = 0; k < netRoi.size(); ++k) EXPECT_LT(netRoi[k], grossRoi[k]) << k;

  auto free = run({"sweep", "a.db", "--at", "latest", "--out", "free.jsonl", "--taker-fee", "0",
                   "--maker-fee", "0", "--slippage", "0"});
  ASSERT_EQ(free.status, 0) << free.err;
  const std::string freeRows = testing::readFile(dir_.path() / "free.jsonl");
  EXPECT_EQ(numbersOf(freeRows, "net_roi_pct"), numbersOf(freeRows, "realized_roi_pct"));
  EXPECT_EQ(numbersOf(freeRows, "net_wins"), numbersOf(freeRows, "wins"));
  EXPECT_EQ(numbersOf(freeRows, "net_max_drawdown_pct"), numbersOf(freeRows, "max_drawdown_pct"));
  // A usage error: an empty range.
  auto empty =
      run({"sweep", "a.db", "--from", "2026-02-01", "--to", "2026-01-01", "--every", "1d"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("the range is empty"), std::string::npos) << empty.err;
}

// An archive made before funding was kept: info and export read it without a change to the
// file and show no funding; any fetch, --no-funding too, upgrades it and keeps its candles.
// A replay over an archive that keeps funding charges it into the net figures of every
// trade, known where the history is stored; --no-funding gives the same trades without it.
TEST_F(ArchiveProgram, ReplayChargesTheStoredFundingAndNoFundingLeavesItOut) {
  serveFunding();
  ASSERT_EQ(run({"fetch", "a.db", "--bars", "30m,1h", "--since", "2025-12-18", "--quiet",
                 "--rate-share", "1"})
                .status,
            0);
  auto charged = run(
      {"sweep", "a.db", "--at", "latest", "--out", "f.jsonl", "--trades-out", "f-trades.jsonl"});
  ASSERT_EQ(charged.status, 0) << charged.err;
  auto without = run({"sweep", "a.db", "--at", "latest", "--out", "n.jsonl", "--trades-out",
                      "n-trades.jsonl", "--no-funding"});
  ASSERT_EQ(without.status, 0) << without.err;
  const std::string fTrades = testing::readFile(dir_.path() / "f-trades.jsonl");
  const std::string nTrades = testing::readFile(dir_.path() / "n-trades.jsonl");
  EXPECT_EQ(nTrades.find("funding"), std::string::npos);
  EXPECT_EQ(testing::readFile(dir_.path() / "n.jsonl").find("funding"), std::string::npos);
  EXPECT_EQ(without.out.find("funding"), std::string::npos) << without.out;
  EXPECT_NE(charged.out.find("\"funding_unknown_trades\": 0\n"), std::string::npos) << charged.out;
  EXPECT_EQ(fTrades.find("\"funding_unknown\":true"), std::string::npos);
  const std::vector<double> funding = numbersOf(fTrades, "funding_roi_pct");
  const std::vector<double> net = numbersOf(fTrades, "net_roi_pct");
  const std::vector<double> netWithout = numbersOf(nTrades, "net_roi_pct");
  ASSERT_GT(funding.size(), 8u);
  ASSERT_EQ(net.size(), funding.size());
  ASSERT_EQ(netWithout.size(), funding.size());
  size_t paid = 0;
  for (size_t k = 0; k < funding.size(); ++k) {
    // Each figure is rounded on its own: they agree within a cent and a half.
    EXPECT_NEAR(net[k], netWithout[k] - funding[k], 0.015) << k;
    paid += funding[k] != 0;
  }
  EXPECT_GT(paid, 0u);
}

TEST_F(ArchiveProgram, AVersionOneArchiveIsReadAsItIsAndUpgradedByAnyFetch) {
  const auto p = dir_.path() / "v1.db";
  std::filesystem::copy_file(std::filesystem::path(PERPSWEEP_FIXTURES) / "archive" / "v1.db", p);
  const std::string file = testing::readFile(p);
  const std::string candles = content(p);
  ASSERT_NE(candles.find("BTC-USDT-SWAP 1h 1767225600000"), std::string::npos) << candles;
  auto info = run({"info", "v1.db"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("BTC-USDT-SWAP"), std::string::npos);
  EXPECT_EQ(info.out.find("funding"), std::string::npos) << info.out;
  auto rates = run({"export", "v1.db", "--inst", "BTC-USDT-SWAP", "--funding"});
  EXPECT_EQ(rates.status, 0) << rates.err;
  EXPECT_EQ(rates.out, "inst_id,funding_time,rate\n");
  EXPECT_TRUE(testing::readFile(p) == file) << "a reader changed the file";

  auto fetch =
      run({"fetch", "v1.db", "--quiet", "--no-funding", "--bars", "1h", "--inst", "AAA-USDT-SWAP"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(fetch.out.find("funding"), std::string::npos) << fetch.out;
  EXPECT_EQ(mock_.requestCount(mock::kFundingPath), 0);
  auto s = Store::open(p.string(), Store::Mode::ReadOnly);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value()->schemaVersion(), 3);
  s.value().reset();
  const std::string after = content(p);
  EXPECT_NE(after.find(candles), std::string::npos) << "the archive's candles are kept";
  EXPECT_NE(after.find("AAA-USDT-SWAP 1h"), std::string::npos);
}

// A replay at times the archive holds no bars for ends in status 1 with a line on standard
// error: years past its end, after writing the stale windows' failure rows and the summary;
// before its first bar, or over an archive without bars, before any output file is made or
// truncated.
TEST(ArchiveReplay, TimesWithoutBarsEndInStatusOne) {
  constexpr int64_t kHour = 3600000;
  TempDir dir;
  {
    auto s = Store::open((dir.path() / "a.db").string(), Store::Mode::ReadWrite);
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<Bar> bars;  // 400 hours up to 2026-01-01T00:00Z
    for (int64_t i = 400; i > 0; --i)
      bars.push_back({kNewest - i * kHour, 100, 101, 99, 100.5 + i % 3, 10, true});
    ASSERT_TRUE(s.value()->writePage("AAA-USDT-SWAP", "1h", bars, std::nullopt).ok());
    ASSERT_TRUE(Store::open((dir.path() / "e.db").string(), Store::Mode::ReadWrite).ok());
  }
  struct Case {
    const char* name;
    std::string archive, at;
    bool existing;      // out.jsonl and trades.jsonl are there before
    std::string error;  // on standard error
    std::string row;    // in out.jsonl; empty: the files are as they were before
  };
  const std::vector<Case> cases = {
      {"years past the end", "a.db", "2030-01-01", true,
       "archive holds no bars at the replay times: it ends at 2026-01-01T00:00:00Z",
       R"("inst_id":"AAA-USDT-SWAP","interval":"1h","strategy":"","threshold":0,"candles":0,)"
       R"("metrics":{"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
       R"("max_drawdown_pct":0},"error":"archive ends at 2026-01-01T00:00:00Z"})"},
      {"before the first bar", "a.db", "2020-01-01", false,
       "archive begins at 2025-12-15T09:00:00Z", ""},
      {"before the first bar, over files", "a.db", "2020-01-01", true,
       "archive begins at 2025-12-15T09:00:00Z", ""},
      {"an archive without bars", "e.db", "2030-01-01", true, "e.db holds no bars", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"out.jsonl", "trades.jsonl"}) {
      std::filesystem::remove(dir.path() / name);
      if (c.existing) std::ofstream(dir.path() / name) << "kept\n";
    }
    auto r = runProcess(
        kBin, "perpsweep-archive",
        {"sweep", c.archive, "--at", c.at, "--out", "out.jsonl", "--trades-out", "trades.jsonl"},
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "perpsweep-archive: " + c.error + "\n");
    if (!c.row.empty()) {
      EXPECT_NE(testing::readFile(dir.path() / "out.jsonl").find(c.row), std::string::npos);
      EXPECT_NE(r.out.find("\"symbols\": 1,"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, "");
    for (const char* name : {"out.jsonl", "trades.jsonl"}) {
      const auto path = dir.path() / name;
      EXPECT_EQ(std::filesystem::exists(path) ? testing::readFile(path) : "(none)",
                c.existing ? "kept\n" : "(none)")
          << name;
    }
  }
}

}  // namespace
}  // namespace perpsweep::archive
