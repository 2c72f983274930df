// The replay: instruments walked on worker threads, each reading its series once and
// walking every replay time; their lines spill into one temporary file per worker and are
// written out at the end time by time, in the live sweep's order, so that memory holds
// only the series in flight and the output is the same for any number of threads.
#include "replay/replay.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "common/grid.h"
#include "sweep/cell.h"

namespace perpsweep::replay {
namespace {

constexpr size_t kWindow = 300;
constexpr size_t kMinCandles = 80;

using archive::Bar;
using archive::Store;

// One series as the simulator reads it, with the bars' confirmed flags beside it.
struct Series {
  std::vector<Candle> candles;
  std::vector<bool> confirmed;
};

// Where one (instrument, time) cell group's lines lie in a worker's spill files.
struct Chunk {
  unsigned worker = 0;
  long rowsAt = 0, tradesAt = 0;
  size_t rowsLen = 0, tradesLen = 0;
  int64_t rowsLeftOut = 0, tradesLeftOut = 0;
  Summary partial;
};

struct Spill {
  std::FILE* rows = nullptr;
  std::FILE* trades = nullptr;
  ~Spill() {
    if (rows) std::fclose(rows);
    if (trades) std::fclose(trades);
  }
};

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
  if (!t.latest)
    for (size_t i = begin; i < end && allConfirmed; ++i) allConfirmed = s.confirmed[i];
  if (allConfirmed) return std::span<const Candle>(s.candles).subspan(begin, end - begin);
  // An unconfirmed bar, a snapshot of a forming bar, is never used for a past time.
  scratch.clear();
  for (size_t i = end; i-- > 0 && scratch.size() < kWindow;)
    if (s.confirmed[i]) scratch.push_back(s.candles[i]);
  std::reverse(scratch.begin(), scratch.end());
  return scratch;
}

void addInto(Summary& total, const Summary& part) {
  total.Combos += part.Combos;
  total.Failed += part.Failed;
  total.Trades += part.Trades;
  total.Wins += part.Wins;
  total.Losses += part.Losses;
  total.RealizedROI += part.RealizedROI;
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

ReplayResult runReplay(const ReplayOptions& o, JsonlStream& sweep, JsonlStream* trades) {
  ReplayResult result;
  result.total.Host = o.host;
  result.total.Shard = o.shard;
  result.total.Shards = o.shards;
  result.total.Output = o.outName;
  // Where each instrument's history begins.
  std::vector<SeriesStart> starts;
  {
    auto stores = archive::openForReading(o.archives);
    if (!stores.ok()) {
      result.error = stores.error();
      return result;
    }
    std::map<std::string, int64_t> first;
    for (const auto& store : stores.value()) {
      auto list = store->series();
      if (!list.ok()) {
        result.error = list.error();
        return result;
      }
      for (const auto& [inst, bar] : list.value()) {
        const IntervalSpec* iv = findInterval(bar);
        if (!iv) continue;
        auto range = store->storedRange(inst, bar);
        if (!range.ok()) {
          result.error = range.error();
          return result;
        }
        if (!range.value()) continue;
        const int64_t start = range.value()->from;
        const int64_t complete = start > std::numeric_limits<int64_t>::max() - iv->spacingMs
                                     ? start
                                     : start + iv->spacingMs;
        auto [it, fresh] = first.try_emplace(inst, complete);
        if (!fresh) it->second = std::min(it->second, complete);
      }
    }
    for (const auto& [inst, t] : first) starts.push_back({inst, t});
  }
  const size_t T = o.times.size();
  std::vector<std::vector<std::string>> selected(T);
  std::map<std::string, std::vector<size_t>> timesOf;  // instrument -> times it is walked at
  for (size_t t = 0; t < T; ++t) {
    selected[t] = universeAt(starts, o.times[t], o.shard, o.shards, o.maxSymbols);
    for (const std::string& inst : selected[t]) timesOf[inst].push_back(t);
  }
  std::vector<std::string> work;
  std::vector<std::vector<size_t>*> workTimes;
  for (auto& [inst, ts] : timesOf) {
    work.push_back(inst);
    workTimes.push_back(&ts);
  }
  std::vector<std::string> runAts(T);
  for (size_t t = 0; t < T; ++t) {
    const int64_t ms = o.times[t].ms;
    runAts[t] = formatRunAt(static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000));
  }
  if (T > 0) result.total.RunAt = runAts[0];

  // The workers: each instrument's series read once, every time walked, lines spilled.
  const unsigned threads = std::max(1u, o.threads);
  std::vector<Spill> spills(threads);
  std::map<std::pair<size_t, size_t>, Chunk> chunks;  // (instrument, time)
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::optional<std::string> failure;
  auto worker = [&](unsigned id) {
    Spill& spill = spills[id];
    spill.rows = std::tmpfile();
    spill.trades = std::tmpfile();
    auto stores = archive::openForReading(o.archives);
    if (!spill.rows || !spill.trades || !stores.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      failure = stores.ok() ? std::string("cannot create a temporary file") : stores.error();
      return;
    }
    const std::vector<Store*> readers = archive::pointersTo(stores.value());
    std::vector<Series> series(kIntervals.size());
    std::vector<Candle> scratch;
    CellLines lines;
    CellStamp stamp;
    stamp.host = o.host;
    for (size_t i; (i = next.fetch_add(1)) < work.size();) {
      stamp.inst = work[i];
      for (size_t k = 0; k < kIntervals.size(); ++k) {
        std::vector<std::string> conflicts;
        auto bars = archive::mergedBars(readers, work[i], kIntervals[k].label,
                                        std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), conflicts);
        if (!bars.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          failure = bars.error();
          return;
        }
        Series& s = series[k];
        s.candles.clear();
        s.confirmed.clear();
        for (const Bar& b : bars.value()) {
          s.candles.push_back(Candle{b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
          s.confirmed.push_back(b.Confirmed);
        }
      }
      for (size_t t : *workTimes[i]) {
        stamp.runAt = runAts[t];
        lines.clear();
        Chunk c;
        c.worker = id;
        for (size_t k = 0; k < kIntervals.size(); ++k) {
          stamp.interval = &kIntervals[k];
          std::span<const Candle> w =
              window(series[k], kIntervals[k].spacingMs, o.times[t], scratch);
          if (w.size() < kMinCandles)
            failCell(stamp, "candles too few: " + std::to_string(w.size()), lines, c.partial);
          else
            walkCell(w, stamp, trades != nullptr, lines, c.partial);
        }
        c.rowsAt = std::ftell(spill.rows);
        c.tradesAt = std::ftell(spill.trades);
        c.rowsLen = lines.rows.size();
        c.tradesLen = lines.trades.size();
        c.rowsLeftOut = lines.rowsLeftOut;
        c.tradesLeftOut = lines.tradesLeftOut;
        if (std::fwrite(lines.rows.data(), 1, c.rowsLen, spill.rows) != c.rowsLen ||
            std::fwrite(lines.trades.data(), 1, c.tradesLen, spill.trades) != c.tradesLen) {
          std::lock_guard<std::mutex> lock(mu);
          failure = "write a temporary file: " + osReason(errno);
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        chunks[{i, t}] = c;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned id = 1; id < threads; ++id) pool.emplace_back(worker, id);
  worker(0);
  for (std::thread& th : pool) th.join();
  if (failure) {
    result.error = failure;
    return result;
  }

  // Time after time, instruments in the live sweep's order.
  std::map<std::string, size_t> indexOf;
  for (size_t i = 0; i < work.size(); ++i) indexOf[work[i]] = i;
  std::string buf;
  auto copy = [&buf](std::FILE* f, long at, size_t len) {
    buf.resize(len);
    if (len == 0) return true;
    return std::fflush(f) == 0 && std::fseek(f, at, SEEK_SET) == 0 &&
           std::fread(buf.data(), 1, len, f) == len;
  };
  for (size_t t = 0; t < T; ++t) {
    result.total.Symbols += static_cast<int64_t>(selected[t].size());
    for (const std::string& inst : selected[t]) {
      const Chunk& c = chunks.at({indexOf.at(inst), t});
      const Spill& s = spills[c.worker];
      if (!copy(s.rows, c.rowsAt, c.rowsLen)) {
        result.error = "read a temporary file: " + osReason(errno);
        return result;
      }
      (void)sweep.writeLines(buf, c.rowsLeftOut);
      if (trades) {
        if (!copy(s.trades, c.tradesAt, c.tradesLen)) {
          result.error = "read a temporary file: " + osReason(errno);
          return result;
        }
        (void)trades->writeLines(buf, c.tradesLeftOut);
      }
      addInto(result.total, c.partial);
    }
    (void)sweep.flush();
    if (trades) (void)trades->flush();
  }
  return result;
}

}  // namespace perpsweep::replay
