// The instruments table: when a fetch saw each instrument in the exchange's list.
#include <algorithm>

#include "archive/store_impl.h"

namespace perpsweep::archive {

// All ids go in as one transaction, so a failure part way leaves none of this call's sightings
// behind. An id not yet in the table gets nowMs as both first and last sighting; a known one keeps
// its first_seen and only has last_seen overwritten.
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
  // SQLite rolls back by itself on some errors, such as a full disk, and is then in autocommit
  // mode again, where a ROLLBACK would itself fail.
  if (!st.ok() && sqlite3_get_autocommit(s.db) == 0) s.exec("ROLLBACK");
  return st;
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
    // SQLite would quietly convert a text or null to a number, often 0, so the stored type is
    // checked before either column is read.
    if (t.type(1) != SQLITE_INTEGER || t.type(2) != SQLITE_INTEGER)
      return Status::Error(s.path + ": instrument " + seen.inst +
                           " has a first or last sighting that is not an integer");
    seen.firstSeen = t.integer(1);
    seen.lastSeen = t.integer(2);
    out.push_back(std::move(seen));
  }
  // ORDER BY follows the column's collation; this sort gives byte order whatever the table
  // declares.
  std::sort(out.begin(), out.end(),
            [](const InstrumentSeen& a, const InstrumentSeen& b) { return a.inst < b.inst; });
  return out;
}
}  // namespace perpsweep::archive
