// How far to believe the leaderboard: the combinations' results become resampling samples
// (a unit is an instrument, with its rows of every run), the statistics come back into the
// report, and the runs in time order give the readings over time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_map>

#include "report/internal.h"

namespace perpsweep::report {

namespace {

// Grid order for breaking ties between combinations: interval, strategy, threshold.
bool gridOrder(const Combo& a, const Combo& b) {
  return std::make_tuple(intervalRank(a.Interval), std::string_view(a.Interval),
                         strategyRank(a.Strategy), std::string_view(a.Strategy), a.Threshold) <
         std::make_tuple(intervalRank(b.Interval), std::string_view(b.Interval),
                         strategyRank(b.Strategy), std::string_view(b.Strategy), b.Threshold);
}

// A sum of hundredths and its row count; the mean is exact as a fraction.
struct Part {
  int64_t sum = 0, rows = 0;
  double percent() const { return static_cast<double>(sum) / (100 * static_cast<double>(rows)); }
};

int compare(const Part& a, const Part& b) {
  const __int128 x = static_cast<__int128>(a.sum) * b.rows;
  const __int128 y = static_cast<__int128>(b.sum) * a.rows;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The median and quartiles of values (reordered).
void quartiles(std::vector<double> v, std::optional<double>& q1, std::optional<double>& median,
               std::optional<double>& q3) {
  if (v.empty()) return;
  q1 = quantile(v, 0.25);
  median = quantile(v, 0.5);
  q3 = quantile(v, 0.75);
}

// Resamples for a combination's band within one run.
constexpr int64_t kBandResamples = 1000;

// The readings over time: each run against the next, the overall best's rank in each run,
// and the walk-forward pick.
void readOverTime(Report& r, const Dataset& d, const std::vector<size_t>& grid,
                  const std::vector<size_t>& comboOf, const std::vector<bool>& usable,
                  const StatsOptions& options) {
  OverTime& t = r.Time;
  t = OverTime{};
  r.RunStability.clear();
  // Runs with result rows, in run_at order (then by text).
  std::vector<uint32_t> runs;
  std::vector<bool> hasRows(d.RunKeys.size());
  for (const ResultRow& row : d.Results) hasRows[row.Run] = true;
  std::vector<std::optional<int64_t>> when(d.RunKeys.size());
  for (uint32_t i = 0; i < d.RunKeys.size(); ++i) {
    if (!hasRows[i]) continue;
    runs.push_back(i);
    when[i] = parseRfc3339Millis(d.RunKeys[i].RunAt);
  }
  std::sort(runs.begin(), runs.end(), [&](uint32_t a, uint32_t b) {
    const RunKey& x = d.RunKeys[a];
    const RunKey& y = d.RunKeys[b];
    // Runs whose time cannot be read come last.
    return std::make_tuple(!when[a], when[a].value_or(0), std::string_view(x.RunAt),
                           std::string_view(x.Host)) <
           std::make_tuple(!when[b], when[b].value_or(0), std::string_view(y.RunAt),
                           std::string_view(y.Host));
  });
  const size_t R = runs.size(), K = r.Combos.size();
  std::vector<size_t> position(d.RunKeys.size());
  for (size_t i = 0; i < R; ++i) position[runs[i]] = i;

  // Each run's sums per combination, combinations in grid order, and its instruments.
  std::vector<std::vector<std::pair<size_t, Part>>> perRun(R);
  {
    std::unordered_map<uint64_t, Part> cells;
    std::unordered_map<uint64_t, bool> instruments;
    std::vector<int64_t> instCount(R, 0);
    for (const ResultRow& row : d.Results) {
      const size_t c = comboOf[row.Combo];
      if (!usable[c]) continue;
      const uint64_t run = position[row.Run];
      Part& p = cells[run * K + c];
      p.sum += *hundredths(row.RealizedROI);
      p.rows += 1;
      if (instruments.try_emplace(run << 32 | row.Inst, true).second) ++instCount[run];
    }
    for (const auto& [key, part] : cells) perRun[key / K].emplace_back(key % K, part);
    std::vector<size_t> gridRank(K);
    for (size_t i = 0; i < grid.size(); ++i) gridRank[grid[i]] = i;
    for (auto& v : perRun)
      std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) {
        return gridRank[a.first] < gridRank[b.first];
      });
    t.Runs.resize(R);
    for (size_t i = 0; i < R; ++i) {
      const RunKey& key = d.RunKeys[runs[i]];
      t.Runs[i].Run = key.RunAt + " " + key.Host;
      t.Runs[i].Time = when[runs[i]];
      t.Runs[i].Instruments = instCount[i];
    }
  }

