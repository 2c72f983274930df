// The candle archive's store on real SQLite files in a temporary directory: which files it
// refuses and leaves as they were, the upserts and spans of a page, a failed write, readers
// beside a writer, the fetch lock, stored values no writer of ours makes, several archives;
// funding pages and their spans, and the upgrade of a version-1 archive made by the store
// before funding was kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive/store.h"
#include "support/process.h"

namespace perpsweep::archive {
namespace {

namespace fs = std::filesystem;
using perpsweep::testing::readFile;
using perpsweep::testing::TempDir;
using Mode = Store::Mode;

// Times in this file are in milliseconds, so this is one minute and the spacing of 1m bars. The
// whole-minute times in expected errors and spans come from it: 60000 is the second bar of a
// series that starts at 0, and 180000 is the end of the third.
constexpr int64_t kMinute = 60000;

// A connection of another program, for making files and looking inside them.
class Raw {
 public:
  // A failed open is recorded as a test failure, not thrown, and the constructor still finishes.
  // db_ then keeps whatever handle SQLite gave, because a handle from a failed open must also be
  // closed, which the destructor does.
  explicit Raw(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  // Closing the last connection to a database in WAL mode makes SQLite carry the log into the main
  // file. Tests that write through a temporary Raw count on this: by the end of the statement the
  // change is in the file itself, ready to be read or copied.
  ~Raw() { sqlite3_close(db_); }
  // Runs one or more statements separated by semicolons and stops at the first that fails. The
  // message is allocated by SQLite, so it is released with sqlite3_free, which accepts null when
  // there was no error.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The first column of the first row, as text.
  std::string text(const std::string& sql) {
    std::string out;
    // Stays null if the prepare fails, and sqlite3_finalize does nothing for null, so one exit
    // path serves success and failure. An empty result or a NULL in the first column also counts
    // as a failure, and the text returned is then empty.
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    else
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Opens a store that the test expects to open. GoogleTest's ASSERT macros cannot be used in a
// function that returns a value, so a refusal is recorded with ADD_FAILURE and null is returned. A
// temporary result, as in mustOpen(p), is destroyed at the end of its statement, which closes the
// archive again.
std::unique_ptr<Store> mustOpen(const fs::path& p, Mode mode = Mode::ReadWrite,
                                OpenOptions options = {}) {
  auto r = Store::open(p.string(), mode, options);
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return nullptr;
  }
  // The result is moved from because a unique_ptr cannot be copied out of it.
  return std::move(r).value();
}

// Builds a bar from one price, so that two bars with different prices differ in open, high, low
// and close but not in volume. at(0, 5) is open 5, high 6, low 4, close 5, volume 10.
Bar at(int64_t t, double price, bool confirmed = true) {
  return Bar{t, price, price + 1, price - 1, price, 10, confirmed};
}

// Bars at open times first, first + step, ... n of them.
std::vector<Bar> run(int64_t first, int64_t n, int64_t step = kMinute) {
  // The price rises by one per bar, so that neighbours can be told apart: run(0, 3) gives open
  // times 0, 60000 and 120000 at prices 100, 101 and 102.
  std::vector<Bar> bars;
  for (int64_t i = 0; i < n; ++i)
    bars.push_back(at(first + i * step, 100 + static_cast<double>(i)));
  return bars;
}

// std::to_string prints six digits after the decimal point, enough for the small whole prices
// compared through it. Tests that care about the last bit of a double compare bit patterns
// instead.
std::string show(const Bar& b) {
  return std::to_string(b.OpenTime) + " " + std::to_string(b.Open) + "/" + std::to_string(b.High) +
         "/" + std::to_string(b.Low) + "/" + std::to_string(b.Close) + "/" +
         std::to_string(b.Volume) + (b.Confirmed ? "" : " unconfirmed");
}
std::string show(const std::vector<Bar>& bars) {
  std::string s;
  for (const Bar& b : bars) s += show(b) + "; ";
  return s;
}
// Spans are half-open and printed one by one, so two touching spans that were not joined show as
// [0,10)[10,20) and do not equal [0,20). Comparing texts therefore checks the merging too, not
// just which times are covered.
std::string show(const std::vector<Span>& spans) {
  std::string s;
  for (const Span& sp : spans)
    s += "[" + std::to_string(sp.from) + "," + std::to_string(sp.to) + ")";
  return s;
}
std::string show(const std::vector<SeriesInfo>& infos) {
  std::string s;
  for (const SeriesInfo& i : infos)
    s += i.inst + " " + i.bar + " " + std::to_string(i.first) + ".." + std::to_string(i.last) +
         " n=" + std::to_string(i.count) + " missing=" + std::to_string(i.missing) +
         " unconfirmed=" + std::to_string(i.unconfirmed) + "\n";
  return s;
}

// Writes a page that must be accepted. ASSERT_TRUE works here because the function returns void,
// but it leaves only this helper: the calling test is marked as failed and goes on. Without a span
// the page stores bars and claims no coverage.
void mustWrite(Store& s, std::string_view inst, std::string_view bar, const std::vector<Bar>& bars,
               std::optional<Span> covered = std::nullopt) {
  auto r = s.writePage(inst, bar, bars, covered);
  ASSERT_TRUE(r.ok()) << r.error();
}

// Reads a whole series by asking for the full range of int64_t. A failed read is recorded and
// gives an empty vector, so callers check the size before they index.
std::vector<Bar> mustBars(Store& s, std::string_view inst, std::string_view bar) {
  auto r = s.bars(inst, bar, INT64_MIN, INT64_MAX);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::vector<Bar>{};
}

// Each case builds a file that must be refused, and the test checks the exact message and that the
// main file's bytes are the same after the attempt. A new case needs a make function that leaves
// its file at the path it is given and an error without the path prefix.
TEST(Open, RefusesWhatIsNotAnArchiveAndLeavesItUntouched) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after "<path>: "
  };
  const std::vector<Case> cases = {
      {"text", [](const fs::path& p) { std::ofstream(p) << "inst_id,bar,open_time\nBTC,1m,0\n"; },
       "not a perpsweep archive (file is not a database)"},
      {"foreign",
       [](const fs::path& p) { Raw(p).exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"); },
       "not a perpsweep archive (an SQLite database of another program)"},
      // Only a file of no bytes is taken for an empty archive to set up.
      {"foreign-without-tables", [](const fs::path& p) { Raw(p).exec("PRAGMA user_version = 3"); },
       "not a perpsweep archive (an SQLite database of another program)"},
      // Another program's log of a writer that died: a connection that may write would
      // checkpoint it into the file when it closes.
      {"foreign-log-left-by-a-crash",
       [](const fs::path& p) {
         // The database is built under another name so that it can be copied while its connection
         // is open. Closing raw would move the log into the main file and delete it, and there
         // would be no leftover log to test with.
         const fs::path live = p.string() + ".live";
         Raw raw(live);
         // The table is created before the switch to WAL, so it is in the main file, while the
         // inserted row is still in the log when the copies are made. A checkpoint during
         // Store::open would therefore change the main file's bytes, which the comparison below
         // would notice.
         raw.exec("CREATE TABLE t(x); PRAGMA journal_mode = WAL; INSERT INTO t VALUES (1);");
         fs::copy_file(live, p);
         fs::copy_file(live.string() + "-wal", p.string() + "-wal");
       },
       "not a perpsweep archive (an SQLite database of another program)"},
      {"tables-missing",
       [](const fs::path& p) {
         // The store returned here is destroyed at the semicolon, so a complete archive is on disk
         // and closed before Raw opens it to damage it. The other cases that start with
         // mustOpen(p) work the same way.
         mustOpen(p);
         Raw(p).exec("DROP TABLE coverage");
       },
       "not a perpsweep archive (its tables are missing)"},
      {"newer",
       [](const fs::path& p) {
         mustOpen(p);
         Raw(p).exec("PRAGMA user_version = 7");
       },
       "archive schema version 7 is newer than this program's 3"},
      // SQLite takes a file shorter than its header for an empty database.
      {"one-byte", [](const fs::path& p) { std::ofstream(p) << "\n"; },
       "not a perpsweep archive (file is not a database)"},
      {"candles-without-their-key",
       [](const fs::path& p) {
         // The replacement table has the same name and the same columns but declares no key, and
         // the schema version is untouched. A check of table names or column names alone would let
         // this file through.
         mustOpen(p);
         Raw(p).exec(
             "DROP TABLE candles; CREATE TABLE candles(inst_id TEXT NOT NULL, bar TEXT NOT NULL, "
             "open_time INTEGER NOT NULL, open REAL NOT NULL, high REAL NOT NULL, low REAL NOT "
             "NULL, close REAL NOT NULL, volume REAL NOT NULL, confirmed INTEGER NOT NULL)");
       },
       "not a perpsweep archive (table candles is not of the archive's shape)"},
      {"an-instrument-as-a-blob",
       [](const fs::path& p) {
         // A TEXT column in SQLite converts numbers to text but keeps a blob as a blob, so the
         // second row is stored with a key of another type beside the proper one. The open must
         // look at the types of stored keys, not just at the declared columns.
         mustOpen(p);
         Raw(p).exec(
             "INSERT INTO candles VALUES ('X', '1m', 0, 1, 1, 1, 1, 1, 1), "
             "(x'58', '1m', 0, 1, 1, 1, 1, 1, 1)");
       },
       "not a perpsweep archive (table candles holds a key that is not text)"},
      {"a-bar-as-a-blob",
       [](const fs::path& p) {
         // SQLite sorts texts before blobs, so ordered by instrument and then bar the bad row lies
         // after the 1m row of X and before the row of Y. A check that looked only at the first or
         // last key would miss it.
         mustOpen(p);
         Raw(p).exec(
             "INSERT INTO candles VALUES ('X', '1m', 0, 1, 1, 1, 1, 1, 1), "
             "('X', x'316d', 0, 1, 1, 1, 1, 1, 1), ('Y', '1m', 0, 1, 1, 1, 1, 1, 1)");
       },
       "not a perpsweep archive (table candles holds a key that is not text)"},
      {"funding-of-a-blob",
       [](const fs::path& p) {
         mustOpen(p);
         Raw(p).exec("INSERT INTO funding VALUES (x'37', 0, 0.1, NULL, NULL, NULL)");
       },
       "not a perpsweep archive (table funding holds a key that is not text)"},
      {"version-3-without-its-start-table",
       [](const fs::path& p) {
         // The version number stays at 3, so the file claims a layout that includes the dropped
         // table. The refusal has to come from looking at the tables, not from the version.
         mustOpen(p);
         Raw(p).exec("DROP TABLE funding_start");
       },
       "not a perpsweep archive (its tables are missing)"},
      {"version-2-without-funding",
       [](const fs::path& p) {
         mustOpen(p);
         Raw(p).exec("DROP TABLE funding_coverage");
       },
       "not a perpsweep archive (its tables are missing)"},
  };
  for (const Case& c : cases) {
    // Both modes run because only a writer could alter the file by setting up or upgrading tables,
    // yet both must give the same message. The directory is new for each attempt, so nothing one
    // open leaves behind can affect the next.
    for (Mode mode : {Mode::ReadOnly, Mode::ReadWrite}) {
      TempDir dir;
      const fs::path p = dir.path() / "a.db";
      c.make(p);
      // Read after the case has built its file and before the store sees it, so that any
      // difference found later comes from Store::open or from closing what it opened.
      const std::string before = readFile(p);
      auto r = Store::open(p.string(), mode);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), p.string() + ": " + c.error) << c.name;
      // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print the binary
      // contents of both files on a mismatch.
      EXPECT_TRUE(readFile(p) == before)
          << c.name << (mode == Mode::ReadOnly ? " read-only" : "") << ": the file changed";
    }
  }
}

// A reader must neither create a missing file nor set up an empty one, though a writer does both.
// The checks after each refusal prove that the path still does not exist and that the empty file
// still has no bytes.
TEST(Open, ReadOnlyNeedsAnExistingArchive) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.db", empty = dir.path() / "empty.db";
  auto r = Store::open(missing.string(), Mode::ReadOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), missing.string() + ": no such archive");
  EXPECT_FALSE(fs::exists(missing));

  // The temporary stream creates the file and closes it at once, leaving zero bytes.
  std::ofstream{empty};
  r = Store::open(empty.string(), Mode::ReadOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), empty.string() + ": not a perpsweep archive (empty file)");
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(Open, CreatesTheSchemaInAMissingOrEmptyFile) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty.db";
  std::ofstream{empty};
  // The missing path and the zero-byte file go through the same steps, since both must end as the
  // same fresh archive.
  for (const fs::path& p : {dir.path() / "new.db", empty}) {
    ASSERT_NE(mustOpen(p), nullptr) << p;
    {
      // The braces close this connection before the store opens the file again below.
      Raw raw(p);
      EXPECT_EQ(raw.text("PRAGMA user_version"), "3");
      EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
      // The public columns, as outside tools query them.
      EXPECT_EQ(raw.text("SELECT count(*) FROM (SELECT inst_id, bar, open_time, open, high, low, "
                         "close, volume, confirmed FROM candles)"),
                "0");
      EXPECT_EQ(raw.text("SELECT count(*) FROM (SELECT inst_id, first_seen, last_seen "
                         "FROM instruments)"),
                "0");
      EXPECT_EQ(raw.text("SELECT count(*) FROM (SELECT inst_id, funding_time, rate, "
                         "realized_rate, funding_rate, method FROM funding)"),
                "0");
    }
    // Opening the finished archive again in each mode shows that the store accepts the schema it
    // has just made and does not try to create it a second time.
    EXPECT_NE(mustOpen(p, Mode::ReadOnly), nullptr) << p;
    EXPECT_NE(mustOpen(p), nullptr) << p;
  }
}

