// The walk of one grid cell.
#include "sweep/cell.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "records/json_writer.h"
#include "records/records.h"
#include "simulator/simulator.h"

namespace perpsweep {
namespace {

// Simulates every strategy and threshold that one interval allows over one candle series and turns
// the outcomes into JSON lines. simulateCell fills the metrics in the order of the interval's
// combinations and appends trade lines when asked; writeCellRows then joins metrics and prepared
// texts by index, so both must be given the same interval. walkCell runs the two in that order,
// while failCell writes one row carrying an error instead. A line that cannot be encoded is
// counted and dropped, and the rest of the cell goes on.
void append(std::string& out, int64_t& leftOut, const std::optional<std::string>& line) {
  if (!line) {
    ++leftOut;
    return;
  }
  out += *line;
  out += '\n';
}

// The grid's simulations at each interval, and the text of each row between its
// "strategy" key and its candle count: "strategy1_baseline","threshold":0.05,"candles":
struct IntervalTable {
  // Parallel vectors: middles[k] is the text for combinations[k], so both must grow together.
  std::vector<Combination> combinations;
  std::vector<std::string> middles;
};

IntervalTable tableOf(const IntervalSpec& iv) {
  IntervalTable t;
  for (std::string_view strategy : kStrategies)
    for (double th : kThresholds) {
      // Tested by label here, while simulate tests the interval it detects from the candles, so a
      // refined run listed here can still come back empty.
      if (strategy == "strategy1_refined" && !allowStrategy1Refined(iv.label, th)) continue;
      t.combinations.push_back({strategy, th});
      std::string middle;
      appendJsonString(middle, strategy);
      middle += ",\"threshold\":";
      (void)appendJsonFloat(middle, th);
      middle += ",\"candles\":";
      t.middles.push_back(std::move(middle));
    }
  return t;
}

const IntervalTable& tableFor(const IntervalSpec& iv) {
  // Built once, on the first call, and only read afterwards, so threads can share it without a
  // lock.
  static const std::array<IntervalTable, kIntervals.size()> tables = [] {
    std::array<IntervalTable, kIntervals.size()> all;
    for (size_t k = 0; k < kIntervals.size(); ++k) all[k] = tableOf(kIntervals[k]);
    return all;
  }();
  for (size_t k = 0; k < kIntervals.size(); ++k)
    if (kIntervals[k].label == iv.label) return tables[k];
  thread_local IntervalTable other;  // an interval outside the grid, as a test may make
  // Replaces this thread's previous table, so a reference or span obtained from an earlier call
  // for an outside interval no longer holds.
  other = tableOf(iv);
  return other;
}

template <size_t N>
char* put(char* p, const char (&text)[N]) {
  // N counts the literal's closing zero, which is not copied: "}}\n" has N = 4 and writes 3 bytes.
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// 20 characters hold any int64_t, the longest being -9223372036854775808, so the conversion cannot
// run out of room.
char* putInt(char* p, int64_t x) { return std::to_chars(p, p + 20, x).ptr; }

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

std::span<const Combination> combinationsOf(const IntervalSpec& iv) {
  return tableFor(iv).combinations;
}

void simulateCell(std::span<const Candle> candles, const CellStamp& stamp, bool withTrades,
                  CellResults& res, CellLines& out, RunTotals& totals, const CostRates* costs,
                  const FundingSchedule* funding) {
  const IntervalSpec& iv = *stamp.interval;
  const SeriesIndicators indicators = computeIndicators(candles);
  res.candles = static_cast<int64_t>(candles.size());
  // The caller may reuse res for cell after cell; leftover metrics would shift the index that
  // pairs them with their texts.
  res.metrics.clear();
  for (const Combination& c : combinationsOf(iv)) {
    SimResult r =
        simulate(candles, indicators, c.strategy, c.threshold, costs, funding, iv.spacingMs);
    res.metrics.push_back(r.metrics);
    if (withTrades) {
      for (Trade& t : r.trades) {
        t.RunAt = stamp.runAt;
        t.Host = stamp.host;
        t.Provider = stamp.provider;
        t.InstID = stamp.inst;
        t.Interval = iv.label;
        t.Strategy = c.strategy;
        t.Threshold = c.threshold;
        append(out.trades, out.tradesLeftOut, encodeTrade(t));
      }
    }
    totals.add(r.metrics);
  }
}

// The rows share their first five texts, escaped once per cell, and each combination's
// middle, escaped once per program; the rest is written in the record's key order, as
// encodeRow writes it. A row holding a non-finite number is left out and counted.
void writeCellRows(const CellStamp& stamp, const CellResults& res, CellLines& out) {
  const IntervalTable& table = tableFor(*stamp.interval);
  std::string prefix = "{\"run_at\":";
  appendJsonString(prefix, stamp.runAt);
  prefix += ",\"host\":";
  appendJsonString(prefix, stamp.host);
  prefix += ",\"provider\":";
  appendJsonString(prefix, stamp.provider);
  prefix += ",\"inst_id\":";
  appendJsonString(prefix, stamp.inst);
  prefix += ",\"interval\":";
  appendJsonString(prefix, stamp.interval->label);
  prefix += ",\"strategy\":";
  const size_t rows = std::min(res.metrics.size(), table.middles.size());
  for (size_t i = 0; i < rows; ++i) {
    const Metrics& m = res.metrics[i];
    // Room for the longest row: eight floats, six integers of the ten allowed for, and 226
    // characters of keys and punctuation within the 320. A new field must be added to this sum.
    char tail[10 * 20 + 8 * kJsonFloatMax + 320];
    char* p = putInt(tail, res.candles);
    p = put(p, ",\"metrics\":{\"trades\":");
    p = putInt(p, m.Trades);
    p = put(p, ",\"wins\":");
    p = putInt(p, m.Wins);
    p = put(p, ",\"losses\":");
    p = putInt(p, m.Losses);
    p = put(p, ",\"win_rate\":");
    // From here p turns null when a number cannot be written, and each later step tests it first,
    // because put would copy to a null pointer.
    if (p = writeJsonFloat(p, m.WinRate); p) p = put(p, ",\"realized_roi_pct\":");
    if (p) p = writeJsonFloat(p, m.RealizedROI);
    if (p) p = put(p, ",\"max_drawdown_pct\":");
    if (p) p = writeJsonFloat(p, m.MaxDrawdown);
    if (p && m.Net) {
      p = put(p, ",\"net_roi_pct\":");
      if (p = writeJsonFloat(p, m.Net->NetROI); p) p = put(p, ",\"fees_roi_pct\":");
      if (p) p = writeJsonFloat(p, m.Net->Fees);
      if (p) p = put(p, ",\"slippage_roi_pct\":");
      if (p) p = writeJsonFloat(p, m.Net->Slippage);
      if (p) {
        p = put(p, ",\"net_wins\":");
        p = putInt(p, m.Net->NetWins);
        p = put(p, ",\"net_max_drawdown_pct\":");
        p = writeJsonFloat(p, m.Net->NetMaxDrawdown);
      }
    }
    if (p && m.Funding) {
      p = put(p, ",\"funding_roi_pct\":");
      if (p = writeJsonFloat(p, m.Funding->FundingROI); p) {
        p = put(p, ",\"funding_unknown_trades\":");
        p = putInt(p, m.Funding->FundingUnknownTrades);
      }
    }
    if (!p) {
      ++out.rowsLeftOut;
      continue;
    }
    p = put(p, "}}\n");
    // The shared output is touched only once the whole tail is written, so a dropped row leaves no
    // partial text.
    out.rows += prefix;
    out.rows += table.middles[i];
    out.rows.append(tail, p);
  }
}

void walkCell(std::span<const Candle> candles, const CellStamp& stamp, bool withTrades,
              CellLines& out, RunTotals& totals) {
  // Kept per thread so that the metrics vector's memory is reused from one cell to the next.
  thread_local CellResults res;
  simulateCell(candles, stamp, withTrades, res, out, totals);
  writeCellRows(stamp, res, out);
}

void failCell(const CellStamp& stamp, const std::string& error, CellLines& out, RunTotals& totals) {
  // A failed cell adds to Failed only; no metrics reach the totals.
  ++totals.Failed;
  Row failure = blankRow(stamp);
  failure.Error = error;
  append(out.rows, out.rowsLeftOut, encodeRow(failure));
}

}  // namespace perpsweep
