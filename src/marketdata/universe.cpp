// Instrument selection and sharding.
#include "marketdata/universe.h"

#include <algorithm>
#include <string_view>

namespace perpsweep {

std::vector<std::string> selectSymbols(const std::vector<Instrument>& insts, int64_t shard,
                                       int64_t shards, int64_t maxSymbols) {
  constexpr std::string_view kSuffix = "-USDT-SWAP";
  std::vector<std::string> symbols;
  for (size_t pos = 0; pos < insts.size(); ++pos) {
    const Instrument& in = insts[pos];
    if (in.State != "live" || in.SettleCcy != "USDT") continue;
    if (!std::string_view(in.InstID).ends_with(kSuffix)) continue;
    // The shard rule works on the position in the whole list as received.
    if (shards > 1 && static_cast<int64_t>(pos % static_cast<uint64_t>(shards)) != shard) continue;
    symbols.push_back(in.InstID);
  }
  std::sort(symbols.begin(), symbols.end());  // std::string compares bytes as unsigned
  if (maxSymbols > 0 && static_cast<uint64_t>(maxSymbols) < symbols.size())
    symbols.resize(static_cast<size_t>(maxSymbols));
  return symbols;
}

}  // namespace perpsweep
