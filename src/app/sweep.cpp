// The sweep grid and its main loop.
#include "app/sweep.h"

#include <array>
#include <string_view>

#include "common/grid.h"
#include "simulator/simulator.h"

namespace perpsweep {

namespace {

constexpr int64_t kCandleLimit = 300;
constexpr int64_t kPauseMs = 80;
constexpr std::string_view kProvider = "okx_public";

}  // namespace

void walkGrid(const std::vector<std::string>& symbols, const RunIdentity& id, Exchange& exchange,
              Sleeper& sleeper, JsonlStream& sweep, JsonlStream* trades, Summary& sum) {
  Row blank;
  blank.RunAt = id.runAt;
  blank.Host = id.host;
  blank.Provider = kProvider;
  for (const std::string& inst : symbols) {
    for (const IntervalSpec& iv : kIntervals) {
      Result<std::vector<Candle>> fetched =
          exchange.candles(inst, std::string(iv.bar), kCandleLimit);
      if (!fetched.ok()) {
        sum.Failed++;
        Row failure = blank;
        failure.InstID = inst;
        failure.Interval = iv.label;
        failure.Error = fetched.error();
        (void)sweep.writeRow(failure);
        continue;
      }
      const std::vector<Candle>& candles = fetched.value();
      const SeriesIndicators indicators = computeIndicators(candles);
      for (std::string_view strategy : kStrategies) {
        const bool refined = strategy == "strategy1_refined";
        for (double th : kThresholds) {
          if (refined && !allowStrategy1Refined(iv.label, th)) continue;
          SimResult res = simulate(candles, indicators, strategy, th);
          Row row = blank;
          row.InstID = inst;
          row.Interval = iv.label;
          row.Strategy = strategy;
          row.Threshold = th;
          row.Candles = static_cast<int64_t>(candles.size());
          row.Metrics = res.metrics;
          (void)sweep.writeRow(row);
          if (trades) {
            for (Trade& t : res.trades) {
              t.RunAt = id.runAt;
              t.Host = id.host;
              t.Provider = kProvider;
              t.InstID = inst;
              t.Interval = iv.label;
              t.Strategy = strategy;
              t.Threshold = th;
              (void)trades->writeTrade(t);
            }
          }
          sum.Combos++;
          sum.Trades += res.metrics.Trades;
          sum.Wins += res.metrics.Wins;
          sum.Losses += res.metrics.Losses;
          sum.RealizedROI += res.metrics.RealizedROI;
        }
      }
      // The cell's lines reach the files before the pause.
      (void)sweep.flush();
      if (trades) (void)trades->flush();
      sleeper.sleepMs(kPauseMs);
    }
  }
}

}  // namespace perpsweep
