// The candle archive in SQLite: opening and recognising the file, a page of bars written with
// its complete span in one transaction, and the reads behind fetch planning, info and export.
#include "archive/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "common/grid.h"

namespace perpsweep::archive {

namespace {

// Whether the directory holding path lies on a file system mounted read-only.
bool onReadOnlyFileSystem(const std::string& path) {
  struct statvfs fs {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  return statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// "file:<path>?immutable=1" with the path's URI-special bytes percent-encoded.
std::string immutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x21 || c > 0x7E) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

// PRAGMA application_id of our archives, "PSWP" in ASCII, so that another program's SQLite
// file is told apart from an archive.
constexpr int64_t kApplicationId = 0x50535750;
// Readers and writers of one archive wait this long for each other instead of failing.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"sql(
CREATE TABLE candles(
  inst_id TEXT NOT NULL, bar TEXT NOT NULL, open_time INTEGER NOT NULL,
  open REAL NOT NULL, high REAL NOT NULL, low REAL NOT NULL, close REAL NOT NULL,
  volume REAL NOT NULL, confirmed INTEGER NOT NULL,
  PRIMARY KEY (inst_id, bar, open_time)) WITHOUT ROWID;
CREATE TABLE instruments(
  inst_id TEXT NOT NULL PRIMARY KEY, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL);
CREATE TABLE coverage(
  inst_id TEXT NOT NULL, bar TEXT NOT NULL, from_time INTEGER NOT NULL, to_time INTEGER NOT NULL,
  PRIMARY KEY (inst_id, bar, from_time)) WITHOUT ROWID;
)sql";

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
double storedValue(double x) { return x == 0 ? 0.0 : x; }

bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool sameBar(const Bar& a, const Bar& b) {
  return sameBits(a.Open, b.Open) && sameBits(a.High, b.High) && sameBits(a.Low, b.Low) &&
         sameBits(a.Close, b.Close) && sameBits(a.Volume, b.Volume) && a.Confirmed == b.Confirmed;
}

std::string seriesName(std::string_view inst, std::string_view bar) {
  std::string s(inst);
  s += ' ';
  s += bar;
  return s;
}

// Bars absent between first and last at the label's spacing; 0 for a label off the grid or
// stored times off its spacing. Exact for any stored times, however far apart.
int64_t missingBars(std::string_view bar, int64_t first, int64_t last, int64_t count) {
  const IntervalSpec* iv = findInterval(bar);
  if (iv == nullptr || last < first) return 0;
  const uint64_t spacing = static_cast<uint64_t>(iv->spacingMs);
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  if (span % spacing != 0) return 0;
  const uint64_t expected = span / spacing + 1;
  const uint64_t stored = static_cast<uint64_t>(std::max<int64_t>(count, 0));
  return expected > stored ? static_cast<int64_t>(expected - stored) : 0;
}

// By instrument byte-wise, then bar in grid order; labels off the grid last, byte-wise.
bool seriesBefore(const SeriesInfo& a, const SeriesInfo& b) {
  if (a.inst != b.inst) return a.inst < b.inst;
  auto rank = [](const std::string& label) {
    const IntervalSpec* iv = findInterval(label);
    return iv == nullptr ? kIntervals.size() : static_cast<size_t>(iv - kIntervals.data());
  };
  if (rank(a.bar) != rank(b.bar)) return rank(a.bar) < rank(b.bar);
  return a.bar < b.bar;
}

}  // namespace

struct Store::Impl {
  std::string path;
  Mode mode = Mode::ReadOnly;
  sqlite3* db = nullptr;
  int lockFd = -1;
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

  Result<Statement> prepare(std::string_view sql) { return Statement::prepare(db, path, sql); }

  // A query prepared once and kept for the life of the store, for reads made once a series
  // or a stretch of one; sql must be a literal. One use of it at a time.
  Result<Statement> keptQuery(const char* sql) {
    auto it = kept.find(sql);
    if (it == kept.end()) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return error();
      it = kept.emplace(sql, stmt).first;
    }
    return Statement(db, it->second, path, false);
  }

