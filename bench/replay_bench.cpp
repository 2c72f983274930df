// The replay at scale: a synthetic archive of 20 instruments × 7 intervals × 20,000 bars,
// replayed at 500 times spread over the last 13 days, where every interval has full windows.
// Reports, in one run, the CPU per grid cell of the replay (reading, windowing, simulating,
// encoding and writing its rows) against the grid cell alone (the indicators and the 16 or 17
// simulations over the same windows, as BM_GridCell measures it), the replay net of costs
// against the gross one, what reading alone costs, the speed-up of 2 threads over 1 beside the
// machine's own for the cell alone, a daily replay over the same days, and the peak memory.
// Timings are the least of three rounds.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/store.h"
#include "common/grid.h"
#include "replay/replay.h"
#include "simulator/simulator.h"
#include "sweep/output.h"

namespace {

using namespace perpsweep;

constexpr int kInstruments = 20;
constexpr int64_t kBars = 20000;
constexpr int kTimes = 500;

std::vector<archive::Bar> series(int64_t spacing, int64_t end, uint64_t seed) {
  std::vector<archive::Bar> bars;
  bars.reserve(kBars);
  double price = 100;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t i = 0; i < kBars; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double step = static_cast<double>(x % 2001) / 1000 - 1;
    archive::Bar b;
    b.OpenTime = end - (kBars - i) * spacing;
    b.Open = price;
    price *= 1 + step / 100;
    b.Close = price;
    b.High = std::max(b.Open, b.Close) * 1.002;
    b.Low = std::min(b.Open, b.Close) * 0.998;
    b.Volume = 1000;
    b.Confirmed = true;
    bars.push_back(b);
  }
  return bars;
}

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "perpsweep_replay_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "archive.db").string();
  const int64_t end = 1767225600000;
  {
    auto store = archive::Store::open(path, archive::Store::Mode::ReadWrite);
    if (!store.ok()) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    for (int i = 0; i < kInstruments; ++i) {
      char inst[32];
      std::snprintf(inst, sizeof inst, "S%04d-USDT-SWAP", i);
      for (size_t k = 0; k < kIntervals.size(); ++k) {
        auto bars = series(kIntervals[k].spacingMs, end, static_cast<uint64_t>(i * 7 + k + 1));
        auto r = store.value()->writePage(inst, kIntervals[k].label, bars, std::nullopt);
        if (!r.ok()) {
          std::fprintf(stderr, "%s\n", r.error().c_str());
          return 1;
        }
      }
    }
  }
  // Times over the last 1m bars' history, so that every interval has full windows.
  std::vector<replay::ReplayTime> times;
  const int64_t span = (kBars - 400) * 60000;
  for (int t = 0; t < kTimes; ++t) times.push_back({end - span + t * (span / kTimes), false});
  const double cells = static_cast<double>(kTimes) * kInstruments * kIntervals.size();

  auto replayOnce = [&](unsigned threads, double& cpu, double& wall,
                        const std::vector<replay::ReplayTime>& times, bool costs = false) {
    auto sink = createOutputFile((dir / "sweep.jsonl").string());
    JsonlStream sweep(std::move(sink).value(), "sweep.jsonl");
    replay::ReplayOptions o;
    o.archives = {path};
    o.times = times;
    o.threads = threads;
    if (costs) o.costs = CostRates{};
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    replay::ReplayResult r = replay::runReplay(o, sweep, nullptr);
    sweep.close();
    cpu = cpuSeconds() - c0;
    wall = wallSeconds() - w0;
    if (r.error) std::fprintf(stderr, "%s\n", r.error->c_str());
  };

  // The grid cell alone, over 300-bar windows of the same series: CPU a cell on one thread,
  // and the wall time of the same work on one thread and split over two, the machine's own
  // ceiling for two threads.
  std::vector<Candle> all;
  for (const auto& b : series(kIntervals[5].spacingMs, end, 3))
    all.push_back({b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
  auto cellsAlone = [&all](int from, int to) {
    int64_t sink = 0;
    for (int i = from; i < to; ++i) {
      std::span<const Candle> w(all.data() + (i * 7) % (kBars - 300), 300);
      const SeriesIndicators ind = computeIndicators(w);
      for (std::string_view strategy : kStrategies)
        for (double th : kThresholds) {
          if (strategy == "strategy1_refined" && !allowStrategy1Refined("1h", th)) continue;
          sink += simulate(w, ind, strategy, th).metrics.Trades;
        }
    }
    return sink;
  };
  // Each measure is the least of three rounds, one-thread and two-thread rounds taken in
  // turn, so that a busy moment of a shared machine weighs on neither alone.
  constexpr int kRounds = 3;
  const int n = 3000;
  double cellCpu = 1e9, cellWall1 = 1e9, cellWall2 = 1e9;
  int64_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    sink += cellsAlone(0, n);
    cellCpu = std::min(cellCpu, (cpuSeconds() - c0) / n);
    cellWall1 = std::min(cellWall1, wallSeconds() - w0);
    const double w1 = wallSeconds();
    int64_t otherSink = 0;
    std::thread other([&] { otherSink = cellsAlone(0, n / 2); });
    sink += cellsAlone(n / 2, n);
    other.join();
    sink += otherSink;
    cellWall2 = std::min(cellWall2, wallSeconds() - w1);
  }
  if (sink < 0) std::puts("");

  // Reading alone: the stretch of every series the times need, read once.
  double readCpu = 0;
  int64_t barsRead = 0;
  {
    auto store = archive::Store::open(path, archive::Store::Mode::ReadOnly);
    std::vector<archive::Store*> readers{store.value().get()};
    const double c0 = cpuSeconds();
    for (int i = 0; i < kInstruments; ++i) {
      char inst[32];
      std::snprintf(inst, sizeof inst, "S%04d-USDT-SWAP", i);
      for (const IntervalSpec& iv : kIntervals) {
        std::vector<std::string> conflicts;
        auto bars =
            archive::mergedBars(readers, inst, iv.label, times.front().ms - 301 * iv.spacingMs,
                                times.back().ms - iv.spacingMs, conflicts, true);
        barsRead += static_cast<int64_t>(bars.value().size());
      }
    }
    readCpu = cpuSeconds() - c0;
  }

  // Daily times over the same days: each window read apart from the others.
  std::vector<replay::ReplayTime> daily;
  for (int64_t t = times.front().ms; t <= times.back().ms; t += 86400000)
    daily.push_back({t, false});
  double cpu1 = 1e9, wall1 = 1e9, wall2 = 1e9, cpuDaily = 1e9, cpuNet = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double cpu, wall;
    replayOnce(1, cpu, wall, times);
    cpu1 = std::min(cpu1, cpu);
    wall1 = std::min(wall1, wall);
    replayOnce(1, cpu, wall, times, true);
    cpuNet = std::min(cpuNet, cpu);
    replayOnce(2, cpu, wall, times);
    wall2 = std::min(wall2, wall);
    replayOnce(1, cpu, wall, daily);
    cpuDaily = std::min(cpuDaily, cpu);
  }
  const double dailyCells = static_cast<double>(daily.size()) * kInstruments * kIntervals.size();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("cells                 %.0f (%d times x %d instruments x 7 intervals)\n", cells,
              kTimes, kInstruments);
  std::printf("grid cell alone       %.1f us CPU; split over 2 threads, %.2fx as fast as 1\n",
              cellCpu * 1e6, cellWall1 / cellWall2);
  std::printf("replay, 1 thread      %.1f us CPU a cell: %.2fx the cell alone (%.2f s wall)\n",
              cpu1 / cells * 1e6, cpu1 / cells / cellCpu, wall1);
  std::printf("  net of costs        %.1f us CPU a cell: %.2fx the gross replay\n",
              cpuNet / cells * 1e6, cpuNet / cpu1);
  std::printf("  reading alone       %.2f s CPU for the %lld bars the times need: %.1f us a cell\n",
              readCpu, static_cast<long long>(barsRead), readCpu / cells * 1e6);
  std::printf("replay, 2 threads     %.2f s wall: %.2fx as fast as 1 thread\n", wall2,
              wall1 / wall2);
  std::printf("replay, daily times   %.1f us CPU a cell over %zu times: %.2fx the cell alone\n",
              cpuDaily / dailyCells * 1e6, daily.size(), cpuDaily / dailyCells / cellCpu);
  std::printf("peak memory           %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
