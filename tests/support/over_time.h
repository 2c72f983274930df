// An assessed leaderboard with readings over many runs filled in by hand, for the page's
// section on the leaderboard over time: the page is tested on figures that it does not
// compute.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "report/report.h"

namespace perpsweep::testing {

// A leaderboard and the belief filled in by hand for it.
struct OverTimeReport {
  report::Leaderboard board;
  report::Belief belief;
};

// Its page, without trades.
inline std::string renderPage(const OverTimeReport& r) {
  return report::renderHtml(r.board, r.belief, {});
}

// Seven combinations over two instruments in one run, aggregated; then `runs` readings
// `step` ms apart from `first`: five leaders whose mean ROI drifts with noise (the first
// fading from +4% towards 0, the fourth without rows in the middle run and the middle
// tenth of the runs), the first leader's band around its value, a Spearman correlation wandering
// around 0.3, and walk-forward picks from the fourth run on. The same arguments give the
// same report.
inline OverTimeReport overTimeReport(size_t runs, int64_t first, int64_t step, uint64_t seed = 1) {
  using report::RunReading;
  report::Reader d;
  const char* strategies[] = {"strategy1_baseline", "strategy2_baseline", "strategy1_refined"};
  const double thresholds[] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35};
  std::string text;
  for (int c = 0; c < 7; ++c)
    for (int inst = 0; inst < 2; ++inst) {
      char line[512];
      std::snprintf(line, sizeof line,
                    "{\"run_at\":\"2026-01-05T00:00:00Z\",\"host\":\"h1\",\"provider\":"
                    "\"okx_public\",\"inst_id\":\"%s\",\"interval\":\"%s\",\"strategy\":"
                    "\"%s\",\"threshold\":%g,\"candles\":300,\"metrics\":{\"trades\":4,"
                    "\"wins\":2,\"losses\":2,\"win_rate\":0.5,\"realized_roi_pct\":%.2f,"
                    "\"max_drawdown_pct\":0}}\n",
                    inst ? "BBB-USDT-SWAP" : "AAA-USDT-SWAP", c % 2 ? "15m" : "1h",
                    strategies[c % 3], thresholds[c], 3.0 - 0.7 * c + inst);
      text += line;
    }
  d.addSweepText("sweep.jsonl", text);
  OverTimeReport out{report::aggregate(d.finish(), report::Column::MeanROI), {}};
  report::Leaderboard& r = out.board;
  report::Belief& b = out.belief;
  r.Runs.clear();
  b.Assessed = report::StatsOptions{};
  b.Overfit = {0.71, 8, 70, {-1.5, -0.4, -0.2, 0.1, 0.3, 0.9, -0.8}, "", 0.71, 0.71, 1};
  b.Time.Leaders = {0, 1, 2, 3, 4};
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0, 1);
  double rho = 0.3;
  for (size_t i = 0; i < runs; ++i) {
    RunReading run;
    run.Time = first + static_cast<int64_t>(i) * step;
    run.Run = "run-" + std::to_string(i + 1) + " h1";
    run.Instruments = 40;
    const double along = runs > 1 ? static_cast<double>(i) / static_cast<double>(runs - 1) : 0;
    for (size_t k = 0; k < 5; ++k) {
      const bool missing = k == 3 && (i == runs / 2 || (along > 0.45 && along < 0.55));
      double base = k == 0 ? 4 * (1 - along) : 1.5 - 0.5 * static_cast<double>(k);
      if (missing)
        run.Leaders.push_back(std::nullopt);
      else
        run.Leaders.push_back(base + 1.2 * noise(gen));
    }
    const double spread = 1 + std::fabs(noise(gen));
    run.BandLow = *run.Leaders[0] - spread;
    run.BandHigh = *run.Leaders[0] + spread;
    if (i > 0) {
      rho = std::clamp(0.85 * rho + 0.15 * 0.3 + 0.2 * noise(gen), -1.0, 1.0);
      run.Spearman = rho;
    }
    if (i >= report::kWalkForwardWarmUp) {
      run.Pick = i % 3;
      run.PickRank = 1 + static_cast<double>(i % 7);
      run.PickROI = 0.4 + 2 * noise(gen);
    }
    b.Time.Runs.push_back(run);
    r.Runs.push_back(run.Run);
    if (i > 0) b.RunStability.push_back({b.Time.Runs[i - 1].Run, run.Run, 7, run.Spearman});
  }
  b.Time.Pairs = runs > 0 ? static_cast<int64_t>(runs - 1) : 0;
  b.Time.PairsMedian = 0.31;
  b.Time.PairsQ1 = 0.12;
  b.Time.PairsQ3 = 0.47;
  b.Time.BestTopDecileShare = 0.4;
  b.Time.Steps = runs > report::kWalkForwardWarmUp
                     ? static_cast<int64_t>(runs - report::kWalkForwardWarmUp)
                     : 0;
  b.Time.MeanNextROI = 0.42;
  b.Time.MedianNextRank = 3;
  b.Time.ShareAboveMedian = 0.58;
  return out;
}

}  // namespace perpsweep::testing
