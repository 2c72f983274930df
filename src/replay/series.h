// An instrument's series and funding as the replay (and anything that trades over the
// archives) reads them: the bars of several archives merged, the stretches a set of times
// needs, and the funding with the spans known complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/store.h"
#include "common/common.h"
#include "common/grid.h"
#include "simulator/simulator.h"

namespace perpsweep::replay {

// One series as the simulator reads it, with the bars' confirmed flags beside it when
// some may be unconfirmed.
struct Series {
  std::vector<Candle> candles;
  std::vector<bool> confirmed;  // empty: every bar is confirmed
};

// A stretch of open times [first, second], both ends included.
using Stretch = std::pair<int64_t, int64_t>;

// Reads into s the bars of inst at iv over the stretches (ascending and apart) from every
// archive, merged: confirmed ones only when asked, else with their flags. Bars two archives
// hold with other values go into conflicts, and the first archive's bar is kept.
Status readStretches(const std::vector<archive::Store*>& readers, const std::string& inst,
                     const IntervalSpec& iv, const std::vector<Stretch>& stretches,
                     bool confirmedOnly, Series& s, std::vector<std::string>& conflicts);

// The funding of an instrument over every archive: the stored times and rates, and the spans
// known complete.
Status readFunding(const std::vector<archive::Store*>& readers, const std::string& inst,
                   FundingSchedule& out);

// The open time of the newest confirmed bar of a series in any of the archives.
Result<std::optional<int64_t>> newestConfirmed(const std::vector<archive::Store*>& readers,
                                               const std::string& inst, const IntervalSpec& iv);

}  // namespace perpsweep::replay
