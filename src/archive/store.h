// The candle archive: one SQLite file per archive, with a public schema that outside tools
// read (candles, instruments, funding), the ranges of history known to be complete, and the
// lock that keeps a second fetch out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"

namespace perpsweep::archive {

// The schema version this program writes, kept in PRAGMA user_version.
inline constexpr int kSchemaVersion = 3;

// One stored bar. Prices and volume are the doubles the candle parser produced, bit for
// bit, but for -0, which is stored as 0.
struct Bar {
  int64_t OpenTime = 0;  // milliseconds since the epoch
  double Open = 0, High = 0, Low = 0, Close = 0, Volume = 0;
  bool Confirmed = false;
};

// What writing one page did.
struct PageCounts {
  int64_t added = 0;     // open times not stored before
  int64_t replaced = 0;  // stored bars overwritten (an unconfirmed bar, or a changed one)
  int64_t unchanged = 0;
};

// A range of open times [from, to) of one series in which every bar the exchange has is
// stored. from may be INT64_MIN: the exchange has nothing older.
struct Span {
  int64_t from = 0, to = 0;
};

// One series as `info` shows it.
struct SeriesInfo {
  std::string inst, bar;
  int64_t first = 0, last = 0;  // open times of the oldest and newest stored bars
  int64_t count = 0;            // bars stored
  int64_t missing = 0;          // bars absent between first and last by the bar's spacing
  int64_t unconfirmed = 0;
  int64_t stale = 0;  // unconfirmed bars that are not the newest: the next fetch mends them
};

// One funding event of a swap as stored: its time, the rate the replay charges (the settled
// realizedRate, else fundingRate), and the received columns as they came (empty where the
// exchange sent an empty text). Rates are stored bit for bit, but for -0, stored as 0.
struct FundingRow {
  int64_t FundingTime = 0;  // milliseconds since the epoch
  double Rate = 0;
  std::optional<double> RealizedRate, FundingRate;
  std::optional<std::string> Method;
};

// One instrument's stored funding history as `info` shows it.
struct FundingInfo {
  std::string inst;
  int64_t first = 0, last = 0;  // the oldest and newest funding times stored
  int64_t count = 0;
};

// Where an instrument's funding history begins on the exchange, as a fetch found it: the
// oldest funding time served, and how far back that fetch asked. Funding before first_time
// is not there to fetch; it is still not known to be none (the replay's coverage is apart).
struct FundingStart {
  int64_t firstTime = 0;
  int64_t askedFrom = 0;
};

// How a store is opened beyond its mode.
struct OpenOptions {
  // The largest size the file may grow to, in database pages (PRAGMA max_page_count); 0
  // leaves SQLite's limit. A write that needs more fails with "database or disk is full",
  // as on a full disk. Ignored for ReadOnly.
  int64_t maxPageCount = 0;
};

class Store {
 public:
  enum class Mode { ReadOnly, ReadWrite };

