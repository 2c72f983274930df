// The report's renderings, each of a leaderboard and its belief: the terminal table, CSV,
// JSON and one self-contained HTML page. For a leaderboard not assessed (a Belief{}), every
// figure of belief is left out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/common.h"
#include "records/record.h"
#include "report/belief.h"
#include "report/leaderboard.h"

namespace perpsweep::report {

// The terminal report: summary line, leaderboard (top N, 0 = all), best thresholds and
// failed fetches, in columns that fit 80 characters.
std::string renderText(const Leaderboard& r, const Belief& b, size_t top);

// The verdict under the terminal's leaderboard on its first combination, such as
// "best: 30m s2_base 0.05, mean +1.43% [-0.80, +3.90] per instrument, p_adj 0.62 over
// 115 combinations; PBO 0.71: as good as luck", in lines that fit 80 columns.
std::string verdict(const Leaderboard& r, const Belief& b);

// The leaderboard as CSV with a header line, every combination in sorted order.
std::string renderCsv(const Leaderboard& r, const Belief& b);

// The leaderboard, best thresholds, failures and the belief as one JSON object.
std::string renderJson(const Leaderboard& r, const Belief& b);

// The HTML page; trades (may be empty) feed the cumulative ROI chart.
std::string renderHtml(const Leaderboard& r, const Belief& b, const std::vector<Trade>& trades);

// Most cells (intervals × thresholds) of one strategy's heatmap; the grid of a sweep has
// 56. A strategy with a larger grid gets a note on the page instead.
inline constexpr size_t kMaxHeatmapCells = 400;

}  // namespace perpsweep::report
