// The walk of one grid cell.
#include "sweep/cell.h"

#include <string_view>

#include "records/json_writer.h"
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

// A cell's rows share their first five texts: they are escaped once, and each row is
// written straight into the cell's text in the record's key order, as encodeRow would.
class RowWriter {
 public:
  explicit RowWriter(const CellStamp& s) {
    prefix_ = "{\"run_at\":";
    appendJsonString(prefix_, s.runAt);
    prefix_ += ",\"host\":";
    appendJsonString(prefix_, s.host);
    prefix_ += ",\"provider\":";
    appendJsonString(prefix_, s.provider);
    prefix_ += ",\"inst_id\":";
    appendJsonString(prefix_, s.inst);
    prefix_ += ",\"interval\":";
    appendJsonString(prefix_, s.interval->label);
    prefix_ += ",\"strategy\":";
  }

  // Appends the row's line; false, with nothing appended, when a number is not finite.
  bool append(std::string& out, std::string_view strategy, double th, int64_t candles,
              const Metrics& m) const {
    const size_t mark = out.size();
    out += prefix_;
    appendJsonString(out, strategy);
    out += ",\"threshold\":";
    bool finite = appendJsonFloat(out, th);
    out += ",\"candles\":";
    appendJsonInt(out, candles);
    out += ",\"metrics\":{\"trades\":";
    appendJsonInt(out, m.Trades);
    out += ",\"wins\":";
    appendJsonInt(out, m.Wins);
    out += ",\"losses\":";
    appendJsonInt(out, m.Losses);
    out += ",\"win_rate\":";
    finite = appendJsonFloat(out, m.WinRate) && finite;
    out += ",\"realized_roi_pct\":";
    finite = appendJsonFloat(out, m.RealizedROI) && finite;
    out += ",\"max_drawdown_pct\":";
    finite = appendJsonFloat(out, m.MaxDrawdown) && finite;
    out += "}}\n";
    if (!finite) out.resize(mark);
    return finite;
  }

 private:
  std::string prefix_;
};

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
  const RowWriter writer(stamp);
  const auto count = static_cast<int64_t>(candles.size());
  for (std::string_view strategy : kStrategies) {
    const bool refined = strategy == "strategy1_refined";
    for (double th : kThresholds) {
      if (refined && !allowStrategy1Refined(iv.label, th)) continue;
      SimResult res = simulate(candles, indicators, strategy, th);
      if (!writer.append(out.rows, strategy, th, count, res.metrics)) ++out.rowsLeftOut;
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