TEST(Prices, StoredBitForBit) {
  // The values are ones that a detour through decimal text or a narrower type would damage: a sum
  // that is not exactly 0.3, the largest magnitudes of both signs, subnormals, a repeating
  // fraction and negative zero.
  const std::vector<double> values = {0.1 + 0.2,
                                      1e308,
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::min() / 3,
                                      std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::max(),
                                      1.0 / 3,
                                      123456789.12345679,
                                      -0.0};
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  std::vector<Bar> bars;
  // Each value gets its own minute, so in order of open time bar i holds values[i], and the loop
  // at the end can pair them by index.
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    bars.push_back(Bar{static_cast<int64_t>(i) * kMinute, v, v, v, v, v, true});
  }
  mustWrite(*store, "X", "1m", bars);
  // The writer is closed and a separate reader opened, so what is compared comes from the file and
  // not from anything the writing store might still hold.
  store.reset();
  auto reader = mustOpen(dir.path() / "a.db", Mode::ReadOnly);
  const std::vector<Bar> got = mustBars(*reader, "X", "1m");
  ASSERT_EQ(got.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Negative zero equals 0, so this line expects the bits of positive zero for it and the exact
    // bits for the other values. Bit patterns are compared because == cannot tell -0 from 0.
    const uint64_t want = std::bit_cast<uint64_t>(values[i] == 0 ? 0.0 : values[i]);
    for (double v : {got[i].Open, got[i].High, got[i].Low, got[i].Close, got[i].Volume})
      EXPECT_EQ(std::bit_cast<uint64_t>(v), want) << values[i];
  }
}

