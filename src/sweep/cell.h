// One grid cell, walked the same way by the live sweep and the replay: every strategy and
// threshold of the grid simulated over one candle window, the rows and trade lines stamped
// with the run's texts and encoded, and the run's totals.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/grid.h"
#include "simulator/simulator.h"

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

// One simulation of a cell: a strategy and a threshold of the grid.
struct Combination {
  std::string_view strategy;
  double threshold = 0;
};

// The simulations of a cell at interval iv, in the grid's order (16 or 17).
std::span<const Combination> combinationsOf(const IntervalSpec& iv);

// What a cell's simulations found: the window's length and each combination's metrics,
// in the order of combinationsOf.
struct CellResults {
  int64_t candles = 0;
  std::vector<Metrics> metrics;
};

// Simulates every combination of the cell over candles (ascending) into res, appends each
// simulation's trade lines (withTrades) to out.trades, and adds each simulation into totals.
// With costs, the rows and trades carry their figures net of them; with the instrument's
// funding too, what they paid in funding.
void simulateCell(std::span<const Candle> candles, const CellStamp& stamp, bool withTrades,
                  CellResults& res, CellLines& out, RunTotals& totals,
                  const CostRates* costs = nullptr, const FundingSchedule* funding = nullptr);

// Appends the row of each simulation in res to out.rows, with the net figures and the
// funding of those that have them.
void writeCellRows(const CellStamp& stamp, const CellResults& res, CellLines& out);

// simulateCell, then writeCellRows: a row per simulation, in the grid's order.
void walkCell(std::span<const Candle> candles, const CellStamp& stamp, bool withTrades,
              CellLines& out, RunTotals& totals);

// Appends the failure row of a cell whose candles could not be had, and counts it.
void failCell(const CellStamp& stamp, const std::string& error, CellLines& out, RunTotals& totals);

}  // namespace perpsweep
