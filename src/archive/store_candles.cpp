// The candles: a page of bars written with its complete span in one transaction, and the
// reads behind fetch planning, info, export and the replay, over one archive or several.
#include <algorithm>
#include <cmath>

#include "archive/store_impl.h"
#include "common/grid.h"

namespace perpsweep::archive {

namespace {

// The open time is not compared, so callers must pair the bars by time first: writePage looks the
// stored bar up by its key, and mergedBars compares list heads of one time. The confirmed flag
// counts as a difference even when the prices agree.
bool sameBar(const Bar& a, const Bar& b) {
  return sameBits(a.Open, b.Open) && sameBits(a.High, b.High) && sameBits(a.Low, b.Low) &&
         sameBits(a.Close, b.Close) && sameBits(a.Volume, b.Volume) && a.Confirmed == b.Confirmed;
}

// Bars absent between first and last at the label's spacing; 0 for a label off the grid or
// stored times off its spacing. Exact for any stored times, however far apart.
int64_t missingBars(std::string_view bar, int64_t first, int64_t last, int64_t count) {
  // The bars expected on the grid from first to last, both ends included, less those stored. With
  // a spacing of 60000, first 0, last 240000 and count 3, the span holds 240000 / 60000 + 1 = 5
  // bars, so 2 are missing.
  const IntervalSpec* iv = findInterval(bar);
  if (iv == nullptr || last < first) return 0;
  const uint64_t spacing = static_cast<uint64_t>(iv->spacingMs);
  // The difference is taken unsigned because last - first can overflow int64_t when the times lie
  // far apart. Since last >= first here, the unsigned result is the true distance.
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  if (span % spacing != 0) return 0;
  const uint64_t expected = span / spacing + 1;
  const uint64_t stored = static_cast<uint64_t>(std::max<int64_t>(count, 0));
  // More bars than expected can be stored when some lie between the grid points; the test keeps
  // the unsigned subtraction from wrapping to a huge count.
  return expected > stored ? static_cast<int64_t>(expected - stored) : 0;
}

// By instrument byte-wise, then bar in grid order; labels off the grid last, byte-wise.
bool seriesBefore(const SeriesInfo& a, const SeriesInfo& b) {
  if (a.inst != b.inst) return a.inst < b.inst;
  auto rank = [](const std::string& label) {
    const IntervalSpec* iv = findInterval(label);
    // The rank is the label's index in kIntervals, so findInterval must return a pointer into that
    // array. An unknown label gets the array's size, one past the last index, which puts it after
    // the known ones.
    return iv == nullptr ? kIntervals.size() : static_cast<size_t>(iv - kIntervals.data());
  };
  if (rank(a.bar) != rank(b.bar)) return rank(a.bar) < rank(b.bar);
  // Decides only between labels of equal rank, which is how labels off the grid get a fixed order
  // among themselves.
  return a.bar < b.bar;
}

}  // namespace

// Reads six columns starting at col: the five numbers, then confirmed. The caller must set
// out.OpenTime first, because the error texts name the bar by it. On failure out may be partly
// filled and must not be used.
Status Store::Impl::decodeValues(const Statement& row, int col, std::string_view inst,
                                 std::string_view bar, Bar& out) const {
  static constexpr const char* kNames[] = {"open", "high", "low", "close", "volume"};
  double* fields[] = {&out.Open, &out.High, &out.Low, &out.Close, &out.Volume};
  auto bad = [&](std::string_view what) {
    return Status::Error(path + ": candle " + seriesName(inst, bar) + " " +
                         std::to_string(out.OpenTime) + ": " + std::string(what));
  };
  for (int i = 0; i < 5; ++i) {
    // A whole number may come back as an integer, so both numeric types pass. NULL, text and blobs
    // are refused here, since SQLite would otherwise quietly convert them to a number such as 0.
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

// The shared error of storedRange, bars, nthNewest and info for an open time of the wrong type. It
// names the series, not the row.
Status Store::Impl::badTime(std::string_view inst, std::string_view bar) const {
  return Status::Error(path + ": candles of " + seriesName(inst, bar) +
                       " hold an open_time that is not an integer");
}

// Checks the input, then runs lookups, inserts and the span merge inside one transaction, through
// a lambda so that every early return reaches the same commit or rollback below. If a time occurs
// twice in bars, the second lookup sees the first one's write and is judged against it.
Result<PageCounts> Store::writePage(std::string_view inst, std::string_view bar,
                                    const std::vector<Bar>& bars, std::optional<Span> covered) {
  Impl& s = *impl_;
  if (s.mode == Mode::ReadOnly) return s.readOnly();
  // An empty span, from equal to to, passes this test and is skipped later; only a reversed one is
  // an error.
  if (covered && covered->from > covered->to)
    return Status::Error(s.path + ": " + seriesName(inst, bar) + ": covered span [" +
                         std::to_string(covered->from) + ", " + std::to_string(covered->to) +
                         ") ends before it starts");
  // Done before the transaction opens, so a bad bar anywhere in the page is refused with nothing
  // to undo.
  for (const Bar& b : bars) {
    if (!std::isfinite(b.Open) || !std::isfinite(b.High) || !std::isfinite(b.Low) ||
        !std::isfinite(b.Close) || !std::isfinite(b.Volume))
      return Status::Error(s.path + ": " + seriesName(inst, bar) + " " +
                           std::to_string(b.OpenTime) + ": a price or the volume is not finite");
  }

  // IMMEDIATE takes the write lock at the start, so no other writer can change a bar between its
  // lookup and its replacement.
  if (Status st = s.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  // Whatever fails below leaves the archive as it was.
  auto write = [&]() -> Result<PageCounts> {
    auto find = s.prepare(
        "SELECT open, high, low, close, volume, confirmed FROM candles "
        "WHERE inst_id = ?1 AND bar = ?2 AND open_time = ?3");
    // No column names are given, so the nine values must follow the table's column order: the
    // three key columns, the five numbers, confirmed.
    auto put =
        s.prepare("INSERT OR REPLACE INTO candles VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!find.ok()) return Status::Error(find.error());
    if (!put.ok()) return Status::Error(put.error());
    Statement& f = find.value();
    Statement& p = put.value();
    // The instrument and bar are bound once for the page; the loop binds only what changes from
    // bar to bar and relies on these two surviving a reset.
    f.bindText(1, inst);
    f.bindText(2, bar);
    p.bindText(1, inst);
    p.bindText(2, bar);
    PageCounts counts;
    for (const Bar& given : bars) {
      Bar b = given;
      // Normalised before the comparison, not just before the insert: a given -0 would otherwise
      // differ in its bits from the stored 0, and the same confirmed bar would count as replaced
      // at each fetch.
      for (double* v : {&b.Open, &b.High, &b.Low, &b.Close, &b.Volume}) *v = storedValue(*v);
      f.bindInt(3, b.OpenTime);
      auto row = f.step();
      if (!row.ok()) return Status::Error(row.error());
      bool overwrite = true;
      if (row.value()) {
        Bar old;
        old.OpenTime = b.OpenTime;
        // A stored row that cannot be decoded fails the whole page instead of being overwritten.
        if (Status st = s.decodeValues(f, 0, inst, bar, old); !st.ok()) return st;
        // A stored unconfirmed bar gives way even to an identical or another unconfirmed one, and
        // counts as replaced. A stored confirmed bar stays when the new one is unconfirmed,
        // whatever its prices, or when it is the same; both count as unchanged.
        overwrite = !old.Confirmed || (b.Confirmed && !sameBar(old, b));
      }
      // Must come after the old values are decoded, as a reset drops the row, and before the next
      // bindInt, as SQLite refuses to bind a statement still in mid-run.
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
    // Runs even when bars is empty, so a range in which the exchange has no bars can still be
    // marked complete. Being in the same transaction, the span is never kept without the page's
    // bars.
    if (covered && covered->from < covered->to) {
      if (Status st = s.mergeSpan(kCandleSpans, inst, bar, "coverage of " + seriesName(inst, bar),
                                  *covered);
          !st.ok())
        return st;
    }
    return counts;
  };
  Result<PageCounts> result = write();
  // A failed COMMIT becomes the result, so it takes the same rollback path as a failed write.
  if (result.ok()) {
    if (Status st = s.exec("COMMIT"); !st.ok()) result = st;
  }
  // SQLite may already have rolled back after an I/O error or a full disk.
  if (!result.ok() && sqlite3_get_autocommit(s.db) == 0) s.exec("ROLLBACK");
  // The outcome of the ROLLBACK is not looked at: the caller gets the error that stopped the
  // write.
  return result;
}

// Both ends of the returned Span are stored open times, so here to is inclusive, unlike in a
// coverage span. A series with one bar at 60000 gives {60000, 60000}.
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
  // A SELECT without FROM yields one row even when both subqueries find nothing, so having no row
  // is an error and not an empty series.
  if (!row.value())
    return Status::Error(s.path + ": no answer for the range of " + seriesName(inst, bar));
  if (t.type(0) == SQLITE_NULL && t.type(1) == SQLITE_NULL) return std::optional<Span>();
  if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER) return s.badTime(inst, bar);
  return std::optional<Span>(Span{t.integer(0), t.integer(1)});
}

// Hops from key to key with three statements. For series A/x, A/y and B/x: first finds A/x,
// sameInst finds A/y and then nothing, nextInst finds B/x, sameInst finds nothing, and nextInst
// finding nothing ends the loop.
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
      // No row from first means an empty table, and none from nextInst means no further
      // instrument: both end the scan. Only sameInst running dry leads on to the next instrument,
      // and out is then not empty, so out.back() is valid.
      if (t != &sameInst.value()) break;
      t = &nextInst.value();
      t->reset();
      t->bindText(1, out.back().first);
      continue;
    }
    // Keys of another kind would not sort among the texts: the scan could not go on.
    if (t->type(0) != SQLITE_TEXT || t->type(1) != SQLITE_TEXT)
      return Status::Error(s.path + ": a candle's inst_id or bar is not text");
    // The texts are copied into out before a statement is reset, and the next search binds those
    // copies.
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
      // The name was inserted before the check ran; taking it out again makes a later call repeat
      // the check instead of reading on as if it had passed.
      s.rangeChecked.erase(seriesName(inst, bar));
      return Status::Error(range.error());
    }
  }
  std::vector<Bar> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    // A fractional open time sorts among the integers, so the look at the two ends of the series
    // can miss it; it is caught here when the range reaches it.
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
  // OFFSET counts from 0: n = 1 skips nothing and gives the newest bar, n = 3 skips two. An n
  // below 1 is taken as 1.
  t.bindInt(4, std::max<int64_t>(n, 1) - 1);
  auto row = t.step();
  if (!row.ok()) return Status::Error(row.error());
  if (!row.value()) return std::optional<int64_t>();
  if (t.type(0) != SQLITE_INTEGER) return s.badTime(inst, bar);
  return std::optional<int64_t>(t.integer(0));
}