// An unconfirmed bar gives way to whatever comes next. A confirmed bar is kept against an
// unconfirmed one, and is replaced by a confirmed one only if a value differs. Each given bar must
// be counted once, as added, replaced or unchanged, and the bar left in the archive must agree
// with that count.
TEST(WritePage, StoredBarIsReplacedWhenUnconfirmedOrByAChangedConfirmedBar) {
  struct Case {
    std::string name;
    // Empty when the series has no bar before the page is written.
    std::optional<Bar> stored;
    Bar given;
    PageCounts want;
    Bar kept;
  };
  const std::vector<Case> cases = {
      {"new", std::nullopt, at(0, 5), {1, 0, 0}, at(0, 5)},
      {"unconfirmed-by-unconfirmed", at(0, 5, false), at(0, 6, false), {0, 1, 0}, at(0, 6, false)},
      {"unconfirmed-by-confirmed", at(0, 5, false), at(0, 6), {0, 1, 0}, at(0, 6)},
      {"confirmed-by-unconfirmed", at(0, 5), at(0, 6, false), {0, 0, 1}, at(0, 5)},
      {"confirmed-by-same", at(0, 5), at(0, 5), {0, 0, 1}, at(0, 5)},
      {"confirmed-by-changed", at(0, 5), at(0, 6), {0, 1, 0}, at(0, 6)},
      {"confirmed-volume-changed",
       at(0, 5),
       Bar{0, 5, 6, 4, 5, 11, true},
       {0, 1, 0},
       Bar{0, 5, 6, 4, 5, 11, true}},
      // -0 is stored as 0, so a page repeating the bar with -0 changes nothing.
      {"confirmed-by-negative-zero",
       Bar{0, 0, 1, 0, 0, 0, true},
       Bar{0, -0.0, 1, -0.0, 0, -0.0, true},
       {0, 0, 1},
       Bar{0, 0, 1, 0, 0, 0, true}},
  };
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  for (const Case& c : cases) {
    // The case's name serves as the instrument, so each case has a series of its own and one
    // archive serves them all without clearing.
    if (c.stored) mustWrite(*store, c.name, "1m", {*c.stored});
    auto r = store->writePage(c.name, "1m", {c.given}, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().added, c.want.added) << c.name;
    EXPECT_EQ(r.value().replaced, c.want.replaced) << c.name;
    EXPECT_EQ(r.value().unchanged, c.want.unchanged) << c.name;
    const std::vector<Bar> got = mustBars(*store, c.name, "1m");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(show(got[0]), show(c.kept)) << c.name;
    // The kept bars have no negative price, so a set sign bit here could only mean that -0 was
    // stored as it was given.
    EXPECT_FALSE(std::signbit(got[0].Open)) << c.name;
  }
}

// The archive keeps the covered spans of a series sorted and apart, and a new span absorbs those
// it overlaps or touches. In the bridging case [10, 30) meets [0, 10) at one end and [30, 40) at
// the other, so the three become [0, 40), while [50, 60) stays separate. A span such as [20, 20)
// covers nothing and leaves no trace.
TEST(WritePage, CoverageMergesSpansThatTouchOrOverlap) {
  struct Case {
    std::string name;
    std::vector<Span> before;  // written in this order
    Span given;
    std::vector<Span> want;
  };
  const std::vector<Case> cases = {
      {"apart", {{0, 10}, {30, 40}}, {15, 20}, {{0, 10}, {15, 20}, {30, 40}}},
      {"touching-after", {{0, 10}}, {10, 20}, {{0, 20}}},
      {"touching-before", {{10, 20}}, {0, 10}, {{0, 20}}},
      {"overlapping", {{0, 10}}, {5, 15}, {{0, 15}}},
      {"inside", {{0, 10}}, {2, 3}, {{0, 10}}},
      {"bridging", {{30, 40}, {0, 10}, {50, 60}}, {10, 30}, {{0, 40}, {50, 60}}},
      {"covering-several", {{5, 6}, {8, 9}}, {0, 10}, {{0, 10}}},
      {"from-the-start", {{0, 10}}, {INT64_MIN, 0}, {{INT64_MIN, 10}}},
      {"empty", {{0, 10}}, {20, 20}, {{0, 10}}},
  };
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  // This span belongs to another instrument and overlaps or touches nearly every span of the
  // cases. It is read again after the loop, to show that merging stays within one instrument.
  mustWrite(*store, "other", "1m", {}, Span{0, 100});
  for (const Case& c : cases) {
    for (const Span& s : c.before) mustWrite(*store, c.name, "1m", {}, s);
    // A span of another bar of the instrument is a series of its own.
    mustWrite(*store, c.name, "3m", {}, Span{c.given.to, c.given.to + 1});
    // The 3m span just written begins exactly where this one ends. If the merge ignored the bar,
    // the case named apart would read [15,21) instead of [15,20).
    mustWrite(*store, c.name, "1m", {}, c.given);
    auto got = store->coverage(c.name, "1m");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(show(got.value()), show(c.want)) << c.name;
  }
  EXPECT_EQ(show(store->coverage("other", "1m").value()), "[0,100)");
}

// A page is stored whole or not at all: after a refusal, both the bars and the coverage must be as
// they were.
TEST(WritePage, RefusedPageChangesNothing) {
  struct Case {
    std::string name;
    std::vector<Bar> bars;
    std::optional<Span> covered;
    std::string error;  // after "<path>: "
  };
  // In the not-finite case the first bar is valid and has a new price for a time already stored.
  // If bars were kept up to the bad one, the price at time 0 would read 7 instead of 1.
  const std::vector<Case> cases = {
      {"reversed-span", run(0, 2), Span{10, 5}, "X 1m: covered span [10, 5) ends before it starts"},
      {"not-finite",
       {at(0, 7), at(kMinute, NAN)},
       Span{0, 10},
       "X 1m 60000: a price or the volume is not finite"},
  };
  TempDir dir;
  const fs::path p = dir.path() / "a.db";
  auto store = mustOpen(p);
  mustWrite(*store, "X", "1m", {at(0, 1)}, Span{0, kMinute});
  for (const Case& c : cases) {
    auto r = store->writePage("X", "1m", c.bars, c.covered);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), p.string() + ": " + c.error) << c.name;
    EXPECT_EQ(show(mustBars(*store, "X", "1m")), show(std::vector<Bar>{at(0, 1)})) << c.name;
    EXPECT_EQ(show(store->coverage("X", "1m").value()), "[0,60000)") << c.name;
  }
  // The reader opens while the writer still has the file. The page it is given is itself valid, so
  // the refusal can only come from the mode.
  auto reader = mustOpen(p, Mode::ReadOnly);
  auto r = reader->writePage("X", "1m", run(0, 2), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), p.string() + ": the archive is open read-only");
}

