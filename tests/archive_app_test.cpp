// perpsweep-archive's commands driven as a library, without a process: what info and export
// write for a small archive, and the usage errors they give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/store.h"
#include "archive_app/commands.h"
#include "support/process.h"

namespace perpsweep::archive_app {
namespace {

// Milliseconds since the Unix epoch, on a whole hour, so kT0 plus n times kHour opens the nth 1h
// bar after it.
constexpr int64_t kT0 = 1767225600000;  // 2026-01-01T00:00Z
constexpr int64_t kHour = 3600000;

// A command's standard streams in memory.
class Streams {
 public:
  Streams()
      : out_(open_memstream(&outText_, &outSize_)), err_(open_memstream(&errText_, &errSize_)) {}
  ~Streams() {
    close();
    std::free(outText_);
    std::free(errText_);
  }
  // Must be taken before out() or err() is called: both close the streams and leave null pointers
  // here. That is why the tests make a fresh Streams for each command.
  CommandIO io() { return {"http://127.0.0.1:1", clock_, sleeper_, out_, err_}; }
  // A memory stream's text and size are only sure to be current after a flush or close, so reading
  // ends the capture. Either text can be read first, and more than once.
  std::string out() {
    close();
    return std::string(outText_, outSize_);
  }
  std::string err() {
    close();
    return std::string(errText_, errSize_);
  }

 private:
  // Nulling both pointers makes a second call harmless, as when out(), err() and the destructor
  // each get here.
  void close() {
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
    out_ = err_ = nullptr;
  }
  char *outText_ = nullptr, *errText_ = nullptr;
  size_t outSize_ = 0, errSize_ = 0;
  // Declared after the buffers and sizes, whose null and zero initializers must run before
  // open_memstream is given their addresses.
  std::FILE *out_, *err_;
  RealClock clock_;
  RealSleeper sleeper_;
};

// An archive of one instrument whose id a spreadsheet would take for a formula: a 1h series
// of three bars, the middle one left unconfirmed (stale), and one funding rate.
std::string smallArchive(const testing::TempDir& dir) {
  const std::string path = (dir.path() / "a.db").string();
  auto store = archive::Store::open(path, archive::Store::Mode::ReadWrite);
  // EXPECT rather than ASSERT, which can only be used in a function returning void.
  EXPECT_TRUE(store.ok()) << store.error();
  // The last field is Confirmed. Two bars lack it, but the newest does not count as stale, hence 2
  // unconfirmed and 1 stale in the listings.
  std::vector<archive::Bar> bars = {{kT0, 100, 101, 99, 100.5, 7, true},
                                    {kT0 + kHour, 100.5, 102, 100, 101, 3, false},
                                    {kT0 + 2 * kHour, 101, 101.5, 100.5, 101, 1.5, false}};
  EXPECT_TRUE(store.value()->writePage("=X-USDT-SWAP", "1h", bars, std::nullopt).ok());
  archive::FundingRow rate;
  rate.FundingTime = kT0;
  rate.Rate = 0.0001;
  EXPECT_TRUE(store.value()->writeFundingPage("=X-USDT-SWAP", {rate}, std::nullopt).ok());
  return path;
}

TEST(InfoCommand, ListsEachSeriesWithItsUnconfirmedAndStaleBars) {
  testing::TempDir dir;
  const std::string path = smallArchive(dir);
  Streams json;
  EXPECT_EQ(runInfoCommand({{path}, true}, json.io()), 0);
  // Bars at 00:00, 01:00 and 02:00 fill the range, so none is missing. The funding entry follows
  // the series and has no bar key.
  EXPECT_EQ(json.out(),
            "[\n{\"inst_id\":\"=X-USDT-SWAP\",\"bar\":\"1h\",\"first\":\"2026-01-01T00:00:00Z\","
            "\"last\":\"2026-01-01T02:00:00Z\",\"bars\":3,\"missing\":0,\"unconfirmed\":2,"
            "\"stale\":1},\n{\"inst_id\":\"=X-USDT-SWAP\",\"first\":\"2026-01-01T00:00:00Z\","
            "\"last\":\"2026-01-01T00:00:00Z\",\"funding_rates\":1}\n]\n");
  Streams table;
  EXPECT_EQ(runInfoCommand({{path}, false}, table.io()), 0);
  EXPECT_EQ(table.out(),
            "instrument           bar  first                last                     bars  "
            "missing unconf stale\n"
            "=X-USDT-SWAP         1h   2026-01-01T00:00:00Z 2026-01-01T02:00:00Z        3  "
            "      0      2     1\n"
            "instrument           first funding        last funding            rates\n"
            "=X-USDT-SWAP         2026-01-01T00:00:00Z 2026-01-01T00:00:00Z        1\n");
  Streams missing;
  EXPECT_EQ(runInfoCommand({{(dir.path() / "none.db").string()}, false}, missing.io()), kUsage);
  EXPECT_NE(missing.err().find("none.db: no such archive"), std::string::npos);
}

TEST(ExportCommand, WritesTheSeriesAsCsvWithItsTextsDefused) {
  testing::TempDir dir;
  const std::string path = smallArchive(dir);
  Streams csv;
  ExportArgs args;
  args.archives = {path};
  args.inst = "=X-USDT-SWAP";
  args.funding = true;
  EXPECT_EQ(runExportCommand(args, csv.io()), 0);
  // The leading apostrophe makes a spreadsheet read the id as text. The rate 0.0001 comes out in
  // its shortest form, 1e-04.
  EXPECT_EQ(csv.out(), "inst_id,funding_time,rate\n'=X-USDT-SWAP,1767225600000,1e-04\n");
  // Cleared before a bar is set, since the two kinds of export exclude each other.
  args.funding = false;
  args.bar = "1h";
  Streams bars;
  EXPECT_EQ(runExportCommand(args, bars.io()), 0);
  EXPECT_EQ(bars.out(),
            "open_time,open,high,low,close,volume,confirmed\n"
            "1767225600000,100,101,99,100.5,7,1\n"
            "1767229200000,100.5,102,100,101,3,0\n"
            "1767232800000,101,101.5,100.5,101,1.5,0\n");
  args.bar = "4h";
  Streams bad;
  // The archive and instrument are valid here, so the interval alone causes the usage status.
  EXPECT_EQ(runExportCommand(args, bad.io()), kUsage);
  EXPECT_NE(bad.err().find("unknown interval \"4h\""), std::string::npos) << bad.err();
}

}  // namespace
}  // namespace perpsweep::archive_app