Result<std::vector<SeriesInfo>> Store::info() {
  Impl& s = *impl_;
  // One pass over the table, grouped by series. total() gives a floating value, 0.0 at the least
  // and never NULL, hence the reads with real() below. The last column is the confirmed flag of
  // the newest bar, needed for the stale count.
  auto q = s.prepare(
      "SELECT inst_id, bar, min(open_time), max(open_time), count(*), "
      "total(confirmed = 0), total(typeof(open_time) <> 'integer'), "
      "(SELECT n.confirmed FROM candles AS n WHERE n.inst_id = candles.inst_id "
      "AND n.bar = candles.bar ORDER BY n.open_time DESC LIMIT 1) "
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
    // Integer ends do not prove that the times between them are integers; column 6, the count of
    // other types, does.
    if (t.type(2) != SQLITE_INTEGER || t.type(3) != SQLITE_INTEGER || t.real(6) != 0)
      return s.badTime(si.inst, si.bar);
    si.first = t.integer(2);
    si.last = t.integer(3);
    si.count = t.integer(4);
    si.unconfirmed = static_cast<int64_t>(t.real(5));
    // The newest bar may rightly be unconfirmed, so it is not stale. With 3 unconfirmed bars, 2
    // are stale if the newest is one of them, and all 3 if it is confirmed.
    si.stale = si.unconfirmed - (t.type(7) == SQLITE_INTEGER && t.integer(7) == 0 ? 1 : 0);
    si.missing = missingBars(si.bar, si.first, si.last, si.count);
    out.push_back(std::move(si));
  }
  std::sort(out.begin(), out.end(), seriesBefore);
  return out;
}