  // The leading combinations' means per run, and the first one's band.
  for (size_t i = 0; i < std::min(kHtmlBestCombos, K); ++i) t.Leaders.push_back(i);
  std::vector<std::vector<double>> bandValues(R);
  if (!t.Leaders.empty()) {
    const uint32_t key = r.Combos[0].Key;
    for (const ResultRow& row : d.Results)
      if (row.Combo == key) bandValues[position[row.Run]].push_back(row.RealizedROI);
  }
  StatsOptions band = options;
  band.bootstrap = std::min(options.bootstrap, kBandResamples);
  for (size_t i = 0; i < R; ++i) {
    RunReading& reading = t.Runs[i];
    reading.Leaders.assign(t.Leaders.size(), std::nullopt);
    for (const auto& [c, part] : perRun[i])
      if (c < t.Leaders.size()) reading.Leaders[c] = part.percent();
    std::sort(bandValues[i].begin(), bandValues[i].end());
    if (auto iv = valuesInterval(bandValues[i], band, i)) {
      reading.BandLow = iv->first;
      reading.BandHigh = iv->second;
    }
    bandValues[i] = {};
  }

  // Each run against the one before it: Spearman over the combinations both have.
  std::vector<double> rhos;
  for (size_t i = 1; i < R; ++i) {
    std::vector<double> x, y;
    const auto& prev = perRun[i - 1];
    const auto& cur = perRun[i];
    std::unordered_map<size_t, const Part*> inPrev;
    for (const auto& [c, part] : prev) inPrev[c] = &part;
    for (const auto& [c, part] : cur) {
      auto it = inPrev.find(c);
      if (it == inPrev.end()) continue;
      x.push_back(it->second->percent());
      y.push_back(part.percent());
    }
    std::optional<double> rho = spearman(x, y);
    t.Runs[i].Spearman = rho;
    if (rho) rhos.push_back(*rho);
    r.RunStability.push_back(
        RunPair{t.Runs[i - 1].Run, t.Runs[i].Run, static_cast<int64_t>(x.size()), rho});
  }
  t.Pairs = static_cast<int64_t>(rhos.size());
  quartiles(rhos, t.PairsQ1, t.PairsMedian, t.PairsQ3);

  // The overall best by mean ROI, the first in grid order among equals, and the share of
  // runs in which it ranked in the top decile.
  std::vector<Part> overall(K);
  for (const auto& v : perRun)
    for (const auto& [c, part] : v) {
      overall[c].sum += part.sum;
      overall[c].rows += part.rows;
    }
  std::optional<size_t> best;
  for (size_t c : grid)
    if (overall[c].rows > 0 && (!best || compare(overall[c], overall[*best]) > 0)) best = c;
  // The rank of combination c in one run: 1 = best, ties share their mean rank.
  auto rankIn = [](const std::vector<std::pair<size_t, Part>>& v,
                   size_t c) -> std::optional<double> {
    const Part* mine = nullptr;
    for (const auto& [k, part] : v)
      if (k == c) mine = &part;
    if (!mine) return std::nullopt;
    double greater = 0, equal = 0;
    for (const auto& [k, part] : v) {
      const int cmp = compare(part, *mine);
      greater += cmp > 0 ? 1 : 0;
      equal += cmp == 0 ? 1 : 0;
    }
    return 1 + greater + (equal - 1) / 2;
  };
  if (best) {
    int64_t present = 0, top = 0;
    for (const auto& v : perRun) {
      auto rank = rankIn(v, *best);
      if (!rank) continue;
      ++present;
      const double decile = std::max(1.0, std::ceil(static_cast<double>(v.size()) / 10));
      if (*rank <= decile) ++top;
    }
    if (present > 0) t.BestTopDecileShare = static_cast<double>(top) / static_cast<double>(present);
  }

