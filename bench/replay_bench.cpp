// The replay at scale: a synthetic archive of 20 instruments × 7 intervals × 20,000 bars,
// replayed at 500 times spread over the last 12 days, where every interval has full windows.
// Reports, in one run, the CPU per grid cell of the replay (reading, windowing, simulating,
// encoding and writing its rows) against the grid cell alone (the indicators and the 16 or 17
// simulations over the same windows, as BM_GridCell measures it), the speed-up of 2 threads over 1,
// and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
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
                        const std::vector<replay::ReplayTime>& times) {
    auto sink = createOutputFile((dir / "sweep.jsonl").string());
    JsonlStream sweep(std::move(sink).value(), "sweep.jsonl");
    replay::ReplayOptions o;
    o.archives = {path};
    o.times = times;
    o.threads = threads;
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    replay::ReplayResult r = replay::runReplay(o, sweep, nullptr);
    sweep.close();
    cpu = cpuSeconds() - c0;
    wall = wallSeconds() - w0;
    if (r.error) std::fprintf(stderr, "%s\n", r.error->c_str());
  };

  // The grid cell alone, over 300-bar windows of the same series.
  double cellCpu = 0;
  {
    const auto bars = series(kIntervals[5].spacingMs, end, 3);
    std::vector<Candle> all;
    for (const auto& b : bars)
      all.push_back({b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
    const int n = 2000;
    const double c0 = cpuSeconds();
    int64_t sink = 0;
    for (int i = 0; i < n; ++i) {
      std::span<const Candle> w(all.data() + (i * 7) % (kBars - 300), 300);
      const SeriesIndicators ind = computeIndicators(w);
      for (std::string_view strategy : kStrategies)
        for (double th : kThresholds) {
          if (strategy == "strategy1_refined" && !allowStrategy1Refined("1h", th)) continue;
          sink += simulate(w, ind, strategy, th).metrics.Trades;
        }
    }
    cellCpu = (cpuSeconds() - c0) / n;
    if (sink < 0) std::puts("");
  }
  double cpu1, wall1, cpu2, wall2, cpuRead, wallRead;
  replayOnce(1, cpuRead, wallRead, {times.back()});
  replayOnce(1, cpu1, wall1, times);
  replayOnce(2, cpu2, wall2, times);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("cells                 %.0f (%d times x %d instruments x 7 intervals)\n", cells,
              kTimes, kInstruments);
  std::printf("grid cell alone       %.1f us CPU\n", cellCpu * 1e6);
  std::printf("replay, 1 thread      %.1f us CPU a cell: %.2fx the cell alone (%.2f s wall)\n",
              cpu1 / cells * 1e6, cpu1 / cells / cellCpu, wall1);
  const double readCells = static_cast<double>(kInstruments) * kIntervals.size();
  std::printf(
      "  of which reading    %.2f s CPU for one time (every series read once), so\n"
      "  a further cell      %.1f us CPU: %.2fx the cell alone\n",
      cpuRead, (cpu1 - cpuRead) / (cells - readCells) * 1e6,
      (cpu1 - cpuRead) / (cells - readCells) / cellCpu);
  std::printf("replay, 2 threads     %.2f s wall: %.2fx as fast as 1 thread\n", wall2,
              wall1 / wall2);
  std::printf("peak memory           %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
