// Reading the fixture files: exchange response bodies from real market data.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/process.h"

namespace perpsweep::testing {

inline std::string fixturePath(const std::string& rel) {
  return std::string(PERPSWEEP_FIXTURES) + "/" + rel;
}

inline std::string fixtureText(const std::string& rel) { return readFile(fixturePath(rel)); }

// The candle series of a fixture body (rows newest first, every value a text), oldest first.
inline std::vector<Candle> fixtureCandles(const std::string& inst, const std::string& bar) {
  const nlohmann::json body =
      nlohmann::json::parse(fixtureText("okx/candles/" + inst + "/" + bar + ".json"));
  std::vector<Candle> c;
  for (const auto& row : body.at("data")) {
    auto num = [&](int k) { return std::strtod(row.at(k).get<std::string>().c_str(), nullptr); };
    c.push_back({std::stoll(row.at(0).get<std::string>()), num(1), num(2), num(3), num(4), num(5)});
  }
  std::sort(c.begin(), c.end(),
            [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
  return c;
}

// The BTC-USDT-SWAP 1H series with prices scaled down to about 8 and a last close at the
// largest double: a long still open on the last bar closes there with an infinite ROI,
// which no record can hold.
inline std::vector<Candle> candlesWithNonFiniteOutcome() {
  std::vector<Candle> c = fixtureCandles("BTC-USDT-SWAP", "1H");
  for (Candle& k : c) {
    k.Open /= 1000;
    k.High /= 1000;
    k.Low /= 1000;
    k.Close /= 1000;
  }
  c.back().Close = std::numeric_limits<double>::max();
  return c;
}

}  // namespace perpsweep::testing