// A write that runs out of room must be undone as a whole. This is checked through the store that
// failed, by SQLite's own integrity check, and through a new reader.
TEST(WritePage, FullDiskFailsAndLeavesTheArchiveAsBefore) {
  TempDir dir;
  const fs::path p = dir.path() / "a.db";
  const std::vector<Bar> first = run(0, 3);
  mustWrite(*mustOpen(p), "X", "1m", first, Span{0, 3 * kMinute});

  {
    // No room beyond the pages the file has now.
    auto store = mustOpen(p, Mode::ReadWrite, OpenOptions{1});
    // The page is made large, 5000 bars from minute 3 up to minute 5003, so that it cannot fit
    // into whatever free space the existing pages still have.
    auto r = store->writePage("X", "1m", run(3 * kMinute, 5000), Span{3 * kMinute, 5003 * kMinute});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), p.string() + ": database or disk is full");
    // Read through the same store, which shows that it remains usable after the failed write.
    EXPECT_EQ(show(mustBars(*store, "X", "1m")), show(first));
  }
  EXPECT_EQ(Raw(p).text("PRAGMA integrity_check"), "ok");
  auto store = mustOpen(p, Mode::ReadOnly);
  EXPECT_EQ(show(mustBars(*store, "X", "1m")), show(first));
  EXPECT_EQ(show(store->coverage("X", "1m").value()), "[0,180000)");
}

// The writer adds 40 pages of 25 bars while a reader keeps counting. Since a page must become
// visible as a whole, each count has to be a multiple of 25, and the last one must be 1000.
TEST(Readers, SeeOnlyWholePagesWhileAWriterWrites) {
  constexpr int64_t kPages = 40, kPerPage = 25;
  TempDir dir;
  const fs::path p = dir.path() / "a.db";
  auto writer = mustOpen(p);
  // Opened after the writer, which has by then created the archive: a reader is refused when there
  // is no file. Each store is used by one thread at a time, and the two meet only in the file.
  auto reader = mustOpen(p, Mode::ReadOnly);
  ASSERT_TRUE(writer && reader);
  std::atomic<bool> done = false;
  // An ASSERT inside mustWrite leaves only that call, so a failed page does not stop this thread
  // before it sets done, and the reading loop below still ends.
  std::thread writing([&] {
    for (int64_t i = 0; i < kPages; ++i)
      mustWrite(*writer, "X", "1m", run(i * kPerPage * kMinute, kPerPage));
    done = true;
  });
  std::vector<size_t> seen;
  while (!done) seen.push_back(mustBars(*reader, "X", "1m").size());
  writing.join();
  // Read once more after the join, when the writing is certainly over. The loop may have made few
  // reads or none, so this is the one that must see the full number of bars.
  seen.push_back(mustBars(*reader, "X", "1m").size());
  for (size_t n : seen) EXPECT_EQ(n % kPerPage, 0u) << n;
  EXPECT_EQ(seen.back(), static_cast<size_t>(kPages * kPerPage));
}

// The series are listed by instrument and then by length of bar: 1m, 5m, 15m, 1h, which is not the
// order of their names as text. A bar that is off the grid, here 7m, comes last.
TEST(Info, SeriesByInstrumentThenGridOrderWithGapsCounted) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  constexpr int64_t kHour = 60 * kMinute;
  // The widest span of 1m open times a file can hold: its bar count overflows a naive sum.
  constexpr int64_t kFar = INT64_MAX / kMinute * kMinute;
  // Hours 0, 1 and 3 are stored, so hour 2 is the one missing bar, and hour 1 is the one
  // unconfirmed bar.
  mustWrite(*store, "B", "1h", {at(0, 1), at(kHour, 1, false), at(3 * kHour, 1)});
  mustWrite(*store, "B", "15m", {at(0, 1)});
  mustWrite(*store, "B", "1m", {at(-kFar, 1), at(kFar, 1)});
  // Three steps of 7 minutes lie between these bars, yet no gap is expected, because gaps are not
  // counted for a bar off the grid. The 5m series on the next line also expects none, since its
  // second time is not a multiple of its spacing.
  mustWrite(*store, "B", "7m", {at(0, 1), at(21 * kMinute, 1)});  // off the grid
  mustWrite(*store, "B", "5m", {at(0, 1), at(100, 1)});           // off the spacing
  mustWrite(*store, "A", "2h", {at(0, 1, false)});
  auto info = store->info();
  ASSERT_TRUE(info.ok()) << info.error();
  // For the widest 1m series let k be kFar / kMinute. From -kFar to kFar there are 2k + 1 places,
  // two of them filled, which leaves 2k - 1 missing. That number fits in int64_t although the
  // distance 2 * kFar in milliseconds does not.
  const std::vector<SeriesInfo> want = {
      {"A", "2h", 0, 0, 1, 0, 1},         {"B", "1m", -kFar, kFar, 2, 2 * (kFar / kMinute) - 1, 0},
      {"B", "5m", 0, 100, 2, 0, 0},       {"B", "15m", 0, 0, 1, 0, 0},
      {"B", "1h", 0, 3 * kHour, 3, 1, 1}, {"B", "7m", 0, 21 * kMinute, 2, 0, 0},
  };
  EXPECT_EQ(show(info.value()), show(want));

  // The range holds the open times of the first and last stored bars, so its end is 3 hours and
  // not 4, unlike the half-open spans of coverage. A series without bars gives an empty optional
  // and not an error.
  auto range = store->storedRange("B", "1h");
  ASSERT_TRUE(range.ok() && range.value());
  EXPECT_EQ(show(std::vector<Span>{*range.value()}), show(std::vector<Span>{{0, 3 * kHour}}));
  EXPECT_FALSE(store->storedRange("B", "2h").value());
}

// A is noted at 100 and again at 200, so it keeps 100 as its first sighting and gets 200 as its
// last. B is not in the second list and stays at 100. The result is sorted by name, although B was
// noted before A.
TEST(Instruments, FirstSightingKeptLastUpdated) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  ASSERT_TRUE(store->noteInstruments({"B", "A"}, 100).ok());
  ASSERT_TRUE(store->noteInstruments({"A", "C"}, 200).ok());
  auto seen = store->instruments();
  ASSERT_TRUE(seen.ok()) << seen.error();
  std::string got;
  for (const auto& s : seen.value())
    got += s.inst + " " + std::to_string(s.firstSeen) + " " + std::to_string(s.lastSeen) + "; ";
  EXPECT_EQ(got, "A 100 200; B 100 100; C 200 200; ");
}

