// Opening an archive that is any file at all: the input is the bytes of the file. Oracle:
// opening never changes the file, for reading or for writing, when it is refused; a file that
// opens is one every reader reads alike: the series that info lists are the ones series()
// walks, and each one's bars are all there (or the read names a value it refuses), and so is
// each instrument's funding. Only a file that SQLite's own integrity check finds damaged (a
// B-tree out of order, which no check at opening can afford to look for) may be read unalike.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "archive/store.h"
#include "fuzz_check.h"

using namespace perpsweep;
using namespace perpsweep::archive;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void removeAll(const std::string& path) {
  for (const char* side : {"", "-wal", "-shm", "-journal"}) std::remove((path + side).c_str());
}

// Whether every reader of an opened archive agrees with the others.
bool readAlike(Store& store) {
  auto info = store.info();
  auto series = store.series();
  if (!info.ok()) return true;
  if (!series.ok() || series.value().size() != info.value().size()) return false;
  for (const SeriesInfo& si : info.value()) {
    bool walked = false;
    for (const auto& [inst, bar] : series.value()) walked |= inst == si.inst && bar == si.bar;
    if (!walked) return false;
    FUZZ_CHECK(si.stale >= 0 && si.stale <= si.unconfirmed && si.unconfirmed <= si.count);
    auto bars = store.bars(si.inst, si.bar, INT64_MIN, INT64_MAX);
    if (!bars.ok()) continue;  // a value it refuses, named
    if (static_cast<int64_t>(bars.value().size()) != si.count ||
        bars.value().front().OpenTime != si.first || bars.value().back().OpenTime != si.last)
      return false;
    (void)store.coverage(si.inst, si.bar);
  }
  auto funding = store.fundingInfo();
  if (!funding.ok()) return true;
  for (const FundingInfo& fi : funding.value()) {
    auto rows = store.funding(fi.inst, INT64_MIN, INT64_MAX);
    if (!rows.ok()) continue;
    if (static_cast<int64_t>(rows.value().size()) != fi.count) return false;
    (void)store.fundingCoverage(fi.inst);
    (void)store.fundingStart(fi.inst);
  }
  return true;
}

// Whether SQLite's full integrity check finds the file damaged.
bool damaged(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(q, 0);
      ok = text != nullptr && std::string(reinterpret_cast<const char*>(text)) == "ok";
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return !ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // no bytes: a new archive to set up
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string path = dir + "/perpsweep-store-fuzz-" + std::to_string(getpid()) + ".db";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  removeAll(path);
  std::ofstream(path, std::ios::binary) << bytes;
  {
    auto reader = Store::open(path, Store::Mode::ReadOnly);
    if (reader.ok() && !readAlike(*reader.value())) FUZZ_CHECK(damaged(path));
    FUZZ_CHECK(readAll(path) == bytes);
    if (!reader.ok()) {
      // What a reader refuses, a writer refuses too, and leaves as it was.
      auto writer = Store::open(path, Store::Mode::ReadWrite);
      FUZZ_CHECK(!writer.ok());
      FUZZ_CHECK(readAll(path) == bytes);
    }
  }
  removeAll(path);
  return 0;
}