  Status exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return error();
    return {};
  }

  // The one integer a query such as a PRAGMA returns; lastCode keeps SQLite's code of a
  // failure for the caller to tell a foreign file from other errors.
  Result<int64_t> queryInt(std::string_view sql, int& lastCode) {
    auto stmt = prepare(sql);
    if (!stmt.ok()) {
      lastCode = sqlite3_errcode(db);
      return Status::Error(stmt.error());
    }
    auto row = stmt.value().step();
    if (!row.ok()) {
      lastCode = sqlite3_errcode(db);
      return Status::Error(row.error());
    }
    if (!row.value() || stmt.value().type(0) != SQLITE_INTEGER)
      return Status::Error(path + ": unexpected answer to " + std::string(sql));
    return stmt.value().integer(0);
  }

  // A connection to the file with flags, waiting on locks rather than failing.
  static Result<std::unique_ptr<Impl>> connect(const std::string& path, Mode mode, int flags) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->mode = mode;
    // On a read-only file system a WAL archive cannot get its shared-memory file, so
    // readers there open it as immutable: nothing can write it while it is mounted so.
    std::string name = path;
    if (flags == SQLITE_OPEN_READONLY && onReadOnlyFileSystem(path)) {
      name = immutableUri(path);
      flags |= SQLITE_OPEN_URI;
    }
    // A store belongs to one thread at a time: SQLite's own locking of each call is not needed.
    flags |= SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name.c_str(), &impl->db, flags, nullptr) != SQLITE_OK) {
      if (impl->db == nullptr) return Status::Error(path + ": out of memory");
      return impl->error();
    }
    sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
    return impl;
  }

  // Whether the file is an empty database or an archive of ours this program can read; the
  // reasons it is neither as errors. Only reads. Inside a write transaction SQLite has already
  // made the first page of an empty file in memory, so there an empty file has one page and
  // no schema.
  enum class Content { Empty, Archive };
  Result<Content> examine(bool inWriteTransaction = false) {
    int code = SQLITE_OK;
    auto refuse = [&](const Status& failure) -> Status {
      if (code == SQLITE_NOTADB) return notArchive("file is not a database");
      return failure;
    };
    // The application id comes from the header alone, so a foreign schema is never parsed.
    auto appId = queryInt("PRAGMA application_id", code);
    if (!appId.ok()) return refuse(Status::Error(appId.error()));
    if (appId.value() != kApplicationId) {
      auto pages = queryInt("PRAGMA page_count", code);
      if (!pages.ok()) return refuse(Status::Error(pages.error()));
      if (pages.value() == 0) return Content::Empty;
      if (inWriteTransaction && pages.value() == 1) {
        auto objects = queryInt("SELECT count(*) FROM sqlite_master", code);
        if (!objects.ok()) return refuse(Status::Error(objects.error()));
        if (objects.value() == 0) return Content::Empty;
      }
      return notArchive("an SQLite database of another program");
    }
    auto version = queryInt("PRAGMA user_version", code);
    if (!version.ok()) return refuse(Status::Error(version.error()));
    if (version.value() > kSchemaVersion)
      return Status::Error(path + ": archive schema version " + std::to_string(version.value()) +
                           " is newer than this program's " + std::to_string(kSchemaVersion));
    auto tables = queryInt(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('candles', 'instruments', 'coverage')",
        code);
    if (!tables.ok()) return refuse(Status::Error(tables.error()));
    if (version.value() < 1 || tables.value() != 3) return notArchive("its tables are missing");
    return Content::Archive;
  }

  // Creates the schema in an empty file, in one transaction that first looks again, so that
  // two programs creating one archive at once both end with the one schema.
  Status initialise() {
    if (Status s = exec("BEGIN IMMEDIATE"); !s.ok()) return s;
    auto content = examine(true);
    Status s;
    if (!content.ok()) {
      s = Status::Error(content.error());
    } else if (content.value() == Content::Empty) {
      const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                  "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
      s = exec(kSchema);
      if (s.ok()) s = exec(pragmas.c_str());
    }
    if (s.ok()) s = exec("COMMIT");
    if (!s.ok() && sqlite3_get_autocommit(db) == 0) exec("ROLLBACK");
    return s;
  }

  Status setUpWriter(const OpenOptions& options) {
    auto mode = prepare("PRAGMA journal_mode = WAL");
    if (!mode.ok()) return Status::Error(mode.error());
    auto row = mode.value().step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value() || mode.value().text(0) != "wal")
      return Status::Error(path + ": cannot use write-ahead logging on this file");
    if (Status s = exec("PRAGMA synchronous = NORMAL"); !s.ok()) return s;
    if (options.maxPageCount > 0) {
      const std::string limit = "PRAGMA max_page_count = " + std::to_string(options.maxPageCount);
      if (Status s = exec(limit.c_str()); !s.ok()) return s;
    }
    return {};
  }

  Status readOnly() const { return Status::Error(path + ": the archive is open read-only"); }

  // Reads open..confirmed from column col on, refusing what no writer of ours stores.
  Status decodeValues(const Statement& row, int col, std::string_view inst, std::string_view bar,
                      Bar& out) const {
    static constexpr const char* kNames[] = {"open", "high", "low", "close", "volume"};
    double* fields[] = {&out.Open, &out.High, &out.Low, &out.Close, &out.Volume};
    auto bad = [&](std::string_view what) {
      return Status::Error(path + ": candle " + seriesName(inst, bar) + " " +
                           std::to_string(out.OpenTime) + ": " + std::string(what));
    };
    for (int i = 0; i < 5; ++i) {
      const int t = row.type(col + i);
      if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
        return bad(std::string(kNames[i]) + " is not a number");
      *fields[i] = row.real(col + i);
      if (!std::isfinite(*fields[i])) return bad(std::string(kNames[i]) + " is not finite");
    }
    // The type is read before the value: reading a value may convert it.
    if (row.type(col + 5) != SQLITE_INTEGER) return bad("confirmed is not 0 or 1");
    const int64_t confirmed = row.integer(col + 5);
    if (confirmed != 0 && confirmed != 1) return bad("confirmed is not 0 or 1");
    out.Confirmed = confirmed == 1;
    return {};
  }

  Status badTime(std::string_view inst, std::string_view bar) const {
    return Status::Error(path + ": candles of " + seriesName(inst, bar) +
                         " hold an open_time that is not an integer");
  }

  Status badSpan(std::string_view inst, std::string_view bar) const {
    return Status::Error(path + ": coverage of " + seriesName(inst, bar) +
                         " holds a span that is not a pair of integers, from before to");
  }

  // Merges [from, to) with the stored spans of the series that overlap or touch it.
  Status mergeCoverage(std::string_view inst, std::string_view bar, Span span) {
    auto touching = prepare(
        "SELECT from_time, to_time FROM coverage WHERE inst_id = ?1 AND bar = ?2 "
        "AND from_time <= ?4 AND to_time >= ?3");
    auto drop = prepare(
        "DELETE FROM coverage WHERE inst_id = ?1 AND bar = ?2 "
        "AND from_time <= ?4 AND to_time >= ?3");
    auto put = prepare("INSERT OR REPLACE INTO coverage VALUES (?1, ?2, ?3, ?4)");
    if (!touching.ok()) return Status::Error(touching.error());
    if (!drop.ok()) return Status::Error(drop.error());
    if (!put.ok()) return Status::Error(put.error());
    Span merged = span;
    for (Statement* s : {&touching.value(), &drop.value()}) {
      s->bindText(1, inst);
      s->bindText(2, bar);
      s->bindInt(3, span.from);
      s->bindInt(4, span.to);
    }
    Statement& t = touching.value();
    for (;;) {
      auto row = t.step();
      if (!row.ok()) return Status::Error(row.error());
      if (!row.value()) break;
      if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER) return badSpan(inst, bar);
      merged.from = std::min(merged.from, t.integer(0));
      merged.to = std::max(merged.to, t.integer(1));
    }
    t.reset();
    if (Status s = drop.value().run(); !s.ok()) return s;
    Statement& p = put.value();
    p.bindText(1, inst);
    p.bindText(2, bar);
    p.bindInt(3, merged.from);
    p.bindInt(4, merged.to);
    return p.run();
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