  // Opens an archive. ReadWrite creates the file and its schema when it does not exist,
  // and turns on WAL. A file that is not an archive of ours, or one whose schema version is
  // newer than kSchemaVersion, is refused with a clear error and left untouched.
  static Result<std::unique_ptr<Store>> open(const std::string& path, Mode mode,
                                             const OpenOptions& options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const;

  // Takes the archive's fetch lock (an advisory lock on "<path>-fetch.lock") for the life
  // of this store, or says that another fetch holds it. Readers never need it.
  Status lockForFetch();

  // Writes the bars of one series and marks [covered.from, covered.to) complete, all in one
  // transaction: a new open time is added; a stored unconfirmed bar is replaced by the new
  // one; a stored confirmed bar is replaced only by a confirmed bar that differs. Bars must
  // be finite (the caller rejects the others).
  Result<PageCounts> writePage(std::string_view inst, std::string_view bar,
                               const std::vector<Bar>& bars, std::optional<Span> covered);

  // The schema version of the file: 1 for an archive made before funding was kept (readers
  // see no funding in it), else kSchemaVersion.
  int schemaVersion() const;

  // Writes funding rows of one instrument and marks the funding times [covered.from,
  // covered.to) complete, all in one transaction; a row at a stored time replaces it.
  // Returns the rows added (times not stored before). Rates must be finite.
  // With start, also keeps where the instrument's funding history begins.
  Result<int64_t> writeFundingPage(std::string_view inst, const std::vector<FundingRow>& rows,
                                   std::optional<Span> covered,
                                   std::optional<FundingStart> start = std::nullopt);

  // Where the instrument's funding history begins, as the last fetch that found it kept it;
  // empty when none did, or on an archive older than version 3.
  Result<std::optional<FundingStart>> fundingStart(std::string_view inst);

  // The funding rows of an instrument with from <= time <= to, ascending; none on a
  // version-1 archive.
  Result<std::vector<FundingRow>> funding(std::string_view inst, int64_t from, int64_t to);

  // The spans of funding times of an instrument known complete, merged where they touch or
  // overlap, ascending; none on a version-1 archive.
  Result<std::vector<Span>> fundingCoverage(std::string_view inst);

  // Every instrument with funding stored, by instrument.
  Result<std::vector<FundingInfo>> fundingInfo();

  // Records that a fetch saw these instruments in the exchange's list at nowMs.
  Status noteInstruments(const std::vector<std::string>& ids, int64_t nowMs);

  // The complete spans of a series, merged where they touch or overlap, ascending. A stored
  // unconfirmed bar, a snapshot of a forming bar, is never complete: the spans leave out
  // [its open time, its open time + the bar's spacing), so that a fetch asks for it again.
  Result<std::vector<Span>> coverage(std::string_view inst, std::string_view bar);

  // The oldest and newest stored open times of a series; empty when it has none.
  Result<std::optional<Span>> storedRange(std::string_view inst, std::string_view bar);

  // Every series stored, as (instrument, bar), by the key's order: one seek a series, so
  // that it costs nothing like reading the bars.
  Result<std::vector<std::pair<std::string, std::string>>> series();

  // The bars of a series with from <= open time <= to, ascending.
  Result<std::vector<Bar>> bars(std::string_view inst, std::string_view bar, int64_t from,
                                int64_t to);

  // The open time of the n-th newest bar (n >= 1) of a series with open time <= upTo,
  // counting confirmed bars only when asked; empty when the series has fewer.
  Result<std::optional<int64_t>> nthNewest(std::string_view inst, std::string_view bar,
                                           int64_t upTo, int64_t n, bool confirmedOnly);

  // Every series stored, by instrument then bar in grid order.
  Result<std::vector<SeriesInfo>> info();

  // The instruments table: (inst_id, first_seen, last_seen), by inst_id.
  struct InstrumentSeen {
    std::string inst;
    int64_t firstSeen = 0, lastSeen = 0;
  };
  Result<std::vector<InstrumentSeen>> instruments();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bars of one series merged from several archives, ascending; a bar stored in two archives
// with other values is named in `conflicts` ("<inst> <bar> <open_time>: <path1> and <path2>
// differ") and the first archive's bar is kept. With confirmedOnly, each archive's
// unconfirmed bars are left out before the merge.
Result<std::vector<Bar>> mergedBars(const std::vector<Store*>& stores, std::string_view inst,
                                    std::string_view bar, int64_t from, int64_t to,
                                    std::vector<std::string>& conflicts,
                                    bool confirmedOnly = false);

// Every series of several archives as `info` shows it, over the union of their bars, in the
// order of Store::info; conflicting bars are named in `conflicts` as by mergedBars.
Result<std::vector<SeriesInfo>> mergedInfo(const std::vector<Store*>& stores,
                                           std::vector<std::string>& conflicts);

// Funding rows of one instrument merged from several archives, ascending by time; where two
// archives hold the same time, the first archive's row is kept.
Result<std::vector<FundingRow>> mergedFunding(const std::vector<Store*>& stores,
                                              std::string_view inst, int64_t from, int64_t to);

// The funding coverage of one instrument over several archives: the union of their spans,
// merged, ascending.
Result<std::vector<Span>> mergedFundingCoverage(const std::vector<Store*>& stores,
                                                std::string_view inst);

// Every instrument with funding in any of several archives, by instrument, over the union
// of their rows as mergedFunding takes it.
Result<std::vector<FundingInfo>> mergedFundingInfo(const std::vector<Store*>& stores);

// Opens every archive for reading, or says which cannot be.
Result<std::vector<std::unique_ptr<Store>>> openForReading(const std::vector<std::string>& paths);

// The stores as the merged readers take them.
std::vector<Store*> pointersTo(const std::vector<std::unique_ptr<Store>>& stores);

}  // namespace perpsweep::archive
