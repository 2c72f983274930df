// The replay, in two passes on worker threads. First, instruments: each reads its series
// once (the stretch the replay times need) and simulates every time, spilling the cells'
// results (metrics, not text) and trade lines into one temporary file per worker. Then,
// output order: runs of (time, instrument) cells are formatted on every thread and written
// in turn, time by time in the live sweep's order. Memory holds the series in flight and
// a few cells' text; the output is the same for any number of threads.
#include "replay/replay.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>

#include "archive/times.h"
#include "common/grid.h"
#include "replay/series.h"
#include "replay/spill.h"
#include "sweep/cell.h"

namespace perpsweep::replay {
namespace {

constexpr size_t kWindow = static_cast<size_t>(kWindowBars);
constexpr size_t kNear = 64;
// Bar slots without a bar between a past time's window and the time that make it stale.
constexpr int64_t kStaleSlots = 2;

using archive::Bar;
using archive::Store;

// Where the window at t ends in bars ascending by open time (anything with an OpenTime):
// after the last bar complete at t, or after the last bar at the latest time.
template <class B>
size_t windowEnd(const std::vector<B>& bars, int64_t spacingMs, const ReplayTime& t) {
  if (t.latest) return bars.size();
  const auto it =
      std::upper_bound(bars.begin(), bars.end(), t.ms,
                       [spacingMs](int64_t T, const B& b) { return b.OpenTime > T - spacingMs; });
  return static_cast<size_t>(it - bars.begin());
}

// The window at t of a series, as a view when every bar in it may be used, else as the
// usable bars copied into scratch.
std::span<const Candle> window(const Series& s, int64_t spacingMs, const ReplayTime& t,
                               std::vector<Candle>& scratch) {
  const size_t end = windowEnd(s.candles, spacingMs, t);
  size_t begin = end > kWindow ? end - kWindow : 0;
  bool allConfirmed = true;
  if (!t.latest && !s.confirmed.empty())
    for (size_t i = begin; i < end && allConfirmed; ++i) allConfirmed = s.confirmed[i];
  if (allConfirmed) return std::span<const Candle>(s.candles).subspan(begin, end - begin);
  // An unconfirmed bar, a snapshot of a forming bar, is never used for a past time.
  scratch.clear();
  for (size_t i = end; i-- > 0 && scratch.size() < kWindow;)
    if (s.confirmed[i]) scratch.push_back(s.candles[i]);
  std::reverse(scratch.begin(), scratch.end());
  return scratch;
}

// What the archives hold: where each instrument's history begins (its earliest bar's end),
// and which of the sweep's intervals it has bars of.
struct Stored {
  std::vector<SeriesStart> starts;  // sorted byte-wise
  std::vector<uint32_t> intervals;  // by instrument, bit k for kIntervals[k]
};
static_assert(kIntervals.size() <= 32);

Result<Stored> storedSeries(const std::vector<std::string>& archives) {
  auto stores = archive::openForReading(archives);
  if (!stores.ok()) return Status::Error(stores.error());
  std::map<std::string, std::pair<int64_t, uint32_t>> first;
  for (const auto& store : stores.value()) {
    auto list = store->series();
    if (!list.ok()) return Status::Error(list.error());
    for (const auto& [inst, bar] : list.value()) {
      const IntervalSpec* iv = findInterval(bar);
      if (!iv) continue;
      auto range = store->storedRange(inst, bar);
      if (!range.ok()) return Status::Error(range.error());
      if (!range.value()) continue;
      const int64_t start = range.value()->from;
      const int64_t complete = start > std::numeric_limits<int64_t>::max() - iv->spacingMs
                                   ? start
                                   : start + iv->spacingMs;
      const uint32_t bit = uint32_t{1} << (iv - kIntervals.data());
      auto [it, fresh] = first.try_emplace(inst, complete, bit);
      if (!fresh) it->second = {std::min(it->second.first, complete), it->second.second | bit};
    }
  }
  Stored out;
  for (const auto& [inst, seen] : first) {
    out.starts.push_back({inst, seen.first});
    out.intervals.push_back(seen.second);
  }
  return out;
}

// Why there is nothing to replay over these series at these times, or empty.
std::optional<std::string> nothingIn(const std::vector<SeriesStart>& starts,
                                     const ReplayOptions& o) {
  if (starts.empty()) {
    std::string names;
    for (size_t i = 0; i < o.archives.size(); ++i)
      names += (i == 0 ? "" : i + 1 == o.archives.size() ? " and " : ", ") + o.archives[i];
    return names + (o.archives.size() > 1 ? " hold no bars" : " holds no bars");
  }
  int64_t begins = std::numeric_limits<int64_t>::max();
  for (const SeriesStart& s : starts) begins = std::min(begins, s.firstComplete);
  const bool before = !o.times.empty() &&
                      std::all_of(o.times.begin(), o.times.end(), [begins](const ReplayTime& t) {
                        return !t.latest && t.ms < begins;
                      });
  if (before) return "archive begins at " + archive::formatTime(begins);
  return std::nullopt;
}

// Whether the window at past time t that ends with the bar opened at lastOpen is stale:
// kStaleSlots or more whole bar slots between the bar's end and t hold no bar.
bool isStale(int64_t lastOpen, int64_t spacingMs, int64_t t) {
  const int64_t end = lastOpen + spacingMs;  // <= t, the bar being complete at t
  return static_cast<uint64_t>(t) - static_cast<uint64_t>(end) >=
         static_cast<uint64_t>(kStaleSlots) * static_cast<uint64_t>(spacingMs);
}

// The stretches of a series that the times' windows need, ascending and apart: every bar
// for a mix of the latest and past times; else, from the window of a time to the last bar
// complete at it, joined where windows are near, so that bars no window holds are not read.
Result<std::vector<Stretch>> stretchesOf(const std::vector<Store*>& readers,
                                         const std::string& inst, const IntervalSpec& iv,
                                         const std::vector<ReplayTime>& times) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const auto latest = [](const ReplayTime& t) { return t.latest; };
  const bool anyLatest = std::any_of(times.begin(), times.end(), latest);
  if (anyLatest && !std::all_of(times.begin(), times.end(), latest))
    return std::vector<Stretch>{{kMin, kMax}};
  // The merged series holds every archive's bars, so its window at a time begins no
  // earlier than any one archive's.
  auto windowFrom = [&](int64_t upTo) -> Result<int64_t> {
    int64_t from = kMin;
    for (Store* store : readers) {
      auto nth = store->nthNewest(inst, iv.label, upTo, static_cast<int64_t>(kWindow), !anyLatest);
      if (!nth.ok()) return Status::Error(nth.error());
      if (nth.value()) from = std::max(from, *nth.value());
    }
    return from;
  };
  std::vector<Stretch> out;
  // A time whose window would begin at most kNear bars after the stretch before it ends
  // extends that stretch: a seek costs about as much as reading that many bars.
  const auto near = static_cast<uint64_t>(kWindow + kNear) * static_cast<uint64_t>(iv.spacingMs);
  for (const ReplayTime& t : times) {
    const int64_t upTo = t.latest ? kMax : t.ms < kMin + iv.spacingMs ? kMin : t.ms - iv.spacingMs;
    if (!out.empty() &&
        static_cast<uint64_t>(upTo) - static_cast<uint64_t>(out.back().second) <= near) {
      out.back().second = upTo;
      continue;
    }
    auto from = windowFrom(upTo);
    if (!from.ok()) return Status::Error(from.error());
    if (!out.empty() && from.value() <= out.back().second)
      out.back().second = upTo;
    else
      out.push_back({from.value(), upTo});
  }
  return out;
}

// Reads into s the stretches of a series that the times need: confirmed bars only when
// every time is a past one. Bars two archives hold with other values go into conflicts.
Status readSeries(const std::vector<Store*>& readers, const std::string& inst,
                  const IntervalSpec& iv, const std::vector<ReplayTime>& times, Series& s,
                  std::vector<std::string>& conflicts) {
  const bool confirmedOnly =
      std::none_of(times.begin(), times.end(), [](const ReplayTime& t) { return t.latest; });
  auto parts = stretchesOf(readers, inst, iv, times);
  if (!parts.ok()) return Status::Error(parts.error());
  return readStretches(readers, inst, iv, parts.value(), confirmedOnly, s, conflicts);
}

}  // namespace