const std::string& Store::path() const { return impl_->path; }

Result<std::unique_ptr<Store>> Store::open(const std::string& path, Mode mode,
                                           const OpenOptions& options) {
  // Connections on several threads would otherwise share one lock for SQLite's memory
  // statistics, which nothing here reads. Only possible before SQLite starts.
  static const int memstatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatusOff;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Status::Error(path + ": " + std::strerror(errno));
  if (!exists && mode == Mode::ReadOnly) return Status::Error(path + ": no such archive");
  if (exists && !S_ISREG(st.st_mode))
    return Status::Error(path + ": not a perpsweep archive (not a regular file)");

  // A file that exists is first examined over a read-only connection: one that may write
  // would roll back another program's hot journal or checkpoint its log into the file when
  // closed, and a refused file must be left exactly as it was.
  bool empty = !exists;
  if (exists) {
    auto probe = Impl::connect(path, mode, SQLITE_OPEN_READONLY);
    if (!probe.ok()) return Status::Error(probe.error());
    auto content = probe.value()->examine();
    if (!content.ok()) return Status::Error(content.error());
    empty = content.value() == Impl::Content::Empty;
    if (mode == Mode::ReadOnly) {
      if (empty) return probe.value()->notArchive("empty file");
      return std::unique_ptr<Store>(new Store(std::move(probe.value())));
    }
  }

  auto impl = Impl::connect(path, mode, SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE));
  if (!impl.ok()) return Status::Error(impl.error());
  if (empty) {
    if (Status s = impl.value()->initialise(); !s.ok()) return s;
  }
  if (Status s = impl.value()->setUpWriter(options); !s.ok()) return s;
  return std::unique_ptr<Store>(new Store(std::move(impl.value())));
}