  // Walk-forward: before each run from the fourth on, the combination best on all earlier
  // runs; its rank and mean in that run.
  std::vector<Part> sofar(K);
  std::vector<double> nextRoi, nextRank;
  int64_t above = 0;
  for (size_t i = 0; i < R; ++i) {
    if (i >= kWalkForwardWarmUp) {
      std::optional<size_t> pick;
      for (size_t c : grid)
        if (sofar[c].rows > 0 && (!pick || compare(sofar[c], sofar[*pick]) > 0)) pick = c;
      if (pick) {
        if (auto rank = rankIn(perRun[i], *pick)) {
          Part mine;
          std::vector<double> means;
          for (const auto& [c, part] : perRun[i]) {
            means.push_back(part.percent());
            if (c == *pick) mine = part;
          }
          RunReading& reading = t.Runs[i];
          reading.Pick = *pick;
          reading.PickRank = *rank;
          reading.PickROI = mine.percent();
          nextRoi.push_back(mine.percent());
          nextRank.push_back(*rank);
          if (mine.percent() > quantile(means, 0.5)) ++above;
        }
      }
    }
    for (const auto& [c, part] : perRun[i]) {
      sofar[c].sum += part.sum;
      sofar[c].rows += part.rows;
    }
  }
  t.Steps = static_cast<int64_t>(nextRoi.size());
  if (t.Steps > 0) {
    double sum = 0;
    for (double x : nextRoi) sum += x;
    t.MeanNextROI = sum / static_cast<double>(t.Steps);
    t.MedianNextRank = quantile(nextRank, 0.5);
    t.ShareAboveMedian = static_cast<double>(above) / static_cast<double>(t.Steps);
  }
}

}  // namespace

void assess(Report& r, const Dataset& d, const StatsOptions& options) {
  r.Assessed = options;
  const size_t K = r.Combos.size();
  // Instruments numbered in the order of their ids, combinations taken in grid order, so
  // that no figure depends on the sort column or the order of the input.
  std::vector<uint32_t> unitOf(d.InstIDs.size(), UINT32_MAX);
  {
    std::vector<bool> seen(d.InstIDs.size());
    for (const ResultRow& row : d.Results) seen[row.Inst] = true;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < d.InstIDs.size(); ++i)
      if (seen[i]) ids.push_back(i);
    std::sort(ids.begin(), ids.end(),
              [&](uint32_t a, uint32_t b) { return d.InstIDs[a] < d.InstIDs[b]; });
    for (uint32_t u = 0; u < ids.size(); ++u) unitOf[ids[u]] = u;
    r.Units = static_cast<int64_t>(ids.size());
  }
  std::vector<size_t> grid(K);
  std::iota(grid.begin(), grid.end(), size_t{0});
  std::sort(grid.begin(), grid.end(),
            [&](size_t a, size_t b) { return gridOrder(r.Combos[a], r.Combos[b]); });
  std::vector<size_t> comboOf(d.ComboKeys.size(), 0);
  for (size_t c = 0; c < K; ++c) comboOf[r.Combos[c].Key] = c;

  // Each combination's cells: per instrument, its rows and their sum in hundredths.
  std::vector<Sample> samples(K);  // in grid order
  std::vector<size_t> sampleOf(K);
  for (size_t i = 0; i < K; ++i) sampleOf[grid[i]] = i;
  {
    std::unordered_map<uint64_t, size_t> cellOf;
    for (const ResultRow& row : d.Results) {
      Sample& s = samples[sampleOf[comboOf[row.Combo]]];
      std::optional<int64_t> h = hundredths(row.RealizedROI);
      if (!h) s.inRange = false;
      const uint32_t unit = unitOf[row.Inst];
      auto [it, fresh] = cellOf.try_emplace(uint64_t{row.Combo} << 32 | unit, s.cells.size());
      if (fresh) s.cells.push_back(Cell{unit, 0, 0});
      Cell& cell = s.cells[it->second];
      cell.rows += 1;
      if (h && __builtin_add_overflow(cell.sum, *h, &cell.sum)) s.inRange = false;
    }
    for (Sample& s : samples)
      std::sort(s.cells.begin(), s.cells.end(),
                [](const Cell& a, const Cell& b) { return a.unit < b.unit; });
  }
  std::vector<bool> usable(K);
  for (size_t c = 0; c < K; ++c) {
    const Sample& s = samples[sampleOf[c]];
    // Every partial sum fits when the sum of magnitudes does.
    __int128 magnitude = 0;
    for (const Cell& cell : s.cells) magnitude += cell.sum < 0 ? -__int128{cell.sum} : cell.sum;
    usable[c] = s.inRange && magnitude <= (__int128{1} << 62);
  }
  Stats st = computeStats(samples, static_cast<size_t>(r.Units), options);
  r.Family = 0;
  for (size_t c = 0; c < K; ++c) {
    const ComboStats& cs = st.combos[sampleOf[c]];
    r.Combos[c].CILow = cs.ciLow;
    r.Combos[c].CIHigh = cs.ciHigh;
    r.Combos[c].PAdj = cs.pAdj;
    if (cs.pAdj) ++r.Family;
  }
  r.Overfit = std::move(st.overfitting);
  samples.clear();
  readOverTime(r, d, grid, comboOf, usable, options);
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

