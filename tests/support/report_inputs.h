// Hand-made inputs of the report's tests and the checks they share: the fixtures' files, a
// result row to vary, aggregates past their range, a noisy sweep with one planted edge, and
// what a terminal would see of a text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/grid.h"
#include "records/records.h"
#include "report/leaderboard.h"
#include "report/read.h"
#include "support/process.h"

namespace perpsweep::testing {

inline const std::string kDir = std::string(PERPSWEEP_FIXTURES) + "/report/";

// A result row of 1h strategy1_baseline 0.1, to vary.
inline const std::string kRow =
    R"({"run_at":"2026-03-07T14:05:09Z","host":"h1","provider":"okx_public",)"
    R"("inst_id":"AAA-USDT-SWAP","interval":"1h","strategy":"strategy1_baseline",)"
    R"("threshold":0.1,"candles":300,"metrics":{"trades":4,"wins":3,"losses":1,)"
    R"("win_rate":0.75,"realized_roi_pct":10.5,"max_drawdown_pct":2}})";

// kRow with the first occurrence of `from` replaced.
inline std::string rowWith(const std::string& from, const std::string& to) {
  std::string s = kRow;
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// kRow with each (from, to) replaced in turn.
inline std::string rowWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string s = kRow;
  for (const auto& [from, to] : changes) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
  }
  return s;
}

// The reader over the fixtures' sweep files, and their trade file when asked.
inline report::Reader fixtures(const std::vector<std::string>& sweeps, bool trades = false) {
  report::Reader d;
  for (const auto& f : sweeps) d.addSweepText(f, readFile(kDir + f));
  if (trades) d.addTradeText("trades.jsonl", readFile(kDir + "trades.jsonl"));
  return d;
}

// Aggregates past the range of their type: 1h 0.1 has two rows of 1e308 (their sum and mean
// overflow the double range) with trades and wins that overflow int64 together; 1h 0.2 one
// row of 1e307, whose rounding must not overflow.
inline report::Sums pastTheRange() {
  report::Reader reader;
  for (const char* inst : {"AAA", "BBB"})
    reader.addSweepText(
        "x", rowWith({{"AAA", inst},
                      {R"("trades":4,"wins":3,"losses":1)",
                       R"("trades":5000000000000000000,"wins":5000000000000000000,"losses":0)"},
                      {R"("realized_roi_pct":10.5)", R"("realized_roi_pct":1e308)"}}));
  reader.addSweepText("x",
                      rowWith({{R"("threshold":0.1)", R"("threshold":0.2)"},
                               {R"("realized_roi_pct":10.5)", R"("realized_roi_pct":1e307)"}}));
  report::Sums d = reader.finish();
  EXPECT_TRUE(d.Problems.empty()) << d.Problems[0];
  return d;
}

// A sweep of 16 runs two weeks apart over 40 instruments each, at least 8 market windows of
// every interval: every combination of the grid with noise around zero, but 30m
// strategy2_baseline 0.05 at +3 on every instrument.
inline std::string noisySweep(uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out;
  for (int day = 0; day < 16 * 14; day += 14) {
    const std::time_t at = 1767571200 + day * 86400;  // from 2026-01-05
    std::tm tm{};
    gmtime_r(&at, &tm);
    char run[32];
    std::strftime(run, sizeof run, "%Y-%m-%dT%H:%M:%SZ", &tm);
    for (int i = 0; i < 40; ++i) {
      for (const IntervalSpec& iv : kIntervals) {
        for (std::string_view strategy : kStrategies) {
          for (double th : kThresholds) {
            if (strategy == "strategy1_refined" && (!iv.refined || th != iv.refinedTarget))
              continue;
            Row r;
            r.RunAt = run;
            r.Host = "h";
            r.InstID = "I" + std::to_string(i) + "-USDT-SWAP";
            r.Interval = iv.label;
            r.Strategy = strategy;
            r.Threshold = th;
            r.Candles = 300;
            const bool edge = iv.label == "30m" && strategy == "strategy2_baseline" && th == 0.05;
            r.Metrics.RealizedROI =
                edge ? 3 : static_cast<double>(static_cast<int64_t>(gen() % 1001) - 500) / 100;
            r.Metrics.Trades = 2;
            r.Metrics.Wins = r.Metrics.RealizedROI > 0 ? 1 : 0;
            r.Metrics.Losses = 2 - r.Metrics.Wins;
            out += *encodeRow(r) + "\n";
          }
        }
      }
    }
  }
  return out;
}

// "<interval> <strategy> <threshold>" of a combination.
inline std::string key(const report::Combo& c) {
  std::ostringstream s;
  s << c.Interval << " " << c.Strategy << " " << c.Threshold;
  return s.str();
}

// The first byte of text that a terminal would take for a control (a C0 byte but the line
// feed, DEL, a C1 character) or that is not UTF-8, as "offset: byte"; empty when none.
inline std::string firstRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : utf8SequenceLength(text, i);
    bool c1 = c == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if ((c < 0x20 && c != '\n') || c == 0x7F || n == 0 || c1)
      return std::to_string(i) + ": " + std::to_string(c);
    i += n - 1;
  }
  return "";
}

// Columns a line takes on a terminal: its UTF-8 characters.
inline size_t columns(const std::string& line) {
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

}  // namespace perpsweep::testing