Status Store::lockForFetch() {
  Impl& s = *impl_;
  if (s.lockFd >= 0) return {};
  const std::string lockPath = s.path + "-fetch.lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(lockPath + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Status::Error(s.path + ": another fetch is running on this archive");
    return Status::Error(lockPath + ": " + std::strerror(err));
  }
  s.lockFd = fd;
  return {};
}

Result<PageCounts> Store::writePage(std::string_view inst, std::string_view bar,
                                    const std::vector<Bar>& bars, std::optional<Span> covered) {
  Impl& s = *impl_;
  if (s.mode == Mode::ReadOnly) return s.readOnly();
  if (covered && covered->from > covered->to)
    return Status::Error(s.path + ": " + seriesName(inst, bar) + ": covered span [" +
                         std::to_string(covered->from) + ", " + std::to_string(covered->to) +
                         ") ends before it starts");
  for (const Bar& b : bars) {
    if (!std::isfinite(b.Open) || !std::isfinite(b.High) || !std::isfinite(b.Low) ||
        !std::isfinite(b.Close) || !std::isfinite(b.Volume))
      return Status::Error(s.path + ": " + seriesName(inst, bar) + " " +
                           std::to_string(b.OpenTime) + ": a price or the volume is not finite");
  }

  if (Status st = s.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  // Whatever fails below leaves the archive as it was.
  auto write = [&]() -> Result<PageCounts> {
    auto find = s.prepare(
        "SELECT open, high, low, close, volume, confirmed FROM candles "
        "WHERE inst_id = ?1 AND bar = ?2 AND open_time = ?3");
    auto put =
        s.prepare("INSERT OR REPLACE INTO candles VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!find.ok()) return Status::Error(find.error());
    if (!put.ok()) return Status::Error(put.error());
    Statement& f = find.value();
    Statement& p = put.value();
    f.bindText(1, inst);
    f.bindText(2, bar);
    p.bindText(1, inst);
    p.bindText(2, bar);
    PageCounts counts;
    for (const Bar& given : bars) {
      Bar b = given;
      for (double* v : {&b.Open, &b.High, &b.Low, &b.Close, &b.Volume}) *v = storedValue(*v);
      f.bindInt(3, b.OpenTime);
      auto row = f.step();
      if (!row.ok()) return Status::Error(row.error());
      bool overwrite = true;
      if (row.value()) {
        Bar old;
        old.OpenTime = b.OpenTime;
        if (Status st = s.decodeValues(f, 0, inst, bar, old); !st.ok()) return st;
        overwrite = !old.Confirmed || (b.Confirmed && !sameBar(old, b));
      }
      f.reset();
      if (!row.value())
        ++counts.added;
      else if (overwrite)
        ++counts.replaced;
      else
        ++counts.unchanged;
      if (!overwrite) continue;
      p.bindInt(3, b.OpenTime);
      p.bindReal(4, b.Open);
      p.bindReal(5, b.High);
      p.bindReal(6, b.Low);
      p.bindReal(7, b.Close);
      p.bindReal(8, b.Volume);
      p.bindInt(9, b.Confirmed ? 1 : 0);
      if (Status st = p.run(); !st.ok()) return st;
    }
    if (covered && covered->from < covered->to) {
      if (Status st = s.mergeCoverage(inst, bar, *covered); !st.ok()) return st;
    }
    return counts;
  };
  Result<PageCounts> result = write();
  if (result.ok()) {
    if (Status st = s.exec("COMMIT"); !st.ok()) result = st;
  }
  // SQLite may already have rolled back after an I/O error or a full disk.
  if (!result.ok() && sqlite3_get_autocommit(s.db) == 0) s.exec("ROLLBACK");
  return result;
}

Status Store::noteInstruments(const std::vector<std::string>& ids, int64_t nowMs) {
  Impl& s = *impl_;
  if (s.mode == Mode::ReadOnly) return s.readOnly();
  if (Status st = s.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  auto write = [&]() -> Status {
    auto put = s.prepare(
        "INSERT INTO instruments VALUES (?1, ?2, ?2) "
        "ON CONFLICT (inst_id) DO UPDATE SET last_seen = excluded.last_seen");
    if (!put.ok()) return Status::Error(put.error());
    for (const std::string& id : ids) {
      put.value().bindText(1, id);
      put.value().bindInt(2, nowMs);
      if (Status st = put.value().run(); !st.ok()) return st;
    }
    return s.exec("COMMIT");
  };
  Status st = write();
  if (!st.ok() && sqlite3_get_autocommit(s.db) == 0) s.exec("ROLLBACK");
  return st;
}

Result<std::vector<Span>> Store::coverage(std::string_view inst, std::string_view bar) {
  Impl& s = *impl_;
  auto q = s.prepare(
      "SELECT from_time, to_time FROM coverage WHERE inst_id = ?1 AND bar = ?2 "
      "ORDER BY from_time");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  t.bindText(2, bar);
  std::vector<Span> spans;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER || t.integer(0) >= t.integer(1))
      return s.badSpan(inst, bar);
    const Span span{t.integer(0), t.integer(1)};
    // Stored spans are kept merged; merging again on reading costs nothing.
    if (!spans.empty() && span.from <= spans.back().to)
      spans.back().to = std::max(spans.back().to, span.to);
    else
      spans.push_back(span);
  }
  return spans;
}

Result<std::optional<Span>> Store::storedRange(std::string_view inst, std::string_view bar) {
  Impl& s = *impl_;
  // Two seeks in the key. Numbers sort before text and blobs, so an open time of another
  // kind anywhere in the series shows at one end.
  auto q = s.keptQuery(
      "SELECT (SELECT open_time FROM candles WHERE inst_id = ?1 AND bar = ?2 "
      "ORDER BY open_time LIMIT 1), "
      "(SELECT open_time FROM candles WHERE inst_id = ?1 AND bar = ?2 "
      "ORDER BY open_time DESC LIMIT 1)");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  t.bindText(2, bar);
  auto row = t.step();
  if (!row.ok()) return Status::Error(row.error());
  if (!row.value())
    return Status::Error(s.path + ": no answer for the range of " + seriesName(inst, bar));
  if (t.type(0) == SQLITE_NULL && t.type(1) == SQLITE_NULL) return std::optional<Span>();
  if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER) return s.badTime(inst, bar);
  return std::optional<Span>(Span{t.integer(0), t.integer(1)});
}