namespace {

// Text wrapped at spaces into lines of at most 80 columns, each indented by two spaces; a
// word longer than a line stands alone.
std::string wrapWords(std::string_view text) {
  constexpr size_t kColumns = 80;
  std::string out, line = "  ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (line != "  " && line.size() + 1 + word.size() > kColumns) {
      out += line + "\n";
      line = "  ";
    } else if (line != "  ") {
      line += ' ';
    }
    line += word;
    start = end + 1;
  }
  return out + line + "\n";
}

std::string twoDecimals(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace

std::string verdict(const Report& r) {
  if (r.Combos.empty()) return "";
  const Combo& best = r.Combos.front();
  std::string text = "best: " + escapeControls(best.Interval) + " " +
                     escapeControls(shortStrategy(best.Strategy)) + " " +
                     shortNumber(best.Threshold) + ", mean " + signedFixed(best.MeanROI) + "%";
  if (best.CILow && best.CIHigh)
    text += " [" + signedFixed(*best.CILow) + ", " + signedFixed(*best.CIHigh) + "]";
  std::string out = text + " per instrument,\n";
  text.clear();
  const std::string unit = plural(r.Units, "instrument", "instruments") + " in " +
                           plural(static_cast<int64_t>(r.Runs.size()), "run", "runs");
  if (best.PAdj) {
    text += "p_adj " + twoDecimals(*best.PAdj) + " over " +
            plural(r.Family, "combination", "combinations") + " and " + unit;
  } else {
    text += "too few instruments for an interval or a p-value (" +
            std::to_string(best.DistinctInstruments) + ", need " +
            std::to_string(r.Assessed ? r.Assessed->minInstruments : 0) + ") over " + unit;
  }
  text += "; ";
  const Overfitting& o = r.Overfit;
  if (o.pbo) {
    text += "PBO " + twoDecimals(*o.pbo);
    if (o.pboMin && o.pboMax && twoDecimals(*o.pboMin) != twoDecimals(*o.pboMax))
      text += " (" + twoDecimals(*o.pboMin) + " to " + twoDecimals(*o.pboMax) + " over " +
              std::to_string(o.groupings) + " groupings)";
    text += ": " + std::string(pboReading(*o.pbo));
  } else {
    text += "no PBO: " + o.why;
  }
  out += wrapWords(text);
  const OverTime& t = r.Time;
  if (t.Steps > 0 && t.MeanNextROI && t.ShareAboveMedian) {
    out += wrapWords("walk-forward: the best-so-far averaged " + signedFixed(*t.MeanNextROI) +
                     "% in the next run over " + plural(t.Steps, "step", "steps") +
                     ", above the median in " + fixed(*t.ShareAboveMedian * 100, 0) + "%");
  }
  return out;
}

}  // namespace perpsweep::report
