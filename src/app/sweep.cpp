// The sweep grid and its main loop.
#include "app/sweep.h"

#include <array>
#include <string_view>

#include "common/grid.h"
#include "sweep/cell.h"

namespace perpsweep {

namespace {

// Fetches one candle series per symbol and interval, has it turned into lines, and writes them
// before moving to the next cell. One stamp and one set of lines serve the whole walk, so both are
// renewed before each fetch. Write and flush results are dropped, so lost output does not stop the
// walk.
constexpr int64_t kPauseMs = 80;

}  // namespace

void walkGrid(const std::vector<std::string>& symbols, const RunIdentity& id, Exchange& exchange,
              Sleeper& sleeper, JsonlStream& sweep, JsonlStream* trades, RunTotals& totals) {
  CellStamp stamp;
  stamp.runAt = id.runAt;
  stamp.host = id.host;
  CellLines lines;
  for (const std::string& inst : symbols) {
    stamp.inst = inst;
    for (const IntervalSpec& iv : kIntervals) {
      stamp.interval = &iv;
      lines.clear();
      Result<std::vector<Candle>> fetched =
          exchange.candles(inst, std::string(iv.bar), kWindowBars);
      if (!fetched.ok()) {
        // A failed fetch still leaves its row, but skips the trade stream, the flush and the
        // pause.
        failCell(stamp, fetched.error(), lines, totals);
        (void)sweep.writeLines(lines.rows, lines.rowsLeftOut);
        continue;
      }
      walkCell(fetched.value(), stamp, trades != nullptr, lines, totals);
      (void)sweep.writeLines(lines.rows, lines.rowsLeftOut);
      if (trades) (void)trades->writeLines(lines.trades, lines.tradesLeftOut);
      // The cell's lines reach the files before the pause.
      (void)sweep.flush();
      if (trades) (void)trades->flush();
      sleeper.sleepMs(kPauseMs);
    }
  }
}

}  // namespace perpsweep