Result<std::vector<std::pair<std::string, std::string>>> Store::series() {
  Impl& s = *impl_;
  auto first = s.prepare("SELECT inst_id, bar FROM candles ORDER BY inst_id, bar LIMIT 1");
  if (!first.ok()) return Status::Error(first.error());
  // The next bar of the same instrument, else the next instrument: each a seek past a key
  // prefix. (SQLite steps through the rest of the series for a row-value comparison.)
  auto sameInst = s.prepare(
      "SELECT inst_id, bar FROM candles WHERE inst_id = ?1 AND bar > ?2 ORDER BY bar LIMIT 1");
  if (!sameInst.ok()) return Status::Error(sameInst.error());
  auto nextInst = s.prepare(
      "SELECT inst_id, bar FROM candles WHERE inst_id > ?1 ORDER BY inst_id, bar LIMIT 1");
  if (!nextInst.ok()) return Status::Error(nextInst.error());
  std::vector<std::pair<std::string, std::string>> out;
  Statement* t = &first.value();
  for (;;) {
    auto row = t->step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) {
      if (t != &sameInst.value()) break;
      t = &nextInst.value();
      t->reset();
      t->bindText(1, out.back().first);
      continue;
    }
    // Keys of another kind would not sort among the texts: the scan could not go on.
    if (t->type(0) != SQLITE_TEXT || t->type(1) != SQLITE_TEXT)
      return Status::Error(s.path + ": a candle's inst_id or bar is not text");
    out.emplace_back(t->text(0), t->text(1));
    t = &sameInst.value();
    t->reset();
    t->bindText(1, out.back().first);
    t->bindText(2, out.back().second);
  }
  return out;
}

