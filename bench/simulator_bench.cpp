// Benchmarks of the simulator on real 300-candle windows: one whole grid cell (indicator
// series computed once, then its 16 or 17 simulations) and one lone simulate call per variant.
// The "allocs" counter gives heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "indicators/indicators.h"
#include "simulator/simulator.h"
#include "support/fixtures.h"

namespace perpsweep {
namespace {

// The candles of one BTC-USDT-SWAP fixture file, in ascending open time.
std::vector<Candle> loadFixture(const std::string& bar) {
  return testing::fixtureCandles("BTC-USDT-SWAP", bar);
}

const std::vector<double> kThresholds = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

// The grid cell as the sweep runs it, its label given as the driver's grid holds it.
void runCell(const std::vector<Candle>& c, std::string_view label) {
  const SeriesIndicators ind = computeIndicators(c);
  for (const char* strategy : {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
    const bool refined = std::string_view(strategy) == "strategy1_refined";
    for (double th : kThresholds) {
      if (refined && !allowStrategy1Refined(label, th)) continue;
      SimResult r = simulate(c, ind, strategy, th);
      benchmark::DoNotOptimize(r);
    }
  }
}

void BM_GridCell(benchmark::State& state, const std::string& bar, std::string_view label) {
  const std::vector<Candle> c = loadFixture(bar);
  int64_t trades = 0;
  for (const char* s : {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
    for (double th : kThresholds) {
      if (std::string_view(s) == "strategy1_refined" && !allowStrategy1Refined(label, th)) {
        continue;
      }
      trades += simulate(c, s, th).metrics.Trades;
    }
  }
  const int64_t before = allocationCount();
  for (auto _ : state) runCell(c, label);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["candles"] = static_cast<double>(c.size());
  state.counters["trades"] = static_cast<double>(trades);
}

void BM_Simulate(benchmark::State& state, const std::string& bar, const char* strategy) {
  const std::vector<Candle> c = loadFixture(bar);
  const double th = 0.1;  // the refined variant's threshold on "3m" and "1h"
  const int64_t trades = simulate(c, strategy, th).metrics.Trades;
  const int64_t before = allocationCount();
  for (auto _ : state) {
    SimResult r = simulate(c, strategy, th);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["trades"] = static_cast<double>(trades);
}

void BM_ComputeIndicators(benchmark::State& state, const std::string& bar) {
  const std::vector<Candle> c = loadFixture(bar);
  for (auto _ : state) {
    SeriesIndicators ind = computeIndicators(c);
    benchmark::DoNotOptimize(ind);
  }
}

// The latency floor of a grid cell: one pass of the bare recurrences over the closes
// (Wilder RSI(14) with its divisions, EMA 12 and 26 with the MACD signal EMA 9, EMA 20 and
// EMA 50) and nothing else: no series stored, no entry bars, no simulation.
void BM_RecurrencesFloor(benchmark::State& state, const std::string& bar) {
  const std::vector<Candle> c = loadFixture(bar);
  for (auto _ : state) {
    RsiStep rsi14(14);
    MacdStep macd(12, 26, 9);
    EmaStep e20(20), e50(50);
    double acc = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      const double close = c[i].Close;
      const MacdStep::Value m = macd.step(i, close);
      acc += rsi14.step(i, close) + m.hist + e20.step(i, close) + e50.step(i, close);
    }
    benchmark::DoNotOptimize(acc);
  }
}

BENCHMARK_CAPTURE(BM_RecurrencesFloor, 1m, std::string("1m"));
BENCHMARK_CAPTURE(BM_RecurrencesFloor, 3m, std::string("3m"));
BENCHMARK_CAPTURE(BM_RecurrencesFloor, 1h, std::string("1H"));

BENCHMARK_CAPTURE(BM_GridCell, 1m, std::string("1m"), "1m");
BENCHMARK_CAPTURE(BM_GridCell, 3m, std::string("3m"), "3m");
BENCHMARK_CAPTURE(BM_GridCell, 1h, std::string("1H"), "1h");

BENCHMARK_CAPTURE(BM_Simulate, 1m_baseline, std::string("1m"), "strategy1_baseline");
BENCHMARK_CAPTURE(BM_Simulate, 1m_short, std::string("1m"), "strategy2_baseline");
BENCHMARK_CAPTURE(BM_Simulate, 3m_baseline, std::string("3m"), "strategy1_baseline");
BENCHMARK_CAPTURE(BM_Simulate, 3m_refined, std::string("3m"), "strategy1_refined");
BENCHMARK_CAPTURE(BM_Simulate, 3m_short, std::string("3m"), "strategy2_baseline");
BENCHMARK_CAPTURE(BM_Simulate, 1h_baseline, std::string("1H"), "strategy1_baseline");
BENCHMARK_CAPTURE(BM_Simulate, 1h_refined, std::string("1H"), "strategy1_refined");
BENCHMARK_CAPTURE(BM_Simulate, 1h_short, std::string("1H"), "strategy2_baseline");

BENCHMARK_CAPTURE(BM_ComputeIndicators, 3m, std::string("3m"));

}  // namespace
}  // namespace perpsweep

BENCHMARK_MAIN();
