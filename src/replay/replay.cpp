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

namespace {

// Runs f(0), ..., f(n - 1) at once, f(0) on this thread, and waits for all of them.
template <class F>
void onThreads(unsigned n, const F& f) {
  std::vector<std::thread> pool;
  for (unsigned id = 1; id < n; ++id) pool.emplace_back([&f, id] { f(id); });
  f(0);
  for (std::thread& th : pool) th.join();
}

// Where a stale window's failure row names the archives' end: each series' newest confirmed
// bar, looked up at its first stale window only, so that a replay without one makes no more
// seeks than before.
struct Newest {
  bool known = false;
  std::optional<int64_t> open;
};

// One replay: its plan (the instruments each time walks), the first pass by instrument into
// the workers' spill files, and the second in output order from them.
class Replay {
 public:
  Replay(const ReplayOptions& o, JsonlStream& sweep, JsonlStream* trades)
      : o_(o),
        sweep_(sweep),
        trades_(trades),
        costs_(o.costs ? &*o.costs : nullptr),
        charged_(costs_ != nullptr && o.funding),
        threads_(std::max(1u, o.threads)) {
    Summary& total = result_.total;
    total.Host = o.host;
    total.Shard = o.shard;
    total.Shards = o.shards;
    total.Output = o.outName;
    if (o.costs)
      total.Costs =
          SummaryCosts{0, 0, 0, o.costs->TakerFeeBp, o.costs->MakerFeeBp, o.costs->SlippageBp};
    if (charged_) total.Funding = FundingMetrics{};
  }

  unsigned threads() const { return threads_; }

  // Finds the series stored and which instruments each time walks; false when there is
  // nothing to replay, or an archive could not be read.
  bool plan();
  // First pass, by instrument: each series read once, every time simulated, the results
  // spilled into this worker's file.
  void simulateInstruments(unsigned worker);
  // Second pass, in output order: runs of cell groups are claimed in turn (each
  // instrument's next group follows its last), formatted on every thread, and written in
  // the order they were claimed.
  void writeInOrder();

  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_.has_value();
  }
  ReplayResult finish();

 private:
  // One (instrument, time) group of cells claimed for writing.
  struct Claimed {
    size_t inst = 0, t = 0;
    off_t at = 0;  // where the group's packed results begin
    ChunkHead head;
    bool lastOfTime = false;
  };
  // Where an instrument's first group lies.
  struct Placed {
    unsigned worker = 0;
    off_t at = 0;
  };
  // What a worker counted of the stale windows, added up when it ends.
  struct StaleCount {
    int64_t stored = 0, stale = 0;     // cells of stored series walked, and the stale ones
    std::optional<int64_t> newestEnd;  // the latest end of a newest bar looked up
  };
  static constexpr size_t kRun = 32;  // groups formatted between two turns at the streams

  void fail(std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) failure_ = std::move(why);
  }
  void noteConflicts(std::vector<std::string>& found);
  // Simulates the cells of instrument i at time t into the spill file; false on a failure.
  bool simulateGroup(size_t i, size_t t, const std::vector<Store*>& readers,
                     const std::vector<Series>& series, const FundingSchedule& funding,
                     std::vector<Newest>& newest, StaleCount& count, SpillFile& spill,
                     unsigned worker);
  // Claims the next run into out (empty at the end) and returns its number.
  Result<size_t> claim(std::vector<Claimed>& out);

  const ReplayOptions& o_;
  JsonlStream& sweep_;
  JsonlStream* trades_;
  const CostRates* costs_;
  const bool charged_;
  const unsigned threads_;
  ReplayResult result_;

  // The plan.
  std::vector<SeriesStart> starts_;
  std::vector<uint32_t> storedIntervals_;
  size_t T_ = 0, W_ = 0;
  // Which instruments each time walks, a bit per (time, instrument); instruments by
  // position in starts, which is sorted byte-wise as the universe is.
  std::vector<bool> walked_, everWalked_;
  std::vector<std::string> runAts_;

  std::vector<SpillFile> spills_;
  std::vector<Placed> placed_;
  std::mutex mu_;
  std::optional<std::string> failure_;
  StaleCount stale_;
  std::atomic<size_t> nextInst_{0};

  // The second pass's claims and turns.
  std::mutex claimMu_;
  size_t claimT_ = 0, claimI_ = 0, claimedRuns_ = 0;
  std::vector<off_t> cursor_;
  std::vector<size_t> lastOf_;  // the last instrument walked at each time
  size_t turn_ = 0;             // the run whose text goes out next
  std::condition_variable turnChanged_;

  // Per worker in the first pass: cell scratch.
  struct Scratch {
    std::vector<Candle> window;
    CellLines lines;
    CellResults res;
    CellStamp stamp;
    std::string packed;
  };
  std::vector<Scratch> scratch_;
};

