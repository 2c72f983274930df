// The walk of one grid cell.
#include "sweep/cell.h"

#include <string_view>

#include "records/records.h"
#include "simulator/simulator.h"

namespace perpsweep {
namespace {

void append(std::string& out, int64_t& leftOut, const std::optional<std::string>& line) {
  if (!line) {
    ++leftOut;
    return;
  }
  out += *line;
  out += '\n';
}

Row blankRow(const CellStamp& s) {
  Row row;
  row.RunAt = s.runAt;
  row.Host = s.host;
  row.Provider = s.provider;
  row.InstID = s.inst;
  row.Interval = s.interval->label;
  return row;
}

}  // namespace

void walkCell(std::span<const Candle> candles, const CellStamp& stamp, bool withTrades,
              CellLines& out, Summary& sum) {
  const IntervalSpec& iv = *stamp.interval;
  const SeriesIndicators indicators = computeIndicators(candles);
  Row row = blankRow(stamp);
  row.Candles = static_cast<int64_t>(candles.size());
  for (std::string_view strategy : kStrategies) {
    const bool refined = strategy == "strategy1_refined";
    for (double th : kThresholds) {
      if (refined && !allowStrategy1Refined(iv.label, th)) continue;
      SimResult res = simulate(candles, indicators, strategy, th);
      row.Strategy = strategy;
      row.Threshold = th;
      row.Metrics = res.metrics;
      append(out.rows, out.rowsLeftOut, encodeRow(row));
      if (withTrades) {
        for (Trade& t : res.trades) {
          t.RunAt = stamp.runAt;
          t.Host = stamp.host;
          t.Provider = stamp.provider;
          t.InstID = stamp.inst;
          t.Interval = iv.label;
          t.Strategy = strategy;
          t.Threshold = th;
          append(out.trades, out.tradesLeftOut, encodeTrade(t));
        }
      }
      sum.Combos++;
      sum.Trades += res.metrics.Trades;
      sum.Wins += res.metrics.Wins;
      sum.Losses += res.metrics.Losses;
      sum.RealizedROI += res.metrics.RealizedROI;
    }
  }
}

void failCell(const CellStamp& stamp, const std::string& error, CellLines& out, Summary& sum) {
  sum.Failed++;
  Row failure = blankRow(stamp);
  failure.Error = error;
  append(out.rows, out.rowsLeftOut, encodeRow(failure));
}

}  // namespace perpsweep
