// The archive file itself: opening and recognising it, its schema and the upgrade of an
// archive made before funding was kept, the fetch lock, and opening several for reading.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>

#include "archive/store_impl.h"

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

// Version 1: the candles, the instruments seen and the candles' complete spans.
constexpr const char* kSchemaV1 = R"sql(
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

// Version 2 adds each swap's funding events and the spans of funding times known complete.
constexpr const char* kFundingSchema = R"sql(
CREATE TABLE funding(
  inst_id TEXT NOT NULL, funding_time INTEGER NOT NULL, rate REAL NOT NULL,
  realized_rate REAL, funding_rate REAL, method TEXT,
  PRIMARY KEY (inst_id, funding_time)) WITHOUT ROWID;
CREATE TABLE funding_coverage(
  inst_id TEXT NOT NULL, from_time INTEGER NOT NULL, to_time INTEGER NOT NULL,
  PRIMARY KEY (inst_id, from_time)) WITHOUT ROWID;
)sql";

// Version 3 adds where each swap's funding history begins, as a fetch that paged back to
// asked_from found it, so that later fetches do not ask again for what is not there; and an
// index of the bars stored unconfirmed (one a series in a sound archive), which no span of
// the coverage counts as complete, so that finding them costs a seek, not a series' scan.
constexpr const char* kVersion3Schema = R"sql(
CREATE TABLE funding_start(
  inst_id TEXT NOT NULL PRIMARY KEY, first_time INTEGER NOT NULL, asked_from INTEGER NOT NULL)
  WITHOUT ROWID;
CREATE INDEX candles_unconfirmed ON candles(confirmed, inst_id, bar, open_time)
  WHERE confirmed = 0;
)sql";

// The schema each version adds, in order: version v has the first v.
constexpr const char* kSchemaSteps[] = {kSchemaV1, kFundingSchema, kVersion3Schema};
static_assert(std::size(kSchemaSteps) == kSchemaVersion);

// The tables of the schema and the version that added each.
struct TableOf {
  const char* name;
  int since;
};
constexpr TableOf kTables[] = {{"candles", 1}, {"instruments", 1},      {"coverage", 1},
                               {"funding", 2}, {"funding_coverage", 2}, {"funding_start", 3}};

// A table's columns as SQLite describes them: name, declared type, NOT NULL and position in
// the primary key, one line a column.
Result<std::string> columnsOf(sqlite3* db, const std::string& path, const char* table) {
  auto q = Statement::prepare(db, path,
                              "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) "
                              "ORDER BY cid");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, table);
  std::string out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    out += t.text(0) + " " + t.text(1) + " " + t.text(2) + " " + t.text(3) + "\n";
  }
  return out;
}

// The columns of every table as this program creates them, by table: worked out once from
// the schema's own text in a database in memory.
const std::map<std::string, std::string>& expectedColumns() {
  static const std::map<std::string, std::string> columns = [] {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    const std::string name = ":memory:";
    if (sqlite3_open(name.c_str(), &db) == SQLITE_OK) {
      bool made = true;
      for (const char* step : kSchemaSteps)
        made = made && sqlite3_exec(db, step, nullptr, nullptr, nullptr) == SQLITE_OK;
      for (const TableOf& t : kTables) {
        auto c = columnsOf(db, name, t.name);
        if (made && c.ok()) out[t.name] = c.value();
      }
    }
    sqlite3_close(db);
    return out;
  }();
  return columns;
}

}  // namespace

Status Store::Impl::checkShape() {
  const auto& expected = expectedColumns();
  for (const TableOf& t : kTables) {
    if (t.since > version) continue;
    auto found = columnsOf(db, path, t.name);
    if (!found.ok()) return Status::Error(found.error());
    auto want = expected.find(t.name);
    if (want == expected.end() || found.value() != want->second)
      return notArchive("table " + std::string(t.name) + " is not of the archive's shape");
  }
  return {};
}

Status Store::Impl::checkKeys() {
  // Numbers sort before texts and texts before blobs: a key column holds only texts when its
  // least and greatest values are texts. Two seeks for the instruments of each table, and
  // three for each instrument's bars.
  auto textAtEnds = [&](const char* least, const char* greatest,
                        const std::string* inst) -> Result<bool> {
    for (const char* sql : {least, greatest}) {
      auto q = keptQuery(sql);
      if (!q.ok()) return Status::Error(q.error());
      if (inst) q.value().bindText(1, *inst);
      auto row = q.value().step();
      if (!row.ok()) return Status::Error(row.error());
      if (row.value() && q.value().type(0) != SQLITE_TEXT) return false;
    }
    return true;
  };
  auto refuse = [&](const char* table) {
    return notArchive("table " + std::string(table) + " holds a key that is not text");
  };
  static constexpr const char* kLeastInst = "SELECT inst_id FROM candles ORDER BY inst_id LIMIT 1";
  auto insts =
      textAtEnds(kLeastInst, "SELECT inst_id FROM candles ORDER BY inst_id DESC LIMIT 1", nullptr);
  if (!insts.ok()) return Status::Error(insts.error());
  if (!insts.value()) return refuse("candles");
  std::string inst;
  for (bool first = true;; first = false) {
    auto q = keptQuery(first ? kLeastInst
                             : "SELECT inst_id FROM candles WHERE inst_id > ?1 "
                               "ORDER BY inst_id LIMIT 1");
    if (!q.ok()) return Status::Error(q.error());
    if (!first) q.value().bindText(1, inst);
    auto row = q.value().step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    inst = q.value().text(0);
    auto bars =
        textAtEnds("SELECT bar FROM candles WHERE inst_id = ?1 ORDER BY bar LIMIT 1",
                   "SELECT bar FROM candles WHERE inst_id = ?1 ORDER BY bar DESC LIMIT 1", &inst);
    if (!bars.ok()) return Status::Error(bars.error());
    if (!bars.value()) return refuse("candles");
  }
  if (version < 2) return {};
  auto funding = textAtEnds("SELECT inst_id FROM funding ORDER BY inst_id LIMIT 1",
                            "SELECT inst_id FROM funding ORDER BY inst_id DESC LIMIT 1", nullptr);
  if (!funding.ok()) return Status::Error(funding.error());
  if (!funding.value()) return refuse("funding");
  return {};
}