// Reads the range from each archive into its own list, then merges the lists by open time. Lists
// with times {1, 3} and {1, 2} give 1, 2, 3, with the bar at 1 taken from the first. The order of
// stores therefore decides which bar wins, and one archive that cannot be read fails the whole
// call.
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
    // Filtering after the merge would be wrong: an unconfirmed bar in an earlier archive would win
    // over the confirmed one in a later archive and then be dropped, losing the bar.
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
      // Every list whose head has this time moves on, kept or not; a head left behind would put
      // the same time out again.
      const Bar& b = lists[i][next[i]++];
      if (kept == nullptr) {
        // The pointer stays valid because the lists are not changed during the merge; only the
        // positions in next move.
        kept = &b;
        keptFrom = i;
      } else if (!sameBar(*kept, b)) {
        // Later bars are compared with the kept one, not with one another, so a time can add
        // several messages, all naming the archive whose bar was kept.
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
      // The key copies the names before si is moved from on the next line.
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
    // The archives' own counts cannot be added up: bars at times 0, 1, 2 in one and 2, 3 in
    // another make 4 bars, not 5, and one archive may fill another's gap. So the whole series is
    // read from all of them, which costs far more than the single-archive path above.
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
    // The same rule as in Store::info, applied to the merged bars: the newest one does not count
    // as stale.
    si.stale = si.unconfirmed - (!b.empty() && !b.back().Confirmed ? 1 : 0);
    si.missing = missingBars(si.bar, si.first, si.last, si.count);
    out.push_back(std::move(si));
  }
  // The map orders bar labels by their bytes, so the grid order has to be restored here.
  std::sort(out.begin(), out.end(), seriesBefore);
  return out;
}

}  // namespace perpsweep::archive
