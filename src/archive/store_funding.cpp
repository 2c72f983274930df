// Each swap's funding events: a page of them written with the span of funding times it
// proves complete in one transaction, and the reads behind the replay, info and export, over
// one archive or several. An archive of version 1 has none.
#include <algorithm>
#include <cmath>
#include <map>

#include "archive/store_impl.h"

namespace perpsweep::archive {

namespace {

bool finiteOrAbsent(const std::optional<double>& x) { return !x || std::isfinite(*x); }

std::string fundingOf(std::string_view inst) { return "funding of " + std::string(inst); }

}  // namespace

// Returns how many rows had a time the archive did not hold yet; a row whose time is already there
// is overwritten and not counted. If a page repeats a time, the second row finds the first, so the
// time counts once and the later row stays. All input is checked before the transaction begins, so
// a refused page never takes the write lock.
Result<int64_t> Store::writeFundingPage(std::string_view inst, const std::vector<FundingRow>& rows,
                                        std::optional<Span> covered,
                                        std::optional<FundingStart> start) {
  Impl& s = *impl_;
  if (s.mode == Mode::ReadOnly) return s.readOnly();
  if (covered && covered->from > covered->to)
    return Status::Error(s.path + ": " + fundingOf(inst) + ": covered span [" +
                         std::to_string(covered->from) + ", " + std::to_string(covered->to) +
                         ") ends before it starts");
  for (const FundingRow& r : rows) {
    if (!std::isfinite(r.Rate) || !finiteOrAbsent(r.RealizedRate) || !finiteOrAbsent(r.FundingRate))
      return Status::Error(s.path + ": " + fundingOf(inst) + " " + std::to_string(r.FundingTime) +
                           ": a rate is not finite");
  }

  // IMMEDIATE takes the write lock at once, so no other writer can change the table between
  // looking up a time and inserting it.
  if (Status st = s.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  // Whatever fails below leaves the archive as it was.
  auto write = [&]() -> Result<int64_t> {
    // The statements live inside the lambda, so they are finalized before COMMIT or ROLLBACK runs,
    // whichever return is taken.
    auto find = s.prepare("SELECT 1 FROM funding WHERE inst_id = ?1 AND funding_time = ?2");
    auto put = s.prepare("INSERT OR REPLACE INTO funding VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!find.ok()) return Status::Error(find.error());
    if (!put.ok()) return Status::Error(put.error());
    Statement& f = find.value();
    Statement& p = put.value();
    f.bindText(1, inst);
    p.bindText(1, inst);
    int64_t added = 0;
    for (const FundingRow& r : rows) {
      f.bindInt(2, r.FundingTime);
      auto found = f.step();
      if (!found.ok()) return Status::Error(found.error());
      if (!found.value()) ++added;
      // SQLite refuses to bind a statement that has been stepped and not reset. A reset keeps the
      // bindings, which is why inst is bound once, before the loop.
      f.reset();
      p.bindInt(2, r.FundingTime);
      p.bindReal(3, storedValue(r.Rate));
      const std::optional<double>* received[] = {&r.RealizedRate, &r.FundingRate};
      for (int i = 0; i < 2; ++i) {
        // RealizedRate goes to ?4 and FundingRate to ?5. An absent one must be bound as NULL
        // explicitly: bindings outlive the reset in run(), so the previous row's rate would
        // otherwise be stored again.
        if (*received[i])
          p.bindReal(4 + i, storedValue(**received[i]));
        else
          p.bindNull(4 + i);
      }
      // An empty method is as good as none: both are NULL.
      if (r.Method && !r.Method->empty())
        p.bindText(6, *r.Method);
      else
        p.bindNull(6);
      if (Status st = p.run(); !st.ok()) return st;
    }
    // An empty span (from equal to to) is accepted but not stored: readSpans refuses such a row,
    // so storing it would make later reads of this coverage fail.
    if (covered && covered->from < covered->to) {
      if (Status st = s.mergeSpan(kFundingSpans, inst, {},
                                  "funding coverage of " + std::string(inst), *covered);
          !st.ok())
        return st;
    }
    if (start) {
      auto keep = s.prepare("INSERT OR REPLACE INTO funding_start VALUES (?1, ?2, ?3)");
      if (!keep.ok()) return Status::Error(keep.error());
      keep.value().bindText(1, inst);
      keep.value().bindInt(2, start->firstTime);
      keep.value().bindInt(3, start->askedFrom);
      if (Status st = keep.value().run(); !st.ok()) return st;
    }
    return added;
  };
  Result<int64_t> result = write();
  if (result.ok()) {
    // A failed COMMIT becomes the result, so it also reaches the rollback below. The rollback's
    // own status is dropped, and the caller sees the first error.
    if (Status st = s.exec("COMMIT"); !st.ok()) result = st;
  }
  // SQLite may already have rolled back after an I/O error or a full disk.
  if (!result.ok() && sqlite3_get_autocommit(s.db) == 0) s.exec("ROLLBACK");
  return result;
}

// Both ends of the range are included, unlike the half-open spans of the coverage.
Result<std::vector<FundingRow>> Store::funding(std::string_view inst, int64_t from, int64_t to) {
  Impl& s = *impl_;
  if (s.version < 2) return std::vector<FundingRow>();
  auto badTime = [&] {
    return Status::Error(s.path + ": " + fundingOf(inst) +
                         " holds a funding_time that is not an integer");
  };
  // Numbers sort before text and blobs: a time of another kind shows at the newest end, where
  // a range would pass over it unseen. One seek.
  {
    auto newest = s.keptQuery(
        "SELECT funding_time FROM funding WHERE inst_id = ?1 ORDER BY funding_time DESC LIMIT 1");
    if (!newest.ok()) return Status::Error(newest.error());
    newest.value().bindText(1, inst);
    auto row = newest.value().step();
    if (!row.ok()) return Status::Error(row.error());
    if (row.value() && newest.value().type(0) != SQLITE_INTEGER) return badTime();
  }
  auto q = s.keptQuery(
      "SELECT funding_time, rate, realized_rate, funding_rate, method FROM funding "
      "WHERE inst_id = ?1 AND funding_time >= ?2 AND funding_time <= ?3 ORDER BY funding_time");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  t.bindInt(2, from);
  t.bindInt(3, to);
  std::vector<FundingRow> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    // The look at the newest time cannot see a real number lying among the integers, such as 1.5
    // between 1 and 2; it is caught here if the range reaches it.
    if (t.type(0) != SQLITE_INTEGER) return badTime();
    FundingRow r;
    r.FundingTime = t.integer(0);
    auto bad = [&](std::string_view what) {
      return Status::Error(s.path + ": " + fundingOf(inst) + " " + std::to_string(r.FundingTime) +
                           ": " + std::string(what));
    };
    // The type is read before the value: reading a value may convert it.
    static constexpr const char* kNames[] = {"rate", "realized_rate", "funding_rate"};
    std::optional<double> values[3];
    for (int col = 1; col <= 3; ++col) {
      const int type = t.type(col);
      // Column 1, the rate, is required: a NULL there falls through to the error below.
      if (type == SQLITE_NULL && col > 1) continue;  // the received columns may be empty
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return bad(std::string(kNames[col - 1]) + " is not a number");
      values[col - 1] = t.real(col);
      // SQLite stores NaN as NULL, so what is left to catch here is an infinity.
      if (!std::isfinite(*values[col - 1]))
        return bad(std::string(kNames[col - 1]) + " is not finite");
    }
    // Column 1 has either filled values[0] or returned an error, so it holds a value here.
    r.Rate = *values[0];
    r.RealizedRate = values[1];
    r.FundingRate = values[2];
    if (t.type(4) == SQLITE_TEXT)
      r.Method = t.text(4);
    else if (t.type(4) != SQLITE_NULL)
      return bad("method is not text");
    out.push_back(std::move(r));
  }
  return out;
}

// An empty optional means that no start is recorded, either because the archive is older than
// version 3 or because the instrument has no row; neither is an error.
Result<std::optional<FundingStart>> Store::fundingStart(std::string_view inst) {
  Impl& s = *impl_;
  if (s.version < 3) return std::optional<FundingStart>();
  auto q = s.keptQuery("SELECT first_time, asked_from FROM funding_start WHERE inst_id = ?1");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  auto row = t.step();
  if (!row.ok()) return Status::Error(row.error());
  if (!row.value()) return std::optional<FundingStart>();
  if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER)
    return Status::Error(s.path + ": the start of " + fundingOf(inst) + " is not a pair of times");
  return std::optional<FundingStart>(FundingStart{t.integer(0), t.integer(1)});
}

Result<std::vector<FundingInfo>> Store::fundingInfo() {
  Impl& s = *impl_;
  if (s.version < 2) return std::vector<FundingInfo>();
  // The last column counts the times that are not integers, since min and max alone can miss one:
  // for 1, 1.5 and 2 both are integers, yet the count is 1. total() yields a real, so it is read
  // with real().
  auto q = s.prepare(
      "SELECT inst_id, min(funding_time), max(funding_time), count(*), "
      "total(typeof(funding_time) <> 'integer') FROM funding GROUP BY inst_id");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  std::vector<FundingInfo> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    FundingInfo fi;
    fi.inst = t.text(0);
    if (t.type(1) != SQLITE_INTEGER || t.type(2) != SQLITE_INTEGER || t.real(4) != 0)
      return Status::Error(s.path + ": " + fundingOf(fi.inst) +
                           " holds a funding_time that is not an integer");
    fi.first = t.integer(1);
    fi.last = t.integer(2);
    fi.count = t.integer(3);
    out.push_back(std::move(fi));
  }
  // GROUP BY promises no order, so the list is sorted by name, the order the map in
  // mergedFundingInfo gives as well.
  std::sort(out.begin(), out.end(),
            [](const FundingInfo& a, const FundingInfo& b) { return a.inst < b.inst; });
  return out;
}