std::pair<size_t, size_t> windowAt(const std::vector<Bar>& bars, int64_t spacingMs,
                                   const ReplayTime& t) {
  const size_t end = windowEnd(bars, spacingMs, t);
  return {end > kWindow ? end - kWindow : 0, end};
}

std::vector<std::string> universeAt(const std::vector<SeriesStart>& starts, const ReplayTime& t,
                                    int64_t shard, int64_t shards, int64_t maxSymbols) {
  std::vector<std::string> all;
  for (const SeriesStart& s : starts)
    if (t.latest || s.firstComplete <= t.ms) all.push_back(s.inst);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (shards > 1 && static_cast<int64_t>(i % static_cast<size_t>(shards)) != shard) continue;
    out.push_back(all[i]);
  }
  if (maxSymbols > 0 && static_cast<int64_t>(out.size()) > maxSymbols)
    out.resize(static_cast<size_t>(maxSymbols));
  return out;
}

Result<std::optional<std::string>> nothingToReplay(const ReplayOptions& o) {
  auto stored = storedSeries(o.archives);
  if (!stored.ok()) return Status::Error(stored.error());
  return nothingIn(stored.value().starts, o);
}

ReplayResult runReplay(const ReplayOptions& o, JsonlStream& sweep, JsonlStream* trades) {
  ReplayResult result;
  result.total.Host = o.host;
  result.total.Shard = o.shard;
  result.total.Shards = o.shards;
  result.total.Output = o.outName;
  if (o.costs)
    result.total.Costs =
        SummaryCosts{0, 0, 0, o.costs->TakerFeeBp, o.costs->MakerFeeBp, o.costs->SlippageBp};
  const CostRates* costs = o.costs ? &*o.costs : nullptr;
  const bool charged = costs != nullptr && o.funding;
  if (charged) result.total.Funding = FundingMetrics{};
  RunTotals& totals = result.totals;
  auto found = storedSeries(o.archives);
  if (!found.ok()) {
    result.error = found.error();
    return result;
  }
  const std::vector<SeriesStart> starts = std::move(found.value().starts);
  const std::vector<uint32_t> storedIntervals = std::move(found.value().intervals);
  if ((result.nothing = nothingIn(starts, o))) return result;
  // Which instruments each time walks, a bit per (time, instrument); instruments by
  // position in starts, which is sorted byte-wise as the universe is.
  const size_t T = o.times.size(), W = starts.size();
  std::vector<bool> walked(T * W, false);
  std::vector<bool> everWalked(W, false);
  for (size_t t = 0; t < T; ++t) {
    const std::vector<std::string> chosen =
        universeAt(starts, o.times[t], o.shard, o.shards, o.maxSymbols);
    result.total.Symbols += static_cast<int64_t>(chosen.size());
    size_t i = 0;
    for (const std::string& inst : chosen) {
      while (starts[i].inst != inst) ++i;
      walked[t * W + i] = everWalked[i] = true;
    }
  }
  std::vector<std::string> runAts(T);
  for (size_t t = 0; t < T; ++t) {
    const int64_t ms = o.times[t].ms;
    runAts[t] = formatRunAt(static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000));
  }
  if (T > 0) result.total.RunAt = runAts[0];

  const unsigned threads = std::max(1u, o.threads);
  std::vector<SpillFile> spills(threads);
  struct Placed {
    unsigned worker = 0;
    off_t at = 0;  // where the instrument's first group lies
  };
  std::vector<Placed> placed(W);
  std::mutex mu;
  std::optional<std::string> failure;
  auto fail = [&](std::string why) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) failure = std::move(why);
  };
  auto failed = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return failure.has_value();
  };
  // The cells of stored series walked, those that were stale, and the latest end of a
  // newest confirmed bar looked up: whether every cell was stale, and where the archives end.
  int64_t storedCells = 0, staleCells = 0;
  std::optional<int64_t> newestEnd;
  auto noteConflicts = [&](std::vector<std::string>& found) {
    std::lock_guard<std::mutex> lock(mu);
    result.conflictCount += static_cast<int64_t>(found.size());
    for (std::string& c : found) result.conflicts.push_back(std::move(c));
    // The least kept, so that the list is the same for any number of threads.
    std::sort(result.conflicts.begin(), result.conflicts.end());
    if (result.conflicts.size() > ReplayResult::kConflictsKept)
      result.conflicts.resize(ReplayResult::kConflictsKept);
  };

  // First pass, by instrument: each series read once, every time simulated, the results
  // spilled.
  std::atomic<size_t> nextInst{0};
  auto simulateAll = [&](unsigned id) {
    SpillFile& spill = spills[id];
    auto stores = archive::openForReading(o.archives);
    if (!spill.ok() || !stores.ok()) return fail(stores.ok() ? spill.why() : stores.error());
    const std::vector<Store*> readers = archive::pointersTo(stores.value());
    std::vector<Series> series(kIntervals.size());
    FundingSchedule funding;
    std::vector<Candle> scratch;
    CellLines lines;
    CellResults res;
    CellStamp stamp;
    stamp.host = o.host;
    std::string packed;
    std::vector<std::string> conflicts;
    int64_t stored = 0, stale = 0;
    std::optional<int64_t> newestSeen;  // the latest end of a newest bar looked up
    // Each series' newest confirmed bar, looked up at its first stale window only, so that
    // a replay without one makes no more seeks than before.
    struct Newest {
      bool known = false;
      std::optional<int64_t> open;
    };
    std::vector<Newest> newest(kIntervals.size());
    auto noteCells = [&] {
      std::lock_guard<std::mutex> lock(mu);
      storedCells += stored;
      staleCells += stale;
      if (newestSeen && (!newestEnd || *newestSeen > *newestEnd)) newestEnd = newestSeen;
    };
    for (size_t i; (i = nextInst.fetch_add(1)) < W && !failed();) {
      if (!everWalked[i]) continue;
      stamp.inst = starts[i].inst;
      std::fill(newest.begin(), newest.end(), Newest{});
      for (size_t k = 0; k < kIntervals.size(); ++k) {
        conflicts.clear();
        Status st = readSeries(readers, stamp.inst, kIntervals[k], o.times, series[k], conflicts);
        if (!st.ok()) return fail(st.error());
        if (!conflicts.empty()) noteConflicts(conflicts);
      }
      if (charged) {
        if (Status st = readFunding(readers, stamp.inst, funding); !st.ok())
          return fail(st.error());
      }
      placed[i] = {id, spill.end()};
      for (size_t t = 0; t < T; ++t) {
        if (!walked[t * W + i]) continue;
        stamp.runAt = runAts[t];
        lines.clear();
        packed.clear();
        ChunkHead head;
        const ReplayTime& at = o.times[t];
        for (size_t k = 0; k < kIntervals.size(); ++k) {
          const IntervalSpec& iv = kIntervals[k];
          stamp.interval = &iv;
          std::span<const Candle> w = window(series[k], iv.spacingMs, at, scratch);
          stored += (storedIntervals[i] >> k) & 1;
          std::string why;
          if (!at.latest && !w.empty() && isStale(w.back().OpenTime, iv.spacingMs, at.ms)) {
            Newest& n = newest[k];
            if (!n.known) {
              auto found = newestConfirmed(readers, stamp.inst, iv);
              if (!found.ok()) return fail(found.error());
              n = {true, found.value()};
              if (n.open && (!newestSeen || *n.open + iv.spacingMs > *newestSeen))
                newestSeen = *n.open + iv.spacingMs;
            }
            ++stale;
            const int64_t lastOpen = w.back().OpenTime;
            why = n.open && *n.open > lastOpen
                      ? "no bars near " + archive::formatTime(at.ms)
                      : "archive ends at " + archive::formatTime(lastOpen + iv.spacingMs);
          } else if (w.size() < static_cast<size_t>(kMinCandles)) {
            why = "candles too few: " + std::to_string(w.size());
          }
          if (!why.empty()) {
            // The failure row's text, after its length as a negative number.
            failCell(stamp, why, lines, head.totals);
            putRaw(packed, -static_cast<int64_t>(lines.rows.size()));
            packed += lines.rows;
            lines.rows.clear();
            continue;
          }
          simulateCell(w, stamp, trades != nullptr, res, lines, head.totals, costs,
                       charged ? &funding : nullptr);
          putRaw(packed, res.candles);
          for (const Metrics& m : res.metrics) packMetrics(packed, m, costs != nullptr, charged);
        }
        head.len = packed.size();
        head.tradesLen = lines.trades.size();
        head.rowsLeftOut = lines.rowsLeftOut;
        head.tradesLeftOut = lines.tradesLeftOut;
        std::string headBytes;
        putRaw(headBytes, head);
        Status st = spill.append(headBytes);
        if (st.ok()) st = spill.append(packed);
        if (st.ok()) st = spill.append(lines.trades);
        if (!st.ok()) return fail(st.error());
      }
    }
    noteCells();
    if (Status st = spill.flush(); !st.ok()) fail(st.error());
  };
  {
    std::vector<std::thread> pool;
    for (unsigned id = 1; id < threads; ++id) pool.emplace_back(simulateAll, id);
    simulateAll(0);
    for (std::thread& th : pool) th.join();
  }
  if (failure) {
    result.error = failure;
    return result;
  }

  // Second pass, in output order: runs of cell groups are claimed in turn (each
  // instrument's next group follows its last), formatted on every thread, and written in
  // the order they were claimed.
  struct Claimed {
    size_t inst = 0, t = 0;
    off_t at = 0;  // where the group's packed results begin
    ChunkHead head;
    bool lastOfTime = false;
  };
  constexpr size_t kRun = 32;  // groups formatted between two turns at the streams
  std::mutex claimMu;
  size_t claimT = 0, claimI = 0, claimedRuns = 0;
  std::vector<off_t> cursor(W);
  for (size_t i = 0; i < W; ++i) cursor[i] = placed[i].at;
  std::vector<size_t> lastOf(T, W);  // the last instrument walked at each time
  for (size_t t = 0; t < T; ++t)
    for (size_t i = 0; i < W; ++i)
      if (walked[t * W + i]) lastOf[t] = i;
  // Claims the next run into out (empty at the end) and returns its number.
  auto claim = [&](std::vector<Claimed>& out) -> Result<size_t> {
    std::lock_guard<std::mutex> lock(claimMu);
    out.clear();
    while (out.size() < kRun && claimT < T) {
      if (claimI == W) {
        claimI = 0;
        ++claimT;
        continue;
      }
      const size_t i = claimI++;
      if (!walked[claimT * W + i]) continue;
      Claimed c;
      c.inst = i;
      c.t = claimT;
      std::string headBytes;
      if (Status st = spills[placed[i].worker].read(cursor[i], sizeof(ChunkHead), headBytes);
          !st.ok())
        return Status::Error(st.error());
      std::string_view in(headBytes);
      c.head = getRaw<ChunkHead>(in);
      c.at = cursor[i] + static_cast<off_t>(sizeof(ChunkHead));
      cursor[i] = c.at + static_cast<off_t>(c.head.len + c.head.tradesLen);
      c.lastOfTime = i == lastOf[claimT];
      out.push_back(c);
    }
    return claimedRuns++;
  };
  size_t turn = 0;  // the run whose text goes out next
  std::condition_variable turnChanged;
  auto writeAll = [&] {
    std::vector<Claimed> run;
    std::string bytes;
    CellResults res;
    CellLines lines;
    CellStamp stamp;
    stamp.host = o.host;
    for (;;) {
      if (failed()) return;
      Result<size_t> r = claim(run);
      if (!r.ok()) return fail(r.error());
      lines.clear();
      Status st;
      for (const Claimed& c : run) {
        const SpillFile& spill = spills[placed[c.inst].worker];
        st = spill.read(c.at, c.head.len + c.head.tradesLen, bytes);
        if (!st.ok()) break;
        stamp.inst = starts[c.inst].inst;
        stamp.runAt = runAts[c.t];
        lines.rowsLeftOut += c.head.rowsLeftOut;
        std::string_view in = std::string_view(bytes).substr(0, c.head.len);
        for (size_t k = 0; k < kIntervals.size(); ++k) {
          const auto head = getRaw<int64_t>(in);
          if (head < 0) {
            const size_t len = std::min<uint64_t>(in.size(), 0 - static_cast<uint64_t>(head));
            lines.rows.append(in.substr(0, len));
            in.remove_prefix(len);
            continue;
          }
          stamp.interval = &kIntervals[k];
          res.candles = head;
          res.metrics.resize(combinationsOf(kIntervals[k]).size());
          for (Metrics& m : res.metrics) m = unpackMetrics(in, costs != nullptr, charged);
          writeCellRows(stamp, res, lines);
        }
        if (trades) {
          lines.trades.append(std::string_view(bytes).substr(c.head.len));
          lines.tradesLeftOut += c.head.tradesLeftOut;
        }
      }
      std::unique_lock<std::mutex> lock(mu);
      turnChanged.wait(lock, [&] { return turn == r.value(); });
      if (!st.ok() && !failure) failure = st.error();
      if (!failure) {
        (void)sweep.writeLines(lines.rows, lines.rowsLeftOut);
        if (trades) (void)trades->writeLines(lines.trades, lines.tradesLeftOut);
        for (const Claimed& c : run) {
          totals += c.head.totals;
          // A time's lines reach the files before the next time's.
          if (c.lastOfTime) {
            (void)sweep.flush();
            if (trades) (void)trades->flush();
          }
        }
      }
      ++turn;
      turnChanged.notify_all();
      if (run.empty()) return;
    }
  };
  {
    std::vector<std::thread> pool;
    for (unsigned id = 1; id < threads; ++id) pool.emplace_back(writeAll);
    writeAll();
    for (std::thread& th : pool) th.join();
  }
  totals.into(result.total);
  if (failure) {
    result.error = failure;
  } else if (storedCells > 0 && staleCells == storedCells && newestEnd) {
    result.allStale =
        "archive holds no bars at the replay times: it ends at " + archive::formatTime(*newestEnd);
  }
  return result;
}

}  // namespace perpsweep::replay
