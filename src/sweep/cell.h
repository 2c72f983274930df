// One grid cell, walked the same way by the live sweep and the replay: every strategy and
// threshold of the grid simulated over one candle window, the rows and trade lines stamped
// with the run's texts and encoded, and the summary's counts.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/common.h"
#include "common/grid.h"

namespace perpsweep {

// The texts every line of one cell carries.
struct CellStamp {
  std::string runAt, host, provider = "okx_public";
  std::string inst;
  const IntervalSpec* interval = nullptr;
};

// A cell's lines, encoded and ending in line feeds; a record holding a NaN or an infinity
// is left out and counted.
struct CellLines {
  std::string rows, trades;
  int64_t rowsLeftOut = 0, tradesLeftOut = 0;
  void clear() {
    rows.clear();
    trades.clear();
    rowsLeftOut = tradesLeftOut = 0;
  }
};

// Simulates every strategy and threshold of the grid over candles (ascending), appends a
// row per simulation (and, withTrades, its trade lines right after it) to out, and adds
// each simulation into sum's Combos, Trades, Wins, Losses and RealizedROI.
void walkCell(std::span<const Candle> candles, const CellStamp& stamp, bool withTrades,
              CellLines& out, Summary& sum);

// Appends the failure row of a cell whose candles could not be had, and counts it.
void failCell(const CellStamp& stamp, const std::string& error, CellLines& out, Summary& sum);

}  // namespace perpsweep