// Merges the stores' ascending lists by time. Where several hold the same time, the whole row of
// the earliest store in the vector is kept, so the order of stores decides; fields are not
// combined. Times 1, 3 in the first and 1, 2 in the second give 1 from the first, 2 from the
// second, then 3.
Result<std::vector<FundingRow>> mergedFunding(const std::vector<Store*>& stores,
                                              std::string_view inst, int64_t from, int64_t to) {
  std::vector<std::vector<FundingRow>> lists;
  lists.reserve(stores.size());
  size_t total = 0;
  for (Store* store : stores) {
    auto rows = store->funding(inst, from, to);
    if (!rows.ok()) return Status::Error(rows.error());
    total += rows.value().size();
    lists.push_back(std::move(rows).value());
  }
  // With no stores at all, the loop below finds no time and returns an empty list.
  if (lists.size() == 1) return std::move(lists.front());
  std::vector<FundingRow> out;
  out.reserve(total);
  std::vector<size_t> next(lists.size(), 0);
  for (;;) {
    // The earliest time at the head of any list; each list ascends with no repeats.
    std::optional<int64_t> time;
    for (size_t i = 0; i < lists.size(); ++i)
      if (next[i] < lists[i].size() && (!time || lists[i][next[i]].FundingTime < *time))
        time = lists[i][next[i]].FundingTime;
    if (!time) break;
    const FundingRow* kept = nullptr;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (next[i] == lists[i].size() || lists[i][next[i]].FundingTime != *time) continue;
      // Every list that holds this time moves on, not just the one whose row is kept; otherwise
      // the time would come up again in the next round and be output twice. The pointer stays
      // valid because the lists are not changed during the merge.
      const FundingRow& r = lists[i][next[i]++];
      if (kept == nullptr) kept = &r;
    }
    out.push_back(*kept);
  }
  return out;
}

