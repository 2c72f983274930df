// How far to believe the leaderboard: the combinations' results become resampling samples
// (a unit is an instrument within a run), and the statistics come back into the report.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "report/internal.h"

namespace perpsweep::report {

void assess(Report& r, const StatsOptions& options) {
  r.Assessed = options;
  std::unordered_map<std::string, uint32_t> unitOf;
  std::vector<Sample> samples(r.Combos.size());
  for (size_t c = 0; c < r.Combos.size(); ++c) {
    for (const InstrumentResult& m : r.Combos[c].Members) {
      std::string key = m.RunAt + '\x1f' + m.Host + '\x1f' + m.InstID;
      auto [it, fresh] = unitOf.try_emplace(std::move(key), static_cast<uint32_t>(unitOf.size()));
      samples[c].unit.push_back(it->second);
      samples[c].value.push_back(m.Metrics.RealizedROI);
    }
  }
  Stats st = computeStats(samples, unitOf.size(), options);
  r.Family = 0;
  for (size_t c = 0; c < r.Combos.size(); ++c) {
    r.Combos[c].CILow = st.combos[c].ciLow;
    r.Combos[c].CIHigh = st.combos[c].ciHigh;
    r.Combos[c].PAdj = st.combos[c].pAdj;
    if (st.combos[c].pAdj) ++r.Family;
  }
  r.Overfit = std::move(st.overfitting);

  // Each run's mean per combination, then the rank correlation of every pair of runs.
  std::vector<std::string> runs;
  for (const Combo& c : r.Combos)
    for (const InstrumentResult& m : c.Members) runs.push_back(m.RunAt + " " + m.Host);
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  if (runs.size() > 20) runs.resize(20);
  std::map<std::string, size_t> runIndex;
  for (size_t i = 0; i < runs.size(); ++i) runIndex[runs[i]] = i;
  const size_t R = runs.size(), K = r.Combos.size();
  std::vector<double> sum(R * K, 0), count(R * K, 0);
  for (size_t c = 0; c < K; ++c) {
    for (const InstrumentResult& m : r.Combos[c].Members) {
      auto it = runIndex.find(m.RunAt + " " + m.Host);
      if (it == runIndex.end()) continue;
      sum[it->second * K + c] += m.Metrics.RealizedROI;
      count[it->second * K + c] += 1;
    }
  }
  r.RunStability.clear();
  for (size_t a = 0; a < R; ++a) {
    for (size_t b = a + 1; b < R; ++b) {
      std::vector<double> x, y;
      for (size_t c = 0; c < K; ++c) {
        if (count[a * K + c] == 0 || count[b * K + c] == 0) continue;
        x.push_back(sum[a * K + c] / count[a * K + c]);
        y.push_back(sum[b * K + c] / count[b * K + c]);
      }
      r.RunStability.push_back(
          RunPair{runs[a], runs[b], static_cast<int64_t>(x.size()), spearman(x, y)});
    }
  }
}

std::string_view pboReading(double pbo) {
  if (pbo <= 0.2) return "holds up out of sample";
  if (pbo < 0.5) return "partly luck";
  return "as good as luck";
}

namespace {

// A signed percentage with two decimals, such as "+1.43".
std::string signedFixed(double x) {
  std::string s = fixed(x, 2);
  if (std::isfinite(x) && s != "0.00" && s[0] != '-') s = "+" + s;
  return s;
}

}  // namespace

std::string verdict(const Report& r) {
  if (r.Combos.empty()) return "";
  const Combo& best = r.Combos.front();
  std::string first = "best: " + escapeControls(best.Interval) + " " +
                      escapeControls(shortStrategy(best.Strategy)) + " " +
                      shortNumber(best.Threshold) + ", mean " + signedFixed(best.MeanROI) + "%";
  if (best.CILow && best.CIHigh) {
    first += " [" + signedFixed(*best.CILow) + ", " + signedFixed(*best.CIHigh) + "]";
  }
  first += " per instrument";
  std::string second;
  if (best.PAdj) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *best.PAdj);
    second = std::string("p_adj ") + buf + " over " + std::to_string(r.Family) +
             (r.Family == 1 ? " combination" : " combinations");
  } else {
    second = "too few rows for an interval or a p-value (" + std::to_string(best.Instruments) +
             ", need " + std::to_string(r.Assessed ? r.Assessed->minRows : 0) + ")";
  }
  second += "; ";
  if (r.Overfit.pbo) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *r.Overfit.pbo);
    second += std::string("PBO ") + buf + ": " + std::string(pboReading(*r.Overfit.pbo));
  } else {
    second += "no PBO: " + r.Overfit.why;
  }
  return first + ",\n  " + second + "\n";
}

}  // namespace perpsweep::report
