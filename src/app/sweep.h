// The grid walk: every selected instrument over seven intervals, three strategies and
// eight thresholds, with result rows, trade lines, failure rows and pacing.
#pragma once

#include <string>
#include <vector>

#include "app/run.h"
#include "sweep/output.h"

namespace perpsweep {

// Walks the grid, writing rows (and trade lines when trades is not null) and adding
// every simulation and failed fetch into totals. Pauses 80 ms after each successful fetch.
void walkGrid(const std::vector<std::string>& symbols, const RunIdentity& id, Exchange& exchange,
              Sleeper& sleeper, JsonlStream& sweep, JsonlStream* trades, RunTotals& totals);

}  // namespace perpsweep