Result<std::vector<FundingInfo>> mergedFundingInfo(const std::vector<Store*>& stores) {
  // Each instrument with the info of every archive that holds its funding.
  std::map<std::string, std::vector<FundingInfo>> byInst;
  for (Store* store : stores) {
    auto info = store->fundingInfo();
    if (!info.ok()) return Status::Error(info.error());
    // The map copies the name as its key before push_back moves fi away.
    for (FundingInfo& fi : info.value()) byInst[fi.inst].push_back(std::move(fi));
  }
  std::vector<FundingInfo> out;
  out.reserve(byInst.size());
  for (auto& [inst, infos] : byInst) {
    // An instrument in one archive alone has nothing to merge.
    if (infos.size() == 1) {
      out.push_back(std::move(infos.front()));
      continue;
    }
    // Counts cannot be added, because archives may share events: times 1 to 3 in one and 2 to 5 in
    // another add up to 7 rows but are 5 events. So the rows are read over the whole int64_t range
    // and merged, which costs far more than the single-archive case above.
    auto rows = mergedFunding(stores, inst, INT64_MIN, INT64_MAX);
    if (!rows.ok()) return Status::Error(rows.error());
    FundingInfo fi;
    fi.inst = inst;
    fi.count = static_cast<int64_t>(rows.value().size());
    if (!rows.value().empty()) {
      fi.first = rows.value().front().FundingTime;
      fi.last = rows.value().back().FundingTime;
    }
    out.push_back(std::move(fi));
  }
  return out;
}

}  // namespace perpsweep::archive
