// Writes a sweep file of many runs for the report's benchmark: RUNS runs of INSTRUMENTS
// instruments over the whole grid (115 combinations), ROI noise with two decimals, a
// third of it zero, each run an hour after the one before. With "net", every row also carries
// its figures net of costs (0.35 ROI points a trade).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/grid.h"
#include "records/records.h"

int main(int argc, char** argv) {
  using namespace perpsweep;
  const bool net = argc == 4 && std::string(argv[3]) == "net";
  if (argc != 3 && !net) {
    std::fprintf(stderr, "usage: report_runs_gen RUNS INSTRUMENTS [net] > sweep.jsonl\n");
    return 2;
  }
  const long runs = std::atol(argv[1]), instruments = std::atol(argv[2]);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> noise(0, 5);
  std::string out;
  for (long run = 0; run < runs; ++run) {
    char runAt[40];
    const long day = run / 24, hour = run % 24;
    std::snprintf(runAt, sizeof runAt, "2026-%02ld-%02ldT%02ld:00:00Z", 1 + day / 28, 1 + day % 28,
                  hour);
    for (long i = 0; i < instruments; ++i) {
      for (const IntervalSpec& iv : kIntervals) {
        for (std::string_view strategy : kStrategies) {
          for (double th : kThresholds) {
            if (strategy == "strategy1_refined" && (!iv.refined || th != iv.refinedTarget))
              continue;
            Row r;
            r.RunAt = runAt;
            r.Host = "archive";
            r.InstID = "I" + std::to_string(i) + "-USDT-SWAP";
            r.Interval = iv.label;
            r.Strategy = strategy;
            r.Threshold = th;
            r.Candles = 300;
            const bool zero = gen() % 3 == 0;
            r.Metrics.RealizedROI =
                zero ? 0 : static_cast<double>(std::llround(noise(gen) * 100)) / 100;
            r.Metrics.Trades = zero ? 0 : 2;
            r.Metrics.Wins = r.Metrics.RealizedROI > 0 ? 1 : 0;
            r.Metrics.Losses = r.Metrics.Trades - r.Metrics.Wins;
            if (net) {
              const double roi =
                  static_cast<double>(std::llround((r.Metrics.RealizedROI - 0.35 * 2) * 100)) / 100;
              r.Metrics.Net = NetMetrics{zero ? 0 : roi, zero ? 0 : 0.5, zero ? 0 : 0.2,
                                         roi > 0 ? r.Metrics.Wins : 0, r.Metrics.MaxDrawdown};
            }
            out += *encodeRow(r);
            out += '\n';
          }
        }
      }
      if (out.size() > (1 << 20)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