Result<std::vector<Bar>> Store::bars(std::string_view inst, std::string_view bar, int64_t from,
                                     int64_t to) {
  Impl& s = *impl_;
  auto q = s.keptQuery(
      "SELECT open_time, open, high, low, close, volume, confirmed FROM candles "
      "WHERE inst_id = ?1 AND bar = ?2 AND open_time >= ?3 AND open_time <= ?4 "
      "ORDER BY open_time");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  t.bindText(2, bar);
  t.bindInt(3, from);
  t.bindInt(4, to);
  // Open times of another kind would fall outside every range unseen; they are refused
  // (looked for once a series).
  if (s.rangeChecked.insert(seriesName(inst, bar)).second) {
    if (auto range = storedRange(inst, bar); !range.ok()) {
      s.rangeChecked.erase(seriesName(inst, bar));
      return Status::Error(range.error());
    }
  }
  std::vector<Bar> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    if (t.type(0) != SQLITE_INTEGER) return s.badTime(inst, bar);
    Bar b;
    b.OpenTime = t.integer(0);
    if (Status st = s.decodeValues(t, 1, inst, bar, b); !st.ok()) return st;
    out.push_back(b);
  }
  return out;
}

Result<std::optional<int64_t>> Store::nthNewest(std::string_view inst, std::string_view bar,
                                                int64_t upTo, int64_t n, bool confirmedOnly) {
  Impl& s = *impl_;
  auto q =
      s.keptQuery(confirmedOnly ? "SELECT open_time FROM candles WHERE inst_id = ?1 AND bar = ?2 "
                                  "AND open_time <= ?3 AND confirmed = 1 "
                                  "ORDER BY open_time DESC LIMIT 1 OFFSET ?4"
                                : "SELECT open_time FROM candles WHERE inst_id = ?1 AND bar = ?2 "
                                  "AND open_time <= ?3 ORDER BY open_time DESC LIMIT 1 OFFSET ?4");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  t.bindText(2, bar);
  t.bindInt(3, upTo);
  t.bindInt(4, std::max<int64_t>(n, 1) - 1);
  auto row = t.step();
  if (!row.ok()) return Status::Error(row.error());
  if (!row.value()) return std::optional<int64_t>();
  if (t.type(0) != SQLITE_INTEGER) return s.badTime(inst, bar);
  return std::optional<int64_t>(t.integer(0));
}

Result<std::vector<SeriesInfo>> Store::info() {
  Impl& s = *impl_;
  auto q = s.prepare(
      "SELECT inst_id, bar, min(open_time), max(open_time), count(*), "
      "total(confirmed = 0), total(typeof(open_time) <> 'integer') "
      "FROM candles GROUP BY inst_id, bar");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  std::vector<SeriesInfo> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    SeriesInfo si;
    si.inst = t.text(0);
    si.bar = t.text(1);
    if (t.type(2) != SQLITE_INTEGER || t.type(3) != SQLITE_INTEGER || t.real(6) != 0)
      return s.badTime(si.inst, si.bar);
    si.first = t.integer(2);
    si.last = t.integer(3);
    si.count = t.integer(4);
    si.unconfirmed = static_cast<int64_t>(t.real(5));
    si.missing = missingBars(si.bar, si.first, si.last, si.count);
    out.push_back(std::move(si));
  }
  std::sort(out.begin(), out.end(), seriesBefore);
  return out;
}

Result<std::vector<Store::InstrumentSeen>> Store::instruments() {
  Impl& s = *impl_;
  auto q = s.prepare("SELECT inst_id, first_seen, last_seen FROM instruments ORDER BY inst_id");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  std::vector<InstrumentSeen> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    InstrumentSeen seen;
    seen.inst = t.text(0);
    if (t.type(1) != SQLITE_INTEGER || t.type(2) != SQLITE_INTEGER)
      return Status::Error(s.path + ": instrument " + seen.inst +
                           " has a first or last sighting that is not an integer");
    seen.firstSeen = t.integer(1);
    seen.lastSeen = t.integer(2);
    out.push_back(std::move(seen));
  }
  std::sort(out.begin(), out.end(),
            [](const InstrumentSeen& a, const InstrumentSeen& b) { return a.inst < b.inst; });
  return out;
}