TEST(FetchLock, HeldUntilTheStoreIsDestroyed) {
  TempDir dir;
  const fs::path p = dir.path() / "a.db";
  auto first = mustOpen(p);
  auto second = mustOpen(p);
  // Having the archive open twice for writing is allowed; only the fetch lock excludes. Both
  // stores live in this one process, so the lock has to hold between stores and not just between
  // processes. The second call must fail instead of waiting, or the test would hang.
  ASSERT_TRUE(first->lockForFetch().ok());
  Status refused = second->lockForFetch();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), p.string() + ": another fetch is running on this archive");
  // There is no unlock call here: destroying the store is what gives the lock up, after which the
  // other store can take it.
  first.reset();
  Status taken = second->lockForFetch();
  EXPECT_TRUE(taken.ok()) << taken.error();
}

// Values only another program could have stored are errors that name them, never garbage.
TEST(Hostile, StoredValuesOfTheWrongKindAreClearErrors) {
  struct Case {
    std::string sql;
    std::function<std::string(Store&)> read;  // the error, or "" when the read succeeded
    std::string error;                        // after "<path>: "
  };
  auto bars = [](Store& s) { return s.bars("X", "1m", INT64_MIN, INT64_MAX).error(); };
  auto info = [](Store& s) { return s.info().error(); };
  auto range = [](Store& s) { return s.storedRange("X", "1m").error(); };
  auto coverage = [](Store& s) { return s.coverage("X", "1m").error(); };
  // Writing has to read the stored bar at the same time to decide whether it is replaced or
  // unchanged, so a damaged bar must surface here too and not be silently overwritten.
  auto write = [](Store& s) { return s.writePage("X", "1m", {at(0, 2)}, std::nullopt).error(); };
  // This span starts where the stored span, [0, 120000), ended before it was damaged, so the merge
  // has to look at the damaged row.
  auto writeSpan = [](Store& s) {
    return s.writePage("X", "1m", {}, Span{2 * kMinute, 3 * kMinute}).error();
  };
  auto instruments = [](Store& s) { return s.instruments().error(); };
  const std::string badSpan =
      "coverage of X 1m holds a span that is not a pair of integers, from before to";
  const std::string textTime = "candles of X 1m hold an open_time that is not an integer";
  // SQLite's column types are preferences, so these updates succeed: 'abc' stays text in a REAL
  // column, 1.5 stays a fraction in an INTEGER one, and 1e999 becomes infinity. Updates without a
  // WHERE damage both bars, and the error names the first, at time 0. Setting to_time to from_time
  // keeps integers but leaves a span that does not run forward.
  const std::vector<Case> cases = {
      {"UPDATE candles SET open = 'abc'", bars, "candle X 1m 0: open is not a number"},
      {"UPDATE candles SET low = x'00'", write, "candle X 1m 0: low is not a number"},
      {"UPDATE candles SET close = 1e999", bars, "candle X 1m 0: close is not finite"},
      {"UPDATE candles SET confirmed = 2", bars, "candle X 1m 0: confirmed is not 0 or 1"},
      {"UPDATE candles SET confirmed = 'yes'", bars, "candle X 1m 0: confirmed is not 0 or 1"},
      {"UPDATE candles SET open_time = 'x' WHERE open_time = 60000", bars, textTime},
      {"UPDATE candles SET open_time = 1.5 WHERE open_time = 60000", info, textTime},
      {"UPDATE candles SET open_time = 'x' WHERE open_time = 60000", range, textTime},
      {"UPDATE coverage SET to_time = from_time", coverage, badSpan},
      {"UPDATE coverage SET to_time = 'z'", writeSpan, badSpan},
      {"UPDATE instruments SET first_seen = 'y'", instruments,
       "instrument X has a first or last sighting that is not an integer"},
  };
  TempDir dir;
  // One sound archive is made and then copied for each case, so that each damage stands alone. The
  // block below closes the store before any copy is taken, because copy_file takes the main file
  // and not a log beside it.
  const fs::path made = dir.path() / "made.db";
  {
    auto store = mustOpen(made);
    mustWrite(*store, "X", "1m", run(0, 2), Span{0, 2 * kMinute});
    ASSERT_TRUE(store->noteInstruments({"X"}, 1).ok());
  }
  for (const Case& c : cases) {
    const fs::path p = dir.path() / "case.db";
    // std::filesystem::copy_file fails if the target exists, so the copy of the previous case is
    // removed first.
    fs::remove(p);
    fs::copy_file(made, p);
    Raw(p).exec(c.sql);
    // The damaged values are not in the text keys that are checked at opening, so the open still
    // has to succeed. The error must come from the read or write that meets the value.
    auto store = mustOpen(p);
    const std::string got = c.read(*store);
    EXPECT_EQ(got, c.error.empty() ? "" : p.string() + ": " + c.error) << c.sql;
  }
}

// Archives are merged in the order given: where two hold different bars for one time, the earlier
// archive's bar is kept and the disagreement is reported. Equal bars are merged without a report.
TEST(Merged, OverlappingArchivesKeepTheFirstArchivesBarAndNameConflicts) {
  TempDir dir;
  const fs::path pa = dir.path() / "a.db", pb = dir.path() / "b.db";
  auto a = mustOpen(pa);
  auto b = mustOpen(pb);
  mustWrite(*a, "X", "1m", {at(0, 1), at(kMinute, 2), at(2 * kMinute, 3)});
  mustWrite(*b, "X", "1m", {at(kMinute, 2), at(2 * kMinute, 9), at(4 * kMinute, 5, false)});
  mustWrite(*b, "Y", "1m", {at(0, 1), at(2 * kMinute, 1)});
  const std::string conflict = "X 1m 120000: ";

  std::vector<std::string> conflicts;
  // Reading starts at minute 1, so the bar at 0 is left out. Minute 1 is the same in both, minute
  // 2 has price 3 in a and 9 in b, and minute 4 is only in b. That gives three bars and one
  // conflict, at 120000.
  auto merged = mergedBars({a.get(), b.get()}, "X", "1m", kMinute, INT64_MAX, conflicts);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(show(merged.value()),
            show(std::vector<Bar>{at(kMinute, 2), at(2 * kMinute, 3), at(4 * kMinute, 5, false)}));
  EXPECT_EQ(conflicts,
            std::vector<std::string>{conflict + pa.string() + " and " + pb.string() + " differ"});

  // Emptied before each call, so that the whole list can be compared with the conflicts of that
  // call alone.
  conflicts.clear();
  // With the archives swapped, the price 9 of b is kept and the report names b first. Index 2 is
  // minute 2, because this read starts at the beginning and minutes 0 and 1 come before it.
  merged = mergedBars({b.get(), a.get()}, "X", "1m", INT64_MIN, INT64_MAX, conflicts);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(show(merged.value()[2]), show(at(2 * kMinute, 9)));
  EXPECT_EQ(conflicts,
            std::vector<std::string>{conflict + pb.string() + " and " + pa.string() + " differ"});

  conflicts.clear();
  // The summary counts distinct times across the archives: X has minutes 0, 1, 2 and 4, so four
  // bars, with minute 3 missing and minute 4 unconfirmed. Bars held twice are not counted twice,
  // and the conflict is reported here as well.
  auto info = mergedInfo({a.get(), b.get()}, conflicts);
  ASSERT_TRUE(info.ok()) << info.error();
  const std::vector<SeriesInfo> want = {
      {"X", "1m", 0, 4 * kMinute, 4, 1, 1},
      {"Y", "1m", 0, 2 * kMinute, 2, 1, 0},
  };
  EXPECT_EQ(show(info.value()), show(want));
  EXPECT_EQ(conflicts,
            std::vector<std::string>{conflict + pa.string() + " and " + pb.string() + " differ"});
}

