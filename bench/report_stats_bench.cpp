// The leaderboard's statistics at scale: 100,000 result rows (115 combinations over 870
// instruments) with 10,000 bootstrap resamples, and the PBO splits of
// its 16 groupings alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "report/stats.h"

namespace perpsweep::report {
namespace {

std::vector<Sample> rows(size_t combos, size_t units) {
  std::mt19937_64 gen(1);
  std::vector<Sample> s(combos);
  for (Sample& c : s) {
    // Uniform noise in whole hundredths, as realized ROI % is written.
    for (uint32_t u = 0; u < units; ++u)
      c.cells.push_back(Cell{u, 1, static_cast<int64_t>(gen() % 2001) - 1000});
  }
  return s;
}

void BM_Stats100kRows(benchmark::State& state) {
  const std::vector<Sample> s = rows(115, 870);
  StatsOptions o;
  o.bootstrap = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(computeStats(s, 870, o));
  state.counters["rows"] = 115 * 870;
}
BENCHMARK(BM_Stats100kRows)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PboSplitsOnly(benchmark::State& state) {
  const std::vector<Sample> s = rows(115, 870);
  StatsOptions o;
  o.bootstrap = 0;
  for (auto _ : state) benchmark::DoNotOptimize(computeStats(s, 870, o));
}
BENCHMARK(BM_PboSplitsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace perpsweep::report
BENCHMARK_MAIN();