bool Replay::plan() {
  auto found = storedSeries(o_.archives);
  if (!found.ok()) {
    result_.error = found.error();
    return false;
  }
  starts_ = std::move(found.value().starts);
  storedIntervals_ = std::move(found.value().intervals);
  if ((result_.nothing = nothingIn(starts_, o_))) return false;
  T_ = o_.times.size();
  W_ = starts_.size();
  walked_.assign(T_ * W_, false);
  everWalked_.assign(W_, false);
  for (size_t t = 0; t < T_; ++t) {
    const std::vector<std::string> chosen =
        universeAt(starts_, o_.times[t], o_.shard, o_.shards, o_.maxSymbols);
    result_.total.Symbols += static_cast<int64_t>(chosen.size());
    size_t i = 0;
    for (const std::string& inst : chosen) {
      while (starts_[i].inst != inst) ++i;
      walked_[t * W_ + i] = everWalked_[i] = true;
    }
  }
  runAts_.resize(T_);
  for (size_t t = 0; t < T_; ++t) {
    const int64_t ms = o_.times[t].ms;
    runAts_[t] = formatRunAt(static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000));
  }
  if (T_ > 0) result_.total.RunAt = runAts_[0];
  spills_ = std::vector<SpillFile>(threads_);
  scratch_.resize(threads_);
  placed_.resize(W_);
  return true;
}

void Replay::noteConflicts(std::vector<std::string>& found) {
  std::lock_guard<std::mutex> lock(mu_);
  result_.conflictCount += static_cast<int64_t>(found.size());
  for (std::string& c : found) result_.conflicts.push_back(std::move(c));
  // The least kept, so that the list is the same for any number of threads.
  std::sort(result_.conflicts.begin(), result_.conflicts.end());
  if (result_.conflicts.size() > ReplayResult::kConflictsKept)
    result_.conflicts.resize(ReplayResult::kConflictsKept);
}