Result<std::vector<Bar>> mergedBars(const std::vector<Store*>& stores, std::string_view inst,
                                    std::string_view bar, int64_t from, int64_t to,
                                    std::vector<std::string>& conflicts, bool confirmedOnly) {
  std::vector<std::vector<Bar>> lists;
  lists.reserve(stores.size());
  size_t total = 0;
  for (Store* store : stores) {
    auto bars = store->bars(inst, bar, from, to);
    if (!bars.ok()) return Status::Error(bars.error());
    std::vector<Bar> list = std::move(bars).value();
    if (confirmedOnly) std::erase_if(list, [](const Bar& b) { return !b.Confirmed; });
    total += list.size();
    lists.push_back(std::move(list));
  }
  if (lists.size() == 1) return std::move(lists.front());
  std::vector<Bar> out;
  out.reserve(total);
  std::vector<size_t> next(lists.size(), 0);
  for (;;) {
    // The earliest open time at the head of any list; each list ascends with no repeats.
    std::optional<int64_t> time;
    for (size_t i = 0; i < lists.size(); ++i)
      if (next[i] < lists[i].size() && (!time || lists[i][next[i]].OpenTime < *time))
        time = lists[i][next[i]].OpenTime;
    if (!time) break;
    const Bar* kept = nullptr;
    size_t keptFrom = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (next[i] == lists[i].size() || lists[i][next[i]].OpenTime != *time) continue;
      const Bar& b = lists[i][next[i]++];
      if (kept == nullptr) {
        kept = &b;
        keptFrom = i;
      } else if (!sameBar(*kept, b)) {
        conflicts.push_back(seriesName(inst, bar) + " " + std::to_string(*time) + ": " +
                            stores[keptFrom]->path() + " and " + stores[i]->path() + " differ");
      }
    }
    out.push_back(*kept);
  }
  return out;
}

Result<std::vector<SeriesInfo>> mergedInfo(const std::vector<Store*>& stores,
                                           std::vector<std::string>& conflicts) {
  // Each series with the info of every archive that holds it.
  std::map<std::pair<std::string, std::string>, std::vector<SeriesInfo>> series;
  for (Store* store : stores) {
    auto info = store->info();
    if (!info.ok()) return Status::Error(info.error());
    for (SeriesInfo& si : info.value()) {
      auto key = std::make_pair(si.inst, si.bar);
      series[key].push_back(std::move(si));
    }
  }
  std::vector<SeriesInfo> out;
  out.reserve(series.size());
  for (auto& [key, infos] : series) {
    // A series in one archive alone has nothing to merge.
    if (infos.size() == 1) {
      out.push_back(std::move(infos.front()));
      continue;
    }
    auto bars = mergedBars(stores, key.first, key.second, INT64_MIN, INT64_MAX, conflicts);
    if (!bars.ok()) return Status::Error(bars.error());
    const std::vector<Bar>& b = bars.value();
    SeriesInfo si;
    si.inst = key.first;
    si.bar = key.second;
    if (!b.empty()) {
      si.first = b.front().OpenTime;
      si.last = b.back().OpenTime;
    }
    si.count = static_cast<int64_t>(b.size());
    si.unconfirmed = std::count_if(b.begin(), b.end(), [](const Bar& x) { return !x.Confirmed; });
    si.missing = missingBars(si.bar, si.first, si.last, si.count);
    out.push_back(std::move(si));
  }
  std::sort(out.begin(), out.end(), seriesBefore);
  return out;
}

Result<std::vector<std::unique_ptr<Store>>> openForReading(const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<Store>> out;
  for (const std::string& p : paths) {
    auto s = Store::open(p, Store::Mode::ReadOnly);
    if (!s.ok()) return Status::Error(s.error());
    out.push_back(std::move(s.value()));
  }
  return out;
}

std::vector<Store*> pointersTo(const std::vector<std::unique_ptr<Store>>& stores) {
  std::vector<Store*> out;
  for (const auto& s : stores) out.push_back(s.get());
  return out;
}

}  // namespace perpsweep::archive
