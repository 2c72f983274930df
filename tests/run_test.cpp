// The phases of a run and its exit status, through fake exchange, files and streams.
#include "app/run.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace perpsweep {
namespace {

using testing::FakeExchange;
using testing::MemoryFiles;
using testing::MemorySink;
using testing::RecordingSleeper;

// Each test builds a fresh Harness, scripts instruments or failures into its fakes, calls run,
// then compares the returned status with the captured text and created files. Status 2 means the
// run stopped before its summary, 1 that sweep rows or the summary could not be written, and 0
// success. Harness keeps its own share of both strings, so they stay readable after run's local
// sinks are gone.
struct Harness {
  FakeExchange exchange;
  RecordingSleeper sleeper;
  MemoryFiles files;
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  // Set this before calling run, which passes it to the sink it builds.
  std::string stdoutFailure;

  int run(const Settings& s) {
    MemorySink outSink(out, stdoutFailure);
    MemorySink errSink(err);
    RunIO io{exchange, sleeper, outSink, errSink, files.creator()};
    return runSweep(s, RunIdentity{"host-1", "2025-03-07T06:05:09Z"}, io);
  }
};

TEST(Run, InstrumentListFailureTouchesNoFile) {
  Harness h;
  h.exchange.instrumentsError = "okx code=1 msg=closed";
  EXPECT_EQ(h.run(Settings{}), 2);
  EXPECT_EQ(*h.err, "fetch instruments failed: okx code=1 msg=closed\n");
  EXPECT_EQ(*h.out, "");
  // Files are created only once the instrument list has arrived, so a failed fetch leaves no empty
  // output behind.
  EXPECT_TRUE(h.files.created.empty());
}

TEST(Run, EmptyUniverseCreatesEmptyFilesAndAZeroSummary) {
  Harness h;
  Settings s;
  s.shard = 3;
  s.shards = 3;
  s.out = "out/sweep.jsonl";
  s.tradesOut = "t.jsonl";
  // One instrument across three shards leaves shard 3 with no symbols, hence no requests and no
  // pauses.
  h.exchange.insts = {{"BTC-USDT-SWAP", "live", "USDT", "linear"}};
  EXPECT_EQ(h.run(s), 0);
  EXPECT_EQ(h.files.created, (std::vector<std::string>{"out/sweep.jsonl", "t.jsonl"}));
  EXPECT_EQ(*h.files.files["out/sweep.jsonl"], "");
  EXPECT_EQ(*h.files.files["t.jsonl"], "");
  EXPECT_TRUE(h.exchange.requests.empty());
  EXPECT_TRUE(h.sleeper.pauses.empty());
  EXPECT_EQ(*h.err, "");
  EXPECT_EQ(*h.out, R"({
  "run_at": "2025-03-07T06:05:09Z",
  "host": "host-1",
  "shard": 3,
  "shards": 3,
  "symbols": 0,
  "combos": 0,
  "failed": 0,
  "trades": 0,
  "wins": 0,
  "losses": 0,
  "realized_roi_pct": 0,
  "output": "out/sweep.jsonl"
}
)");
}

TEST(Run, UnwritableTradePathAbortsAfterCreatingTheSweepFile) {
  Harness h;
  Settings s;
  s.tradesOut = "/nope/t.jsonl";
  h.exchange.insts = {{"BTC-USDT-SWAP", "live", "USDT", "linear"}};
  h.files.refuse["/nope/t.jsonl"] = "open /nope/t.jsonl: no such file or directory";
  EXPECT_EQ(h.run(s), 2);
  EXPECT_EQ(*h.err, "open /nope/t.jsonl: no such file or directory\n");
  // The sweep file is created first, so it remains, empty, when the trade path is refused.
  EXPECT_EQ(*h.files.files["sweep.jsonl"], "");
  EXPECT_EQ(*h.out, "");
  EXPECT_TRUE(h.exchange.requests.empty());
}

TEST(Run, LostOutputIsReportedAfterTheSummaryWithStatusOne) {
  Harness h;
  h.exchange.insts = {{"BTC-USDT-SWAP", "live", "USDT", "linear"}};
  h.files.failWrites["sweep.jsonl"] = "write sweep.jsonl: no space left on device";
  // Every fetch fails, so the run writes seven failure rows, none of which lands.
  EXPECT_EQ(h.run(Settings{}), 1);
  // The count covers failed fetches, not rows stored, so it stays 7 although the file received
  // nothing.
  EXPECT_NE(h.out->find("\"failed\": 7"), std::string::npos);
  EXPECT_EQ(*h.err, "write sweep.jsonl: no space left on device\n");
}

TEST(Run, SummaryThatCannotBePrintedIsReported) {
  Harness h;
  // With no instruments configured, the summary is the only output that can fail here.
  h.stdoutFailure = "write standard output: no space left on device";
  EXPECT_EQ(h.run(Settings{}), 1);
  EXPECT_EQ(*h.err, "write standard output: no space left on device\n");
}

TEST(RunIdentity, TimeTextEndsInZAtOffsetZero) {
  setenv("TZ", "UTC", 1);
  // Makes the C library reread TZ after each change.
  tzset();
  EXPECT_EQ(formatRunAt(1741327509), "2025-03-07T06:05:09Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(formatRunAt(1741327509), "2025-03-07T14:05:09+08:00");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // The sign covers hours and minutes alike: 06:05:09 less 3:30 is 02:35:09.
  EXPECT_EQ(formatRunAt(1741327509), "2025-03-07T02:35:09-03:30");
  // TZ is process-wide, so clearing it keeps later tests from inheriting this zone.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace perpsweep
