// The archive's insert path alone: pages of 100 bars written into a fresh archive, each page
// in its own transaction as a fetch writes them, and pages written again (all unchanged). And
// what a fetch reads of a long series before it pages: its coverage, which leaves out the
// bars stored unconfirmed, against reading the series' bars, in one run (half a year of 1m
// bars, the newest one forming).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/store.h"

namespace perpsweep::archive {
namespace {

std::vector<Bar> page(int64_t first) {
  std::vector<Bar> bars;
  for (int64_t i = 0; i < 100; ++i) {
    Bar b;
    b.OpenTime = (first + i) * 60000;
    b.Open = 100 + static_cast<double>(i % 7) / 100;
    b.High = b.Open + 0.5;
    b.Low = b.Open - 0.5;
    b.Close = b.Open + 0.01;
    b.Volume = 1000 + static_cast<double>(i);
    b.Confirmed = true;
    bars.push_back(b);
  }
  return bars;
}

void BM_InsertPages(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "perpsweep_store_bench.db").string();
  for (const char* suffix : {"", "-wal", "-shm", "-fetch.lock"})
    std::filesystem::remove(path + suffix);
  auto store = Store::open(path, Store::Mode::ReadWrite);
  if (!store.ok()) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  int64_t next = 0;
  const bool again = state.range(0) != 0;
  for (auto _ : state) {
    const int64_t first = again ? 0 : next;
    auto r = store.value()->writePage("BTC-USDT-SWAP", "1m", page(first),
                                      Span{first * 60000, (first + 100) * 60000});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    next += 100;
  }
  state.SetItemsProcessed(state.iterations() * 100);
  store.value().reset();
  for (const char* suffix : {"", "-wal", "-shm", "-fetch.lock"})
    std::filesystem::remove(path + suffix);
}
BENCHMARK(BM_InsertPages)->Arg(0)->Arg(1)->ArgNames({"again"})->Unit(benchmark::kMicrosecond);

// A store of one series of n bars at 1m, one span covering them, the newest unconfirmed.
struct LongSeries {
  std::string path =
      (std::filesystem::temp_directory_path() / "perpsweep_store_bench_long.db").string();
  std::unique_ptr<Store> store;
  std::string error;

  explicit LongSeries(int64_t n) {
    remove();
    auto s = Store::open(path, Store::Mode::ReadWrite);
    if (!s.ok()) {
      error = s.error();
      return;
    }
    store = std::move(s.value());
    for (int64_t first = 0; first < n; first += 100) {
      std::vector<Bar> bars = page(first);
      if (first + 100 >= n) bars.back().Confirmed = false;
      auto r =
          store->writePage("BTC-USDT-SWAP", "1m", bars, Span{first * 60000, (first + 100) * 60000});
      if (!r.ok()) error = r.error();
    }
  }
  ~LongSeries() {
    store.reset();
    remove();
  }
  void remove() {
    for (const char* suffix : {"", "-wal", "-shm", "-fetch.lock"})
      std::filesystem::remove(path + suffix);
  }
};

constexpr int64_t kHalfYear = 183 * 1440;

void BM_CoverageOfALongSeries(benchmark::State& state) {
  LongSeries s(kHalfYear);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto spans = s.store->coverage("BTC-USDT-SWAP", "1m");
    if (!spans.ok() || spans.value().size() != 1) state.SkipWithError("coverage");
    benchmark::DoNotOptimize(spans);
  }
}
BENCHMARK(BM_CoverageOfALongSeries)->Unit(benchmark::kMillisecond);

void BM_BarsOfALongSeries(benchmark::State& state) {
  LongSeries s(kHalfYear);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto bars = s.store->bars("BTC-USDT-SWAP", "1m", INT64_MIN, INT64_MAX);
    if (!bars.ok()) state.SkipWithError(bars.error().c_str());
    benchmark::DoNotOptimize(bars);
  }
}
BENCHMARK(BM_BarsOfALongSeries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace perpsweep::archive
BENCHMARK_MAIN();