Result<Statement> Store::Impl::keptQuery(const char* sql) {
  auto it = kept.find(sql);
  if (it == kept.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      return error();
    it = kept.emplace(sql, stmt).first;
  }
  return Statement(db, it->second, path, false);
}

Result<int64_t> Store::Impl::queryInt(std::string_view sql, int& lastCode) {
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

Result<std::unique_ptr<Store::Impl>> Store::Impl::connect(const std::string& path, Mode mode,
                                                          int flags) {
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

Result<Store::Impl::Content> Store::Impl::examine(bool inWriteTransaction) {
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
  auto found = queryInt("PRAGMA user_version", code);
  if (!found.ok()) return refuse(Status::Error(found.error()));
  const int64_t v = found.value();
  if (v > kSchemaVersion)
    return Status::Error(path + ": archive schema version " + std::to_string(v) +
                         " is newer than this program's " + std::to_string(kSchemaVersion));
  std::string names;
  int64_t wanted = 0;
  for (const TableOf& t : kTables) {
    names += std::string(names.empty() ? "'" : ", '") + t.name + "'";
    wanted += t.since <= v;
  }
  const std::string count =
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (" + names + ")";
  auto tables = queryInt(count, code);
  if (!tables.ok()) return refuse(Status::Error(tables.error()));
  if (v < 1 || tables.value() != wanted) return notArchive("its tables are missing");
  version = static_cast<int>(v);
  if (Status s = checkShape(); !s.ok()) return s;
  if (Status s = checkKeys(); !s.ok()) return s;
  return Content::Archive;
}

Status Store::Impl::createOrUpgrade() {
  if (Status s = exec("BEGIN IMMEDIATE"); !s.ok()) return s;
  auto content = examine(true);
  Status s;
  if (!content.ok()) {
    s = Status::Error(content.error());
  } else if (content.value() == Content::Empty || version < kSchemaVersion) {
    // The tables of every later version, and the version, in the one transaction: a fetch
    // killed here leaves the archive that the next one creates or upgrades.
    const int from = content.value() == Content::Empty ? 0 : version;
    for (int step = from; step < kSchemaVersion && s.ok(); ++step) s = exec(kSchemaSteps[step]);
    std::string pragmas = "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (from == 0) pragmas += " PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
    if (s.ok()) s = exec(pragmas.c_str());
  }
  s = finish(s);
  if (s.ok()) version = kSchemaVersion;
  return s;
}

Status Store::Impl::setUpWriter(const OpenOptions& options) {
  auto journal = prepare("PRAGMA journal_mode = WAL");
  if (!journal.ok()) return Status::Error(journal.error());
  auto row = journal.value().step();
  if (!row.ok()) return Status::Error(row.error());
  if (!row.value() || journal.value().text(0) != "wal")
    return Status::Error(path + ": cannot use write-ahead logging on this file");
  if (Status s = exec("PRAGMA synchronous = NORMAL"); !s.ok()) return s;
  if (options.maxPageCount > 0) {
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(options.maxPageCount);
    if (Status s = exec(limit.c_str()); !s.ok()) return s;
  }
  return {};
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

const std::string& Store::path() const { return impl_->path; }

int Store::schemaVersion() const { return impl_->version; }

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
  int version = 0;
  if (exists) {
    auto probe = Impl::connect(path, mode, SQLITE_OPEN_READONLY);
    if (!probe.ok()) return Status::Error(probe.error());
    auto content = probe.value()->examine();
    if (!content.ok()) return Status::Error(content.error());
    empty = content.value() == Impl::Content::Empty;
    // SQLite takes a file shorter than its header for an empty database: a file of anyone's
    // bytes is never made an archive.
    if (empty && st.st_size > 0) return probe.value()->notArchive("file is not a database");
    version = probe.value()->version;
    // Readers never write, an older version included: they see what it holds.
    if (mode == Mode::ReadOnly) {
      if (empty) return probe.value()->notArchive("empty file");
      return std::unique_ptr<Store>(new Store(std::move(probe.value())));
    }
  }

  auto impl = Impl::connect(path, mode, SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE));
  if (!impl.ok()) return Status::Error(impl.error());
  Impl& s = *impl.value();
  s.version = version;
  if (empty || version < kSchemaVersion) {
    if (Status st = s.createOrUpgrade(); !st.ok()) return st;
  }
  if (Status st = s.setUpWriter(options); !st.ok()) return st;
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
