// Keys and key order of the output records.
#include "app/records.h"

#include "app/json_writer.h"

namespace perpsweep {

namespace {
// Turns a Row, Trade or Summary into JSON text by adding its fields to a local JsonObject in a
// fixed chain of calls. Each encoder ends in finished, which takes the text and then gives it up
// for an empty optional if the object saw a non-finite number, so one bad float drops the whole
// record.
std::optional<std::string> finished(JsonObject& o) {
  std::string text = o.finish();
  if (!o.finite()) return std::nullopt;
  return text;
}
}  // namespace

std::optional<std::string> encodeRow(const Row& r) {
  JsonObject o;
  o.str("run_at", r.RunAt)
      .str("host", r.Host)
      .str("provider", r.Provider)
      .str("inst_id", r.InstID)
      .str("interval", r.Interval)
      .str("strategy", r.Strategy)
      .num("threshold", r.Threshold)
      .integer("candles", r.Candles)
      .beginObject("metrics")
      .integer("trades", r.Metrics.Trades)
      .integer("wins", r.Metrics.Wins)
      .integer("losses", r.Metrics.Losses)
      .num("win_rate", r.Metrics.WinRate)
      .num("realized_roi_pct", r.Metrics.RealizedROI)
      .num("max_drawdown_pct", r.Metrics.MaxDrawdown)
      .endObject();
  // A row without an error has no error key at all, rather than an empty one. Added after
  // endObject, the key sits beside metrics, not inside it.
  if (!r.Error.empty()) o.str("error", r.Error);
  return finished(o);
}

std::optional<std::string> encodeTrade(const Trade& t) {
  JsonObject o;
  // The first seven keys, run_at to threshold, match those of encodeRow in name and order, so a
  // trade line can be matched to its row.
  o.str("run_at", t.RunAt)
      .str("host", t.Host)
      .str("provider", t.Provider)
      .str("inst_id", t.InstID)
      .str("interval", t.Interval)
      .str("strategy", t.Strategy)
      .num("threshold", t.Threshold)
      .str("side", t.Side)
      .integer("entry_time", t.EntryTime)
      .integer("exit_time", t.ExitTime)
      .integer("entry_index", t.EntryIndex)
      .integer("exit_index", t.ExitIndex)
      .integer("hold_bars", t.HoldBars)
      .num("entry_price", t.EntryPrice)
      .num("exit_price", t.ExitPrice)
      .num("entry_rsi", t.EntryRSI)
      .num("entry_hist", t.EntryHist)
      .num("entry_hist_slope", t.EntrySlope)
      .num("confidence", t.Confidence)
      .num("mfe_roi_pct", t.MFE)
      .num("mae_roi_pct", t.MAE)
      .num("realized_roi_pct", t.RealizedROI)
      .integer("tp_hits", t.TPHits)
      .str("exit_reason", t.ExitReason);
  return finished(o);
}

std::optional<std::string> encodeSummary(const Summary& s) {
  JsonObject o(/*indented=*/true);
  o.str("run_at", s.RunAt)
      .str("host", s.Host)
      .integer("shard", s.Shard)
      .integer("shards", s.Shards)
      .integer("symbols", s.Symbols)
      .integer("combos", s.Combos)
      .integer("failed", s.Failed)
      .integer("trades", s.Trades)
      .integer("wins", s.Wins)
      .integer("losses", s.Losses)
      .num("realized_roi_pct", s.RealizedROI)
      .str("output", s.Output);
  // When this is empty, runSweep writes a bare line feed to standard output and counts the summary
  // as lost, which makes the exit status 1.
  return finished(o);
}

}  // namespace perpsweep
