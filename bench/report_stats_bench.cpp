// The leaderboard's statistics at scale: 115 combinations over 870 instruments in 8 market
// windows (800,400 result rows; a combination needs 8 windows for figures) and over 50
// instruments in 200 windows (many windows, as a long history of runs gives), and the PBO
// splits over 1000 run times alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "report/stats.h"

namespace perpsweep::report {
namespace {

// One row per instrument and window, uniform noise in whole hundredths, as realized ROI %
// is written; every window in one interval.
std::vector<Sample> grid(size_t combos, uint32_t units, uint32_t windows) {
  std::mt19937_64 gen(1);
  std::vector<Sample> s(combos);
  for (Sample& c : s)
    for (uint32_t u = 0; u < units; ++u)
      for (uint32_t t = 0; t < windows; ++t)
        c.cells.push_back(Cell{u, t, 1, static_cast<int64_t>(gen() % 2001) - 1000});
  return s;
}

void statsOf(benchmark::State& state, uint32_t units, uint32_t windows) {
  const std::vector<Sample> s = grid(115, units, windows);
  const Clusters clusters{units, std::vector<uint32_t>(windows, 0), {}};
  StatsOptions o;
  o.bootstrap = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(computeStats(s, clusters, o));
  state.counters["cells"] = static_cast<double>(115 * units * windows);
}

void BM_Stats870Instruments8Windows(benchmark::State& state) { statsOf(state, 870, 8); }
BENCHMARK(BM_Stats870Instruments8Windows)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Stats50Instruments200Windows(benchmark::State& state) { statsOf(state, 50, 200); }
BENCHMARK(BM_Stats50Instruments200Windows)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// 115 combinations with 20 rows in each of 1000 hourly runs, windows of 3 hours: the 12,870
// splits of 16 groups.
void BM_PboSplitsOver1000RunTimes(benchmark::State& state) {
  std::mt19937_64 gen(1);
  const int64_t hour = 3600000;
  std::vector<int64_t> times;
  for (int64_t i = 0; i < 1000; ++i) times.push_back(i * hour);
  std::vector<Series> series(115);
  for (Series& s : series) {
    s.spanMs = 3 * hour;
    for (uint32_t t = 0; t < 1000; ++t)
      s.runs.push_back(RunCell{t, 20, static_cast<int64_t>(gen() % 20001) - 10000});
  }
  for (auto _ : state) benchmark::DoNotOptimize(overfitOverTime(series, times));
}
BENCHMARK(BM_PboSplitsOver1000RunTimes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace perpsweep::report
BENCHMARK_MAIN();
