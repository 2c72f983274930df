// Which instruments one worker walks: live USDT-settled swaps of its shard, sorted, capped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "marketdata/marketdata.h"

namespace perpsweep {

// Keeps the entries with State "live", SettleCcy "USDT" and an id ending in "-USDT-SWAP"
// whose position in the full list belongs to shard (when shards > 1), sorts the ids
// byte-wise and keeps the first maxSymbols of them (when maxSymbols > 0).
std::vector<std::string> selectSymbols(const std::vector<Instrument>& insts, int64_t shard,
                                       int64_t shards, int64_t maxSymbols);

}  // namespace perpsweep