// ---- Funding ----

constexpr int64_t kHour = 60 * kMinute;

// The three numbers are Rate, RealizedRate and FundingRate in that order; the last two may be
// empty. The method defaults to a text, so a row without one needs an explicit std::nullopt.
FundingRow rate(int64_t t, double r, std::optional<double> realized, std::optional<double> forecast,
                std::optional<std::string> method = std::string("current_period")) {
  return FundingRow{t, r, realized, forecast, std::move(method)};
}

// A row with its doubles as bits, so that equal texts are equal rows.
std::string show(const FundingRow& r) {
  // Keeps an empty value apart from a zero, and -0 apart from 0, which a decimal text of a tiny
  // rate could not be trusted to do. Rate is never empty and simply converts to an optional here.
  auto bits = [](std::optional<double> x) {
    return x ? std::to_string(std::bit_cast<uint64_t>(*x)) : std::string("null");
  };
  return std::to_string(r.FundingTime) + " " + bits(r.Rate) + " " + bits(r.RealizedRate) + " " +
         bits(r.FundingRate) + " " + (r.Method ? *r.Method : "null");
}
std::string show(const std::vector<FundingRow>& rows) {
  std::string s;
  for (const FundingRow& r : rows) s += show(r) + "; ";
  return s;
}

std::vector<FundingRow> mustFunding(Store& s, std::string_view inst) {
  auto r = s.funding(inst, INT64_MIN, INT64_MAX);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::vector<FundingRow>{};
}

// Returns how many times were new to the archive, which the callers compare. A failure gives -1,
// which no count of rows can equal.
int64_t mustWriteFunding(Store& s, std::string_view inst, const std::vector<FundingRow>& rows,
                         std::optional<Span> covered = std::nullopt) {
  auto r = s.writeFundingPage(inst, rows, covered);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : -1;
}

TEST(Funding, RowsReadBackBitForBitWithEmptyColumnsAsNull) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The rows mix rounded sums, a subnormal, missing columns and negative zero, so that a rate
  // changed on the way or an empty column read back as 0 would show.
  const std::vector<FundingRow> given = {
      rate(0, 0.1 + 0.2 - 0.3, 0.1 + 0.2 - 0.3, 0.0001, "current_period"),
      rate(8 * kHour, -tiny, -tiny, std::nullopt, std::nullopt),
      rate(9 * kHour, 1.0 / 3e4, std::nullopt, 1.0 / 3e4, ""),  // not settled: the forecast
      rate(10 * kHour, -1, -1, 1, "next_period"),
      rate(18 * kHour, -0.0, -0.0, -0.0),
  };
  TempDir dir;
  const fs::path p = dir.path() / "a.db";
  EXPECT_EQ(mustWriteFunding(*mustOpen(p), "X", given), 5);
  auto reader = mustOpen(p, Mode::ReadOnly);
  std::vector<FundingRow> want = given;
  want[2].Method.reset();                     // an empty method is stored as NULL
  want[4] = rate(18 * kHour, 0.0, 0.0, 0.0);  // and -0 as 0
  EXPECT_EQ(show(mustFunding(*reader, "X")), show(want));
  // Both ends of the range are included.
  auto some = reader->funding("X", 8 * kHour, 10 * kHour);
  ASSERT_TRUE(some.ok()) << some.error();
  // The range from 8 to 10 hours takes in the rows at 8, 9 and 10 hours, which is the full list
  // without its first and last rows.
  EXPECT_EQ(show(some.value()), show(std::vector<FundingRow>(want.begin() + 1, want.end() - 1)));
  EXPECT_TRUE(mustFunding(*reader, "Y").empty());
  Raw raw(p);
  // Checked in SQL as other programs would see it. The two rows without a method are the one given
  // none and the one given an empty text; the hour-9 row has no realized rate and the hour-8 row
  // no forecast.
  EXPECT_EQ(raw.text("SELECT count(*) FROM funding WHERE method IS NULL"), "2");
  EXPECT_EQ(raw.text("SELECT count(*) FROM funding WHERE realized_rate IS NULL"), "1");
  EXPECT_EQ(raw.text("SELECT count(*) FROM funding WHERE funding_rate IS NULL"), "1");
}

TEST(Funding, AStoredTimeIsReplacedAndNotCountedAsAdded) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  EXPECT_EQ(
      mustWriteFunding(*store, "X", {rate(0, 1e-4, 1e-4, 2e-4), rate(kHour, 2e-4, 2e-4, 2e-4)}), 2);
  // The settled rate arrives for a time stored with the forecast alone, beside a new time;
  // a time given twice in a page keeps its last row.
  EXPECT_EQ(mustWriteFunding(*store, "X",
                             {rate(kHour, 3e-4, std::nullopt, 3e-4), rate(2 * kHour, 1e-5, 1e-5, 0),
                              rate(2 * kHour, 2e-5, 2e-5, 0)}),
            1);
  // A row is replaced as a whole, not column by column: the row at one hour had a realized rate
  // and now has none, because the later row left it empty.
  EXPECT_EQ(
      show(mustFunding(*store, "X")),
      show(std::vector<FundingRow>{rate(0, 1e-4, 1e-4, 2e-4), rate(kHour, 3e-4, std::nullopt, 3e-4),
                                   rate(2 * kHour, 2e-5, 2e-5, 0)}));
}

// Funding spans merge by the same rules as candle spans, but belong to an instrument alone, with
// no bar. The test also checks that neither kind of coverage changes the other.
TEST(Funding, CoverageMergesAndIsKeptApartFromTheCandles) {
  struct Case {
    std::string name;
    std::vector<Span> before;
    Span given;
    std::vector<Span> want;
  };
  const std::vector<Case> cases = {
      {"apart", {{0, 10}, {30, 40}}, {15, 20}, {{0, 10}, {15, 20}, {30, 40}}},
      {"touching", {{10, 20}}, {0, 10}, {{0, 20}}},
      {"bridging", {{30, 40}, {0, 10}, {50, 60}}, {10, 30}, {{0, 40}, {50, 60}}},
      {"covering-several", {{5, 6}, {8, 9}}, {0, 10}, {{0, 10}}},
      {"empty", {{0, 10}}, {20, 20}, {{0, 10}}},
  };
  TempDir dir;
  auto store = mustOpen(dir.path() / "a.db");
  for (const Case& c : cases) {
    for (const Span& s : c.before) mustWriteFunding(*store, c.name, {}, s);
    // The candles' spans of the instrument are their own.
    mustWrite(*store, c.name, "1m", {}, Span{c.given.to, c.given.to + 100});
    // The candle span just written begins where this one ends, so shared storage would join them.
    // In the case named touching, funding would then read [0,110) instead of [0,20) merged from
    // its own two spans.
    mustWriteFunding(*store, c.name, {}, c.given);
    auto got = store->fundingCoverage(c.name);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(show(got.value()), show(c.want)) << c.name;
    EXPECT_EQ(show(store->coverage(c.name, "1m").value()),
              show(std::vector<Span>{{c.given.to, c.given.to + 100}}))
        << c.name;
  }
}

