// Reading the fixture files: exchange response bodies from real market data.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "marketdata/marketdata.h"
#include "support/process.h"

namespace perpsweep::testing {

inline std::string fixturePath(const std::string& rel) {
  return std::string(PERPSWEEP_FIXTURES) + "/" + rel;
}

inline std::string fixtureText(const std::string& rel) { return readFile(fixturePath(rel)); }

// The candle series of a fixture body, oldest first.
inline std::vector<Candle> fixtureCandles(const std::string& inst, const std::string& bar) {
  CandleResp resp;
  std::vector<Candle> out;
  if (!decodeJSON(fixtureText("okx/candles/" + inst + "/" + bar + ".json"), resp).ok()) return out;
  for (const auto& row : resp.Data) {
    Candle c;
    if (row.size() >= 6 && parseCandle(row, c)) out.push_back(c);
  }
  std::sort(out.begin(), out.end(),
            [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
  return out;
}

}  // namespace perpsweep::testing