void Replay::simulateInstruments(unsigned worker) {
  SpillFile& spill = spills_[worker];
  auto stores = archive::openForReading(o_.archives);
  if (!spill.ok() || !stores.ok()) return fail(stores.ok() ? spill.why() : stores.error());
  const std::vector<Store*> readers = archive::pointersTo(stores.value());
  std::vector<Series> series(kIntervals.size());
  FundingSchedule funding;
  std::vector<std::string> conflicts;
  std::vector<Newest> newest(kIntervals.size());
  StaleCount count;
  scratch_[worker].stamp.host = o_.host;
  for (size_t i; (i = nextInst_.fetch_add(1)) < W_ && !failed();) {
    if (!everWalked_[i]) continue;
    const std::string& inst = starts_[i].inst;
    std::fill(newest.begin(), newest.end(), Newest{});
    for (size_t k = 0; k < kIntervals.size(); ++k) {
      conflicts.clear();
      Status st = readSeries(readers, inst, kIntervals[k], o_.times, series[k], conflicts);
      if (!st.ok()) return fail(st.error());
      if (!conflicts.empty()) noteConflicts(conflicts);
    }
    if (charged_) {
      if (Status st = readFunding(readers, inst, funding); !st.ok()) return fail(st.error());
    }
    placed_[i] = {worker, spill.end()};
    for (size_t t = 0; t < T_; ++t) {
      if (!walked_[t * W_ + i]) continue;
      if (!simulateGroup(i, t, readers, series, funding, newest, count, spill, worker)) return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stale_.stored += count.stored;
    stale_.stale += count.stale;
    if (count.newestEnd && (!stale_.newestEnd || *count.newestEnd > *stale_.newestEnd))
      stale_.newestEnd = count.newestEnd;
  }
  if (Status st = spill.flush(); !st.ok()) fail(st.error());
}

bool Replay::simulateGroup(size_t i, size_t t, const std::vector<Store*>& readers,
                           const std::vector<Series>& series, const FundingSchedule& funding,
                           std::vector<Newest>& newest, StaleCount& count, SpillFile& spill,
                           unsigned worker) {
  Scratch& s = scratch_[worker];
  CellStamp& stamp = s.stamp;
  stamp.inst = starts_[i].inst;
  stamp.runAt = runAts_[t];
  s.lines.clear();
  s.packed.clear();
  ChunkHead head;
  const ReplayTime& at = o_.times[t];
  for (size_t k = 0; k < kIntervals.size(); ++k) {
    const IntervalSpec& iv = kIntervals[k];
    stamp.interval = &iv;
    std::span<const Candle> w = window(series[k], iv.spacingMs, at, s.window);
    count.stored += (storedIntervals_[i] >> k) & 1;
    std::string why;
    if (!at.latest && !w.empty() && isStale(w.back().OpenTime, iv.spacingMs, at.ms)) {
      Newest& n = newest[k];
      if (!n.known) {
        auto found = newestConfirmed(readers, stamp.inst, iv);
        if (!found.ok()) {
          fail(found.error());
          return false;
        }
        n = {true, found.value()};
        if (n.open && (!count.newestEnd || *n.open + iv.spacingMs > *count.newestEnd))
          count.newestEnd = *n.open + iv.spacingMs;
      }
      ++count.stale;
      const int64_t lastOpen = w.back().OpenTime;
      why = n.open && *n.open > lastOpen
                ? "no bars near " + archive::formatTime(at.ms)
                : "archive ends at " + archive::formatTime(lastOpen + iv.spacingMs);
    } else if (w.size() < static_cast<size_t>(kMinCandles)) {
      why = "candles too few: " + std::to_string(w.size());
    }
    if (!why.empty()) {
      // The failure row's text, after its length as a negative number.
      failCell(stamp, why, s.lines, head.totals);
      putRaw(s.packed, -static_cast<int64_t>(s.lines.rows.size()));
      s.packed += s.lines.rows;
      s.lines.rows.clear();
      continue;
    }
    simulateCell(w, stamp, trades_ != nullptr, s.res, s.lines, head.totals, costs_,
                 charged_ ? &funding : nullptr);
    putRaw(s.packed, s.res.candles);
    for (const Metrics& m : s.res.metrics) packMetrics(s.packed, m, costs_ != nullptr, charged_);
  }
  head.len = s.packed.size();
  head.tradesLen = s.lines.trades.size();
  head.rowsLeftOut = s.lines.rowsLeftOut;
  head.tradesLeftOut = s.lines.tradesLeftOut;
  std::string headBytes;
  putRaw(headBytes, head);
  Status st = spill.append(headBytes);
  if (st.ok()) st = spill.append(s.packed);
  if (st.ok()) st = spill.append(s.lines.trades);
  if (!st.ok()) {
    fail(st.error());
    return false;
  }
  return true;
}

Result<size_t> Replay::claim(std::vector<Claimed>& out) {
  std::lock_guard<std::mutex> lock(claimMu_);
  if (cursor_.empty() && W_ > 0) {
    // The first claim: every instrument's first group, and the last instrument of each time.
    cursor_.resize(W_);
    for (size_t i = 0; i < W_; ++i) cursor_[i] = placed_[i].at;
    lastOf_.assign(T_, W_);
    for (size_t t = 0; t < T_; ++t)
      for (size_t i = 0; i < W_; ++i)
        if (walked_[t * W_ + i]) lastOf_[t] = i;
  }
  out.clear();
  while (out.size() < kRun && claimT_ < T_) {
    if (claimI_ == W_) {
      claimI_ = 0;
      ++claimT_;
      continue;
    }
    const size_t i = claimI_++;
    if (!walked_[claimT_ * W_ + i]) continue;
    Claimed c;
    c.inst = i;
    c.t = claimT_;
    std::string headBytes;
    if (Status st = spills_[placed_[i].worker].read(cursor_[i], sizeof(ChunkHead), headBytes);
        !st.ok())
      return Status::Error(st.error());
    std::string_view in(headBytes);
    c.head = getRaw<ChunkHead>(in);
    c.at = cursor_[i] + static_cast<off_t>(sizeof(ChunkHead));
    cursor_[i] = c.at + static_cast<off_t>(c.head.len + c.head.tradesLen);
    c.lastOfTime = i == lastOf_[claimT_];
    out.push_back(c);
  }
  return claimedRuns_++;
}

void Replay::writeInOrder() {
  std::vector<Claimed> run;
  std::string bytes;
  CellResults res;
  CellLines lines;
  CellStamp stamp;
  stamp.host = o_.host;
  for (;;) {
    if (failed()) return;
    Result<size_t> r = claim(run);
    if (!r.ok()) return fail(r.error());
    lines.clear();
    Status st;
    for (const Claimed& c : run) {
      const SpillFile& spill = spills_[placed_[c.inst].worker];
      st = spill.read(c.at, c.head.len + c.head.tradesLen, bytes);
      if (!st.ok()) break;
      stamp.inst = starts_[c.inst].inst;
      stamp.runAt = runAts_[c.t];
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
        for (Metrics& m : res.metrics) m = unpackMetrics(in, costs_ != nullptr, charged_);
        writeCellRows(stamp, res, lines);
      }
      if (trades_) {
        lines.trades.append(std::string_view(bytes).substr(c.head.len));
        lines.tradesLeftOut += c.head.tradesLeftOut;
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    turnChanged_.wait(lock, [&] { return turn_ == r.value(); });
    if (!st.ok() && !failure_) failure_ = st.error();
    if (!failure_) {
      (void)sweep_.writeLines(lines.rows, lines.rowsLeftOut);
      if (trades_) (void)trades_->writeLines(lines.trades, lines.tradesLeftOut);
      for (const Claimed& c : run) {
        result_.totals += c.head.totals;
        // A time's lines reach the files before the next time's.
        if (c.lastOfTime) {
          (void)sweep_.flush();
          if (trades_) (void)trades_->flush();
        }
      }
    }
    ++turn_;
    turnChanged_.notify_all();
    if (run.empty()) return;
  }
}

ReplayResult Replay::finish() {
  result_.totals.into(result_.total);
  if (failure_) {
    result_.error = failure_;
  } else if (!result_.error && !result_.nothing && stale_.stored > 0 &&
             stale_.stale == stale_.stored && stale_.newestEnd) {
    result_.allStale = "archive holds no bars at the replay times: it ends at " +
                       archive::formatTime(*stale_.newestEnd);
  }
  return std::move(result_);
}

}  // namespace

ReplayResult runReplay(const ReplayOptions& o, JsonlStream& sweep, JsonlStream* trades) {
  Replay replay(o, sweep, trades);
  if (!replay.plan()) return replay.finish();
  onThreads(replay.threads(), [&](unsigned id) { replay.simulateInstruments(id); });
  if (!replay.failed()) onThreads(replay.threads(), [&](unsigned) { replay.writeInOrder(); });
  return replay.finish();
}

}  // namespace perpsweep::replay