TEST(Funding, RefusedPageChangesNothing) {
  struct Case {
    std::string name;
    std::vector<FundingRow> rows;
    std::optional<Span> covered;
    std::string error;  // after "<path>: "
  };
  // Where the second row is the bad one, the first is valid and new, so it would appear in the
  // archive if rows were kept up to the failure. The error gives the time of the bad row: two
  // hours is 7200000.
  const std::vector<Case> cases = {
      {"reversed-span",
       {rate(kHour, 1e-4, 1e-4, 1e-4)},
       Span{10, 5},
       "funding of X: covered span [10, 5) ends before it starts"},
      {"rate-not-finite",
       {rate(kHour, 1e-4, 1e-4, 1e-4), rate(2 * kHour, NAN, NAN, 0)},
       Span{0, 10},
       "funding of X 7200000: a rate is not finite"},
      {"forecast-not-finite",
       {rate(kHour, 1e-4, 1e-4, INFINITY)},
       std::nullopt,
       "funding of X 3600000: a rate is not finite"},
  };
  TempDir dir;
  const fs::path p = dir.path() / "a.db";
  auto store = mustOpen(p);
  mustWriteFunding(*store, "X", {rate(0, 1e-4, 1e-4, 1e-4)}, Span{0, kHour});
  const std::string before = show(mustFunding(*store, "X"));
  for (const Case& c : cases) {
    auto r = store->writeFundingPage("X", c.rows, c.covered);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), p.string() + ": " + c.error) << c.name;
    EXPECT_EQ(show(mustFunding(*store, "X")), before) << c.name;
    EXPECT_EQ(show(store->fundingCoverage("X").value()), "[0,3600000)") << c.name;
  }
  auto reader = mustOpen(p, Mode::ReadOnly);
  auto r = reader->writeFundingPage("X", {rate(kHour, 0, 0, 0)}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), p.string() + ": the archive is open read-only");
}

// Values only another program could have stored are errors that name them, never garbage.
TEST(Hostile, StoredFundingOfTheWrongKindIsAClearError) {
  struct Case {
    std::string sql;
    std::function<std::string(Store&)> read;
    std::string error;  // after "<path>: "
  };
  auto rows = [](Store& s) { return s.funding("X", INT64_MIN, INT64_MAX).error(); };
  // Reads only up to time 0, while the damaged row was at one hour. SQLite does not compare a text
  // time with the range as a number, so the store has to look for such rows beyond the range asked
  // for.
  auto early = [](Store& s) { return s.funding("X", INT64_MIN, 0).error(); };
  auto info = [](Store& s) { return s.fundingInfo().error(); };
  auto coverage = [](Store& s) { return s.fundingCoverage("X").error(); };
  // Starts where the stored span of two hours ended, so the merge must read the damaged row.
  auto writeSpan = [](Store& s) {
    return s.writeFundingPage("X", {}, Span{2 * kHour, 3 * kHour}).error();
  };
  const std::string textTime = "funding of X holds a funding_time that is not an integer";
  const std::string badSpan =
      "funding coverage of X holds a span that is not a pair of integers, from before to";
  const std::vector<Case> cases = {
      {"UPDATE funding SET rate = 'abc'", rows, "funding of X 0: rate is not a number"},
      {"UPDATE funding SET realized_rate = 1e999", rows,
       "funding of X 0: realized_rate is not finite"},
      {"UPDATE funding SET funding_rate = x'00'", rows,
       "funding of X 0: funding_rate is not a number"},
      {"UPDATE funding SET method = x'00'", rows, "funding of X 0: method is not text"},
      // A time of another kind outside the range read is still found.
      {"UPDATE funding SET funding_time = 'x' WHERE funding_time = 3600000", early, textTime},
      {"UPDATE funding SET funding_time = 1.5 WHERE funding_time = 3600000", rows, textTime},
      {"UPDATE funding SET funding_time = 1.5 WHERE funding_time = 3600000", info, textTime},
      {"UPDATE funding_coverage SET to_time = from_time", coverage, badSpan},
      {"UPDATE funding_coverage SET to_time = 'z'", writeSpan, badSpan},
  };
  TempDir dir;
  const fs::path made = dir.path() / "made.db";
  // The temporary store closes at the end of this statement, so the main file is complete before
  // the loop copies it.
  mustWriteFunding(*mustOpen(made), "X", {rate(0, 1e-4, 1e-4, 1e-4), rate(kHour, 0, 0, 0)},
                   Span{0, 2 * kHour});
  for (const Case& c : cases) {
    const fs::path p = dir.path() / "case.db";
    fs::remove(p);
    fs::copy_file(made, p);
    Raw(p).exec(c.sql);
    auto store = mustOpen(p);
    EXPECT_EQ(c.read(*store), p.string() + ": " + c.error) << c.sql;
  }
}

// As with candles, the earlier archive's row wins where two differ, but no list of conflicts is
// passed. Spans from the archives are joined as if they had been written to one.
TEST(Merged, FundingOfSeveralArchivesKeepsTheFirstArchivesRowAndJoinsTheirSpans) {
  TempDir dir;
  auto a = mustOpen(dir.path() / "a.db");
  auto b = mustOpen(dir.path() / "b.db");
  mustWriteFunding(*a, "X", {rate(0, 1e-4, 1e-4, 0), rate(8 * kHour, 2e-4, 2e-4, 0)},
                   Span{0, 9 * kHour});
  mustWriteFunding(*b, "X", {rate(8 * kHour, 5e-4, 5e-4, 0), rate(9 * kHour, 3e-4, 3e-4, 0)},
                   Span{8 * kHour, 10 * kHour});
  mustWriteFunding(*b, "X", {}, Span{20 * kHour, 30 * kHour});
  mustWriteFunding(*b, "Y", {rate(kHour, 0, 0, 0)});
  // Both archives have a row at 8 hours. With a first, its 2e-4 is kept, and b adds only the row
  // at 9 hours.
  auto rows = mergedFunding({a.get(), b.get()}, "X", INT64_MIN, INT64_MAX);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(show(rows.value()),
            show(std::vector<FundingRow>{rate(0, 1e-4, 1e-4, 0), rate(8 * kHour, 2e-4, 2e-4, 0),
                                         rate(9 * kHour, 3e-4, 3e-4, 0)}));
  // With b first the rate at 8 hours is 5e-4. The range from 1 to 8 hours includes its end and
  // leaves out the rows at 0 and 9 hours.
  rows = mergedFunding({b.get(), a.get()}, "X", kHour, 8 * kHour);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(show(rows.value()), show(std::vector<FundingRow>{rate(8 * kHour, 5e-4, 5e-4, 0)}));
  // a covers [0, 9h) and the first span of b is [8h, 10h); they overlap and become [0, 10h). The
  // span from 20 to 30 hours touches neither and stays apart.
  auto spans = mergedFundingCoverage({a.get(), b.get()}, "X");
  ASSERT_TRUE(spans.ok()) << spans.error();
  EXPECT_EQ(show(spans.value()),
            show(std::vector<Span>{{0, 10 * kHour}, {20 * kHour, 30 * kHour}}));
  auto info = mergedFundingInfo({a.get(), b.get()});
  ASSERT_TRUE(info.ok()) << info.error();
  std::string got;
  for (const FundingInfo& f : info.value())
    got += f.inst + " " + std::to_string(f.first) + ".." + std::to_string(f.last) +
           " n=" + std::to_string(f.count) + "; ";
  // X has three distinct times, 0, 8 and 9 hours, as the one at 8 hours is counted once although
  // both archives hold it. Nine hours is 32400000.
  EXPECT_EQ(got, "X 0..32400000 n=3; Y 3600000..3600000 n=1; ");
}

