// The store's insides shared by its files (internal): the prepared statement, the connection
// with its schema version, and the helpers that candles, funding and coverage have in common.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/store.h"

namespace perpsweep::archive {

// A prepared statement, finalized when it goes out of scope. Errors name the archive.
class Statement {
 public:
  // A statement that is not owned is one the store keeps: it is reset, not finalized.
  Statement(sqlite3* db, sqlite3_stmt* stmt, const std::string& path, bool owned = true)
      : db_(db), stmt_(stmt), path_(&path), owned_(owned) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        path_(other.path_),
        owned_(other.owned_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  static Result<Statement> prepare(sqlite3* db, const std::string& path, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
      return Status::Error(path + ": " + sqlite3_errmsg(db));
    return Statement(db, stmt, path);
  }

  // Binding fails only on a bad index or an oversized value; the error shows at step().
  void bindText(int index, std::string_view text) {
    // An empty view may have no data, which SQLite would take for NULL.
    keep(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bindInt(int index, int64_t v) { keep(sqlite3_bind_int64(stmt_, index, v)); }
  void bindReal(int index, double v) { keep(sqlite3_bind_double(stmt_, index, v)); }
  void bindNull(int index) { keep(sqlite3_bind_null(stmt_, index)); }

  // Steps once: true with a row to read, false when done, or the error.
  Result<bool> step() {
    if (bindError_ != SQLITE_OK) return Status::Error(*path_ + ": " + sqlite3_errstr(bindError_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Status::Error(*path_ + ": " + sqlite3_errmsg(db_));
  }
  // Steps a statement that returns no rows.
  Status run() {
    Result<bool> r = step();
    if (!r.ok()) return Status::Error(r.error());
    reset();
    return {};
  }
  void reset() { sqlite3_reset(stmt_); }

  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  void keep(int rc) {
    if (bindError_ == SQLITE_OK) bindError_ = rc;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  const std::string* path_;
  bool owned_;
  int bindError_ = SQLITE_OK;
};

// -0 is stored as 0; every other double as it is.
inline double storedValue(double x) { return x == 0 ? 0.0 : x; }

inline bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline std::string seriesName(std::string_view inst, std::string_view bar) {
  std::string s(inst);
  s += ' ';
  s += bar;
  return s;
}

// The queries of one table of complete spans, keyed by ?1 (and ?2 when it has two key
// columns); ?N and ?N+1 are a span's ends. Every text a literal, so that it may be kept.
struct SpanTable {
  int keys;              // key columns bound before the span's ends
  const char* read;      // the spans of a key, ascending
  const char* touching;  // the spans of a key that overlap or touch [?N, ?N+1]
  const char* drop;      // deletes those
  const char* put;       // inserts (key..., from, to)
};

// The candles' spans, by instrument and bar.
inline constexpr SpanTable kCandleSpans = {
    .keys = 2,
    .read =
        "SELECT from_time, to_time FROM coverage WHERE inst_id = ?1 AND bar = ?2 "
        "ORDER BY from_time",
    .touching =
        "SELECT from_time, to_time FROM coverage WHERE inst_id = ?1 AND bar = ?2 "
        "AND from_time <= ?4 AND to_time >= ?3",
    .drop =
        "DELETE FROM coverage WHERE inst_id = ?1 AND bar = ?2 "
        "AND from_time <= ?4 AND to_time >= ?3",
    .put = "INSERT OR REPLACE INTO coverage VALUES (?1, ?2, ?3, ?4)",
};

// The funding times' spans, by instrument.
inline constexpr SpanTable kFundingSpans = {
    .keys = 1,
    .read = "SELECT from_time, to_time FROM funding_coverage WHERE inst_id = ?1 ORDER BY from_time",
    .touching =
        "SELECT from_time, to_time FROM funding_coverage WHERE inst_id = ?1 "
        "AND from_time <= ?3 AND to_time >= ?2",
    .drop = "DELETE FROM funding_coverage WHERE inst_id = ?1 AND from_time <= ?3 AND to_time >= ?2",
    .put = "INSERT OR REPLACE INTO funding_coverage VALUES (?1, ?2, ?3)",
};

struct Store::Impl {
  std::string path;
  Mode mode = Mode::ReadOnly;
  sqlite3* db = nullptr;
  int lockFd = -1;
  int version = 0;                            // the file's schema version, once examined
  std::map<const char*, sqlite3_stmt*> kept;  // by the address of the query's text
  std::set<std::string> rangeChecked;         // series whose open times were all integers

  ~Impl() {
    for (auto& [sql, stmt] : kept) sqlite3_finalize(stmt);
    if (db != nullptr) sqlite3_close(db);
    if (lockFd >= 0) ::close(lockFd);
  }

  Status error() const { return Status::Error(path + ": " + sqlite3_errmsg(db)); }
  Status notArchive(std::string_view why) const {
    return Status::Error(path + ": not a perpsweep archive (" + std::string(why) + ")");
  }
  Status readOnly() const { return Status::Error(path + ": the archive is open read-only"); }

  Result<Statement> prepare(std::string_view sql) { return Statement::prepare(db, path, sql); }

  // A query prepared once and kept for the life of the store, for reads made once a series
  // or a stretch of one; sql must be a literal. One use of it at a time.
  Result<Statement> keptQuery(const char* sql);

  Status exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return error();
    return {};
  }

  // Ends a write transaction begun with BEGIN IMMEDIATE: commits when status is ok, else
  // rolls back (SQLite may already have, after an I/O error or a full disk).
  Status finish(Status status) {
    if (status.ok()) status = exec("COMMIT");
    if (!status.ok() && sqlite3_get_autocommit(db) == 0) exec("ROLLBACK");
    return status;
  }

  // --- store_schema.cpp: opening, recognising, creating and upgrading the file.

  // The one integer a query such as a PRAGMA returns; lastCode keeps SQLite's code of a
  // failure for the caller to tell a foreign file from other errors.
  Result<int64_t> queryInt(std::string_view sql, int& lastCode);
  // A connection to the file with flags, waiting on locks rather than failing.
  static Result<std::unique_ptr<Impl>> connect(const std::string& path, Mode mode, int flags);
  // Whether the file is an empty database or an archive of ours this program can read (its
  // version then in `version`); the reasons it is neither as errors. Only reads. Inside a
  // write transaction SQLite has already made the first page of an empty file in memory, so
  // there an empty file has one page and no schema.
  enum class Content { Empty, Archive };
  Result<Content> examine(bool inWriteTransaction = false);
  // Creates the schema in an empty file, or brings an archive of an older version to
  // kSchemaVersion, in one transaction that first looks again, so that two programs creating
  // or upgrading one archive at once both end with the one schema.
  Status createOrUpgrade();
  // Whether every table of the file's version has the columns and primary key this program
  // creates, and every key column of the candles and funding holds texts only: a file that
  // passes is one every reader reads alike.
  Status checkShape();
  Status checkKeys();
  Status setUpWriter(const OpenOptions& options);

  // --- store_candles.cpp

  // Reads open..confirmed from column col on, refusing what no writer of ours stores.
  Status decodeValues(const Statement& row, int col, std::string_view inst, std::string_view bar,
                      Bar& out) const;
  Status badTime(std::string_view inst, std::string_view bar) const;

  // --- store_coverage.cpp: the spans of the candles and of the funding times.

  // The spans of a key in table (bar is ignored by a table keyed by instrument alone),
  // merged where they touch or overlap, ascending. `spans` names them in errors:
  // "coverage of BTC-USDT-SWAP 1m", "funding coverage of BTC-USDT-SWAP".
  Result<std::vector<Span>> readSpans(const SpanTable& table, std::string_view inst,
                                      std::string_view bar, const std::string& spans);
  // Merges [from, to) with the stored spans of the key that overlap or touch it.
  Status mergeSpan(const SpanTable& table, std::string_view inst, std::string_view bar,
                   const std::string& spans, Span span);
  Status badSpan(const std::string& spans) const;
};

}  // namespace perpsweep::archive