// tests/fixtures/archive/v1.db, written by the store of schema version 1 (see the fixtures'
// README): its candles, spans and instruments.
struct VersionOne {
  static constexpr int64_t kT0 = 1767225600000;  // 2026-01-01T00:00Z
  // These must match the contents of the fixture exactly. They include a rounded sum, a subnormal
  // and a repeating fraction, so an upgrade that rewrote prices through text would show, and the
  // last bar is unconfirmed, so that this flag is checked too.
  std::vector<Bar> btc = {
      {kT0 - 2 * kHour, 0.1 + 0.2, 101.25, 99.5, 100.75, 1234.5, true},
      {kT0 - kHour, 100.75, 1e308, std::numeric_limits<double>::denorm_min(), 1.0 / 3, 0, true},
      {kT0, 1.0 / 3, 2, 0.25, 1.5, 7, false}};
  std::vector<Bar> eth = {{kT0 - 4 * kMinute, 2.5, 2.75, 2.25, 2.5, 10, true},
                          {kT0 - 3 * kMinute, 2.5, 2.5, 2.5, 2.5, 0, true}};

  // Checks that s holds exactly these, bit for bit.
  static void expectIn(Store& s) {
    const VersionOne v;
    // Structured bindings walk the two series with one body. The ASSERTs in this function leave
    // only expectIn, so the test that called it goes on after a failure.
    for (const auto& [inst, bar, want] : {std::make_tuple("BTC-USDT-SWAP", "1h", v.btc),
                                          std::make_tuple("ETH-USDT-SWAP", "1m", v.eth)}) {
      const std::vector<Bar> got = mustBars(s, inst, bar);
      ASSERT_EQ(got.size(), want.size()) << inst;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].OpenTime, want[i].OpenTime);
        EXPECT_EQ(got[i].Confirmed, want[i].Confirmed);
        const double g[] = {got[i].Open, got[i].High, got[i].Low, got[i].Close, got[i].Volume};
        const double w[] = {want[i].Open, want[i].High, want[i].Low, want[i].Close, want[i].Volume};
        for (int k = 0; k < 5; ++k)
          EXPECT_EQ(std::bit_cast<uint64_t>(g[k]), std::bit_cast<uint64_t>(w[k]))
              << inst << " " << got[i].OpenTime << " field " << k;
      }
    }
    // The newest bar, stored unconfirmed, is not complete.
    EXPECT_EQ(show(s.coverage("BTC-USDT-SWAP", "1h").value()),
              show(std::vector<Span>{{kT0 - 2 * kHour, kT0}}));
    // This span starts at the smallest int64_t, so nothing before it is left uncovered. It ends
    // one minute after the last ETH bar opens, which is where that bar closes.
    EXPECT_EQ(show(s.coverage("ETH-USDT-SWAP", "1m").value()),
              show(std::vector<Span>{{INT64_MIN, kT0 - 2 * kMinute}}));
    std::string seen;
    auto instruments = s.instruments();
    ASSERT_TRUE(instruments.ok()) << instruments.error();
    for (const auto& i : instruments.value())
      seen += i.inst + " " + std::to_string(i.firstSeen) + " " + std::to_string(i.lastSeen) + "; ";
    EXPECT_EQ(seen,
              "BTC-USDT-SWAP 1767225660000 1767225660000; ETH-USDT-SWAP 1767225660000 "
              "1767225660000; ");
  }
};

// The same expected contents are checked three times: by a reader of the old file, by the writer
// that upgrades it, and by a reader of the upgraded file. A change to the schema must keep each of
// these passing.
TEST(Upgrade, AVersionOneArchiveIsReadAsItIsAndUpgradedByAWriter) {
  TempDir dir;
  const fs::path p = dir.path() / "v1.db";
  // The test works on a copy, because opening for writing upgrades the file in place and the
  // fixture has to stay at version 1 for later runs.
  fs::copy_file(fs::path(PERPSWEEP_FIXTURES) / "archive" / "v1.db", p);
  const std::string before = readFile(p);
  {
    // Readers see its candles and no funding, and never write.
    auto reader = mustOpen(p, Mode::ReadOnly);
    ASSERT_NE(reader, nullptr);
    // The version reported is that of the file, not the newest one the program knows, so a reader
    // of an old archive can be told apart.
    EXPECT_EQ(reader->schemaVersion(), 1);
    VersionOne::expectIn(*reader);
    auto rows = reader->funding("BTC-USDT-SWAP", INT64_MIN, INT64_MAX);
    auto spans = reader->fundingCoverage("BTC-USDT-SWAP");
    auto info = reader->fundingInfo();
    // The old file has no funding to give, and asking for it must succeed with nothing instead of
    // failing on tables that are not there.
    ASSERT_TRUE(rows.ok() && spans.ok() && info.ok());
    EXPECT_TRUE(rows.value().empty() && spans.value().empty() && info.value().empty());
    auto merged = mergedFunding({reader.get()}, "BTC-USDT-SWAP", INT64_MIN, INT64_MAX);
    EXPECT_TRUE(merged.ok() && merged.value().empty());
  }
  EXPECT_TRUE(readFile(p) == before) << "a reader changed the file";

  // Opening for writing is all it takes: the version is 3 right after the open, before any page is
  // written.
  auto writer = mustOpen(p);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->schemaVersion(), 3);
  VersionOne::expectIn(*writer);
  EXPECT_TRUE(mustFunding(*writer, "BTC-USDT-SWAP").empty());
  // Shows that the upgraded archive accepts funding, rows and span together. The count of 1 means
  // the time was new.
  EXPECT_EQ(mustWriteFunding(*writer, "BTC-USDT-SWAP", {rate(VersionOne::kT0, 1e-4, 1e-4, 1e-4)},
                             Span{VersionOne::kT0, VersionOne::kT0 + 1}),
            1);
  // Closed before Raw and the next reader look, so that they see what the upgrade left on disk.
  writer.reset();
  {
    Raw raw(p);
    EXPECT_EQ(raw.text("PRAGMA user_version"), "3");
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  }
  auto reader = mustOpen(p, Mode::ReadOnly);
  EXPECT_EQ(reader->schemaVersion(), 3);
  VersionOne::expectIn(*reader);
  EXPECT_EQ(mustFunding(*reader, "BTC-USDT-SWAP").size(), 1u);
  EXPECT_EQ(show(reader->fundingCoverage("BTC-USDT-SWAP").value()),
            show(std::vector<Span>{{VersionOne::kT0, VersionOne::kT0 + 1}}));
}

}  // namespace
}  // namespace perpsweep::archive
